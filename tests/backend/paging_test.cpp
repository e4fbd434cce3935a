// Paged clip lists and counts, over the real service: keyset pages in both
// orders with every filter, stable while clips are added, and their errors.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_link/client.h"
#include "support/service_fixture.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using nlohmann::json;
using testing::TestService;

// Sends requests to a running service and checks that walking a list page by page gives the same
// clips, in the same order, as asking for it whole. create and tag make rows and hand back their
// ids, pages follows each next cursor until it is null, and joined flattens the result so that a
// repeated, missing or misplaced clip breaks one plain vector comparison. Many tests overwrite
// nothing but the creation stamps, because order depends on stamp first and id second. The later
// tests cover cut contents, version histories and the status codes of bad requests.
class PagingTest : public testing::ServiceFixture {
protected:
    // A clip is created from its text alone, so tags take a second request that sends the clip
    // back with its tag ids replaced. A failed creation is recorded and gives 0, which lets the
    // calling test run on to its own checks.
    int64_t create(const std::string& text, std::vector<int64_t> tags = {}) {
        WriteResult w = client.create_clip(text);
        EXPECT_TRUE(w.ok()) << w.error;
        if (!w.clip) return 0;
        if (tags.empty()) return w.clip->id;
        ClipPayload p = *ClipPayload::from_clip(*w.clip);
        p.tag_ids = std::move(tags);
        EXPECT_TRUE(client.update_clip(w.clip->id, p).ok());
        return w.clip->id;
    }
    int64_t tag(const std::string& name) {
        auto t = client.create_tag({name, "#3fb950"});
        EXPECT_TRUE(t.ok()) << t.error();
        return t.ok() ? t->id : 0;
    }
    // Keeps the order of the answer, since callers compare order as well as membership. at()
    // throws on a record with no id instead of inserting a null.
    std::vector<int64_t> ids_of(const json& clips) {
        std::vector<int64_t> ids;
        for (const json& c : clips) ids.push_back(c.at("id").get<int64_t>());
        return ids;
    }
    // Every page of `query` (a query string, "" or "a=b&..."), walked by cursor.
    std::vector<std::vector<int64_t>> pages(const std::string& query, int limit) {
        std::vector<std::vector<int64_t>> out;
        std::string cursor;
        // Bounds the walk: a cursor that failed to advance would otherwise loop for good. The
        // longest walk here, 2,001 clips by 300, takes seven pages, far below 100.
        for (int guard = 0; guard < 100; ++guard) {
            // The limit is what makes the service answer with an object holding clips and next;
            // without it the same route gives a bare array. An empty query becomes "?limit=3", and
            // "a=b" becomes "?a=b&limit=3".
            std::string path = "/clips/?" + query + (query.empty() ? "" : "&") + "limit=" + std::to_string(limit);
            // A cursor is a stamp, a comma and an id, so its colons and comma have to be escaped
            // before it goes into a query string.
            if (!cursor.empty()) path += "&cursor=" + encode(cursor);
            json page = get_json(path);
            EXPECT_TRUE(page.is_object() && page.size() == 2 && page["clips"].is_array()) << page.dump();
            out.push_back(ids_of(page["clips"]));
            EXPECT_LE(out.back().size(), static_cast<size_t>(limit));
            // A null next is the normal end of the walk, and it is tested before the full-page
            // check below because the last page may hold fewer clips than the limit.
            if (page["next"].is_null()) return out;
            EXPECT_EQ(out.back().size(), static_cast<size_t>(limit)) << "only the last page may be short";
            cursor = page["next"].get<std::string>();
        }
        ADD_FAILURE() << "pages never ended";
        return out;
    }
    // Escapes every byte that isalnum rejects, so "," becomes "%2C". The loop variable is unsigned
    // because isalnum is undefined for negative values, and a signed byte above 127 would print as
    // more than two hex digits. buf holds the percent sign, two digits and the terminator.
    static std::string encode(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c)) out += static_cast<char>(c);
            else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    static std::vector<int64_t> joined(const std::vector<std::vector<int64_t>>& pages) {
        std::vector<int64_t> all;
        for (const auto& p : pages) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

TEST_F(PagingTest, PagesStayInPlaceWhileClipsAreAdded) {
    std::vector<int64_t> ids;
    // Seven clips and a limit of 3 give pages of 3, 3 and 1. ids follows creation order, and the
    // stamps set below keep that order in time as well.
    for (int i = 0; i < 7; ++i) ids.push_back(create("clip " + std::to_string(i)));
    // Equal stamps across a page boundary order by id.
    for (int i : {2, 3, 4}) set_created_at(ids[i], "2026-01-01T00:00:00.000000");
    // Newest first the pages are 6,5,4 then 3,2,1 then 0, so the cursor falls between clips 4 and
    // 3, which share a stamp. Oldest first they are 0,1,2 then 3,4,5, and it falls between 2 and
    // 3, again a tie. A cursor holding the stamp alone would skip or repeat rows there.
    for (int i : {0, 1}) set_created_at(ids[i], "2025-12-31T00:00:00.000000");

    for (const char* order : {"newest", "oldest"}) {
        const bool newest = std::string(order) == "newest";
        // A copy, taken before this pass adds its own clip, so it describes the list as it stood
        // when the first page was read.
        std::vector<int64_t> expect = ids;
        if (newest) std::reverse(expect.begin(), expect.end());

        json first = get_json(std::string("/clips/?order=") + order + "&limit=3");
        EXPECT_EQ(ids_of(first["clips"]), std::vector<int64_t>(expect.begin(), expect.begin() + 3)) << order;
        ASSERT_TRUE(first["next"].is_string());
        // Added between two pages: the newest end moves, the rows after the cursor do not.
        int64_t added = create(std::string("added while paging ") + order);
        // Uses the cursor issued before the addition. With numbered offsets, newest first, the new
        // clip would push clip 4 onto this page a second time.
        json second = get_json(std::string("/clips/?order=") + order + "&limit=3&cursor=" +
                                encode(first["next"].get<std::string>()));
        EXPECT_EQ(ids_of(second["clips"]), std::vector<int64_t>(expect.begin() + 3, expect.begin() + 6)) << order;
        json third = get_json(std::string("/clips/?order=") + order + "&limit=3&cursor=" +
                               encode(second["next"].get<std::string>()));
        // In the newest pass this is clip 0 alone. In the oldest pass it is clip 6 and the clip
        // added by the first pass, and the one just added makes three: a full page whose next must
        // still be null.
        std::vector<int64_t> rest(expect.begin() + 6, expect.end());
        if (!newest) rest.push_back(added);  // oldest first: the new clip comes last
        EXPECT_EQ(ids_of(third["clips"]), rest) << order;
        EXPECT_TRUE(third["next"].is_null()) << order;
        // The second pass starts with eight clips, so its expected order has to include this one.
        ids.push_back(added);
    }
}

TEST_F(PagingTest, LastAndEmptyPages) {
    // Six divides evenly by 3 and by 1, which is where a service that judged the end by a short
    // page would offer one more, empty page.
    for (int i = 0; i < 6; ++i) create("clip " + std::to_string(i));
    // A full last page says there is no next one.
    auto p = pages("", 3);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].size(), 3u);
    EXPECT_EQ(pages("", 1000).size(), 1u);
    EXPECT_EQ(pages("", 1).size(), 6u);

    // A search that matches nothing is a normal answer with an empty array and a null next, not an
    // error.
    EXPECT_EQ(get_json("/clips/?search=nothing%20like%20this&limit=5"), json({{"clips", json::array()}, {"next", nullptr}}));
    // Past the end, and an empty cursor counting as absent.
    EXPECT_EQ(get_json("/clips/?limit=5&cursor=1970-01-01T00%3A00%3A00.000000%2C0"),
              json({{"clips", json::array()}, {"next", nullptr}}));
    EXPECT_EQ(ids_of(get_json("/clips/?limit=50&cursor=")["clips"]).size(), 6u);

    // A separate service with no clips in it. The client must report success with an empty page
    // and no cursor, so that callers can tell an empty store from a failed request.
    TestService empty;
    auto r = Client(empty.port()).list_clips_page([] { ClipQuery q; q.limit = 10; return q; }());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->clips.empty());
    EXPECT_FALSE(r->next);
}

