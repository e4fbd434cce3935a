// The real service over real HTTP: every operation, filters, versions, ordering
// and the error answers. Events and the wire-level checks are in wire_test.cpp.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backend/service.h"
#include "backend/store.h"
#include "backend_link/client.h"
#include "support/service_fixture.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::TestService;

// Makes a new file that belongs to another account, for the cases that expect a refusal. O_EXCL
// fails if the name is already there, so a leftover cannot pass for the planted file. A failed
// ASSERT returns from this function alone; the calling test goes on.
void plant_file(const std::string& path, uid_t owner, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "planted", 7), 7);
    ::close(fd);
    // Owner and mode are set after the write. The mode given to open is cut by the umask (0666
    // under 022 becomes 0644), so chmod sets the exact bits again. Giving a file away needs root.
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Each entry's name, size and owner.
std::set<std::string> folder_listing(const std::string& dir) {
    // The set sorts its entries, so two listings compare equal whatever order the directory
    // iterator gives them in.
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // lstat describes a link itself rather than its target, so a link that points nowhere
        // still has a size and an owner to compare.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // A file from plant_file reads "tessarin.db 7 65534": its name, the 7 bytes of "planted"
        // and the owner's uid.
        entries.insert(e.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_uid));
    }
    return entries;
}

// The helpers return values, so they cannot use ASSERT, which needs a void function. They record a
// failure with EXPECT and hand back a default object, and the test runs on to its own checks.
class ServiceTest : public testing::ServiceFixture {
protected:
    Clip create(const std::string& text) {
        WriteResult w = client.create_clip(text);
        EXPECT_TRUE(w.ok()) << w.error;
        return w.clip ? *w.clip : Clip{};
    }
    // Every tag made here has the same color, which the update test expects back in the clip's tag
    // list.
    Tag tag(const std::string& name) {
        auto t = client.create_tag({name, "#3fb950"});
        EXPECT_TRUE(t.ok()) << t.error();
        return t.ok() ? *t : Tag{};
    }
    // An update carries the whole clip, and a missing member is a 422. Tests therefore start from
    // the current clip's values and change only the members they are about.
    ClipPayload payload(const Clip& c) { return *ClipPayload::from_clip(c); }
    Clip update(int64_t id, const ClipPayload& p) {
        WriteResult w = client.update_clip(id, p);
        EXPECT_TRUE(w.ok()) << w.error;
        return w.clip ? *w.clip : Clip{};
    }
    // Takes the query with its leading "?", or an empty text for no filter. The ids stay in the
    // order of the answer, so comparing them checks the ordering as well as the selection. A clip
    // without an id throws and fails the test.
    std::vector<int64_t> list_ids(const std::string& query) {
        json j = call_json("GET", "/clips/" + query);
        std::vector<int64_t> ids;
        for (const json& c : j) ids.push_back(c.at("id").get<int64_t>());
        return ids;
    }
};

TEST_F(ServiceTest, HealthAnswersOk) {
    EXPECT_TRUE(client.health());
    // The nested braces build an object with one pair. The whole body is compared, so an
    // additional member would fail too.
    EXPECT_EQ(call_json("GET", "/health"), json({{"status", "ok"}}));
}

TEST_F(ServiceTest, CreateStoresUntaggedClipWithFirstVersion) {
    HttpResponse r = call("POST", "/clips/", create_form_body("Hello world"));
    EXPECT_EQ(r.status, 201);
    json j = json::parse(r.body);
    // Every member is present, with `tags` an array and nothing else.
    std::set<std::string> keys;
    for (auto& [k, v] : j.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "title", "content", "content_type", "source", "notes",
                                           "tags", "created_at"}));
    EXPECT_GT(j["id"].get<int64_t>(), 0);
    EXPECT_EQ(j["title"], "Hello world");
    EXPECT_EQ(j["content"], "Hello world");
    EXPECT_EQ(j["content_type"], "text");
    EXPECT_EQ(j["source"], "hotkey");
    // On a missing key this operator would insert a null and the check would pass. The comparison
    // of key sets above is what proves that the member was really sent.
    EXPECT_TRUE(j["notes"].is_null());
    EXPECT_EQ(j["tags"], json::array());
    // regex_match has to cover the whole text, so a zone suffix or fewer than six fraction digits
    // fails.
    EXPECT_TRUE(std::regex_match(j["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")));

    int64_t id = j["id"];
    // Reading the clip back must give the same JSON as the answer to its creation, member for
    // member.
    EXPECT_EQ(call_json("GET", "/clips/" + std::to_string(id)), j);
    // Without the trailing slash too.
    EXPECT_EQ(call("POST", "/clips", create_form_body("second")).status, 201);

    auto versions = client.list_versions(id);
    ASSERT_TRUE(versions.ok()) << versions.error();
    ASSERT_EQ(versions->size(), 1u);
    // Creation itself writes version 1, with the clip's own text and timestamp, so a clip has a
    // history before its first edit.
    EXPECT_EQ((*versions)[0].version_number, 1);
    EXPECT_EQ((*versions)[0].change_summary, "Initial capture");
    EXPECT_EQ((*versions)[0].content.str(), "Hello world");
    EXPECT_EQ((*versions)[0].created_at, j["created_at"]);
}

