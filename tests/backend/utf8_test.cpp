// Bytes that are not UTF-8: whatever the database holds, every answer and
// event is valid UTF-8 (bad bytes as U+FFFD); every write refuses them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/store.h"
#include "contract/text.h"
#include "backend_link/client.h"
#include "support/raw_http.h"
#include "support/service_fixture.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::TestService;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

class Utf8Test : public testing::ServiceFixture {
protected:
    // A strict parse: nlohmann refuses bytes that are not UTF-8.
    json get(const std::string& path) {
        HttpResponse r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_TRUE(is_valid_utf8(r.body)) << path;
        return json::parse(r.body, nullptr, false);
    }
    // Writes behind the service's back, as a generator linked to an older
    // store did; `values` are bound as text, bytes as they are.
    void raw(const std::string& sql, const std::vector<std::string>& values) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text64(st, static_cast<int>(i + 1), values[i].data(), values[i].size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
};

TEST_F(Utf8Test, StoredBadBytesLeaveAsReplacementCharacters) {
    // A title cut inside "é", a lone continuation byte, a truncated 4-byte
    // sequence, an overlong "/" and an encoded surrogate.
    const std::string title = "caf\xC3";
    const std::string content = "a\x80" "b\xF0\x9F\x98" "c\xC0\xAF" "d\xED\xA0\x80" "e";
    const int64_t id = client.create_clip("placeholder").clip->id;
    const int64_t tag = client.create_tag({"t", "#3fb950"})->id;
    raw("UPDATE clips SET title = ?, content = ?, notes = ?, source = ?, tag_list = ? WHERE id = ?",
        {title, content, "n\xFF", "s\xFE", std::to_string(tag), std::to_string(id)});
    raw("INSERT INTO clip_tags (clip_id, tag_id, position) VALUES (" + std::to_string(id) + ", " +
            std::to_string(tag) + ", 0)",
        {});
    raw("UPDATE tags SET name = ? WHERE id = " + std::to_string(tag), {"t\xE2\x82"});
    // The service reads tags once; a new one makes it read them all again.
    client.create_tag({"u", "#3fb950"});

    const std::string want_title = to_valid_utf8(title);
    const std::string want_content = to_valid_utf8(content);
    ASSERT_EQ(want_title, "caf" + REPLACEMENT);
    auto check = [&](const json& c, const std::string& where) {
        EXPECT_EQ(c["title"], want_title) << where;
        EXPECT_EQ(c["content"], want_content) << where;
        EXPECT_EQ(c["notes"], "n" + REPLACEMENT) << where;
        EXPECT_EQ(c["source"], "s" + REPLACEMENT) << where;
    };
    const std::string sid = std::to_string(id);
    check(get("/clips/" + sid), "one clip");
    check(get("/clips/")[0], "list");
    check(get("/clips/?limit=5")["clips"][0], "page");
    check(get("/clips/?search=placeholder")[0], "search");  // the index still holds the old text
    EXPECT_EQ(get("/clips/?content_limit=2")[0]["content"], "a" + REPLACEMENT);
    EXPECT_EQ(get("/clips/" + sid + "/versions")[0]["content"], want_content);
    EXPECT_EQ(get("/clips/" + sid + "/versions/1")["content"], want_content);
    EXPECT_EQ(get("/tags/")[0]["name"], "t" + REPLACEMENT + REPLACEMENT);  // one per byte
    EXPECT_EQ(get("/clips/" + sid)["tags"][0]["name"], "t" + REPLACEMENT + REPLACEMENT);

    // The clip can still be changed (its old bytes go into its history as
    // they are), and its event carries U+FFFD too.
    testing::WebSocketListener events(service.port());
    auto current = client.get_clip(id);
    ASSERT_TRUE(current.ok()) << current.error();
    ClipPayload p = *ClipPayload::from_clip(*current);
    p.content = "fixed";
    WriteResult w = client.update_clip(id, p);
    ASSERT_TRUE(w.ok()) << w.error;
    json event = events.next();
    ASSERT_FALSE(event.is_discarded());
    EXPECT_EQ(event["event"], "clip_updated");
    EXPECT_EQ(event["data"]["title"], want_title);
    json versions = get("/clips/" + sid + "/versions");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1]["content"], want_content);
    EXPECT_TRUE(is_valid_utf8(versions[0]["change_summary"].get<std::string>()));

    // And deleted (its index entry is forgotten with the bytes it was made of).
    const int64_t other = client.create_clip("other").clip->id;
    raw("UPDATE clips SET title = ?, notes = ? WHERE id = ?", {title, "n\xFF", std::to_string(other)});
    HttpResponse gone = call("DELETE", "/clips/" + std::to_string(other));
    EXPECT_LT(gone.status, 300) << gone.body;
    EXPECT_EQ(call("GET", "/clips/" + std::to_string(other)).status, 404);
}

