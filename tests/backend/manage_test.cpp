// Deleting clips, and renaming, recolouring and deleting tags, on the real
// service: what goes, what stays, the events, and the ids and capture keys a
// deletion leaves behind.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Changes and deletes clips and tags on a live service, then looks for traces through the other
// routes: single reads, lists, searches, counts, settings and events. The client library sets up
// data and covers ordinary use, while raw HTTP is used where the exact status, headers or body
// matter. GoogleTest builds a new fixture for each test, so ids, capture keys and tags do not
// carry over between tests. Some tests also open the service's SQLite files directly, to watch the
// search index or to rebuild an older schema while the service is stopped.
class ManageTest : public ::testing::Test {
protected:
    TestService service;
    // Must stay below service: members are initialised in declaration order, and this one is made
    // from it.
    Client client = service.client();

    RawResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
        return http_call(service.port(), method, path, "", body);
    }
    // Tags are set by a second write, so a tagged clip causes a clip_created event and then a
    // clip_updated one; the event test counts on that. Failures are recorded with EXPECT and give
    // an empty Clip, because ASSERT cannot be used in a function that returns a value.
    Clip create(const std::string& text, std::vector<int64_t> tags = {}) {
        WriteResult w = client.create_clip(text);
        EXPECT_TRUE(w.ok()) << w.error;
        if (!w.clip) return {};
        if (tags.empty()) return *w.clip;
        WriteResult m = client.modify_clip(w.clip->id, [&](ClipPayload& p) { p.tag_ids = tags; });
        EXPECT_TRUE(m.ok()) << m.error;
        return m.clip ? *m.clip : Clip{};
    }
    Tag tag(const std::string& name, const std::string& color = "#3fb950") {
        auto t = client.create_tag({name, color});
        EXPECT_TRUE(t.ok()) << t.error();
        return t.ok() ? *t : Tag{};
    }
    // Keeps the order of the answer, so comparing the result with a vector also checks the
    // sorting. An error object in place of the list makes at() throw, which fails the test rather
    // than looking like an empty result.
    std::vector<int64_t> list_ids(const std::string& query) {
        std::vector<int64_t> ids;
        for (const json& c : json::parse(call("GET", "/clips/" + query).body)) ids.push_back(c.at("id").get<int64_t>());
        return ids;
    }
    std::vector<std::string> tag_names_of(int64_t clip) {
        std::vector<std::string> names;
        const auto read = client.get_clip(clip);
        // A failed read also returns no names; this check keeps it from passing as a clip without
        // tags.
        EXPECT_TRUE(read.ok()) << read.error();
        if (read.ok())
            for (const Tag& t : read->tags) names.push_back(t.name);
        return names;
    }
};

TEST_F(ManageTest, DeletedClipLeavesNothingBehind) {
    Tag work = tag("work");
    // 100 KiB puts a clip among the large ones, which are searched by another path than small
    // ones, so the test deletes one of each kind.
    const std::string filler(100 * 1024, '.');
    Clip small = create("small zebra", {work.id});
    // The text changes after it was first stored, so the deletion has to remove a clip that has
    // been edited, not just a fresh one.
    client.modify_clip(small.id, [](ClipPayload& p) { p.content = "small zebra, edited"; });
    Clip large = create(filler + " zebra");
    Clip kept = create("kept zebra", {work.id});
    EXPECT_EQ(list_ids("?search=zebra").size(), 3u);

    for (int64_t id : {small.id, large.id}) {
        RawResponse r = call("DELETE", "/clips/" + std::to_string(id));
        EXPECT_EQ(r.status, 204u);
        EXPECT_EQ(r.body, "");
        // A 204 answer has no body, so it must not announce a content type either.
        EXPECT_EQ(r.headers.count(boost::beast::http::field::content_type), 0u);
        EXPECT_EQ(call("GET", "/clips/" + std::to_string(id)).status, 404u);
        EXPECT_EQ(call("GET", "/clips/" + std::to_string(id) + "/versions").status, 404u);
        // Gone already: 404, with the usual error shape.
        RawResponse again = call("DELETE", "/clips/" + std::to_string(id));
        EXPECT_EQ(again.status, 404u);
        EXPECT_TRUE(json::parse(again.body)["detail"].is_string()) << again.body;
    }
    // Not found by a search (small index, large-clip scan), a tag or a list.
    EXPECT_EQ(list_ids("?search=zebra"), std::vector<int64_t>{kept.id});
    EXPECT_EQ(list_ids("?tag_id=" + std::to_string(work.id)), std::vector<int64_t>{kept.id});
    EXPECT_EQ(list_ids(""), std::vector<int64_t>{kept.id});
    // Both small and kept carried the tag, so the count falls from 2 to 1 only if the deletion
    // also took the link between small and the tag.
    EXPECT_EQ(json::parse(call("GET", "/tags/" + std::to_string(work.id)).body)["clip_count"], 1);

    // The client's delete counts a clip that is gone as deleted.
    EXPECT_TRUE(client.delete_clip(small.id).ok());
    // An id that is not a number counts as an unknown clip, not a malformed request. The PATCH
    // goes to a clip that exists, so its 405 is about the method alone.
    EXPECT_EQ(call("DELETE", "/clips/abc").status, 404u);
    EXPECT_EQ(call("PATCH", "/clips/" + std::to_string(kept.id)).status, 405u);
}

