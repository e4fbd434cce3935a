// The live events: what the service encodes a listener decodes to the same
// event, and which messages a listener ignores or drops the stream for.

#include "contract/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "contract/clip_json.h"

namespace tessarin {
namespace {

// Builds the clip the tests send, with values that put the encoding to work: quotes in the title,
// a line break and a multi-byte character in the content, and tags whose ids run 2, 1, so that a
// reader that sorts them shows up.
Clip sample_clip() {
    Clip c;
    c.id = 7;
    c.title = "T \"quoted\"";
    c.content = SharedText("line one\nline two ✓");
    c.content_type = "text";
    c.source = "hotkey";
    c.tags = {Tag{2, "b", "#ff7b72"}, Tag{1, "a", DEFAULT_TAG_COLOR}};
    c.created_at = "2026-12-15T03:36:05.123456";
    // A clip that is not cut carries the size of its own content, which is also what the reader
    // fills in when a message names no size.
    c.content_bytes = static_cast<int64_t>(c.content.size());
    return c;
}

// Events compared by their encoding, which covers every member.
std::string again(const Event& e) {
    // The check on drop does not end the function, so the return below still has to cope with an
    // empty event. Its "(none)" equals no encoded message, so the caller's comparison fails too.
    const DecodedEvent d = decode_event(encode_event(e));
    EXPECT_FALSE(d.drop);
    return d.event ? encode_event(*d.event) : std::string("(none)");
}

// Sends one event per row through both directions. Updates appear with no list of changes, with a
// filled one and with an empty one, since these are three different values; the two requests
// appear with and without a token.
TEST(Events, RoundTrip) {
    ClipChanges changed;
    changed.title = changed.tags = true;
    const Event cases[] = {
        ClipCreated{sample_clip()},
        ClipUpdated{sample_clip(), std::nullopt},
        ClipUpdated{sample_clip(), changed},
        ClipUpdated{sample_clip(), ClipChanges{}},
        ClipDeleted{12},
        TagCreated{Tag{4, "Home", "#d29922"}},
        TagUpdated{Tag{3, "Work", "#3fb950"}},
        TagDeleted{3},
        FocusRequested{},
        FocusRequested{"kwin-1-host_TIME42"},
        ClipsImported{ImportCounts{5, 2, 1}},
        ClipUsed{12, "2026-12-15T03:36:05.123456"},
        PickRequested{},
        PickRequested{"kwin-1-host_TIME42"},
    };
    for (const Event& e : cases) {
        const std::string sent = encode_event(e);
        EXPECT_EQ(again(e), sent);
        const DecodedEvent d = decode_event(sent);
        ASSERT_TRUE(d.event) << sent;
        // The index tells which alternative the variant holds, which ties the decoded event to the
        // type that was sent and not only to its text.
        EXPECT_EQ(d.event->index(), e.index()) << sent;
    }
    // The loop above compares text; here the decoded members themselves are read. The result is
    // copied into a value because the decoded event is a temporary that ends with this statement.
    const auto updated = std::get<ClipUpdated>(*decode_event(encode_event(ClipUpdated{sample_clip(), changed})).event);
    EXPECT_EQ(updated.changed, changed);
    EXPECT_EQ(updated.clip.tag_ids(), (std::vector<int64_t>{2, 1}));
}

// The bytes every listener has always read stay as they were.
TEST(Events, MessagesAsSent) {
    // Whole strings are compared, so member order and spacing count as well. Without a token the
    // data is an empty object, not one with an empty token.
    EXPECT_EQ(encode_event(FocusRequested{}), R"({"event":"focus_gui","data":{}})");
    EXPECT_EQ(encode_event(FocusRequested{"a\"b"}), R"({"event":"focus_gui","data":{"activation_token":"a\"b"}})");
    EXPECT_EQ(encode_event(ClipDeleted{4}), R"({"event":"clip_deleted","data":{"id":4}})");
    EXPECT_EQ(encode_event(TagDeleted{4}), R"({"event":"tag_deleted","data":{"id":4}})");
    EXPECT_EQ(encode_event(ClipUsed{4, "2026-12-15T03:36:05.123456"}),
              R"({"event":"clip_used","data":{"id":4,"used_at":"2026-12-15T03:36:05.123456"}})");
    EXPECT_EQ(encode_event(PickRequested{}), R"({"event":"pick_requested","data":{}})");
    // The three counts are given by position: added, skipped, tags_created.
    EXPECT_EQ(encode_event(ClipsImported{{3, 1, 0}}),
              R"({"event":"clips_imported","data":{"added":3,"skipped":1,"tags_created":0}})");
    // The message functions take a clip that is already JSON text and wrap it, so the expected
    // message can be built around that same text.
    const std::string clip = clip_json(sample_clip());
    EXPECT_EQ(clip_created_message(clip), R"({"event":"clip_created","data":)" + clip + "}");
    ClipChanges notes;
    notes.notes = true;
    // The update's own members first, unchanged; then what changed.
    EXPECT_EQ(clip_updated_message(clip, notes),
              R"({"event":"clip_updated","data":)" + clip.substr(0, clip.size() - 1) + R"(,"changed":["notes"]}})");
    // Both ways to an update, from ready clip text and from the event, must give the same bytes.
    EXPECT_EQ(clip_updated_message(clip, notes), encode_event(ClipUpdated{sample_clip(), notes}));
}