// Every filter, in both orders, paged by 2: the same clips as the whole list,
// and as many as the count says.
TEST_F(PagingTest, FiltersCombineWithPagesAndCounts) {
    const int64_t a = tag("a"), b = tag("b");
    // Tart and pear pie share a stamp, as do plum and crumble. Paged by 2 in either order, the
    // boundary falls between tart and pear pie, so the id tie-break is exercised with filters on.
    // Tags are given in both orders, {b, a} and {a, b}, so that a tag filter has to match at
    // either position.
    const struct {
        const char* text;
        std::vector<int64_t> tags;
        const char* at;
    } clips[] = {
        {"apple pie", {a}, "2026-05-01T10:00:00.000000"},     {"apple tart", {b, a}, "2026-05-02T10:00:00.000000"},
        {"pear pie", {b}, "2026-05-02T10:00:00.000000"},      {"apple untagged", {}, "2026-05-02T12:00:00.000000"},
        {"plum", {}, "2026-05-03T09:00:00.000000"},           {"apple crumble", {a}, "2026-05-03T09:00:00.000000"},
        {"pie of apple", {}, "2026-05-04T09:00:00.000000"},   {"quince", {a, b}, "2026-05-05T09:00:00.000000"},
    };
    // The stamp is set after create returns, because the service stamps the clip itself when it is
    // created.
    for (const auto& c : clips) set_created_at(create(c.text, c.tags), c.at);
    const std::string ta = std::to_string(a), tb = std::to_string(b);
    const std::string filters[] = {
        "",
        "untagged_only=true",
        "tagged_only=true",
        "search=apple",
        "search=pi",  // short terms scan
        "after=2026-05-02&before=2026-05-03",
        "tag_id=" + ta,
        "tagged_only=true&tag_id=" + tb + "&search=pie",
        "untagged_only=true&search=apple&after=2026-05-02",
        "tagged_only=true&search=apple&after=2026-05-02&before=2026-05-03&tag_id=" + ta,
        "search=nothing%20here",
    };
    for (const std::string& f : filters) {
        // The unpaged list with no order given is the reference for the count and for the pages
        // that name no order.
        const std::vector<int64_t> whole = ids_of(get_json("/clips/?" + f));
        auto count = get_json("/clips/count?" + f);
        EXPECT_EQ(count, json({{"count", whole.size()}})) << f;
        std::vector<int64_t> newest = ids_of(get_json("/clips/?order=newest&" + f));
        // Oldest first must be the exact mirror of newest first, ties included, which holds only
        // if the id tie-break turns round together with the stamp.
        std::vector<int64_t> oldest(newest.rbegin(), newest.rend());
        std::vector<int64_t> sorted_whole = whole, sorted_newest = newest;
        // The default order is not assumed to be newest first, so the two lists are compared as
        // sets by sorting copies. The unsorted originals are still needed for the page checks
        // below.
        std::sort(sorted_whole.begin(), sorted_whole.end());
        std::sort(sorted_newest.begin(), sorted_newest.end());
        EXPECT_EQ(sorted_whole, sorted_newest) << f;
        EXPECT_EQ(ids_of(get_json("/clips/?order=oldest&" + f)), oldest) << f;
        // Without an order the page keeps the list's usual one.
        EXPECT_EQ(joined(pages(f, 2)), whole) << f;
        // With the empty filter this sends "order=newest&&limit=2", so the service must also
        // accept an empty part between two ampersands.
        EXPECT_EQ(joined(pages("order=newest&" + f, 2)), newest) << f;
        EXPECT_EQ(joined(pages("order=oldest&" + f, 2)), oldest) << f;
    }
}