// Rows of the large-clip index file.
int64_t large_index_rows(const std::string& db_path) {
    // Replaces the ending ".db", so "/tmp/x.db" becomes "/tmp/x-search.db". The path must end in
    // those three characters.
    const std::string index = db_path.substr(0, db_path.size() - 3) + "-search.db";
    sqlite3* db = nullptr;
    // Stays -1 when the file, its tables or the row cannot be read. That matches neither of the
    // counts the callers wait for, so they simply poll again.
    int64_t n = -1;
    // Read-only and without the create flag, so polling before the index exists does not make an
    // empty file in its place.
    if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // Adds up two tables, so one indexed clip counts as 2: a row in indexed and a row in
        // large_fts.
        if (sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM indexed) + (SELECT count(*) FROM large_fts)", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Finalizing a null statement does nothing, so a failed prepare needs no branch of its
        // own.
        sqlite3_finalize(st);
    }
    // Runs after a failed open too, since SQLite usually hands out a handle even then and it has
    // to be released.
    sqlite3_close(db);
    return n;
}

TEST_F(ManageTest, IndexedLargeClipIsNotFoundOnceDeleted) {
    Clip large = create(std::string(100 * 1024, '.') + " okapi");
    // One clip gives 1 + 1 = 2 rows. Without this wait the deletion could come before the clip is
    // indexed, and the test would not cover the removal of an index entry.
    ASSERT_TRUE(testing::wait_until([&] { return large_index_rows(service.db_path()) == 2; }));
    EXPECT_EQ(list_ids("?search=okapi"), std::vector<int64_t>{large.id});
    ASSERT_TRUE(client.delete_clip(large.id).ok());
    // Checked before waiting for the indexer: a search must leave the clip out even while its
    // index entry may still be there.
    EXPECT_TRUE(list_ids("?search=okapi").empty());
    // The indexer drops its entry.
    EXPECT_TRUE(testing::wait_until([&] { return large_index_rows(service.db_path()) == 0; }));
    EXPECT_TRUE(list_ids("?search=okapi").empty());
}

TEST_F(ManageTest, IdsOfDeletedClipsAndTagsAreNeverGivenAgain) {
    Clip a = create("a");
    Clip b = create("b");
    Tag t = tag("t");
    // Deletes the newest clip and tag on purpose. SQLite by default gives a new row the highest
    // existing id plus one, so with clips 1 and 2 and the second deleted, the next would be 2
    // again.
    ASSERT_TRUE(client.delete_clip(b.id).ok());
    ASSERT_TRUE(client.delete_tag(t.id).ok());
    // The restart shows that the used ids are remembered in the database and not just in the
    // running process.
    service.stop();
    service.restart();
    client = service.client();
    Clip c = create("c");
    Tag u = tag("u");
    EXPECT_GT(c.id, b.id);
    EXPECT_GT(u.id, t.id);
    // The list runs from newest to oldest, so c comes before a.
    EXPECT_EQ(list_ids(""), (std::vector<int64_t>{c.id, a.id}));
}

