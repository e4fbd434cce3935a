// The picker's routes on the real service: GET /pick's ranking and filters,
// POST /clips/{id}/used and its event, POST /pick/open, and the schema step
// that brings an older database to them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/service_fixture.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::WebSocketListener;

// Every stored time one second after the one before: orders are exact.
std::chrono::system_clock::time_point tick() {
    // One counter serves every test in the process and does not restart, so each call gives a
    // later time than the one before. It is atomic so that calls from several threads still get
    // different values.
    static std::atomic<int> n{0};
    return std::chrono::system_clock::time_point(std::chrono::hours(500000) + std::chrono::seconds(++n));
}

// Runs the picker against a service whose clock is tick, so a clip added or used later is strictly
// newer. Tests name clips by title: add records each id under its title, use looks it up there,
// and titles reduces an answer to its titles in ranked order.
class PickTest : public ::testing::Test {
protected:
    testing::TestService service{tick};
    // Has to stay below service, since members are initialised in the order they are declared and
    // this one is built from it.
    Client client = service.client();
    std::map<std::string, int64_t> ids;  // by title

    // Creation takes the content alone, so title, tags and notes follow in a second request.
    // Adding the same title twice would leave ids pointing at the later clip.
    int64_t add(const std::string& title, const std::string& content, std::vector<int64_t> tags = {},
                std::optional<std::string> notes = std::nullopt) {
        WriteResult w = client.create_clip(content);
        EXPECT_TRUE(w.ok()) << w.error;
        if (!w.clip) return 0;
        WriteResult m = client.modify_clip(w.clip->id, [&](ClipPayload& p) {
            p.title = title;
            p.tag_ids = tags;
            p.notes = notes;
        });
        EXPECT_TRUE(m.ok()) << m.error;
        ids[title] = w.clip->id;
        return w.clip->id;
    }
    int64_t tag(const std::string& name) {
        auto t = client.create_tag({name, "#3fb950"});
        EXPECT_TRUE(t.ok()) << t.error();
        return t.ok() ? t->id : 0;
    }
    // A failed request is recorded and gives an empty list, so it cannot pass for a real answer
    // even where no match is expected.
    std::vector<std::string> titles(const std::string& q, int limit = PICK_DEFAULT_LIMIT) {
        auto r = client.pick(q, limit);
        EXPECT_TRUE(r.ok()) << q << ": " << r.error();
        std::vector<std::string> out;
        if (r.ok())
            for (const Clip& c : *r) out.push_back(c.title);
        return out;
    }
    // at() throws on a title that was never added, where operator[] would quietly insert id 0.
    void use(const std::string& title) { EXPECT_TRUE(client.mark_used(ids.at(title)).ok()) << title; }
    // The order of these lines matters: each clip is newer than those above it, and the tests
    // expect equal matches newest first. The words overlap on purpose, such as "Café" in a title
    // against "cafe" in a content, or "cake" in one title and in another clip's content.
    void corpus() {
        const int64_t work = tag("Work"), home = tag("home");
        add("Café menu", "espresso and croissant");
        add("Weekly report", "see the cafe downstairs");
        add("ÉCOLE address", "12 rue des Écoles");
        add("SQL snippet", "WHERE rate LIKE '50%' AND code = 'a_b'");
        add("Quote", "she said \"hello world\" twice");
        add("Cake recipe", "flour and eggs");
        add("Party 🎉 plan", "bring cake");
        add("Deploy notes", "git push origin main", {work});
        add("Home router", "admin password reset", {home});
        add("Teapot", "a pot of tea");
        add("Pottery class", "on tuesday", {}, "bring clay");
        add("Report draft", "first pages");
    }
};

using Titles = std::vector<std::string>;

