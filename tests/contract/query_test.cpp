// The list query: what a client encodes the service decodes to the same
// value, and the service's refusals.

#include "contract/query.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarin {
namespace {

// Reads a query in the service's two steps: first the text into decoded keys, then the keys into a
// checked query. A failure in either step is recorded and a default query returned, so a failed
// result is never dereferenced.
ClipQuery decoded(const std::string& query) {
    auto keys = read_query_keys(query);
    EXPECT_TRUE(keys.ok()) << query << ": " << keys.error();
    if (!keys) return {};
    auto q = read_clip_query(*keys);
    EXPECT_TRUE(q.ok()) << query << ": " << q.error();
    return q ? *q : ClipQuery{};
}

TEST(ClipQuery, RoundTrip) {
    // Applies a setter to a default query, so each row names only the members it changes.
    auto with = [](auto set) {
        ClipQuery q;
        set(q);
        return q;
    };
    // The rows take in characters with a meaning of their own in a URL, a leap day, the limits 1
    // and 1000, and a content_limit of 0, which is set and so differs from an absent one.
    const ClipQuery cases[] = {
        {},
        with([](ClipQuery& q) { q.untagged_only = true; }),
        with([](ClipQuery& q) { q.tagged_only = true; q.search = "Straße & co = 100% ünïcödé 😀 +x"; }),
        with([](ClipQuery& q) { q.search = "a&b=c?d#e/f"; q.tag_id = -7; }),
        with([](ClipQuery& q) { q.after = "2024-02-29"; q.before = "9999-12-31"; q.tag_id = 42; }),
        with([](ClipQuery& q) { q.limit = 1000; q.cursor = "2026-12-15T03:36:05.123456,77"; q.order = ClipQuery::Order::oldest; }),
        with([](ClipQuery& q) { q.limit = 1; q.order = ClipQuery::Order::newest; q.content_limit = 0; }),
        with([](ClipQuery& q) { q.untagged_only = true; q.search = "x"; q.after = "0001-01-01"; q.limit = 50;
                                q.content_limit = 256; }),
    };
    for (const ClipQuery& q : cases) {
        const std::string text = q.to_query_string();
        EXPECT_EQ(decoded(text), q) << text;
        // The filter's own text leaves out paging, order and content_limit. Resetting those four
        // members below gives the query that must come back.
        auto filter = read_clip_filter(*read_query_keys(q.filter_query_string()));
        ASSERT_TRUE(filter.ok()) << text;
        ClipQuery only_filter = q;
        only_filter.limit = 0;
        only_filter.cursor.reset();
        only_filter.order = ClipQuery::Order::usual;
        only_filter.content_limit.reset();
        EXPECT_EQ(*filter, only_filter) << text;
    }
}

// Different spellings of the same query come down to one form, in what is written and in what is
// read.
TEST(ClipQuery, EncodingAndNormalForms) {
    ClipQuery q;
    q.untagged_only = true;
    q.search = "a b";
    q.tag_id = 0;
    q.cursor = "ignored without a limit";
    // The tag_id of 0 and the cursor without a limit are not written, and the space becomes %20.
    EXPECT_EQ(q.to_query_string(), "untagged_only=true&search=a%20b");
    EXPECT_EQ(VersionQuery{}.to_query_string(), "");
    EXPECT_EQ(VersionQuery{256}.to_query_string(), "content_limit=256");
    // What the service takes that a client never sends reads as the client's value.
    EXPECT_EQ(decoded("search=&after=&tag_id=0&untagged_only=TRUE&tagged_only=0"), [] {
        ClipQuery q;
        q.untagged_only = true;
        return q;
    }());
    EXPECT_EQ(decoded("search=a+b&search=c%2Bd"), [] {
        ClipQuery q;
        q.search = "c+d";  // the last of a repeated key
        return q;
    }());
    // A cursor without a limit, an unknown key and empty pairs are passed over without an error.
    EXPECT_EQ(decoded("cursor=x,1&unknown=1&&"), ClipQuery{});
}

// Refusals come from two stages. The first table fails while the text is split and decoded; the
// second decodes well and fails on the values.
TEST(ClipQuery, Refusals) {
    // Key names are checked like values: %C3 starts a two-byte character that never ends, and it
    // stands in a name.
    static const struct {
        const char* query;
        const char* detail;
    } malformed[] = {
        {"search=%zz", "malformed percent-encoding in the query"},
        {"search=%4", "malformed percent-encoding in the query"},
        {"search=%FF", "query is not valid UTF-8"},
        {"search=a%00b", "query contains a NUL character"},
        {"%C3=1", "query is not valid UTF-8"},
    };
    for (const auto& tc : malformed) EXPECT_EQ(read_query_keys(tc.query).error(), tc.detail) << tc.query;

    // The cursor rows carry a limit because without one the cursor is not looked at. 2023 has no
    // 29 February, and year 0000 is refused although 0001 passes above.
    static const struct {
        const char* query;
        const char* detail;
    } invalid[] = {
        {"untagged_only=yes", "untagged_only must be true or false, not \"yes\""},
        {"untagged_only=1&tagged_only=true", "untagged_only and tagged_only exclude each other"},
        {"after=2023-02-29", "after must be a date written yyyy-MM-dd, not \"2023-02-29\""},
        {"before=0000-01-01", "before must be a date written yyyy-MM-dd, not \"0000-01-01\""},
        {"after=2024-1-01", "after must be a date written yyyy-MM-dd, not \"2024-1-01\""},
        {"tag_id=abc", "tag_id must be an integer, not \"abc\""},
        {"order=random", "order must be newest or oldest, not \"random\""},
        {"limit=0", "limit must be an integer from 1 to 1000, not \"0\""},
        {"limit=1001", "limit must be an integer from 1 to 1000, not \"1001\""},
        {"limit=5&cursor=nocomma", "cursor is not a position this service gave"},
        {"limit=5&cursor=,5", "cursor is not a position this service gave"},
        {"limit=5&cursor=x,+5", "cursor is not a position this service gave"},
        {"content_limit=-1", "content_limit must be an integer from 0 up, not \"-1\""},
        // The first key out of its rules, in the order of the keys.
        {"limit=0&untagged_only=maybe", "untagged_only must be true or false, not \"maybe\""},
    };
    // The keys are dereferenced unchecked, so each row here must decode without an error. In the
    // last row untagged_only is reported although limit comes first in the text.
    for (const auto& tc : invalid) EXPECT_EQ(read_clip_query(*read_query_keys(tc.query)).error(), tc.detail) << tc.query;
    // The count reads the filter alone; the versions content_limit alone.
    EXPECT_TRUE(read_clip_filter(*read_query_keys("limit=0&order=x")).ok());
    EXPECT_FALSE(read_version_query(*read_query_keys("content_limit=x")).ok());
    // A filter value that the list would refuse does not matter here, as the version query does
    // not look at that key.
    EXPECT_TRUE(read_version_query(*read_query_keys("untagged_only=maybe")).ok());
}

// A cursor is the time and the id joined by a comma, and reading it must give back both parts
// unchanged.
TEST(PageCursor, RoundTrip) {
    const std::string c = page_cursor("2026-12-15T03:36:05.123456", 9);
    EXPECT_EQ(c, "2026-12-15T03:36:05.123456,9");
    auto back = read_page_cursor(c);
    // Ends the test on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "2026-12-15T03:36:05.123456");
    EXPECT_EQ(back->second, 9);
}

}  // namespace
}  // namespace tessarin