TEST_F(ManageTest, RetriedCaptureOfADeletedClipStoresNothing) {
    const std::string body = create_form_body("captured once");
    RawResponse first = http_call(service.port(), "POST", "/clips/", "Idempotency-Key: k1\r\n", body);
    ASSERT_EQ(first.status, 201u);
    const int64_t id = json::parse(first.body)["id"];
    ASSERT_TRUE(client.delete_clip(id).ok());
    // Connected only after the deletion, so the events of the first capture are not in its queue.
    // The first event it reads must then belong to key k2, which shows that the refused retry
    // announced nothing.
    WebSocketListener listener(service.port());
    RawResponse retry = http_call(service.port(), "POST", "/clips/", "Idempotency-Key: k1\r\n", body);
    // 410 tells this case apart from a repeated key whose clip still exists, which answers 200,
    // and from a new capture, which answers 201.
    EXPECT_EQ(retry.status, 410u);
    EXPECT_TRUE(json::parse(retry.body)["detail"].is_string()) << retry.body;
    EXPECT_TRUE(list_ids("").empty());
    // Another key stores the same text as usual.
    EXPECT_EQ(http_call(service.port(), "POST", "/clips/", "Idempotency-Key: k2\r\n", body).status, 201u);
    EXPECT_EQ(listener.next()["event"], "clip_created");
}

// A database of the schema before deletes keeps its capture keys, which then
// outlive their clips like new ones.
TEST_F(ManageTest, CaptureKeysOfAnEarlierSchemaOutliveTheirClips) {
    const std::string body = create_form_body("kept across the upgrade");
    RawResponse first = http_call(service.port(), "POST", "/clips/", "Idempotency-Key: old\r\n", body);
    ASSERT_EQ(first.status, 201u);
    // The tables are rebuilt below, which must not happen while the service has the database open.
    service.stop();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        // Rebuilds the older layout, in which a key refers to its clip with ON DELETE CASCADE and
        // so vanishes along with it. SELECT * relies on both tables having their columns in the
        // same order. Dropping capture_keys drops its indexes as well, which frees the name
        // capture_keys_by_time for the new one. Setting user_version to 3 marks the file as that
        // older schema for the next start.
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP TABLE id_floor; DROP INDEX capture_keys_by_clip;"
                               "CREATE TABLE keys3 (key TEXT PRIMARY KEY, clip_id INTEGER NOT NULL "
                               "REFERENCES clips (id) ON DELETE CASCADE, created_at TEXT NOT NULL) WITHOUT ROWID;"
                               "INSERT INTO keys3 SELECT * FROM capture_keys; DROP TABLE capture_keys;"
                               "ALTER TABLE keys3 RENAME TO capture_keys;"
                               "CREATE INDEX capture_keys_by_time ON capture_keys (created_at);"
                               "PRAGMA user_version = 3;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    service.restart();
    client = service.client();
    // 200 with the first body shows that the key itself came through the upgrade; a lost key would
    // have stored a second clip with 201.
    RawResponse again = http_call(service.port(), "POST", "/clips/", "Idempotency-Key: old\r\n", body);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body);
    ASSERT_TRUE(client.delete_clip(json::parse(first.body)["id"]).ok());
    // Had the cascade survived the upgrade, the key would be gone with its clip and this capture
    // would be stored anew.
    EXPECT_EQ(http_call(service.port(), "POST", "/clips/", "Idempotency-Key: old\r\n", body).status, 410u);
    EXPECT_TRUE(list_ids("").empty());
}

