// Idempotent captures: the service stores a create once per Idempotency-Key,
// and the client sends a capture once more, with the same key, when the
// answer to the first attempt never came.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "backend_link/client.h"
#include "support/raw_http.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::http_call;
using testing::RawResponse;
using testing::TestService;
using testing::WebSocketListener;

std::string create_body(const std::string& text) { return create_form_body(text); }

RawResponse create_with_key(uint16_t port, const std::string& key, const std::string& text) {
    return http_call(port, "POST", "/clips/", "Idempotency-Key: " + key + "\r\n", create_body(text));
}

// Connections whose client end has closed while the service still holds its
// end (TCP state CLOSE_WAIT), on the service's port.
int abandoned_connections(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char local[64], remote[64], state[8];
    while (std::getline(table, line)) {
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
        std::string l = local;
        unsigned local_port = std::stoul(l.substr(l.find(':') + 1), nullptr, 16);
        if (local_port == port && std::string(state) == "08") ++count;
    }
    return count;
}

// Holds the database's write lock, as another writer would, until released.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriteLock() {
        release();
        sqlite3_close(db_);
    }
    void release() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

TEST(CaptureKey, RepeatedKeyReturnsTheStoredClipWithoutEvent) {
    TestService service;
    WebSocketListener listener(service.port());
    RawResponse first = create_with_key(service.port(), "key-1", "the capture");
    ASSERT_EQ(first.status, 201u) << first.body;
    RawResponse again = create_with_key(service.port(), "key-1", "a different text");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body);
    RawResponse other = create_with_key(service.port(), "key-2", "the capture");
    EXPECT_EQ(other.status, 201u);
    RawResponse plain = http_call(service.port(), "POST", "/clips/", "", create_body("the capture"));
    EXPECT_EQ(plain.status, 201u);
    EXPECT_EQ(service.client().list_clips({}).items.size(), 3u);

    // One event per stored clip: the repeat sent none.
    service.client().focus();
    std::vector<std::string> events;
    for (json e = listener.next(); e["event"] != "focus_gui"; e = listener.next()) events.push_back(e["event"]);
    EXPECT_EQ(events, std::vector<std::string>(3, "clip_created"));
}

TEST(CaptureKey, KeysAreForgottenAfterADay) {
    using namespace std::chrono;
    auto now = std::make_shared<system_clock::time_point>(system_clock::now());
    TestService service([now] { return *now; });
    ASSERT_EQ(create_with_key(service.port(), "old-key", "first").status, 201u);
    *now += hours(23);
    // Within the day the key still answers with its clip.
    EXPECT_EQ(create_with_key(service.port(), "old-key", "again").status, 200u);
    *now += hours(2);
    // A later capture clears keys older than a day; the old key stores anew.
    ASSERT_EQ(create_with_key(service.port(), "new-key", "second").status, 201u);
    EXPECT_EQ(create_with_key(service.port(), "old-key", "third").status, 201u);
    EXPECT_EQ(service.client().list_clips({}).items.size(), 3u);
}

TEST(CaptureKey, MalformedKeysAreRefused) {
    TestService service;
    static const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"empty", ""},
        {"too long", std::string(201, 'k')},
        {"space inside", "a b"},
        {"not ASCII", "cl\xc3\xa9"},
    };
    for (const auto& tc : cases) {
        RawResponse r = create_with_key(service.port(), tc.key, "text");
        EXPECT_EQ(r.status, 400u) << tc.name << ": " << r.body;
        EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("detail")) << tc.name;
    }
    EXPECT_EQ(create_with_key(service.port(), std::string(200, 'k'), "text").status, 201u);
    EXPECT_EQ(service.client().list_clips({}).items.size(), 1u);
}

TEST(CaptureKey, LostAnswerIsSentAgainAndStoredOnce) {
    TestService service;
    WebSocketListener listener(service.port());
    const Client client = service.client();
    WriteLock lock(service.db_path());
    WriteResult result;
    std::thread capture([&] { result = client.create_clip("stored once", Millis(2000)); });
    // The first attempt waits on the lock until the client gives it up; then
    // the lock goes, and the second attempt finds the first one's clip.
    ASSERT_TRUE(testing::wait_until([&] { return abandoned_connections(service.port()) >= 1; }));
    lock.release();
    capture.join();
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_TRUE(result.clip);
    auto all = client.list_clips({});
    ASSERT_EQ(all.items.size(), 1u);
    EXPECT_EQ(all.items[0].id, result.clip->id);
    json created = listener.next();
    EXPECT_EQ(created["event"], "clip_created");
    client.focus();
    EXPECT_EQ(listener.next()["event"], "focus_gui");
}

TEST(CaptureKey, FailureIsReportedOnlyAfterTheRetry) {
    TestService service;
    const Client client = service.client();
    WriteLock lock(service.db_path());
    WriteResult result = client.create_clip("late", Millis(500));
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find("imed out"), std::string::npos) << result.error;
    EXPECT_GE(abandoned_connections(service.port()), 2);  // two attempts, both given up
    lock.release();
    // Both attempts reach the writer in turn: one clip, however late.
    client.save_last_tag(1);
    EXPECT_TRUE(testing::wait_until([&] { return client.list_clips({}).items.size() == 1; }));
    client.save_last_tag(2);
    EXPECT_EQ(client.list_clips({}).items.size(), 1u);
}

}  // namespace
}  // namespace tessarin