TEST_F(PagingTest, ClientWalksPagesAndCounts) {
    const int64_t a = tag("a");
    std::vector<int64_t> tagged;
    // Tagged and untagged clips alternate, so a page of two tagged clips has to pass over untagged
    // ones to fill up.
    for (int i = 0; i < 5; ++i) {
        create("loose " + std::to_string(i));
        tagged.push_back(create("filed " + std::to_string(i), {a}));
    }
    ClipQuery q;
    q.tag_id = a;
    q.order = ClipQuery::Order::oldest;
    q.limit = 2;
    std::vector<int64_t> seen;
    // Five tagged clips by 2 take three pages. If the cursor never ran out, the guard would stop
    // the loop and the extra ids would fail the comparison with tagged.
    for (int guard = 0; guard < 10; ++guard) {
        auto page = client.list_clips_page(q);
        ASSERT_TRUE(page.ok()) << page.error();
        for (const Clip& c : page->clips) {
            seen.push_back(c.id);
            EXPECT_FALSE(c.content_cut);
            // With no content limit asked for, the byte count must equal the size of the content
            // received.
            EXPECT_EQ(c.content_bytes, static_cast<int64_t>(c.content.size()));
        }
        if (!page->next) break;
        // The cursor goes back into the same query, so the filter and order stay the same for the
        // whole walk, as the position it names has meaning only within them.
        q.cursor = page->next;
    }
    EXPECT_EQ(seen, tagged);
    // The count ignores the paging keys; the whole list drops them too.
    auto n = client.count_clips(q);
    // q still holds limit 2 and the cursor of the last page it asked for, yet the count must be 5
    // and the whole list must start at the first tagged clip.
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 5);
    auto whole = client.list_clips(q);
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(whole.items.size(), 5u);
    EXPECT_EQ(whole.items.front().id, tagged.front());
    ClipQuery all;
    EXPECT_EQ(*client.count_clips(all), 10);

    ClipQuery none;
    // Asking for a page without setting a limit must fail, not quietly return something else.
    EXPECT_FALSE(client.list_clips_page(none).ok());
    // 5000 is above the largest accepted limit of 1000. The refusal must reach the caller with its
    // HTTP status in the error text.
    none.limit = 5000;
    auto refused = client.list_clips_page(none);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("HTTP 422"), std::string::npos) << refused.error();
    EXPECT_FALSE(Client(testing::dead_port()).count_clips(all).ok());
}