TEST_F(ServiceTest, CreateAcceptsNotesAndTags) {
    Tag a = tag("a");
    // The body leaves out content_type and source. The first falls back to "text" and the second
    // stays null; "hotkey" in the test above came from the form body, not from a default.
    json body = {{"title", "t"}, {"content", "c"}, {"notes", "n"}, {"tag_ids", {a.id}}};
    json j = call_json("POST", "/clips/", body.dump(), 201);
    EXPECT_EQ(j["content_type"], "text");
    EXPECT_TRUE(j["source"].is_null());
    EXPECT_EQ(j["notes"], "n");
    EXPECT_EQ(j["tags"][0]["id"], a.id);
}

// Makes three updates. The first changes everything but the content and adds no version; the other
// two change the content and become versions 2 and 3, listed newest first.
TEST_F(ServiceTest, UpdateReplacesMembersAndVersionsOnlyContentChanges) {
    Clip c = create("one\ntwo\nthree\n");
    Tag a = tag("alpha"), b = tag("beta");

    ClipPayload p = payload(c);
    p.title = "Renamed";
    // An update replaces the stored value instead of merging, so an absent source clears the one
    // set at creation.
    p.source = std::nullopt;
    p.notes = "a note";
    // Tag b goes first although a was created first, so an answer sorted by id or by name would
    // fail the checks below.
    p.tag_ids = {b.id, a.id, b.id};
    Clip u = update(c.id, p);
    EXPECT_EQ(u.title, "Renamed");
    EXPECT_EQ(u.source, std::nullopt);
    EXPECT_EQ(u.notes, "a note");
    ASSERT_EQ(u.tags.size(), 2u);  // order as sent, repeats dropped
    EXPECT_EQ(u.tags[0].id, b.id);
    EXPECT_EQ(u.tags[0].name, "beta");
    EXPECT_EQ(u.tags[0].color, "#3fb950");
    EXPECT_EQ(u.tags[1].id, a.id);
    EXPECT_EQ(u.created_at, c.created_at);
    EXPECT_EQ(client.list_versions(c.id)->size(), 1u);  // content unchanged: no version

    p.content = "one\n2\nthree\n";
    update(c.id, p);
    // Only the last line feed goes. That still counts as a change of content and makes version 3.
    p.content = "one\n2\nthree";
    p.tag_ids = {};
    Clip last = update(c.id, p);
    EXPECT_TRUE(last.tags.empty());

    auto versions = client.list_versions(c.id);
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), 3u);
    EXPECT_EQ((*versions)[0].version_number, 3);
    EXPECT_EQ((*versions)[0].content.str(), "one\n2\nthree");
    EXPECT_EQ((*versions)[1].version_number, 2);
    EXPECT_EQ((*versions)[1].content.str(), "one\n2\nthree\n");
    ASSERT_TRUE((*versions)[1].change_summary);
    // A version's summary describes the step that led to it: version 2 holds the diff from version
    // 1 to version 2.
    EXPECT_EQ(std::string(*(*versions)[1].change_summary),
              "--- a\n+++ b\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");
    EXPECT_EQ((*versions)[0].change_summary,
              "--- a\n+++ b\n@@ -1,3 +1,3 @@\n one\n 2\n-three\n+three\n\\ No newline at end of file\n");
    EXPECT_EQ((*versions)[2].content.str(), "one\ntwo\nthree\n");
    EXPECT_EQ((*versions)[2].change_summary, "Initial capture");
}

// Sends a series of bad updates to one clip, then checks that the clip and its single version are
// as they were at creation.
TEST_F(ServiceTest, UpdateErrorsChangeNothing) {
    Clip c = create("keep me");
    Tag a = tag("a");
    const std::string path = "/clips/" + std::to_string(c.id);
    json good = json::parse(payload(c).to_body());
    // Both lambdas work on a copy of the valid body and alter one member, so a refusal can be put
    // down to that member alone.
    auto without = [&](const char* member) { json j = good; j.erase(member); return j.dump(); };
    auto with = [&](const char* member, json value) { json j = good; j[member] = value; return j.dump(); };

    // A body that cannot be read gets 400: broken JSON, invalid UTF-8 or nesting that is too deep,
    // even if well formed. JSON of the wrong shape gets 422, and so does an empty body. In
    // "unknown tag" the first id exists and the second does not; the whole update is refused, so
    // the valid tag must not be attached either.
    static const struct {
        const char* name;
        std::string body;
        long status;
    } cases[] = {
        {"missing title", without("title"), 422},
        {"missing content", without("content"), 422},
        {"missing content_type", without("content_type"), 422},
        {"missing source", without("source"), 422},
        {"missing notes", without("notes"), 422},
        {"missing tag_ids", without("tag_ids"), 422},
        {"title a number", with("title", 5), 422},
        {"content null", with("content", nullptr), 422},
        {"source a number", with("source", 1), 422},
        {"tag_ids not a list", with("tag_ids", "1"), 422},
        {"tag_ids of texts", with("tag_ids", json::array({"1"})), 422},
        {"tag_ids of fractions", with("tag_ids", json::array({1.5})), 422},
        {"unknown tag", with("tag_ids", json::array({a.id, 999})), 422},
        {"not an object", "[1, 2]", 422},
        {"not JSON", "{\"title\": ", 400},
        {"invalid UTF-8", "{\"title\": \"\xff\xfe\"}", 400},
        {"empty body", "", 422},
        {"deeply nested", std::string(100, '[') + std::string(100, ']'), 400},
    };
    for (const auto& tc : cases) {
        HttpResponse r = call("PUT", path, tc.body);
        EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
        // With exceptions off, a body that is not JSON gives a discarded value. The next check
        // then fails with the case's name instead of ending the loop with a throw.
        json j = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("detail") && j["detail"].is_string()) << tc.name;
    }
    auto now = client.get_clip(c.id);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->to_json(), c.to_json());
    EXPECT_EQ(client.list_versions(c.id)->size(), 1u);
    // The body is valid here, so the 404 can come only from the id.
    EXPECT_EQ(call("PUT", "/clips/999999", good.dump()).status, 404);
}

