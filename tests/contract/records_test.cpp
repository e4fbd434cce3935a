// The reading rules of the backend records, as tables of cases.

#include "contract/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "contract/clip_json.h"
#include "contract/content_kind.h"

namespace tessarin {
namespace {

using nlohmann::json;

// The record that most cases start from, changing one member at a time. Later tests lean on its
// details: the content is one byte long, the tag ids run 2, 1, and the second tag has no color.
const json FULL_CLIP = json::parse(R"({
    "id": 7, "title": "T", "content": "C", "content_type": "text", "source": "hotkey",
    "notes": "N", "tags": [{"id": 2, "name": "b", "color": "#ff7b72"}, {"id": 1, "name": "a"}],
    "created_at": "2026-12-15T03:36:05.123456"})");

// Works on a copy, so the shared record stays whole for the next row. A member that is not there
// yet is added, which is how the rows for unknown members and "_new_capture" are made.
json clip_with(const char* member, json value) {
    json j = FULL_CLIP;
    j[member] = std::move(value);
    return j;
}
// Removes the member altogether, which is a different case from setting it to null: a title fails
// both ways, while tags may be either.
json clip_without(const char* member) {
    json j = FULL_CLIP;
    j.erase(member);
    return j;
}

// A clip needs id, title, content and created_at. The rows show the other members being left out
// or null without harm, but one that is there with the wrong type, such as tags as text, still
// fails the clip.
TEST(ClipReader, RequiredMembersAndDefaults) {
    static const struct {
        const char* name;
        // The large ids are parsed from text so that the number reaches the reader as it would
        // from a message. 9223372036854775807 is the last that fits; 9223372036854775808 is one
        // too many, and 18446744073709551616 is beyond even an unsigned 64-bit integer.
        json input;
        bool ok;
    } cases[] = {
        {"full", FULL_CLIP, true},
        {"without id", clip_without("id"), false},
        {"id as text", clip_with("id", "7"), false},
        {"id beyond int64", clip_with("id", json::parse("18446744073709551615")), false},
        {"id one past int64", clip_with("id", json::parse("9223372036854775808")), false},
        {"largest int64 id", clip_with("id", json::parse("9223372036854775807")), true},
        {"id beyond uint64", clip_with("id", json::parse("18446744073709551616")), false},
        {"a tag id beyond int64", clip_with("tags", json::parse(R"([{"id": 18446744073709551615, "name": "a"}])")), false},
        {"without title", clip_without("title"), false},
        {"title null", clip_with("title", nullptr), false},
        {"without content", clip_without("content"), false},
        {"without created_at", clip_without("created_at"), false},
        {"without content_type", clip_without("content_type"), true},
        {"source null", clip_with("source", nullptr), true},
        {"without notes", clip_without("notes"), true},
        {"without tags", clip_without("tags"), true},
        {"tags null", clip_with("tags", nullptr), true},
        {"tags not a list", clip_with("tags", "a"), false},
        {"a tag without name", clip_with("tags", json::parse(R"([{"id": 1}])")), false},
        {"unknown members", clip_with("extra", 1), true},
        {"not an object", json::array(), false},
    };
    for (const auto& tc : cases) EXPECT_EQ(Clip::from_json(tc.input).ok(), tc.ok) << tc.name;

    // Never read as -1, the "All Clips" value: the reader says why it failed.
    EXPECT_EQ(Clip::from_json(clip_with("id", json::parse("18446744073709551615"))).error(),
              "clip member 'id' does not fit a 64-bit integer");

    Clip c = *Clip::from_json(FULL_CLIP);
    EXPECT_EQ(c.tags.size(), 2u);
    // The second tag came without a color, so this is the reader's default and not a value from
    // the record.
    EXPECT_EQ(c.tags[1].color, DEFAULT_TAG_COLOR);
    EXPECT_EQ(c.tag_ids(), (std::vector<int64_t>{2, 1}));
    EXPECT_FALSE(c.new_capture);
    Clip bare = *Clip::from_json(clip_without("tags"));
    EXPECT_TRUE(bare.tags.empty());
    // An absent content_type and, below, a null source both read as no value, not as an empty
    // text.
    EXPECT_EQ(Clip::from_json(clip_without("content_type"))->content_type, std::nullopt);
    EXPECT_EQ(Clip::from_json(clip_with("source", nullptr))->source, std::nullopt);
    EXPECT_TRUE(Clip::from_json(clip_with("_new_capture", true))->new_capture);
    EXPECT_FALSE(Clip::from_json(clip_with("_new_capture", nullptr))->new_capture);
}

// A color that is absent, null or empty becomes the default, whereas id and name have none and
// fail the tag.
TEST(TagReader, ColorDefaults) {
    static const struct {
        const char* input;
        bool ok;
        // The default is spelled out and not taken from DEFAULT_TAG_COLOR, so a change to the
        // constant shows here. Rows that fail leave it empty, and it is not compared for them.
        const char* color;
    } cases[] = {
        {R"({"id": 1, "name": "a", "color": "#bc8cff"})", true, "#bc8cff"},
        {R"({"id": 1, "name": "a"})", true, "#4f8ef7"},
        {R"({"id": 1, "name": "a", "color": null})", true, "#4f8ef7"},
        {R"({"id": 1, "name": "a", "color": ""})", true, "#4f8ef7"},
        {R"({"name": "a"})", false, ""},
        {R"({"id": 1})", false, ""},
        {R"({"id": 1, "name": null})", false, ""},
    };
    for (const auto& tc : cases) {
        auto t = Tag::from_json(json::parse(tc.input));
        EXPECT_EQ(t.ok(), tc.ok) << tc.input;
        if (t.ok()) {
            EXPECT_EQ(t->color, tc.color) << tc.input;
        }
    }
}

// version_number, created_at and content are required; change_summary may be absent or null.
TEST(VersionReader, RequiredMembers) {
    static const struct {
        const char* input;
        bool ok;
    } cases[] = {
        {R"({"version_number": 2, "created_at": "x", "content": "c", "change_summary": "d"})", true},
        {R"({"version_number": 1, "created_at": "x", "content": "c"})", true},
        {R"({"version_number": 1, "created_at": "x", "content": "c", "change_summary": null})", true},
        {R"({"created_at": "x", "content": "c"})", false},
        {R"({"version_number": 1, "content": "c"})", false},
        {R"({"version_number": 1, "created_at": "x"})", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(ClipVersion::from_json(json::parse(tc.input)).ok(), tc.ok) << tc.input;
    // A history fails as a whole.
    EXPECT_FALSE(read_version_list(json::parse(R"([{"version_number": 1, "created_at": "x", "content": "c"}, {}])")).ok());
    // Even an empty object is refused as a history, unlike the clip list, which reads {} as empty.
    EXPECT_FALSE(read_version_list(json::object()).ok());
}

// The setting may hold the id as text or as a number. Zero stands for no tag in either form, and a
// value that cannot be read gives no tag instead of an error.
TEST(LastTagReader, SettingValues) {
    static const struct {
        const char* input;
        // Spaces around the digits are allowed, so " 7 " gives 7, but letters after them are not,
        // so "12abc" gives nothing. A fraction is cut off: 12.9 gives 12.
        std::optional<int64_t> tag;
    } cases[] = {
        {R"({"value": "12"})", 12},
        {R"({"value": 12})", 12},
        {R"({"value": ""})", std::nullopt},
        {R"({"value": null})", std::nullopt},
        {R"({"value": 0})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"value": "abc"})", std::nullopt},
        {R"({"value": " 7 "})", 7},
        {R"({"value": 12.9})", 12},
        {R"({"value": false})", std::nullopt},
        {R"({"value": "0"})", std::nullopt},
        {R"({"value": "12abc"})", std::nullopt},
        {R"([12])", std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(read_last_tag(json::parse(tc.input)), tc.tag) << tc.input;
}

TEST(ClipListReader, KeepsRecordsBeforeTheFirstBadOne) {
    // The third record lacks its title, so the ids 7 and 8 are kept. Reading stops there, and the
    // good record with id 9 is not among the items.
    json list = json::array({FULL_CLIP, clip_with("id", 8), clip_without("title"), clip_with("id", 9)});
    PartialList<Clip> r = read_clip_list(list);
    EXPECT_FALSE(r.ok());
    // Ends the test if the count is wrong, because the next line reads the second item.
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[1].id, 8);
    EXPECT_NE(r.error.find("title"), std::string::npos) << r.error;

    EXPECT_TRUE(read_clip_list(json::object()).ok());                      // {} reads as empty
    EXPECT_FALSE(read_clip_list(json::parse(R"({"detail": "x"})")).ok());  // an error answer
    EXPECT_FALSE(read_clip_list(json("text")).ok());
}

// A size is believed only when content_cut is exactly true and the size is not below what came.
// With one byte of content, cut and 5000 gives 5000, cut and 0 gives 1, and 5000 without the cut
// gives 1.
TEST(ClipReader, CutContents) {
    static const struct {
        // Null in a row means that the member is left out of the record, not that it is sent as
        // null.
        json cut, bytes;
        bool expect_cut;
        int64_t expect_bytes;
    } cases[] = {
        {nullptr, nullptr, false, 1},     // absent: not cut, the size of what came
        {true, 5000, true, 5000},
        {true, nullptr, true, 1},         // cut without a size: what came
        {true, 0, true, 1},               // a size below what came: what came
        {false, 5000, false, 1},
        {"yes", 5000, false, 1},
    };
    for (const auto& tc : cases) {
        json j = FULL_CLIP;
        if (!tc.cut.is_null()) j["content_cut"] = tc.cut;
        if (!tc.bytes.is_null()) j["content_bytes"] = tc.bytes;
        auto c = Clip::from_json(j);
        ASSERT_TRUE(c.ok()) << j.dump();
        EXPECT_EQ(c->content_cut, tc.expect_cut) << j.dump();
        EXPECT_EQ(c->content_bytes, tc.expect_bytes) << j.dump();
        // The same row is now run on a version. Its content "C" and its summary "S" are one byte
        // each, like the clip's content, so one expected size serves all three.
        json v = {{"version_number", 1}, {"created_at", "x"}, {"content", "C"}};
        if (!tc.cut.is_null()) v["content_cut"] = tc.cut;
        if (!tc.bytes.is_null()) v["content_bytes"] = tc.bytes;
        // A version's change summary reads by the same rule.
        v["change_summary"] = "S";
        if (!tc.cut.is_null()) v["change_summary_cut"] = tc.cut;
        if (!tc.bytes.is_null()) v["change_summary_bytes"] = tc.bytes;
        auto version = ClipVersion::from_json(v);
        ASSERT_TRUE(version.ok());
        EXPECT_EQ(version->content_cut, tc.expect_cut);
        EXPECT_EQ(version->content_bytes, tc.expect_bytes);
        EXPECT_EQ(version->change_summary_cut, tc.expect_cut);
        EXPECT_EQ(version->change_summary_bytes, tc.expect_bytes);
    }
    // A cut record never becomes an update body: it would store the first part only.
    auto cut = Clip::from_json(clip_with("content_cut", true));
    // The payload is refused as a whole; nothing is shortened or filled in to make it pass.
    EXPECT_FALSE(ClipPayload::from_clip(*cut).ok());
    // The cut flag must survive being written and read again, or the record would pass for a
    // complete one afterwards.
    EXPECT_EQ(Clip::from_json(cut->to_json())->content_cut, true);
}

// A page is an object with a list of clips and the position of the next page. Null, absent and
// empty all mean that no page follows.
TEST(ClipPageReader, ClipsAndNext) {
    // The JSON library takes a braced list as an object only if every element is a pair that
    // starts with a text. The two clips are not such pairs, so they become an array.
    auto page = read_clip_page(json{{"clips", {FULL_CLIP, FULL_CLIP}}, {"next", "2026,7"}});
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->clips.size(), 2u);
    EXPECT_EQ(page->next, "2026,7");
    for (const json& last : {json{{"clips", json::array()}, {"next", nullptr}}, json{{"clips", json::array()}},
                             json{{"clips", json::array()}, {"next", ""}}}) {
        auto p = read_clip_page(last);
        ASSERT_TRUE(p.ok()) << last.dump();
        EXPECT_FALSE(p->next) << last.dump();
    }
    // One bad clip fails the whole page here, where read_clip_list keeps the records before it.
    // The "clips" member itself is required, and a next that is neither text nor null is an error.
    for (const json& bad : {json::array(), json{{"next", "x"}}, json{{"clips", {FULL_CLIP, clip_without("id")}}},
                            json{{"clips", json::array()}, {"next", 5}}})
        EXPECT_FALSE(read_clip_page(bad).ok()) << bad.dump();
}

// The body is compared as text, so the order of the members counts. A missing source is written as
// null, and tags are sent as their ids alone, in the clip's order.
TEST(ClipPayload, BodyKeepsMemberOrder) {
    Clip c = *Clip::from_json(clip_with("source", nullptr));
    auto p = ClipPayload::from_clip(c);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->to_body(),
              R"({"title":"T","content":"C","content_type":"text","source":null,"notes":"N","tag_ids":[2,1]})");
    // A clip may be read without a content_type, but it cannot be turned into an update body.
    EXPECT_FALSE(ClipPayload::from_clip(*Clip::from_json(clip_without("content_type"))).ok());
    EXPECT_EQ(TagPayload{"n"}.to_body(), R"({"name":"n","color":"#4f8ef7"})");
}

// Titles are counted in code points, not bytes or UTF-16 units. Sixty "ä" are 120 bytes and give a
// title of 50 letters in 100 bytes; 49 letters and two emoji are 51 code points, so one emoji
// stays, whole.
TEST(CreateForm, TitleIsFirstFiftyCodePoints) {
    static const struct {
        const char* name;
        std::string text;
        std::string title;
    } cases[] = {
        {"short", "hello", "hello"},
        {"exactly 50", std::string(50, 'a'), std::string(50, 'a')},
        {"ASCII over 50", std::string(60, 'a'), std::string(50, 'a')},
        {"non-BMP", std::string(49, 'a') + "😀😀", std::string(49, 'a') + "😀"},
        {"all non-BMP", [] { std::string s; for (int i = 0; i < 60; ++i) s += "𝄞"; return s; }(),
         [] { std::string s; for (int i = 0; i < 50; ++i) s += "𝄞"; return s; }()},
        {"two-byte letters", [] { std::string s; for (int i = 0; i < 60; ++i) s += "ä"; return s; }(),
         [] { std::string s; for (int i = 0; i < 50; ++i) s += "ä"; return s; }()},
    };
    for (const auto& tc : cases) {
        json body = json::parse(create_form_body(tc.text));
        EXPECT_EQ(body["title"], tc.title) << tc.name;
        // Only the title is shortened; the content is sent in full.
        EXPECT_EQ(body["content"], tc.text) << tc.name;
    }
    EXPECT_EQ(create_form_body("x"), R"({"title":"x","content":"x","content_type":"text","source":"hotkey"})");
}

// The write forms: one reader for a request body and an export's clip alike.
TEST(WriteForm, DefaultsAndFaults) {
    ClipPayload created;
    // The reader returns a fault or nothing, so false here means success. The last argument is
    // false for a new clip, which lets absent members take their defaults.
    ASSERT_FALSE(read_clip_members(json::parse(R"({"title":"t","content":"c"})"), created, false));
    EXPECT_EQ(created.content_type, DEFAULT_CONTENT_TYPE);
    EXPECT_EQ(created.source, std::nullopt);
    EXPECT_EQ(created.notes, std::nullopt);
    ASSERT_FALSE(read_tag_ids(json::parse("{}"), created, false));
    EXPECT_TRUE(created.tag_ids.empty());

    using P = FormFault::Problem;
    // For an update each member must be there, as the row without notes shows, while a new clip
    // may leave out all but title and content. Null is accepted for source but not for title or
    // content_type.
    static const struct {
        const char* body;
        bool update;
        std::optional<P> problem;
        // Empty when the fault concerns the body as a whole; likewise expected is filled only for
        // a wrong type.
        const char* member;
        const char* expected;
    } cases[] = {
        {R"({"title":"t","content":"c","content_type":"x","source":null,"notes":"n","tag_ids":[]})", true, {}, "", ""},
        {R"([])", false, P::not_object, "", ""},
        {R"({"content":"c"})", false, P::missing, "title", ""},
        {R"({"title":null,"content":"c"})", false, P::wrong_type, "title", "text"},
        {R"({"title":"t","content":"c","content_type":null})", false, P::wrong_type, "content_type", "text"},
        {R"({"title":"t","content":"c","source":5})", false, P::wrong_type, "source", "text or null"},
        {R"({"title":"t","content":"c","content_type":"text","source":null,"tag_ids":[]})", true, P::missing, "notes", ""},
        {R"({"title":"t","content":"c","tag_ids":[1,"2"]})", false, P::wrong_type, "tag_ids", "an array of integers"},
        {R"({"title":"t","content":"c","tag_ids":[18446744073709551615]})", false, P::wrong_type, "tag_ids", "an array of integers"},
    };
    for (const auto& tc : cases) {
        ClipPayload p;
        const json body = json::parse(tc.body);
        auto f = read_clip_members(body, p, tc.update);
        // The tag ids are read only if the other members passed, so the first fault found is the
        // one compared.
        if (!f) f = read_tag_ids(body, p, tc.update);
        // Must end the test on a mismatch, since both optionals are dereferenced below.
        ASSERT_EQ(f.has_value(), tc.problem.has_value()) << tc.body;
        if (!f) continue;
        EXPECT_EQ(f->problem, *tc.problem) << tc.body;
        EXPECT_EQ(f->member, tc.member) << tc.body;
        EXPECT_EQ(f->expected, tc.expected) << tc.body;
    }
    ClipPayload repeats;
    ASSERT_FALSE(read_tag_ids(json::parse(R"({"tag_ids":[3,1,3,2,1]})"), repeats, true));
    // Repeated ids are dropped and the first of each keeps its place: 3, 1, 3, 2, 1 becomes 3, 1,
    // 2.
    EXPECT_EQ(repeats.tag_ids, (std::vector<int64_t>{3, 1, 2}));
}

// The name is trimmed before it is checked, so one of blanks only counts as empty. Trimming also
// takes off the wide space U+3000 and the mark U+FEFF. A color keeps its letter case, and only a
// new tag may leave it out.
TEST(WriteForm, TagMembers) {
    using P = FormFault::Problem;
    static const struct {
        const char* body;
        bool update;
        std::optional<P> problem;
        const char* name;
        const char* color;
    } cases[] = {
        {R"({"name":"  Work\u3000"})", false, {}, "Work", "#4f8ef7"},
        {R"({"name":"\ufeffWork","color":"#ABCDEF"})", true, {}, "Work", "#ABCDEF"},
        {R"({"name":"Work"})", true, P::missing, "", ""},
        {R"({"name":" \t"})", false, P::empty, "", ""},
        {R"({"name":"x","color":"red"})", false, P::malformed, "", ""},
        {R"({"name":"x","color":null})", false, P::wrong_type, "", ""},
    };
    for (const auto& tc : cases) {
        TagPayload t;
        auto f = read_tag_members(json::parse(tc.body), t, tc.update);
        ASSERT_EQ(f.has_value(), tc.problem.has_value()) << tc.body;
        if (f) {
            EXPECT_EQ(f->problem, *tc.problem) << tc.body;
            continue;
        }
        EXPECT_EQ(t.name, tc.name) << tc.body;
        EXPECT_EQ(t.color, tc.color) << tc.body;
    }
    TagPayload long_name;
    // The limit itself is allowed: one character more is too long, and a name of exactly
    // TAG_NAME_LIMIT passes below.
    EXPECT_EQ(read_tag_members(json{{"name", std::string(TAG_NAME_LIMIT + 1, 'n')}}, long_name, false)->problem,
              P::too_long);
    EXPECT_FALSE(read_tag_members(json{{"name", std::string(TAG_NAME_LIMIT, 'n')}}, long_name, false));
}

// Compares a stored clip with the payload sent for it and expects just the members that differ.
// Order counts for tags, so 1, 2 against the stored 2, 1 is a change although the set is the same.
TEST(ClipChanges, WhatAnUpdateReallyChanges) {
    const Clip stored = *Clip::from_json(FULL_CLIP);
    const ClipPayload same = *ClipPayload::from_clip(stored);
    static const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*change)(ClipPayload&);
        // The names must stand in the order in which names() gives them, as the vectors are
        // compared element by element.
        std::vector<std::string_view> changed;
    } cases[] = {
        {"nothing", [](ClipPayload&) {}, {}},
        {"title", [](ClipPayload& p) { p.title = "other"; }, {"title"}},
        {"content by one byte", [](ClipPayload& p) { p.content += " "; }, {"content"}},
        {"content_type", [](ClipPayload& p) { p.content_type = "html"; }, {"content_type"}},
        {"source to null", [](ClipPayload& p) { p.source.reset(); }, {"source"}},
        {"notes to empty", [](ClipPayload& p) { p.notes = ""; }, {"notes"}},
        {"tag order", [](ClipPayload& p) { p.tag_ids = {1, 2}; }, {"tags"}},
        {"a tag less", [](ClipPayload& p) { p.tag_ids = {2}; }, {"tags"}},
        {"all", [](ClipPayload& p) {
             p = {"a", "b", "c", std::nullopt, std::nullopt, {}};
         }, {"title", "content", "content_type", "source", "notes", "tags"}},
    };
    for (const auto& tc : cases) {
        // Each row starts from a fresh copy of the unchanged payload, so changes do not add up
        // from row to row.
        ClipPayload sent = same;
        tc.change(sent);
        const ClipChanges c = changed_members(stored, sent);
        EXPECT_EQ(c.names(), tc.changed) << tc.name;
        EXPECT_EQ(c.any(), !tc.changed.empty()) << tc.name;
        // Builds the same set from its names, which checks that names() and set() agree on each of
        // them.
        ClipChanges named;
        for (auto n : tc.changed) EXPECT_TRUE(named.set(n)) << n;
        EXPECT_EQ(named, c) << tc.name;
    }
    // An unknown name is refused by the return value. This is how a listener can skip names it
    // does not know.
    EXPECT_FALSE(ClipChanges{}.set("color"));
}

TEST(ContentKind, TextAndUnknownTypes) {
    // Text is the one kind; any other content_type behaves as text did.
    for (const char* type : {"text", "image/png", "", "TEXT"})
        EXPECT_EQ(content_kind(type).name(), "text") << type;
    const Clip bare = *Clip::from_json(clip_without("content_type"));
    // Addresses are compared: a clip without a content_type gets the very same kind object, not
    // just one with an equal name.
    EXPECT_EQ(&content_kind(bare), &content_kind("text"));
    const ContentKind& text = content_kind("text");
    EXPECT_FALSE(text.has_stand_in());
    EXPECT_EQ(text.mime_types(), (std::vector<std::string>{"text/plain"}));
    EXPECT_EQ(text.search_text("abc"), "abc");
    // The limit is in bytes and never splits a character. "a" takes one byte and the euro sign
    // three, so a limit of 2 leaves room for the "a" alone.
    EXPECT_EQ(text.short_form("a\u20ac", 2), 1u);
    EXPECT_TRUE(check_sent_content(text, "any text", nullptr).ok());
    // \xC3 opens a two-byte character that is not completed, so the text is not valid UTF-8 and is
    // refused.
    EXPECT_FALSE(check_sent_content(text, "bad \xC3", nullptr).ok());

    // A card's short form of a record that a list already cut keeps its full size.
    Clip c = *Clip::from_json(clip_with("content", std::string(600, 'x')));
    // The content has 600 bytes, below this limit, so nothing is cut and the flag stays off.
    shorten(c, 1000);
    EXPECT_FALSE(c.content_cut);
    // Makes the clip look as if a list had already cut it from 5000 bytes to 600. Shortening it
    // again to 256 must keep 5000 and not record 600 as the full size.
    c.content_cut = true;
    c.content_bytes = 5000;
    shorten(c, 256);
    EXPECT_EQ(c.content.size(), 256u);
    EXPECT_TRUE(c.content_cut);
    EXPECT_EQ(c.content_bytes, 5000);
    EXPECT_EQ(Clip::from_json(c.to_json())->content_bytes, 5000);
}

// The default color is written out for the tag that came without one, and a clip that is not cut
// carries no members about cutting.
TEST(ClipJson, WrittenAsTheServiceSendsIt) {
    Clip c = *Clip::from_json(FULL_CLIP);
    EXPECT_EQ(clip_json(c),
              R"({"id":7,"title":"T","content":"C","content_type":"text","source":"hotkey","notes":"N",)"
              R"("tags":[{"id":2,"name":"b","color":"#ff7b72"},{"id":1,"name":"a","color":"#4f8ef7"}],)"
              R"("created_at":"2026-12-15T03:36:05.123456"})");
    c.title = "bad \xFF";
    // \xFF can occur nowhere in UTF-8. It is replaced by U+FFFD, so one bad byte does not keep the
    // clip from being written.
    EXPECT_EQ(json::parse(clip_json(c))["title"], "bad \uFFFD");
    ClipVersion v = *ClipVersion::from_json(json::parse(R"({"version_number":2,"created_at":"x","content":"C"})"));
    // A version without a change summary still writes the member, as null.
    EXPECT_EQ(version_json(v), R"({"version_number":2,"created_at":"x","content":"C","change_summary":null})");
}

}  // namespace
}  // namespace tessarin