// A tag holding thousands of clips is paged by another plan (the time index
// walked, each clip's tag tested): the same clips in the same order.
TEST_F(PagingTest, LargeTagsPageLikeSmallOnes) {
    const int64_t a = tag("a");
    // This one goes through the service. The rest are written straight into the database, which is
    // far quicker than thousands of requests.
    create("first", {a});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
    // The service has the same file open, so this connection waits up to five seconds for a lock
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // 3,000 more clips, two in three under the tag, many sharing a stamp.
    const std::string ta = std::to_string(a);
    // Each day has one fraction, since i % 28 settles i % 7, which leaves 28 distinct stamps with
    // about 107 clips each, some 71 of them tagged. Pages of 300 therefore break inside ties. A
    // tag is stored twice, in tag_list and as a clip_tags row, and both must agree. The title test
    // in the second insert leaves out "first", whose row exists already. One transaction keeps the
    // service from seeing clips without their tags.
    const std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO clips (title, content, content_type, created_at, indexed, tag_list, uid) "
        "SELECT 'bulk ' || i, 'bulk', 'text', printf('2026-06-%02dT10:00:00.%06d', 1 + i % 28, i % 7), 1, "
        "CASE WHEN i % 3 THEN '" + ta + "' ELSE '' END, lower(hex(randomblob(16))) FROM n; "
        "INSERT INTO clip_tags (clip_id, tag_id, position) SELECT id, " + ta + ", 0 FROM clips WHERE tag_list = '" +
        ta + "' AND title LIKE 'bulk %'; COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    for (const std::string& f : {"tag_id=" + ta, "tag_id=" + ta + "&after=2026-06-10&before=2026-06-20",
                                "tagged_only=true&tag_id=" + ta}) {
        EXPECT_EQ(get_json("/clips/count?" + f)["count"], ids_of(get_json("/clips/?" + f)).size()) << f;
        for (const char* order : {"newest", "oldest"}) {
            const std::string q = std::string("order=") + order + "&" + f;
            const std::vector<int64_t> whole = ids_of(get_json("/clips/?" + q));
            // Guards the test itself: with 500 or fewer clips there might be too few pages of 300
            // to prove much. The ten-day range still holds over 700, and the full tag gives 2,001,
            // in seven pages with 201 on the last.
            EXPECT_GT(whole.size(), 500u) << q;
            EXPECT_EQ(joined(pages(q, 300)), whole) << q;
        }
    }
}

