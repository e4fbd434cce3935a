// The service's text rules: case folding and the change summaries with their
// bounds (trimming is the contract's: tests/contract/text_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/diff.h"
#include "backend/text.h"

namespace tessarin::backend {
namespace {

// Full folding can lengthen a text: "ß" and "ẞ" become "ss", and the single character "ﬁ" becomes
// two letters. Accents stay. Sigma folds to "σ" even at the end of a word, where plain lower case
// would have "ς".
TEST(FoldCase, FoldsLikeUnicodeFullFolding) {
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"ÄBC", "äbc"},
        {"äbc", "äbc"},
        {"Straße", "strasse"},
        {"STRASSE", "strasse"},
        {"ẞ", "ss"},
        {"Éclair", "éclair"},
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
        {"ﬁ", "fi"},
        {"Ωmega", "ωmega"},
        {"\xff\xfe", "\xff\xfe"},  // not UTF-8: passed through
    };
    for (const auto& tc : cases) EXPECT_EQ(fold_case(tc.in), tc.out) << tc.in;
}

TEST(UnifiedDiff, HunksAndEndOfFileMarkers) {
    static const struct {
        const char* name;
        std::string old_text;
        std::string new_text;
        std::string diff;
    } cases[] = {
        {"equal", "same\n", "same\n", ""},
        {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"line feed added at the end", "a", "a\n",
         "--- a\n+++ b\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        {"line feed removed at the end", "a\n", "a",
         "--- a\n+++ b\n@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"both without line feed", "x\ny", "x\nz",
         "--- a\n+++ b\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n\\ No newline at end of file\n"},
        {"from empty", "", "new\n", "--- a\n+++ b\n@@ -0,0 +1,1 @@\n+new\n"},
        {"two hunks",
         "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\nY\n12\n",
         "--- a\n+++ b\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -8,5 +8,5 @@\n 8\n 9\n 10\n-11\n+Y\n 12\n"},
    };
    for (const auto& tc : cases) EXPECT_EQ(unified_diff(tc.old_text, tc.new_text), tc.diff) << tc.name;
}

TEST(UnifiedDiff, HunkHeadersCarryNoFunctionContext) {
    // A line that looks like a function would otherwise follow the "@@".
    std::string old_text = "int main() {\n  a;\n  b;\n  c;\n  d;\n  e;\n}\n";
    std::string new_text = "int main() {\n  a;\n  b;\n  c;\n  d;\n  E;\n}\n";
    std::string diff = unified_diff(old_text, new_text);
    EXPECT_NE(diff.find("\n@@ -3,5 +3,5 @@\n"), std::string::npos) << diff;
}

TEST(UnifiedDiff, BinaryBytesAreText) {
    // The length is given because a plain literal would end at the zero byte.
    std::string old_text("a\0b\n", 4), new_text("a\0c\n", 4);
    std::string diff = unified_diff(old_text, new_text);
    static const char expected[] = "--- a\n+++ b\n@@ -1,1 +1,1 @@\n-a\0b\n+a\0c\n";
    // sizeof counts the zero bytes inside the text as well as the closing one, which is taken off
    // again.
    EXPECT_EQ(diff, std::string(expected, sizeof expected - 1));
}

// Numbered lines, with a few repeated ones so that changes can slide.
std::string numbered(size_t n) {
    std::string text;
    // Every seventh line reads "same", such as 14 and 700; the others carry their own number.
    for (size_t i = 1; i <= n; ++i) text += (i % 7 == 0 ? std::string("same") : "line " + std::to_string(i)) + "\n";
    return text;
}

TEST(ChangeSummary, LargeTextsDiffOnlyTheirMiddleAndMatchTheWholeDiff) {
    const std::string base = numbered(20000);  // well past the size compared whole
    auto at_line = [&](size_t line) {
        size_t pos = 0;
        for (size_t i = 1; i < line; ++i) pos = base.find('\n', pos) + 1;
        return pos;
    };
    static const struct {
        const char* name;
        size_t line;      // where the edit goes
        std::string cut;  // text removed there
        std::string put;  // text inserted there
    } cases[] = {
        {"one line in the middle", 10000, "line 10000\n", "changed\n"},
        {"insert at the start", 1, "", "first\nsecond\n"},
        {"delete at the end", 19999, "same\nline 20000\n", ""},
        {"a repeated line deleted", 700, "same\n", ""},
        {"lines around repeated ones", 13, "line 13\nsame\nline 15\n", "same\n"},
    };
    // The diff of the whole texts serves as the reference, so leaving out equal lines at both ends
    // must change neither the hunks nor their line numbers.
    for (const auto& tc : cases) {
        std::string changed = base;
        const size_t pos = at_line(tc.line);
        // Makes sure that the text to cut really stands at that line before it is replaced.
        ASSERT_EQ(changed.compare(pos, tc.cut.size(), tc.cut), 0) << tc.name;
        changed.replace(pos, tc.cut.size(), tc.put);
        EXPECT_EQ(change_summary(base, changed), unified_diff(base, changed)) << tc.name;
        EXPECT_TRUE(is_quick_change(base, changed)) << tc.name;
    }
    // Without a line feed at the end, on either side.
    std::string open_end = base.substr(0, base.size() - 1);
    EXPECT_EQ(change_summary(base, open_end), unified_diff(base, open_end));
    EXPECT_EQ(change_summary(open_end + "x", open_end), unified_diff(open_end + "x", open_end));
}

TEST(ChangeSummary, PastTheLimitsSaysWhatWasLeftOut) {
    std::string old_text, new_text;
    for (int i = 0; i < 300000; ++i) {
        old_text += std::to_string(i % 10) + "\n";
        new_text += std::to_string((i * 7) % 10) + "\n";
    }
    const std::string summary = change_summary(old_text, new_text);
    EXPECT_EQ(summary,
              "--- a\n+++ b\nChanges not shown: lines 2 to 300000 (585.9 KiB) replaced by lines 2 to 300000 "
              "(585.9 KiB), more than the 50000 lines or 4.0 MiB compared line by line.\n");
    EXPECT_FALSE(is_quick_change(old_text, new_text));
    // Limits are the caller's to set; the slow note names the time.
    DiffLimits tight;
    tight.max_lines = 10;
    tight.max_time = std::chrono::milliseconds(1500);
    const std::string a = numbered(30000);
    std::string b = a;
    // One line becomes three, which is within the limit of 10 although the texts have 30,000
    // lines: only the changed middle counts.
    b.replace(b.find("line 20\n"), 8, "one\ntwo\nthree\n");
    EXPECT_EQ(change_summary(a, b, tight), unified_diff(a, b));
    b.replace(b.find("line 30\n"), 8, std::string(20, 'x') + "\n" + std::string(20, 'y') + "\n");
    // Lines 20 to 30 (82 bytes) became 14 lines (122 bytes).
    EXPECT_EQ(change_summary(a, b, tight),
              "--- a\n+++ b\nChanges not shown: lines 20 to 30 (82 bytes) replaced by lines 20 to 33 (122 bytes), "
              "more than the 10 lines or 4.0 MiB compared line by line.\n");
    // Called directly, so no slow comparison has to be staged. The ranges are the same, and the
    // 1500 ms limit is written as 1.5 s.
    EXPECT_EQ(slow_change_summary(a, b, tight),
              "--- a\n+++ b\nChanges not shown: lines 20 to 30 (82 bytes) replaced by lines 20 to 33 (122 bytes), "
              "as comparing them took longer than 1.5 s.\n");
}

}  // namespace
}  // namespace tessarin::backend