// A long text streams in slices; bad bytes and characters around every slice
// boundary come out as they would whole.
TEST_F(Utf8Test, StreamedSlicesKeepCharactersWhole) {
    std::string content;
    const char* parts[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "x", "\xFF", "\xE2\x82\xAC", "\xE2\x82", "\"", "\n"};
    for (size_t i = 0; content.size() < 300 * 1024; ++i) content += parts[(i * 7 + i / 3) % std::size(parts)];
    const int64_t id = client.create_clip("placeholder").clip->id;
    raw("UPDATE clips SET content = ? WHERE id = ?", {content, std::to_string(id)});
    const std::string want = to_valid_utf8(content);
    EXPECT_EQ(get("/clips/")[0]["content"], want);
    EXPECT_EQ(get("/clips/" + std::to_string(id))["content"], want);
    EXPECT_EQ(get("/clips/" + std::to_string(id) + "/versions")[0]["content"], want);
}

// Over HTTP a body that is not UTF-8 is not JSON (400); nothing is stored.
TEST_F(Utf8Test, EveryWriteRouteRefusesBadBytes) {
    const int64_t id = client.create_clip("one").clip->id;
    const std::string bad = "\"x\xFFy\"";
    static const struct {
        const char* method;
        std::string path;
        std::string body;
    } cases[] = {
        {"POST", "/clips/", "{\"title\":" + bad + ",\"content\":\"c\"}"},
        {"POST", "/clips/", "{\"title\":\"t\",\"content\":" + bad + "}"},
        {"POST", "/clips/", "{\"title\":\"t\",\"content\":\"c\",\"notes\":" + bad + "}"},
        {"PUT", "/clips/" + std::to_string(id),
         "{\"title\":\"t\",\"content\":" + bad + ",\"content_type\":\"text\",\"source\":null,\"notes\":null,\"tag_ids\":[]}"},
        {"POST", "/tags/", "{\"name\":" + bad + "}"},
        {"POST", "/import", "{\"format\":\"tessarin-export\",\"version\":1,\"clips\":[{\"title\":" + bad + "}]}"},
        {"POST", "/settings/last_tag?value=%FF", ""},
    };
    for (const auto& tc : cases) {
        HttpResponse r = call(tc.method, tc.path, tc.body.empty() ? std::nullopt : std::optional<std::string>(tc.body));
        EXPECT_EQ(r.status, 400) << tc.method << " " << tc.path << ": " << r.body;
    }
    EXPECT_EQ(get("/clips/count")["count"], 1);
    EXPECT_EQ(get("/clips/" + std::to_string(id))["content"], "one");
    EXPECT_EQ(get("/tags/"), json::array());
    EXPECT_EQ(get("/settings/last_tag")["value"], nullptr);
}

// The store itself refuses, whoever calls it: a route added later, a
// benchmark's generator, an import without the service.
TEST(StoreUtf8, EveryWriteRefusesBadBytes) {
    const auto dir = std::filesystem::temp_directory_path() / ("tessarin-utf8-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string error;
    auto store = backend::Store::open((dir / "t.db").string(), &error);
    ASSERT_TRUE(store) << error;
    const ClipPayload good{"title", "content", "text", std::nullopt, std::nullopt, {}};
    Clip clip;
    ASSERT_EQ(store->create_clip(good, &clip, nullptr), backend::WriteStatus::ok);

    const std::string bad = "x\xC3";
    std::vector<ClipPayload> bad_fields(5, good);
    bad_fields[0].title = bad;
    bad_fields[1].content = bad;
    bad_fields[2].content_type = bad;
    bad_fields[3].source = bad;
    bad_fields[4].notes = bad;
    for (const ClipPayload& f : bad_fields) {
        EXPECT_THROW(store->create_clip(f, nullptr, nullptr), backend::InvalidText);
        EXPECT_THROW(store->update_clip(clip.id, f, nullptr, nullptr), backend::InvalidText);
    }
    EXPECT_THROW(store->create_clip(good, nullptr, nullptr, std::string(bad)), backend::InvalidText);
    EXPECT_THROW(store->create_tag(bad, "#ffffff", nullptr), backend::InvalidText);
    EXPECT_THROW(store->set_setting("last_tag", bad), backend::InvalidText);
    backend::ArchivedClip archived;
    archived.clip = clip;
    archived.clip.content = bad;
    archived.uid = "0123456789abcdef0123456789abcdef";
    archived.versions.push_back({1, clip.created_at, bad, std::string("Initial capture")});
    archived.version_count = 1;
    EXPECT_THROW(store->write_all([&] { store->insert_archived_clip(archived); }), backend::InvalidText);

    // Nothing of it was written.
    backend::ClipFilter all;
    EXPECT_EQ(store->count_matching(all), 1);
    EXPECT_EQ(store->get_clip(clip.id)->content, "content");
    EXPECT_TRUE(store->list_tags().empty());
    EXPECT_FALSE(store->get_setting("last_tag"));
    EXPECT_FALSE(store->has_clip_uid(archived.uid));
    store.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessarin
