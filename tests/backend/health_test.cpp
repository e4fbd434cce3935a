// /health tells the store's real state, and writes that cannot reach the
// database the service opened are refused: the file deleted, replaced or
// corrupted under the running service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend_link/client.h"
#include "support/service_fixture.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::TestService;

// Damages the store of a running service from outside and checks that the service notices: /health
// turns to 503 with the cause in its detail, and the write routes refuse with 503 as well. The
// damage goes through the filesystem or a second SQLite connection, so nothing tells the service
// about it. Clips are stored first, so the database is in use by then. After checking /health, the
// damage tests pass a fragment of the expected cause to expect_writes_refused.
class HealthTest : public testing::ServiceFixture {
protected:
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so the raw body ends up in the failure message instead of the test throwing.
    std::string detail(const HttpResponse& r) {
        json j = json::parse(r.body, nullptr, false);
        return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : "(no detail) " + r.body;
    }
    // Every write route refuses with 503 and the cause.
    void expect_writes_refused(const std::string& cause) {
        // The requests are well formed, so a 400 or 422 cannot take the place of the 503 under
        // test.
        const std::string form = create_form_body("after the damage");
        const struct {
            const char* method;
            std::string path;
            std::optional<std::string> body;
        } writes[] = {
            {"POST", "/clips/", form},
            {"PUT", "/clips/1", ClipPayload{"t", "changed", "text", {}, {}, {}}.to_body()},
            {"POST", "/tags/", std::string(R"({"name": "late"})")},
            {"POST", "/settings/last_tag?value=3", std::nullopt},
        };
        for (const auto& w : writes) {
            HttpResponse r = call(w.method, w.path, w.body);
            EXPECT_EQ(r.status, 503) << w.method << " " << w.path << ": " << r.body;
            EXPECT_NE(detail(r).find(cause), std::string::npos) << w.method << " " << w.path << ": " << r.body;
        }
    }
};

TEST_F(HealthTest, HealthyStoreAnswersOk) {
    ASSERT_TRUE(client.create_clip("one").ok());
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(HealthTest, DeletedDatabaseIsReportedAndWritesRefused) {
    ASSERT_TRUE(client.create_clip("before").ok());
    // Removing an open file on Linux only takes its name away: a handle opened earlier keeps
    // working, and writes through it would be lost once it closes.
    std::filesystem::remove(service.db_path());
    HttpResponse health = call("GET", "/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(detail(health).find("was deleted or replaced"), std::string::npos) << health.body;
    expect_writes_refused("was deleted or replaced");
}

TEST_F(HealthTest, DeletedLogIsReportedAndWritesRefused) {
    ASSERT_TRUE(client.create_clip("before").ok());
    // In WAL mode commits sit in this file until a checkpoint. The expected cause includes "-wal",
    // so a report about the main file does not pass.
    std::filesystem::remove(service.db_path() + "-wal");
    HttpResponse health = call("GET", "/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(detail(health).find("-wal was deleted or replaced"), std::string::npos) << health.body;
    expect_writes_refused("-wal was deleted or replaced");
}

TEST_F(HealthTest, ReplacedDatabaseIsReported) {
    ASSERT_TRUE(client.create_clip("before").ok());
    const std::string other = service.dir() + "/other.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The path exists again and holds a valid database, so a check that merely looks for the file
    // would miss the swap.
    std::filesystem::rename(other, service.db_path());
    EXPECT_EQ(call("GET", "/health").status, 503);
    expect_writes_refused("was deleted or replaced");
}

TEST_F(HealthTest, CorruptDatabaseIsReportedAndWritesRefused) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.create_clip(std::string(3000, 'a' + i % 26)).ok());
    {
        // Everything into the file itself, then garbage over every page but the first.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        // A connection checkpoints only once it has read the log.
        ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM clips", nullptr, nullptr, nullptr), SQLITE_OK);
        int log = -1, done = -1;
        // TRUNCATE copies the whole log into the database and empties it. Pages left in the log
        // would be read from there and hide the garbage. log starts at -1, so the 0 below comes
        // from this call.
        int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
        EXPECT_EQ(log, 0);
        sqlite3_close(db);
        std::FILE* f = std::fopen(service.db_path().c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        ASSERT_GT(size, 8 * 4096);
        // The first 4096 bytes hold SQLite's file header, so the file still passes for a database.
        // A file of 40,960 bytes gets 36,864 bytes of garbage and keeps its length.
        std::fseek(f, 4096, SEEK_SET);
        std::string garbage(static_cast<size_t>(size - 4096), '\x5a');
        std::fwrite(garbage.data(), 1, garbage.size(), f);
        std::fclose(f);
    }
    HttpResponse health = call("GET", "/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(detail(health).find("malformed"), std::string::npos) << health.body;
    expect_writes_refused("corrupt");
    // The state stays: corruption does not heal.
    EXPECT_EQ(call("GET", "/health").status, 503);
}

}  // namespace
}  // namespace tessarin