// A page longer than one streamed part keeps its shape.
TEST_F(PagingTest, LargePagesStream) {
    // Three such clips make a first page of about 900 KiB, and the fourth goes on the second. The
    // digit added to each keeps the contents distinct. pages itself checks that every answer
    // parses and has its two members.
    const std::string big(300 * 1024, 'x');
    for (int i = 0; i < 4; ++i) create(big + std::to_string(i));
    auto p = pages("", 3);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size() + p[1].size(), 4u);
}

TEST_F(PagingTest, ListsCutContentsAtCharacterBoundaries) {
    // "a" then "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes).
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const int64_t id = create(text);
    // Two bytes here and one space, so one byte, in the next clip. They lose content only at
    // limits below 2 and below 1, which shows that the cut is decided for each record.
    const int64_t short_id = create("ab");
    const int64_t empty_id = create(" ");
    // Characters of text end at bytes 1, 3, 6, 10 and 11, and a cut falls back to the last end
    // within the limit. Limit 5 lands inside the three-byte character and keeps 3, limit 9 inside
    // the four-byte one and keeps 6. Limit 0 keeps nothing, and 11 is the full size, so nothing is
    // cut.
    static const struct {
        size_t limit;
        size_t kept;  // bytes of `text` kept
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {100, 11}};
    for (const auto& tc : cases) {
        const std::string limit = std::to_string(tc.limit);
        // The same limit is tried on both answer shapes, the bare array and, with limit=10, the
        // page object.
        for (const std::string& path : {"/clips/?order=oldest&content_limit=" + limit,
                                      "/clips/?order=oldest&limit=10&content_limit=" + limit}) {
            json j = get_json(path);
            const json& list = j.is_array() ? j : j["clips"];
            ASSERT_EQ(list.size(), 3u) << path;
            const json& c = list[0];
            EXPECT_EQ(c["id"], id);
            EXPECT_EQ(c["content"], text.substr(0, tc.kept)) << path;
            std::vector<std::string> keys;
            for (auto& [k, v] : c.items()) keys.push_back(k);
            if (tc.kept < text.size()) {
                EXPECT_EQ(c["content_cut"], true) << path;
                EXPECT_EQ(c["content_bytes"], text.size()) << path;
                // The two members come last, after every usual one.
                auto raw = call("GET", path).body;
                // Searched in the raw body because the parsed object sorts its keys and so loses
                // the order sent. The closing brace in the pattern is what proves that nothing
                // follows.
                EXPECT_NE(raw.find(",\"content_cut\":true,\"content_bytes\":" + std::to_string(text.size()) + "}"),
                          std::string::npos);
            } else {
                // An uncut record leaves both members out instead of sending false and a size, so
                // a reader has to treat absence as complete.
                EXPECT_FALSE(c.contains("content_cut")) << path;
                EXPECT_FALSE(c.contains("content_bytes")) << path;
            }
            // Shorter records are left as they are.
            EXPECT_EQ(list[1]["id"], short_id);
            EXPECT_EQ(list[1].contains("content_cut"), tc.limit < 2) << path;
            EXPECT_EQ(list[2]["id"], empty_id);
            EXPECT_EQ(list[2].contains("content_cut"), tc.limit < 1) << path;
        }
    }
    // Through the client: the reader keeps the full size.
    ClipQuery q;
    q.order = ClipQuery::Order::oldest;
    // Two bytes would split the second character, so one byte is kept while content_bytes still
    // reports 11.
    q.content_limit = 2;
    auto whole = client.list_clips(q);
    ASSERT_TRUE(whole.ok()) << whole.error;
    ASSERT_EQ(whole.items.size(), 3u);
    EXPECT_TRUE(whole.items[0].content_cut);
    EXPECT_EQ(whole.items[0].content_bytes, static_cast<int64_t>(text.size()));
    EXPECT_EQ(whole.items[0].content.str(), "a");
    EXPECT_FALSE(whole.items[1].content_cut);
    // The service sends no size for an uncut record, so the client has to fill in the length of
    // the content it received.
    EXPECT_EQ(whole.items[1].content_bytes, 2);
    q.limit = 1;
    auto page = client.list_clips_page(q);
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->clips.size(), 1u);
    EXPECT_TRUE(page->clips[0].content_cut);
}