TEST_F(ServiceTest, TagsKeepCreationOrderAndValidate) {
    // The name is trimmed before it is stored, while the color keeps its upper and lower case
    // letters.
    auto r = client.create_tag({"  Work  ", "#AbCdEf"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, "Work");
    EXPECT_EQ(r->color, "#AbCdEf");
    EXPECT_EQ(call("POST", "/tags/", TagPayload{"Ärger", "#000000"}.to_body()).status, 201);
    EXPECT_EQ(call("POST", "/tags", TagPayload{"zeta", "#111111"}.to_body()).status, 201);

    // Names are compared trimmed and with case folded, beyond ASCII too: "\twork " and "WORK" both
    // collide with "Work", and "äRGER" with "Ärger", which is a 409. A name that is empty after
    // trimming, a no-break space included, is a 422. A color needs "#" and six hex digits:
    // "#4f8ef" has five, and "#4f8eg7" contains a g.
    static const struct {
        const char* name;
        std::string body;
        long status;
    } cases[] = {
        {"duplicate, other case", TagPayload{"WORK", "#000000"}.to_body(), 409},
        {"duplicate, non-ASCII case", TagPayload{"äRGER", "#000000"}.to_body(), 409},
        {"duplicate after trimming", TagPayload{"\twork ", "#000000"}.to_body(), 409},
        {"empty name", TagPayload{"", "#000000"}.to_body(), 422},
        {"blank name", TagPayload{" \t\u00a0", "#000000"}.to_body(), 422},
        {"missing name", R"({"color": "#000000"})", 422},
        {"name a number", R"({"name": 3, "color": "#000000"})", 422},
        {"color without #", TagPayload{"x", "4f8ef7"}.to_body(), 422},
        {"color too short", TagPayload{"x", "#4f8ef"}.to_body(), 422},
        {"color not hex", TagPayload{"x", "#4f8eg7"}.to_body(), 422},
        {"color a name", TagPayload{"x", "red"}.to_body(), 422},
    };
    for (const auto& tc : cases) {
        HttpResponse h = call("POST", "/tags/", tc.body);
        EXPECT_EQ(h.status, tc.status) << tc.name << ": " << h.body;
        EXPECT_TRUE(json::parse(h.body, nullptr, false).contains("detail")) << tc.name;
    }
    // Color may be left out.
    EXPECT_EQ(call_json("POST", "/tags/", R"({"name": "plain"})", 201)["color"], "#4f8ef7");

    auto tags = client.list_tags();
    ASSERT_TRUE(tags.ok());
    std::vector<std::string> names;
    for (const Tag& t : tags.items) names.push_back(t.name);
    // Exactly the four accepted tags are there, so the refused ones left nothing behind. "plain"
    // comes last, which an alphabetical order would not give.
    EXPECT_EQ(names, (std::vector<std::string>{"Work", "Ärger", "zeta", "plain"}));
}

TEST_F(ServiceTest, ListsOrderUntaggedOldestFirstAndTaggedNewestFirst) {
    Tag t = tag("t");
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(create("clip " + std::to_string(i)).id);
    // Tagging the odd indexes leaves 0, 2 and 4 untagged, so the two filters split the six clips
    // between them.
    for (int i : {1, 3, 5}) {
        ClipPayload p = payload(*client.get_clip(ids[i]));
        p.tag_ids = {t.id};
        update(ids[i], p);
    }
    EXPECT_EQ(list_ids("?untagged_only=true"), (std::vector<int64_t>{ids[0], ids[2], ids[4]}));
    EXPECT_EQ(list_ids("?tagged_only=true"), (std::vector<int64_t>{ids[5], ids[3], ids[1]}));
    // Without a filter, tagged and untagged clips are mixed and run newest first; the oldest-first
    // order belongs to the untagged filter.
    EXPECT_EQ(list_ids(""), (std::vector<int64_t>{ids[5], ids[4], ids[3], ids[2], ids[1], ids[0]}));
    // The same instant orders by id.
    set_created_at(ids[1], "2026-01-01T00:00:00.000000");
    set_created_at(ids[3], "2026-01-01T00:00:00.000000");
    // The tie follows the direction of the list: with equal times the higher id, ids[3], comes
    // before ids[1].
    EXPECT_EQ(list_ids("?tagged_only=true"), (std::vector<int64_t>{ids[5], ids[3], ids[1]}));
}

TEST_F(ServiceTest, DateFiltersTakeWholeCalendarDays) {
    // The stamps lie on both sides of two midnights, one microsecond apart, so a bound that is off
    // by the smallest step shows up.
    const struct {
        const char* at;
    } stamps[] = {{"2026-02-28T23:59:59.999999"}, {"2026-03-01T00:00:00.000000"},
                  {"2026-03-01T23:59:59.999999"}, {"2026-03-02T00:00:00.000000"}};
    std::vector<int64_t> ids;
    for (const auto& s : stamps) {
        ids.push_back(create(s.at).id);
        // The service stamps a clip itself at creation, so the wanted time has to be set
        // afterwards.
        set_created_at(ids.back(), s.at);
    }
    // Both bounds include their whole day. With after and before both 2026-03-01, index 1
    // (midnight) and index 2 (the last microsecond) match; index 0 falls just before the day and
    // index 3 is the next midnight. Bounds in the wrong order give an empty list, not an error,
    // and an empty value means no bound.
    static const struct {
        const char* query;
        std::vector<int> expect;  // indexes into ids, newest first
    } cases[] = {
        {"?after=2026-03-01&before=2026-03-01", {2, 1}},
        {"?after=2026-03-01", {3, 2, 1}},
        {"?before=2026-02-28", {0}},
        {"?before=2026-03-01", {2, 1, 0}},
        {"?after=2026-03-03", {}},
        {"?after=2026-03-02&before=2026-03-01", {}},
        {"?after=&before=", {3, 2, 1, 0}},
        // The date fields' latest day: every clip, not a text compared with year 10000.
        {"?before=9999-12-31", {3, 2, 1, 0}},
        {"?after=2026-03-01&before=9999-12-31", {3, 2, 1}},
        {"?after=9999-12-31&before=9999-12-31", {}},
    };
    for (const auto& tc : cases) {
        std::vector<int64_t> want;
        for (int i : tc.expect) want.push_back(ids[i]);
        EXPECT_EQ(list_ids(tc.query), want) << tc.query;
    }
}

TEST_F(ServiceTest, MalformedQueryValuesAreRejected) {
    // Dates need the full YYYY-MM-DD form and a real day, so 30 February fails, as does year 0000.
    // The 20-digit tag_id does not fit 64 bits. Both flags true contradict each other, but one may
    // be false beside the other. "%zz" is no escape and "%ff" decodes to a byte that is not UTF-8:
    // those are 400. An empty flag is refused, unlike the empty dates accepted above, and an
    // unknown parameter is ignored.
    static const struct {
        const char* query;
        long status;
    } cases[] = {
        {"?after=2026-02-30", 422},   {"?after=2026-2-03", 422},      {"?before=tomorrow", 422},
        {"?before=2026-13-01", 422},  {"?after=20260301", 422},       {"?after=0000-01-01", 422},
        {"?tag_id=abc", 422},         {"?tag_id=1.5", 422},           {"?tag_id=99999999999999999999", 422},
        {"?tagged_only=yes", 422},    {"?untagged_only=", 422},
        {"?tagged_only=true&untagged_only=true", 422},
        {"?search=%zz", 400},         {"?search=%ff", 400},
        // Accepted spellings.
        {"?tagged_only=1", 200},      {"?tagged_only=TRUE", 200},     {"?untagged_only=0", 200},
        {"?tagged_only=true&untagged_only=false", 200}, {"?tag_id=0", 200}, {"?unknown=1", 200},
    };
    for (const auto& tc : cases) {
        HttpResponse r = call("GET", std::string("/clips/") + tc.query);
        EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.body;
        // A 200 answer is a list of clips, so the "detail" member is looked for only in refusals.
        if (tc.status != 200) {
            EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("detail")) << tc.query;
        }
    }
}

TEST_F(ServiceTest, SearchFoldsCaseAlikeOnIndexAndScan) {
    Tag t = tag("t");
    // Creates the clip, then sets title, notes and tag through an update, since create sends only
    // the text. The tag lets the searches below use tagged_only and leave the untagged clip out.
    auto make = [&](const std::string& title, const std::string& content, std::optional<std::string> notes) {
        Clip c = create(content);
        ClipPayload p = payload(c);
        p.title = title;
        p.notes = std::move(notes);
        p.tag_ids = {t.id};
        return update(c.id, p).id;
    };
    int64_t umlaut = make("Ärger im Büro", "ÄBC plain text", std::nullopt);
    int64_t street = make("Address", "Große Straße 5", std::nullopt);
    int64_t accent = make("Sweet", "ÉCLAIR au café", "quote \"x\" 100% a_b");
    int64_t in_notes = make("Empty", "nothing", "Hidden Ωmega NOTE");
    // Matches "äbc" like the first clip, so a search that forgot the tagged_only condition would
    // return one id too many.
    int64_t untagged = create("äbc but untagged").id;

    // As noted beside the terms, those of one or two characters after folding are scanned for and
    // longer ones use the index; both paths must agree. "%" and "_" are wildcards in SQL's LIKE,
    // so "100%" and "_" check that they match only themselves. Folding can lengthen a term: "ß"
    // becomes "ss" and so finds "Straße".
    static const struct {
        const char* term;  // URL-encoded
        std::vector<int> expect;  // 0 umlaut, 1 street, 2 accent, 3 in_notes
    } cases[] = {
        {"%C3%A4bc", {0}},              // "äbc": index
        {"%C3%84B", {0}},               // "ÄB": scan
        {"%C3%A4", {0}},                // "ä": scan
        {"B%C3%BCRO", {0}},             // "BÜRO" in the title: index
        {"STRASSE", {1}},               // "ß" folds to "ss"
        {"stra%C3%9Fe", {1}},           // "straße"
        {"%C3%9F", {1}},                // "ß" alone: "ss" once folded, scan
        {"gro%C3%9F", {1}},
        {"%C3%A9clair", {2}},           // "éclair" matches "ÉCLAIR"
        {"eclair", {}},                 // accents are kept
        {"%C3%89", {2}},                // "É": scan
        {"%22x%22", {2}},               // quotes in an index term
        {"100%25", {2}},
        {"a_b", {2}},
        {"_", {2}},                     // no wildcard meaning on the scan path
        {"%CF%89MEGA", {3}},            // "ωMEGA", notes only
        {"note", {3}},
        {"zzz", {}},
        {"", {3, 2, 1, 0}},             // empty: no text condition
    };
    const int64_t ids[] = {umlaut, street, accent, in_notes};
    for (const auto& tc : cases) {
        std::vector<int64_t> want;
        for (int i : tc.expect) want.push_back(ids[i]);
        // Sorting through reverse iterators puts the highest id first, which is newest first here,
        // as ids follow creation. The order of the numbers in a case therefore does not matter.
        std::sort(want.rbegin(), want.rend());
        EXPECT_EQ(list_ids(std::string("?tagged_only=true&search=") + tc.term), want) << tc.term;
    }
    EXPECT_EQ(list_ids("?untagged_only=true&search=%C3%84BC"), std::vector<int64_t>{untagged});
    // The index follows updates: the old text no longer matches, the new one does.
    ClipPayload p = payload(*client.get_clip(street));
    // The title "Address" contains neither "strasse" nor "adresse", so both results below depend
    // on the content alone.
    p.content = "Neue Adresse";
    update(street, p);
    EXPECT_EQ(list_ids("?search=stra%C3%9Fe"), std::vector<int64_t>{});
    EXPECT_EQ(list_ids("?search=ADRESSE"), std::vector<int64_t>{street});
}

TEST_F(ServiceTest, LargeClipsAreSearchedLikeSmallOnes) {
    // Past the index's size limit a clip is found by scanning; edits move it
    // in and out of the index.
    std::string big(100 * 1024, '.');
    // The words searched for come after 102,400 dots, so a search that looked only at the start of
    // a large text would miss them.
    int64_t id = create(big + "Needle ÄÖÜ").id;
    int64_t small = create("small needle").id;
    // Both clips are found by one query although one is large; the small clip is newer and comes
    // first.
    EXPECT_EQ(list_ids("?search=NEEDLE"), (std::vector<int64_t>{small, id}));
    EXPECT_EQ(list_ids("?search=%C3%A4%C3%B6%C3%BC"), std::vector<int64_t>{id});
    ClipPayload p = payload(*client.get_clip(id));
    // The edit takes the clip from large to short, and the later one back to large. After each,
    // only the current text may match.
    p.content = "now short, haystack";
    update(id, p);
    EXPECT_EQ(list_ids("?search=needle"), std::vector<int64_t>{small});
    EXPECT_EQ(list_ids("?search=HAYSTACK"), std::vector<int64_t>{id});
    p.content = big + " haystack again";
    update(id, p);
    EXPECT_EQ(list_ids("?search=haystack"), std::vector<int64_t>{id});
}

// Clips of the large-clip index file whose text is current.
int64_t indexed_large_clips(const std::string& db_path) {
    // Swaps the last three characters, ".db", for "-search.db": "/x/tessarin.db" becomes
    // "/x/tessarin-search.db". The path must end in ".db" for this to hold.
    std::string index = db_path.substr(0, db_path.size() - 3) + "-search.db";
    sqlite3* db = nullptr;
    // Stays -1 when the file, the table or the row cannot be read, which differs from a count of
    // 0. A caller that polls for a number simply tries again.
    int64_t n = -1;
    // Opening read-only without the create flag keeps this helper from making the index file
    // itself.
    if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM indexed", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return n;
}

TEST_F(ServiceTest, LargeClipsEnterTheIndexAfterTheirWrite) {
    // Found alike before and after the indexer took them; a search with a
    // condition they fail does not find them either way.
    Tag work = tag("work");
    // The same filler size as in the test above, which puts the clip past the size limit of the
    // ordinary index.
    const std::string filler(100 * 1024, '.');
    const Clip created = create(filler + " Quasar ÄÖÜ");
    const int64_t large = created.id;
    ClipPayload big = payload(created);
    big.tag_ids = {work.id};
    update(large, big);
    const int64_t small = create("small quasar").id;
    // The large clip has the tag and the small one has none, so each extra condition must leave
    // exactly one of the two. The label tells which stage failed, as the same checks run twice.
    auto check = [&](const char* when) {
        EXPECT_EQ(list_ids("?search=QUASAR"), (std::vector<int64_t>{small, large})) << when;
        EXPECT_EQ(list_ids("?search=%C3%A4%C3%B6%C3%BC"), std::vector<int64_t>{large}) << when;
        EXPECT_EQ(list_ids("?untagged_only=true&search=quasar"), std::vector<int64_t>{small}) << when;
        EXPECT_EQ(list_ids("?tag_id=" + std::to_string(work.id) + "&search=quasar"),
                  std::vector<int64_t>{large}) << when;
    };
    check("right after the write");
    // Indexing goes on after the write has been answered, so the test polls the index file. The
    // count it waits for is 1, although two clips match the word: the small one is not kept there.
    ASSERT_TRUE(testing::wait_until([&] { return indexed_large_clips(service.db_path()) == 1; }));
    check("once indexed");
    // A new text is found at once, the old one no more, before and after re-indexing.
    big.content = filler + " Pulsar";
    // No wait follows this update. The searches right after it must be correct whether or not the
    // new text has been indexed yet.
    update(large, big);
    EXPECT_EQ(list_ids("?search=quasar"), std::vector<int64_t>{small});
    EXPECT_EQ(list_ids("?search=pulsar"), std::vector<int64_t>{large});
    // An index file lost is built again.
    service.stop();
    // Only the search file goes, and only after the service has stopped. The clips themselves are
    // in the main database, from which the index can be built again.
    std::remove((service.db_path().substr(0, service.db_path().size() - 3) + "-search.db").c_str());
    service.restart();
    client = service.client();
    // The clip has to be found straight after the restart, however far the rebuilding has come,
    // and again once the count is back at 1.
    EXPECT_EQ(list_ids("?search=pulsar"), std::vector<int64_t>{large});
    ASSERT_TRUE(testing::wait_until([&] { return indexed_large_clips(service.db_path()) == 1; }));
    EXPECT_EQ(list_ids("?search=pulsar"), std::vector<int64_t>{large});
    EXPECT_EQ(list_ids("?search=quasar"), std::vector<int64_t>{small});
}

TEST_F(ServiceTest, LargeChangesGetBoundedSummaries) {
    std::string text;
    // Counting starts at 0, so "line N" stands on line N+1 of the text.
    for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + "\n";
    Clip clip = create(text);
    // A small edit in a large text: a real diff, with the real line numbers.
    ClipPayload p = payload(clip);
    p.content.replace(p.content.find("line 150000\n"), 12, "edited\n");
    update(clip.id, p);
    // A change past the limits (diffed off the writer, within its bounds): a
    // note, and the content itself kept whole.
    const std::string replaced = std::string(300000, 'x') + "\n" + std::string(300000, '\n');
    // The new text is one line of 300,000 letters followed by 300,000 empty lines. It has no line
    // in common with the old text, so the note must cover all 200,000 old lines.
    p.content = replaced;
    update(clip.id, p);
    auto versions = client.list_versions(clip.id);
    ASSERT_TRUE(versions.ok()) << versions.error();
    ASSERT_EQ(versions->size(), 3u);
    ASSERT_TRUE((*versions)[1].change_summary);
    EXPECT_EQ(std::string(*(*versions)[1].change_summary),
              "--- a\n+++ b\n@@ -149998,7 +149998,7 @@\n line 149997\n line 149998\n line 149999\n-line 150000\n"
              "+edited\n line 150001\n line 150002\n line 150003\n");
    ASSERT_TRUE((*versions)[0].change_summary);
    const std::string note = *(*versions)[0].change_summary;
    // rfind with position 0 tests for a prefix, which leaves the sizes after the bracket open.
    EXPECT_EQ(note.rfind("--- a\n+++ b\nChanges not shown: lines 1 to 200000 (", 0), 0u) << note;
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of some 600,000 bytes.
    EXPECT_TRUE((*versions)[0].content.str() == replaced);
}

TEST_F(ServiceTest, FiltersCombine) {
    Tag a = tag("a"), b = tag("b");
    auto make = [&](const std::string& text, std::vector<int64_t> tags) {
        Clip c = create(text);
        ClipPayload p = payload(c);
        p.tag_ids = std::move(tags);
        return update(c.id, p).id;
    };
    int64_t c1 = make("apple pie", {a.id});
    int64_t c2 = make("apple tart", {b.id, a.id});
    int64_t c3 = make("pear pie", {b.id});
    int64_t c4 = create("apple untagged").id;
    // Times are set once the updates are done: c1 lies on 1 May, the other three on 2 May at
    // different hours, which fixes both the date matches and the order.
    set_created_at(c1, "2026-05-01T10:00:00.000000");
    set_created_at(c2, "2026-05-02T10:00:00.000000");
    set_created_at(c3, "2026-05-02T11:00:00.000000");
    set_created_at(c4, "2026-05-02T12:00:00.000000");
    const std::string ta = std::to_string(a.id), tb = std::to_string(b.id);

    // All conditions must hold together. For "apple" on 2 May with tag a only c2 is left: c1 is a
    // day early, c3 is a pear and c4 has no tag. untagged_only with a tag_id cannot be met and
    // gives an empty list rather than an error, as does a tag that does not exist.
    static const struct {
        std::string query;
        std::vector<int64_t> expect;
    } cases[] = {
        {"?tagged_only=true&tag_id=" + ta, {c2, c1}},
        {"?tagged_only=true&tag_id=" + tb, {c3, c2}},
        {"?tagged_only=true&search=apple", {c2, c1}},
        {"?tagged_only=true&search=apple&tag_id=" + tb, {c2}},
        {"?tagged_only=true&search=pie&after=2026-05-02", {c3}},
        {"?tagged_only=true&search=pi&before=2026-05-01", {c1}},
        {"?tagged_only=true&search=apple&after=2026-05-02&before=2026-05-02&tag_id=" + ta, {c2}},
        {"?untagged_only=true&search=apple", {c4}},
        {"?untagged_only=true&tag_id=" + ta, {}},
        {"?tagged_only=true&tag_id=424242", {}},
        {"?search=apple", {c4, c2, c1}},
    };
    for (const auto& tc : cases) EXPECT_EQ(list_ids(tc.query), tc.expect) << tc.query;
}

TEST_F(ServiceTest, LastTagSettingRoundTrips) {
    // Before anything is saved the setting answers with a null value, not with a 404.
    EXPECT_EQ(call_json("GET", "/settings/last_tag"), json({{"value", nullptr}}));
    EXPECT_EQ(client.get_last_tag(), std::nullopt);
    client.save_last_tag(12);
    // The setting is kept as text on the wire, and the client turns it back into a number. No tag
    // is created in this test, so the id is not checked against the existing tags.
    EXPECT_EQ(call_json("GET", "/settings/last_tag"), json({{"value", "12"}}));
    EXPECT_EQ(client.get_last_tag(), 12);
    // The value travels in the query string and the request has no body. Leaving it out is a 422
    // and must keep the stored 7.
    EXPECT_EQ(call("POST", "/settings/last_tag?value=7").status, 200);
    EXPECT_EQ(client.get_last_tag(), 7);
    EXPECT_EQ(call("POST", "/settings/last_tag").status, 422);
    EXPECT_EQ(client.get_last_tag(), 7);
}

TEST_F(ServiceTest, UnknownResourcesAndMethods) {
    Clip c = create("x");
    const std::string id = std::to_string(c.id);
    // An id that is not a plain number counts as an unknown path, hence 404 for "abc" and "-1"
    // rather than 422. A known path with the wrong method is a 405. A trailing slash after an id
    // is accepted.
    static const struct {
        const char* method;
        std::string path;
        long status;
    } cases[] = {
        {"GET", "/clips/999999", 404},
        {"GET", "/clips/999999/versions", 404},
        {"GET", "/clips/abc", 404},
        {"GET", "/clips/-1", 404},
        {"GET", "/nothing", 404},
        {"GET", "/clips/" + id + "/other", 404},
        {"PATCH", "/clips/" + id, 405},
        {"POST", "/clips/" + id, 405},
        {"PUT", "/tags/", 405},
        {"GET", "/focus", 405},
        {"POST", "/health", 405},
        {"GET", "/clips/" + id + "/", 200},
        {"POST", "/focus", 200},
    };
    for (const auto& tc : cases) {
        HttpResponse r = call(tc.method, tc.path);
        EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path;
        if (tc.status >= 400) {
            json j = json::parse(r.body, nullptr, false);
            EXPECT_TRUE(j.is_object() && j["detail"].is_string()) << tc.path << ": " << r.body;
        }
    }
}

TEST_F(ServiceTest, DataSurvivesRestartAndFolderIsPrivate) {
    Clip c = create("durable");
    Tag t = tag("kept");
    client.save_last_tag(t.id);
    // Clip, tag and setting are written before the restart and read after it, so what comes back
    // was on disk and not just in memory.
    service.restart();
    auto again = client.get_clip(c.id);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->content.str(), "durable");
    EXPECT_EQ(client.list_tags().items.size(), 1u);
    EXPECT_EQ(client.get_last_tag(), t.id);

    struct stat st {};
    std::string folder = service.db_path().substr(0, service.db_path().rfind('/'));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The database and its log are the user's alone, whatever the umask.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // This runs while the service has the database open. SQLite removes the -wal and -shm
        // files when the last connection closes, so after a stop they could be gone.
        ASSERT_EQ(::stat((service.db_path() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

TEST(ServiceOpen, TightensAnExistingFolderAndFiles) {
    char tmpl[] = "/tmp/tessarin-modes.XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a literal.
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = std::string(tmpl) + "/data";
    const std::string db = dir + "/tessarin.db";
    // Made as before: a 0755 folder, a database and log readable by all.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ::chmod(dir.c_str(), 0755);
    {
        // Port 0 lets the system pick a free port, which port() then reports.
        backend::Service first({db, "127.0.0.1", 0});
        std::string error;
        ASSERT_TRUE(first.open(&error)) << error;
        first.start();
        ASSERT_TRUE(Client(first.port()).create_clip("secret").ok());
        // The modes are loosened while the first service still holds the database, so the log
        // files exist when the second one opens the same path and has to tighten them.
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0644);
        ::chmod(dir.c_str(), 0755);
        backend::Service second({db, "127.0.0.1", 0});
        ASSERT_TRUE(second.open(&error)) << error;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (::stat((db + suffix).c_str(), &st) != 0) continue;  // the log may be checkpointed away
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }

    // A folder that belongs to someone else is refused and left alone.
    if (::geteuid() == 0) {
        // The mode goes back to 0755 first. If it were still 0700, the last check could not tell a
        // folder left alone from one that had been tightened.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        std::string error;
        // The store is opened directly, without a service around it, so the refusal is shown to
        // come from the store.
        EXPECT_FALSE(backend::Store::open(db, &error));
        EXPECT_NE(error.find("belongs to another user (uid 65534)"), std::string::npos) << error;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    std::system(("rm -rf " + std::string(tmpl)).c_str());
}

// What another account may have planted before the first start: each is
// refused with its name in the line, and nothing is written anywhere.
TEST(ServiceOpen, RefusesFilesThatAreNotOurs) {
    // Only root may give files to another owner, so without it the cases could not be set up.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    constexpr uid_t OTHER = 65534;
    // Each plant function prepares one obstacle in a fresh folder. An empty "refused" means the
    // folder itself is named, and "why" is the start of the reason that must follow the path.
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> plant;
        const char* refused;  // the file named, relative to the folder
        const char* why;
    } cases[] = {
        {"a foreign database, readable by all",
         [](const std::string& d) { plant_file(d + "/tessarin.db", OTHER, 0666); }, "tessarin.db",
         "belongs to another user (uid 65534)"},
        {"a foreign log beside our database",
         [](const std::string& d) { plant_file(d + "/tessarin.db-wal", OTHER, 0666); }, "tessarin.db-wal",
         "belongs to another user"},
        {"a foreign search database",
         [](const std::string& d) { plant_file(d + "/tessarin-search.db", OTHER, 0666); }, "tessarin-search.db",
         "belongs to another user"},
        {"a link where the database will be made",
         [](const std::string& d) { ASSERT_EQ(::symlink("/tmp/elsewhere-tessarin.db", (d + "/tessarin.db").c_str()), 0); },
         "tessarin.db", "is a link"},
        {"a link where the log will be made",
         [](const std::string& d) { ASSERT_EQ(::symlink("/tmp/elsewhere-tessarin.db-shm", (d + "/tessarin.db-shm").c_str()), 0); },
         "tessarin.db-shm", "is a link"},
        {"a foreign data folder",
         [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), OTHER, OTHER), 0); }, "", "belongs to another user"},
    };
    for (const auto& tc : cases) {
        char tmpl[] = "/tmp/tessarin-planted.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        const std::string dir = std::string(tmpl) + "/tessarin";
        // The folder exists and is ours before the service opens, so in all but the last case the
        // planted entry is the only thing to object to.
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        tc.plant(dir);
        const auto before = folder_listing(dir);

        backend::Service service({dir + "/tessarin.db", "127.0.0.1", 0});
        std::string error;
        EXPECT_FALSE(service.open(&error)) << tc.name;
        EXPECT_TRUE(service.store_failed()) << tc.name;
        // The message must start with the full path and the reason, such as "<folder>/tessarin.db
        // is a link", so that the user sees which entry is in the way.
        const std::string named = std::string(tc.refused).empty() ? dir : dir + "/" + tc.refused;
        EXPECT_EQ(error.rfind(named + " " + tc.why, 0), 0u) << tc.name << ": " << error;
        // The message must also mention XDG_DATA_HOME, the variable that by convention moves the
        // user's data folder.
        EXPECT_NE(error.find("XDG_DATA_HOME"), std::string::npos) << tc.name << ": " << error;
        // The same names, sizes and owners as before mean that no file was added, removed, resized
        // or handed over by the refused open.
        EXPECT_EQ(folder_listing(dir), before) << tc.name;
        // Opening through a planted link with the create flag would have made its target, so these
        // two paths show whether a link was followed.
        EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere-tessarin.db")) << tc.name;
        EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere-tessarin.db-shm")) << tc.name;
        // remove_all deletes a link itself and does not follow it.
        std::filesystem::remove_all(tmpl);
    }
}

TEST(ServiceOpen, ReportsTakenPortAndNewerSchema) {
    // Holds a port for the whole test. The second service asks for that same port with a new
    // database of its own, so only the listening can fail.
    TestService running;
    char tmpl[] = "/tmp/tessarin-open.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;

    backend::Service second({dir + "/a.db", "127.0.0.1", running.port()});
    std::string error;
    EXPECT_FALSE(second.open(&error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;

    // A database from a later schema is refused rather than misread.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/b.db").c_str(), &db), SQLITE_OK);
        // user_version is a number that SQLite stores in the database for the application's use.
        // 99 lies above the 6 expected at the end of this test, so the file looks like the work of
        // a later program.
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    backend::Service newer({dir + "/b.db", "127.0.0.1", 0});
    // The text is reused, so it is emptied first; a message left from the port failure cannot be
    // taken for this one.
    error.clear();
    EXPECT_FALSE(newer.open(&error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;

    // Settings a fresh database up: WAL, and a second open sees the same schema.
    {
        backend::Service fresh({dir + "/c.db", "127.0.0.1", 0});
        ASSERT_TRUE(fresh.open(&error)) << error;
        fresh.start();
        fresh.stop();
        fresh.stop();  // idempotent
    }
    // The service is gone by now, and a plain connection reads the file. WAL mode is stored in the
    // database, so it is still reported here.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/c.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The current schema number. A change that raises it in the service has to raise it here as
    // well.
    EXPECT_EQ(sqlite3_column_int(st, 0), 6);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tessarin
