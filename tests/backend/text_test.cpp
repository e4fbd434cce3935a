// The service's text rules: case folding, trimming, and the change summaries.

#include <gtest/gtest.h>

#include <string>

#include "backend/diff.h"
#include "backend/text.h"

namespace tessarin::backend {
namespace {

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

TEST(Trim, StripsAsciiAndUnicodeSpace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\u00a0\u3000name\u2003"), "name");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("é"), "é");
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
    std::string old_text("a\0b\n", 4), new_text("a\0c\n", 4);
    std::string diff = unified_diff(old_text, new_text);
    static const char expected[] = "--- a\n+++ b\n@@ -1,1 +1,1 @@\n-a\0b\n+a\0c\n";
    EXPECT_EQ(diff, std::string(expected, sizeof expected - 1));
}

}  // namespace
}  // namespace tessarin::backend
