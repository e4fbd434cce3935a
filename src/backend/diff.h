#pragma once

// Change summaries: the unified diff between two versions of a clip's content,
// bounded in cost.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::backend {

// "--- a\n+++ b\n" then each hunk as "@@ -a,b +c,d @@" and its " ", "-", "+"
// lines (3 lines of context), with "\ No newline at end of file" where a side
// ends without a line feed. Empty when the texts are equal. Any bytes are
// treated as text. Unbounded: callers mind the size (see change_summary).
std::string unified_diff(std::string_view old_text, std::string_view new_text);

// What is compared line by line: the changed middle of the two texts (their
// common first and last lines left aside), on each side at most this much.
struct DiffLimits {
    size_t max_lines = 50'000;
    size_t max_bytes = 4 * 1024 * 1024;
    std::chrono::milliseconds max_time{1000};  // enforced by the caller, named in the note
};

// The unified diff of the two texts when their changed middle is within the
// limits; otherwise "--- a\n+++ b\n" and one line saying what was left out.
// Costs O(size) beyond the bounded diff itself.
std::string change_summary(std::string_view old_text, std::string_view new_text,
                           const DiffLimits& limits = {});

// The summary stored instead when the diff ran past limits.max_time.
std::string slow_change_summary(std::string_view old_text, std::string_view new_text,
                                const DiffLimits& limits = {});

// True when change_summary costs at most a few milliseconds (texts up to
// 2 MiB together with a small changed middle), so a writer may run it inline.
bool is_quick_change(std::string_view old_text, std::string_view new_text);

}  // namespace tessarin::backend