TEST_F(PickTest, RanksAndFiltersByWhatWasTyped) {
    corpus();
    // For "po", Pottery class leads because a title word starts with it. Report draft, Teapot and
    // Weekly report have it inside a title word, so they follow from newest to oldest. For "cake"
    // the older clip wins because its match is in the title.
    const struct {
        const char* q;
        Titles want;
    } cases[] = {
        // Accents are kept, case is not.
        {"café", {"Café menu"}},
        {"CAFÉ", {"Café menu"}},
        {"cafe", {"Weekly report"}},
        {"école", {"ÉCOLE address"}},
        // LIKE's wildcards and quotes are plain characters, also alone.
        {"50%", {"SQL snippet"}},
        {"%", {"SQL snippet"}},
        {"a_b", {"SQL snippet"}},
        {"_", {"SQL snippet"}},
        {"\"hello world\"", {"Quote"}},
        {"\"hel", {"Quote"}},
        {"🎉", {"Party 🎉 plan"}},
        // A title before a content, though older.
        {"cake", {"Cake recipe", "Party 🎉 plan"}},
        // A word's start before its middle; a title's middle before a content.
        {"pot", {"Pottery class", "Teapot"}},
        {"po", {"Pottery class", "Report draft", "Teapot", "Weekly report"}},
        // Notes count as content.
        {"clay", {"Pottery class"}},
        // Words as one phrase.
        {"push origin", {"Deploy notes"}},
        {"origin push", {}},
        // #name: a tag whose name starts so, any case; with words, both.
        {"#work", {"Deploy notes"}},
        {"#WO", {"Deploy notes"}},
        {"#h router", {"Home router"}},
        {"#home deploy", {}},
        {"#nosuch", {}},
        {"nothing like this", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(c.q), c.want) << "q = " << c.q;
}

TEST_F(PickTest, UseOrdersEqualMatchesAndTheEmptyQuery) {
    corpus();
    // Both titles start a word "report"; the newer first until the other is used.
    EXPECT_EQ(titles("report"), (Titles{"Report draft", "Weekly report"}));
    // Both titles match equally well, so the recorded use is what lifts the older clip above the
    // newer one.
    use("Weekly report");
    EXPECT_EQ(titles("report"), (Titles{"Weekly report", "Report draft"}));

    // Empty: the last used first, then the newest.
    EXPECT_EQ(titles("", 3), (Titles{"Weekly report", "Report draft", "Pottery class"}));
    use("Teapot");
    use("Café menu");
    // The three used clips come in reverse order of use, and the fourth place goes to the newest
    // clip that was not used.
    EXPECT_EQ(titles("", 4), (Titles{"Café menu", "Teapot", "Weekly report", "Report draft"}));
    // A query of blanks alone behaves as the empty one.
    EXPECT_EQ(titles("   ", 1), (Titles{"Café menu"}));
    // A tag alone keeps that order within the tag.
    use("Home router");
    EXPECT_EQ(titles("#home"), (Titles{"Home router"}));
    // 200 is the largest accepted limit and exceeds the corpus, so the empty query must return
    // every clip, used or not.
    EXPECT_EQ(titles("", 200).size(), ids.size());
}

TEST_F(PickTest, UseIsRecordedAndAnnounced) {
    const int64_t id = add("Kept", "as it was");
    const json before = json::parse(client.request("GET", "/clips/" + std::to_string(id), std::nullopt, Millis(5000))->body);
    // Connected before the request below, so the event cannot be sent before anyone is listening.
    WebSocketListener listener(service.port());

    auto r = client.request("POST", "/clips/" + std::to_string(id) + "/used", std::nullopt, Millis(5000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json({{"status", "ok"}}));
    const json event = listener.next();
    EXPECT_EQ(event["event"], "clip_used");
    EXPECT_EQ(event["data"]["id"], id);
    EXPECT_TRUE(event["data"]["used_at"].is_string()) << event;

    // No version, no change to the record.
    const json after = json::parse(client.request("GET", "/clips/" + std::to_string(id), std::nullopt, Millis(5000))->body);
    // The time of use travels in the event but does not show in the clip's record, which must stay
    // equal in every member.
    EXPECT_EQ(after, before);
    auto versions = client.list_versions(id);
    ASSERT_TRUE(versions.ok());
    EXPECT_EQ(versions->size(), 1u);

    // An unknown id and one that is not a number are both 404, and a known path with the wrong
    // method is 405. limit runs from 1 to 200. "%zz" is not a valid escape, so the request itself
    // is malformed and gets 400 instead of 422.
    const struct {
        std::string method, path;
        long status;
    } refusals[] = {
        {"POST", "/clips/999/used", 404},
        {"POST", "/clips/abc/used", 404},
        {"GET", "/clips/" + std::to_string(id) + "/used", 405},
        {"DELETE", "/clips/" + std::to_string(id) + "/used", 405},
        {"POST", "/pick", 405},
        {"GET", "/pick/open", 405},
        {"GET", "/pick?limit=0", 422},
        {"GET", "/pick?limit=201", 422},
        {"GET", "/pick?limit=x", 422},
        {"GET", "/pick?q=%zz", 400},
    };
    for (const auto& c : refusals) {
        auto answer = client.request(c.method, c.path, std::nullopt, Millis(5000));
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path << ": " << answer->body;
    }
    EXPECT_FALSE(client.mark_used(999).ok());
}

TEST_F(PickTest, AnswersTheListsRecordsWithinItsLimit) {
    // Sixty clips exceed the default limit of 50, and their 3,000-byte contents are long enough
    // for the cut at 10 bytes below.
    for (int i = 0; i < 60; ++i) add("note " + std::to_string(i), std::string(3000, 'x'));
    auto all = client.request("GET", "/pick?q=note", std::nullopt, Millis(5000));
    ASSERT_TRUE(all.ok());
    const json body = json::parse(all->body);
    ASSERT_EQ(body["clips"].size(), 50u);
    // The record the list has for that clip, member for member.
    const json listed = json::parse(client.request("GET", "/clips/" + std::to_string(ids["note 59"]), std::nullopt,
                                                   Millis(5000))->body);
    // All sixty titles match equally, so the newest, "note 59", comes first. With no content limit
    // given its content must be whole.
    EXPECT_EQ(body["clips"][0], listed);
    PickQuery q;
    q.text = "note";
    q.limit = 200;
    q.content_limit = 10;
    auto cut = client.pick(q);
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->size(), 60u);
    EXPECT_TRUE(cut->front().content_cut);
}

TEST_F(PickTest, OpenRequestIsAnnouncedWithItsToken) {
    WebSocketListener listener(service.port());
    EXPECT_TRUE(client.open_pick(Millis(5000), "startup-id_1"));
    json event = listener.next();
    EXPECT_EQ(event["event"], "pick_requested");
    EXPECT_EQ(event["data"], json({{"activation_token", "startup-id_1"}}));
    EXPECT_TRUE(client.open_pick());
    // Without a token the event still carries a data object, an empty one, not null.
    EXPECT_EQ(listener.next()["data"], json::object());
    // The token must be a string, so a number is refused with 422.
    auto bad = client.request("POST", "/pick/open", R"({"activation_token": 5})", Millis(5000));
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->status, 422);
}

// A database from before the picker gets its titles' keys on the first start.
TEST_F(PickTest, EarlierDatabaseIsBroughtUp) {
    add("Older title", "body");
    // The service is stopped before its tables are dropped, so it cannot hold the file open or
    // write to it meanwhile.
    service.stop();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        // Takes away both picker tables and sets the stored schema number, so the file looks like
        // one written before them while the clip itself stays.
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE clip_uses; DROP TABLE clip_titles; PRAGMA user_version=5;", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    service.restart();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT title_key FROM clip_titles", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // The key is the title in lower case. It is compared before the statement is finalized,
        // because SQLite frees the text at that point.
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "older title");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    EXPECT_EQ(titles("old"), (Titles{"Older title"}));
    // Needs the table of uses that was dropped above, so it shows that both tables are back and
    // that the clip kept its id.
    EXPECT_TRUE(client.mark_used(ids["Older title"]).ok());
}

}  // namespace
}  // namespace tessarin