TEST_F(ManageTest, TagRenameAndRecolourReachEveryReader) {
    Tag work = tag("work", "#4f8ef7");
    Tag home = tag("home");
    Clip clip = create("filed", {work.id, home.id});
    const std::string path = "/tags/" + std::to_string(work.id);
    // Fill every reader's tag cache with the old name first.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tag_names_of(clip.id), (std::vector<std::string>{"work", "home"}));

    auto renamed = client.update_tag(work.id, {"Office", "#f85149"});
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed->id, work.id);
    EXPECT_EQ(renamed->name, "Office");
    EXPECT_EQ(renamed->color, "#f85149");
    // Reads repeatedly, so that a reader still holding the old name has a chance to answer and be
    // caught.
    for (int i = 0; i < 8; ++i) {
        auto read = client.get_clip(clip.id);
        ASSERT_TRUE(read.ok());
        ASSERT_EQ(read->tags.size(), 2u);
        // The tags of a clip are not sorted by name: work came before home, and the renamed tag
        // keeps its first place.
        EXPECT_EQ(read->tags[0].name, "Office");
        EXPECT_EQ(read->tags[0].color, "#f85149");
        EXPECT_EQ(list_ids("?tag_id=" + std::to_string(work.id)), std::vector<int64_t>{clip.id});
    }
    EXPECT_EQ(json::parse(call("GET", path).body),
              json::parse(R"({"id":)" + std::to_string(work.id) + R"(,"name":"Office","color":"#f85149","clip_count":1})"));
    // Its own name in other letter case is allowed.
    EXPECT_EQ(client.update_tag(work.id, {"OFFICE", "#f85149"})->name, "OFFICE");

    // By now the tag is called OFFICE. "HOME" collides with the tag "home", so names are compared
    // without regard to letter case. A body that is not JSON gives 400, while JSON with unusable
    // content gives 422; 201 characters is one over the longest name allowed.
    static const struct {
        const char* name;
        std::string body;
        unsigned status;
    } refused[] = {
        {"another tag's name", R"({"name":"HOME","color":"#3fb950"})", 409},
        {"bad colour", R"({"name":"x","color":"red"})", 422},
        {"colour missing", R"({"name":"x"})", 422},
        {"blank name", R"({"name":"  ","color":"#3fb950"})", 422},
        {"name too long", R"({"name":")" + std::string(201, 'n') + R"(","color":"#3fb950"})", 422},
        {"not an object", "[1]", 422},
        {"not JSON", "{", 400},
    };
    for (const auto& tc : refused) {
        RawResponse r = call("PUT", path, tc.body);
        EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
        EXPECT_TRUE(json::parse(r.body)["detail"].is_string()) << tc.name;
    }
    // The body is valid, so the 404 can come only from the unknown id.
    EXPECT_EQ(call("PUT", "/tags/999999", R"({"name":"x","color":"#3fb950"})").status, 404u);
    EXPECT_EQ(call("GET", "/tags/999999").status, 404u);
    EXPECT_EQ(call("GET", "/tags/x").status, 404u);
    EXPECT_EQ(call("POST", path).status, 405u);
    // None of the refused requests may have changed the tag, not even in part.
    EXPECT_EQ(tag_names_of(clip.id), (std::vector<std::string>{"OFFICE", "home"}));
}

TEST_F(ManageTest, DeletedTagLeavesItsClipsAndTheLastTagSetting) {
    Tag a = tag("a");
    Tag b = tag("b");
    Tag c = tag("c");
    // The tag to be deleted is the only one on the first clip, the middle one on the second and
    // the last one on the third, so its removal is checked at each of these places.
    Clip only_b = create("only b", {b.id});
    Clip abc = create("a b c", {a.id, b.id, c.id});
    Clip cb = create("c b", {c.id, b.id});
    client.save_last_tag(b.id);
    // Its clips are read once so that every reader holds the tag.
    for (int i = 0; i < 8; ++i) tag_names_of(abc.id);

    RawResponse r = call("DELETE", "/tags/" + std::to_string(b.id));
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tag_names_of(abc.id), (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(tag_names_of(cb.id), std::vector<std::string>{"c"});
        EXPECT_TRUE(tag_names_of(only_b.id).empty());
    }
    // A clip left without tags is untagged again.
    EXPECT_EQ(list_ids("?untagged_only=true"), std::vector<int64_t>{only_b.id});
    // Filtering by a tag that is gone gives an empty list, not an error.
    EXPECT_EQ(list_ids("?tag_id=" + std::to_string(b.id)), std::vector<int64_t>{});
    auto tags = client.list_tags();
    ASSERT_EQ(tags.items.size(), 2u);
    EXPECT_EQ(tags.items[0].name, "a");
    EXPECT_EQ(tags.items[1].name, "c");
    // The capture is offered no tag that is gone.
    EXPECT_EQ(client.get_last_tag(), std::nullopt);
    EXPECT_EQ(call("DELETE", "/tags/" + std::to_string(b.id)).status, 404u);
    // Tagging with it is refused like any unknown tag.
    EXPECT_FALSE(client.modify_clip(only_b.id, [&](ClipPayload& p) { p.tag_ids = {b.id}; }).ok());

    // Another tag's deletion leaves the setting alone.
    client.save_last_tag(a.id);
    // The setting now names a, while the deleted tag is c, so clearing the setting on just any tag
    // deletion would show here.
    ASSERT_TRUE(client.delete_tag(c.id).ok());
    EXPECT_EQ(client.get_last_tag(), a.id);
    EXPECT_EQ(tag_names_of(abc.id), std::vector<std::string>{"a"});
}

TEST_F(ManageTest, EachChangeIsAnnouncedAfterItsCommitInOrder) {
    // Connected before the first change, so the whole sequence is read. Each next() takes one
    // event, and an extra or missing one would shift all the checks after it.
    WebSocketListener listener(service.port());
    Tag t = tag("t");
    Clip clip = create("announced", {t.id});
    EXPECT_EQ(listener.next()["event"], "tag_created");
    EXPECT_EQ(listener.next()["event"], "clip_created");
    json tagged = listener.next();
    EXPECT_EQ(tagged["event"], "clip_updated");
    // It names what the update changed, after the clip's own members.
    EXPECT_EQ(tagged["data"]["changed"], json::array({"tags"}));
    EXPECT_EQ(tagged["data"]["tags"][0]["id"], t.id);
    // An update that changes nothing is announced all the same.
    ASSERT_TRUE(client.modify_clip(clip.id, [](ClipPayload&) {}).ok());
    json same = listener.next();
    EXPECT_EQ(same["event"], "clip_updated");
    EXPECT_EQ(same["data"]["changed"], json::array());

    ASSERT_TRUE(client.update_tag(t.id, {"renamed", "#d29922"}).ok());
    json updated = listener.next();
    EXPECT_EQ(updated["event"], "tag_updated");
    // Compares the whole object: unlike the answer to GET on a tag, the event carries no
    // clip_count.
    EXPECT_EQ(updated["data"], json::parse(R"({"id":)" + std::to_string(t.id) + R"(,"name":"renamed","color":"#d29922"})"));
    // The clip reads with the new name by the time the event arrives.
    EXPECT_EQ(tag_names_of(clip.id), std::vector<std::string>{"renamed"});

    ASSERT_TRUE(client.delete_tag(t.id).ok());
    json tag_gone = listener.next();
    EXPECT_EQ(tag_gone["event"], "tag_deleted");
    // A deletion sends the id and nothing more, so a listener has to find the item by it.
    EXPECT_EQ(tag_gone["data"], json({{"id", t.id}}));
    EXPECT_TRUE(tag_names_of(clip.id).empty());

    ASSERT_TRUE(client.delete_clip(clip.id).ok());
    json clip_gone = listener.next();
    EXPECT_EQ(clip_gone["event"], "clip_deleted");
    EXPECT_EQ(clip_gone["data"], json({{"id", clip.id}}));
    EXPECT_EQ(call("GET", "/clips/" + std::to_string(clip.id)).status, 404u);

    // Refused changes announce nothing.
    EXPECT_EQ(call("DELETE", "/clips/" + std::to_string(clip.id)).status, 404u);
    EXPECT_EQ(call("DELETE", "/tags/" + std::to_string(t.id)).status, 404u);
    EXPECT_EQ(call("PUT", "/tags/999", R"({"name":"x","color":"#3fb950"})").status, 404u);
    // Serves as a marker: events arrive in order, so if focus_gui comes next, the three refused
    // requests before it sent none.
    client.focus();
    EXPECT_EQ(listener.next()["event"], "focus_gui");
}

TEST_F(ManageTest, ForeignPagesCannotDelete) {
    Clip clip = create("mine");
    Tag t = tag("mine");
    // Both ids exist, so without the Origin check these requests would succeed with 204.
    for (const std::string& path : {"/clips/" + std::to_string(clip.id), "/tags/" + std::to_string(t.id)}) {
        RawResponse r = http_call(service.port(), "DELETE", path, "Origin: http://evil.com\r\n");
        EXPECT_EQ(r.status, 403u) << path;
    }
    // Browsers send "null" as the origin of pages such as sandboxed frames, so it must count as
    // foreign and not as a missing header.
    RawResponse put = http_call(service.port(), "PUT", "/tags/" + std::to_string(t.id), "Origin: null\r\n",
                                R"({"name":"x","color":"#3fb950"})");
    EXPECT_EQ(put.status, 403u);
    // The status alone does not prove that nothing happened: the clip must still be readable, and
    // the tag must keep the name the PUT tried to replace.
    EXPECT_TRUE(client.get_clip(clip.id).ok());
    EXPECT_EQ(client.list_tags().items.at(0).name, "mine");
}

}  // namespace
}  // namespace tessarin
