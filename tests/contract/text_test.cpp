// The contract's text rules as tables: cuts, UTF-8 checks and white space.

#include "contract/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarin {
namespace {

const std::string EURO = "\xE2\x82\xAC";          // 3 bytes
const std::string CLEF = "\xF0\x9D\x84\x9E";      // 4 bytes
const std::string A_UMLAUT = "\xC3\xA4";          // 2 bytes

// A bad sequence is repaired byte by byte: each byte that fits no valid character becomes its own
// U+FFFD (EF BF BD). The cut "\xE2\x82" therefore gives two of them and the three-byte surrogate
// three.
TEST(Utf8, ValidAndRepaired) {
    static const struct {
        const char* name;
        std::string bytes;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"empty", "", true, ""},
        {"ASCII past the eight-byte step", "abcdefghijk", true, "abcdefghijk"},
        {"every length", "a" + A_UMLAUT + EURO + CLEF, true, "a" + A_UMLAUT + EURO + CLEF},
        {"a lone continuation byte", "a\x80" "b", false, "a\xEF\xBF\xBD" "b"},
        {"a cut sequence at the end", "ab\xE2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"0xFF", "x\xFF", false, "x\xEF\xBF\xBD"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(is_valid_utf8(tc.bytes), tc.valid) << tc.name;
        EXPECT_EQ(to_valid_utf8(tc.bytes), tc.repaired) << tc.name;
        // The repaired text has to pass the check itself, whatever the input was.
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(tc.bytes))) << tc.name;
    }
}

TEST(Utf8, CodePoints) {
    // next_code_point() moves this index past what it read. Over the 1 + 3 + 1 + 4 bytes of the
    // text it goes 0, 1, 4, 5, 9.
    size_t i = 0;
    const std::string text = "a" + EURO + "\xFF" + CLEF;
    EXPECT_EQ(next_code_point(text, i), U'a');
    EXPECT_EQ(next_code_point(text, i), U'\u20AC');
    EXPECT_EQ(next_code_point(text, i), U'\uFFFD');  // the bad byte, alone
    EXPECT_EQ(next_code_point(text, i), U'\U0001D11E');
    EXPECT_EQ(i, text.size());
    EXPECT_EQ(count_code_points(text), 4u);
    EXPECT_EQ(first_code_points(text, 2), "a" + EURO);
    // Asking for more than the four code points gives the whole text back with its 0xFF byte as it
    // was: cutting does not repair.
    EXPECT_EQ(first_code_points(text, 9), text);
    EXPECT_EQ(first_code_points(text, 0), "");
}

// Every cut of a text of every sequence length lands where a character starts
// and keeps the most it can.
TEST(Cut, NeverSplitsACharacter) {
    // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, which gives the offsets in starts.
    const std::string text = "a" + A_UMLAUT + EURO + CLEF + "z";
    const size_t starts[] = {0, 1, 3, 6, 10, 11};  // where each character starts, and the end
    // Two offsets past the end are tried as well; both cuts must then stay at the text's size.
    for (size_t at = 0; at <= text.size() + 2; ++at) {
        size_t before = 0, after = text.size();
        for (size_t s : starts) {
            if (s <= at) before = s;
            // The size of the text stands for "none found yet", so the first start at or after the
            // offset is kept. For offset 4 the loop ends with before = 3 and after = 6.
            if (s >= at && after == text.size()) after = s;
        }
        if (at >= text.size()) before = after = text.size();
        EXPECT_EQ(cut_before(text, at), before) << at;
        EXPECT_EQ(cut_after(text, at), after) << at;
        EXPECT_TRUE(is_valid_utf8(text.substr(0, cut_before(text, at)))) << at;
    }
}

TEST(Cut, BytesThatAreNotUtf8StayWhereTheyAre) {
    // A plain search for a character's start would run to 0 or to 8 here and drop or keep far too
    // much, so the cut has to stay at the offset asked for.
    const std::string run(8, '\x80');  // no character starts anywhere
    EXPECT_EQ(cut_before(run, 5), 5u);
    EXPECT_EQ(cut_after(run, 2), 2u);
    EXPECT_EQ(cut_before(run, 0), 0u);
}

TEST(WhiteSpace, OneRule) {
    static const struct {
        char32_t c;
        bool space;
    } cases[] = {
        {U'\t', true}, {U'\n', true}, {U'\v', true}, {U'\f', true}, {U'\r', true}, {U' ', true},
        {U'\u0085', true}, {U'\u00A0', true}, {U'\u1680', true}, {U'\u2000', true}, {U'\u200A', true},
        {U'\u2028', true}, {U'\u2029', true}, {U'\u202F', true}, {U'\u205F', true}, {U'\u3000', true},
        {U'\uFEFF', true},   // the byte-order mark pasted text starts with
        {U'\u001C', false}, {U'\u001D', false}, {U'\u001E', false}, {U'\u001F', false},  // separators: controls
        {U'\u200B', false},  // zero width space: a format character
        {U'\0', false}, {U'a', false}, {U'\u00AD', false}, {U'\u180E', false},
    };
    // The cast prints the code point as a number when a row fails, since many of these characters
    // show nothing.
    for (const auto& tc : cases) EXPECT_EQ(is_white_space(tc.c), tc.space) << static_cast<uint32_t>(tc.c);
}

// White space inside the text stays, as in "a b". In each row the text is blank exactly when
// nothing is left after trimming, so the two functions have to share one rule.
TEST(WhiteSpace, BlankAndTrim) {
    static const struct {
        std::string text;
        bool blank;
        std::string trimmed;
    } cases[] = {
        {"", true, ""},
        {" \t\r\n", true, ""},
        {"\u00a0\u3000\u2003", true, ""},
        {"\xEF\xBB\xBF", true, ""},
        {"\x1c\x1f", false, "\x1c\x1f"},
        {"  a b \t\n", false, "a b"},
        {"\u00a0\u3000name\u2003", false, "name"},
        {"é", false, "é"},
        {"\xEF\xBB\xBFwork ", false, "work"},
        {" \xFF ", false, "\xFF"},  // a bad byte is never white space
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(is_blank(tc.text), tc.blank) << tc.text;
        EXPECT_EQ(trim(tc.text), tc.trimmed) << tc.text;
    }
}

}  // namespace
}  // namespace tessarin