// The two flags give three outcomes: an event to act on, neither flag for a message to pass over,
// or drop for one that ends the stream. An unknown, absent or non-text event name is passed over,
// while a known event whose needed data is unusable drops.
TEST(Events, WhatAListenerIgnoresOrDrops) {
    static const struct {
        const char* message;
        // No row sets both flags. Among the ids, 0, -3 and 18446744073709551615 drop, while
        // 9223372036854775807, the largest 64-bit signed value, is still accepted.
        bool event, drop;
    } cases[] = {
        {R"({"event":"something_new","data":{"x":1}})", false, false},
        {R"({"data":{}})", false, false},
        {R"({"event":5})", false, false},
        {R"({"event":"focus_gui"})", true, false},
        {R"({"event":"clips_imported","data":"whatever"})", true, false},
        {"not json", false, true},
        {"[1,2]", false, true},
        {R"({"event":"clip_created"})", false, true},
        {R"({"event":"clip_created","data":[]})", false, true},
        {R"({"event":"clip_updated","data":{"id":1}})", false, true},
        {R"({"event":"clip_deleted","data":{"id":0}})", false, true},
        {R"({"event":"clip_deleted","data":{"id":-3}})", false, true},
        {R"({"event":"clip_deleted","data":{"id":"3"}})", false, true},
        {R"({"event":"clip_deleted","data":{"id":18446744073709551615}})", false, true},
        {R"({"event":"tag_deleted","data":{}})", false, true},
        {R"({"event":"tag_updated","data":{"id":1}})", false, true},
        {R"({"event":"tag_updated","data":{"id":1,"name":"n"}})", true, false},
        {R"({"event":"clip_deleted","data":{"id":9223372036854775807}})", true, false},
        {R"({"event":"clip_used","data":{"id":3}})", false, true},
        {R"({"event":"clip_used","data":{"id":3,"used_at":5}})", false, true},
        {R"({"event":"pick_requested"})", true, false},
        {R"({"event":"pick_requested","data":{"activation_token":7}})", true, false},
    };
    for (const auto& tc : cases) {
        const DecodedEvent d = decode_event(tc.message);
        EXPECT_EQ(d.event.has_value(), tc.event) << tc.message;
        EXPECT_EQ(d.drop, tc.drop) << tc.message;
    }
    // A focus request stands whatever its token; one that is not a token is left out.
    static const struct {
        const char* message;
        // Empty where the token is to be left out: a number, an empty text, a control character,
        // letters outside ASCII, or data that is no object.
        const char* token;
    } focus[] = {
        {R"({"event":"focus_gui","data":{"activation_token":"x_TIME1"}})", "x_TIME1"},
        {R"({"event":"focus_gui","data":{"activation_token":7}})", ""},
        {R"({"event":"focus_gui","data":{"activation_token":""}})", ""},
        {R"({"event":"focus_gui","data":{"activation_token":"a\u0001"}})", ""},
        {R"({"event":"focus_gui","data":{"activation_token":"\u00e9t\u00e9"}})", ""},
        {R"({"event":"focus_gui","data":[]})", ""},
    };
    for (const auto& tc : focus) {
        const DecodedEvent d = decode_event(tc.message);
        ASSERT_TRUE(d.event && !d.drop) << tc.message;
        EXPECT_EQ(std::get<FocusRequested>(*d.event).activation_token, tc.token) << tc.message;
    }
    // An update without the list of changes, or with one it cannot read, is still the update.
    const std::string clip = clip_json(sample_clip());
    for (const std::string& changed :
         {std::string(), std::string(R"(,"changed":7)"), std::string(R"(,"changed":["x",1,"content"])")}) {
        // The tail goes in before data's closing brace, which the final "}}" puts back along with
        // the message's own.
        const std::string message = R"({"event":"clip_updated","data":)" + clip.substr(0, clip.size() - 1) + changed + "}}";
        const DecodedEvent d = decode_event(message);
        ASSERT_TRUE(d.event) << message;
        const auto& e = std::get<ClipUpdated>(*d.event);
        EXPECT_EQ(e.clip.title, sample_clip().title);
        // Only the third tail holds a '[', so only there is a list expected. Its "x" and 1 are
        // skipped and "content" is kept.
        EXPECT_EQ(e.changed.has_value(), changed.find('[') != std::string::npos) << message;
        if (e.changed) {
            EXPECT_EQ(e.changed->names(), (std::vector<std::string_view>{"content"}));
        }
    }
}

// A token is 1 to ACTIVATION_TOKEN_LIMIT characters of printable ASCII, from the space to '~',
// both included.
TEST(Events, ActivationTokens) {
    const struct {
        // A std::string and not a plain pointer, since one row holds a NUL: built with length 4 it
        // keeps that character, where a C string would end before it.
        std::string token;
        bool valid;
    } cases[] = {
        {"openbox-5-host-tessarin-0_TIME123", true},
        {" ~", true},
        {std::string(ACTIVATION_TOKEN_LIMIT, 'x'), true},
        {std::string(ACTIVATION_TOKEN_LIMIT + 1, 'x'), false},
        {"", false},
        {"tab\there", false},
        {std::string("nul\0", 4), false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(is_valid_activation_token(tc.token), tc.valid) << tc.token;
}

}  // namespace
}  // namespace tessarin