// A large clip's history: light as a list, each version whole on its own route.
TEST_F(PagingTest, VersionsListLightAndOneVersionWhole) {
    std::string big(3 * 1024 * 1024, 'x');
    // Megabytes a request: generous time-outs, for a loaded machine.
    const Millis slow(20000);
    WriteResult w = client.create_clip(big + "0", slow);
    ASSERT_TRUE(w.ok()) << w.error;
    const int64_t id = w.clip->id;
    // The payload starts from the whole stored clip, so each update below changes the content and
    // leaves the other fields alone.
    ClipPayload p = *ClipPayload::from_clip(*client.get_clip(id, slow));
    // Three updates after the creation give four versions, and version n ends in the digit n - 1.
    // The checks further down rely on that.
    for (int i = 1; i <= 3; ++i) {
        p.content = big + std::to_string(i);
        ASSERT_TRUE(client.update_clip(id, p, slow).ok());
    }
    HttpResponse light = call("GET", "/clips/" + std::to_string(id) + "/versions?content_limit=100");
    EXPECT_EQ(light.status, 200);
    EXPECT_LT(light.body.size(), 8u * 1024) << "four versions of 3 MiB, cut to 100 bytes";
    json versions = json::parse(light.body);
    ASSERT_EQ(versions.size(), 4u);
    for (const json& v : versions) {
        EXPECT_EQ(v["content"], std::string(100, 'x'));
        EXPECT_EQ(v["content_cut"], true);
        EXPECT_EQ(v["content_bytes"], big.size() + 1);
        // A diff of two 3 MiB lines is 6 MiB: cut the same way.
        const std::string summary = v["change_summary"];
        EXPECT_LE(summary.size(), 100u);
        // Version 1 has no predecessor to differ from, so its summary is short enough to fit in
        // 100 bytes. The other three hold diffs and must be marked as cut.
        EXPECT_EQ(v.contains("change_summary_cut"), v["version_number"] != 1) << v.dump();
    }
    // 20 is the content limit in bytes. Versions come newest first, so index 0 is version 4 and
    // index 3 is version 1.
    auto listed = client.list_versions(id, 20, slow);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0].version_number, 4);
    EXPECT_TRUE((*listed)[0].content_cut);
    EXPECT_TRUE((*listed)[0].change_summary_cut);
    EXPECT_GT((*listed)[0].change_summary_bytes, static_cast<int64_t>(big.size()));
    EXPECT_FALSE((*listed)[3].change_summary_cut);  // "Initial capture"
    EXPECT_EQ((*listed)[0].content_bytes, static_cast<int64_t>(big.size() + 1));
    // Without the key, as before.
    auto full_list = client.list_versions(id, slow);
    ASSERT_TRUE(full_list.ok());
    EXPECT_FALSE((*full_list)[3].content_cut);
    EXPECT_EQ((*full_list)[3].content.str(), big + "0");

    // Read by number, a version comes back whole, both its content and its multi-megabyte diff,
    // with neither marked as cut.
    for (int n = 1; n <= 4; ++n) {
        auto v = client.get_version(id, n, slow);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(v->version_number, n);
        EXPECT_EQ(v->content.str(), big + std::to_string(n - 1));
        ASSERT_TRUE(v->change_summary.has_value());
        if (n > 1) {
            EXPECT_GT(v->change_summary->size(), big.size());
        }
        EXPECT_FALSE(v->content_cut);
        EXPECT_FALSE(v->change_summary_cut);
    }
    // The newest version's record is the one the list gives.
    json newest = get_json("/clips/" + std::to_string(id) + "/versions/4");
    json listed_newest = get_json("/clips/" + std::to_string(id) + "/versions")[0];
    EXPECT_EQ(newest, listed_newest);

    const std::string sid = std::to_string(id);
    // A bad version number in the path is 404, whether out of range or not a number, while a bad
    // content_limit in the query is 422. Zero is a valid limit, but an empty value and "1e3" are
    // not.
    static const struct {
        std::string path;
        long status;
    } cases[] = {
        {"/clips/" + sid + "/versions/5", 404},   {"/clips/" + sid + "/versions/0", 404},
        {"/clips/" + sid + "/versions/x", 404},   {"/clips/999999/versions/1", 404},
        {"/clips/" + sid + "/versions/1/more", 404},
        {"/clips/" + sid + "/versions?content_limit=-1", 422},
        {"/clips/" + sid + "/versions?content_limit=abc", 422},
        {"/clips/?content_limit=", 422},          {"/clips/?content_limit=1e3", 422},
        {"/clips/" + sid + "/versions?content_limit=0", 200},
    };
    for (const auto& tc : cases) EXPECT_EQ(call("GET", tc.path).status, tc.status) << tc.path;
    // The path exists for GET, so another method on it is 405 and not 404.
    auto post = client.request("POST", "/clips/" + sid + "/versions/1", std::nullopt, Millis(10000));
    ASSERT_TRUE(post.ok());
    EXPECT_EQ(post->status, 405);
    EXPECT_FALSE(client.get_version(id, 9).ok());
    EXPECT_FALSE(client.list_versions(999999, 10).ok());
}

