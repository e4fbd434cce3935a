#pragma once

// Change summaries: the unified diff between two versions of a clip's content.

#include <string>
#include <string_view>

namespace tessarin::backend {

// "--- a\n+++ b\n" then each hunk as "@@ -a,b +c,d @@" and its " ", "-", "+"
// lines (3 lines of context), with "\ No newline at end of file" where a side
// ends without a line feed. Empty when the texts are equal. Any bytes are
// treated as text.
std::string unified_diff(std::string_view old_text, std::string_view new_text);

}  // namespace tessarin::backend