TEST_F(PagingTest, MalformedPagingKeysAreRejected) {
    create("one");
    // limit must be a plain whole number from 1 to 1000, and the 20-digit one does not fit in 64
    // bits. Orders are matched by exact case. A cursor needs a stamp before the comma and bare
    // digits after it, so ",5" and "x,+5" are refused. The byte ff cannot occur in UTF-8, which
    // makes it a malformed request, 400, and not a bad value. The count ignores limit, so even
    // "abc" passes there.
    static const struct {
        const char* path;
        long status;
    } cases[] = {
        {"/clips/?limit=0", 422},           {"/clips/?limit=1001", 422},       {"/clips/?limit=-1", 422},
        {"/clips/?limit=abc", 422},         {"/clips/?limit=1.5", 422},        {"/clips/?limit=", 422},
        {"/clips/?limit=99999999999999999999", 422},
        {"/clips/?order=sideways", 422},    {"/clips/?order=", 422},           {"/clips/?order=NEWEST", 422},
        {"/clips/?limit=5&cursor=garbage", 422}, {"/clips/?limit=5&cursor=x%2Cabc", 422},
        {"/clips/?limit=5&cursor=%2C5", 422},    {"/clips/?limit=5&cursor=x%2C%2B5", 422},
        {"/clips/count?tag_id=abc", 422},   {"/clips/count?tagged_only=true&untagged_only=true", 422},
        {"/clips/count?search=%ff", 400},
        // Accepted.
        {"/clips/?limit=1", 200},           {"/clips/?limit=1000", 200},       {"/clips/?order=oldest", 200},
        {"/clips/?limit=5&cursor=", 200},   {"/clips/count", 200},             {"/clips/count?limit=abc", 200},
    };
    for (const auto& tc : cases) {
        HttpResponse r = call("GET", tc.path);
        EXPECT_EQ(r.status, tc.status) << tc.path << ": " << r.body;
        if (tc.status != 200) {
            // Parsing without exceptions turns a body that is not JSON into a discarded value,
            // which contains nothing, so the case fails with its path instead of throwing out of
            // the loop.
            EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("detail")) << tc.path;
        }
    }
    auto r = client.request("POST", "/clips/count", std::nullopt, Millis(10000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 405);
    // An order alone keeps the array.
    EXPECT_TRUE(get_json("/clips/?order=oldest").is_array());
}

}  // namespace
}  // namespace tessarin
