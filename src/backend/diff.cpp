#include "backend/diff.h"

#include <dlfcn.h>
#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tessarin::backend {

namespace {

// libgit2 and its dependencies are loaded on the first diff rather than at
// process start: they cost several milliseconds of every start, and diffs are
// made only when a clip's content changes.
struct Git2 {
    decltype(&git_libgit2_init) libgit2_init = nullptr;
    decltype(&git_diff_options_init) diff_options_init = nullptr;
    decltype(&git_error_last) error_last = nullptr;
    decltype(&git_patch_from_buffers) patch_from_buffers = nullptr;
    decltype(&git_patch_free) patch_free = nullptr;
    decltype(&git_patch_num_hunks) patch_num_hunks = nullptr;
    decltype(&git_patch_get_hunk) patch_get_hunk = nullptr;
    decltype(&git_patch_get_line_in_hunk) patch_get_line_in_hunk = nullptr;
    std::string error;
};

template <class F>
bool resolve(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

const Git2& git2() {
    static const Git2 loaded = [] {
        Git2 g;
        void* lib = dlopen(TESSARIN_LIBGIT2_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            g.error = std::string("cannot load ") + TESSARIN_LIBGIT2_SONAME + ": " + dlerror();
            return g;
        }
        if (!(resolve(lib, "git_libgit2_init", g.libgit2_init) &&
              resolve(lib, "git_diff_options_init", g.diff_options_init) &&
              resolve(lib, "git_error_last", g.error_last) &&
              resolve(lib, "git_patch_from_buffers", g.patch_from_buffers) &&
              resolve(lib, "git_patch_free", g.patch_free) &&
              resolve(lib, "git_patch_num_hunks", g.patch_num_hunks) &&
              resolve(lib, "git_patch_get_hunk", g.patch_get_hunk) &&
              resolve(lib, "git_patch_get_line_in_hunk", g.patch_get_line_in_hunk))) {
            g.error = std::string(TESSARIN_LIBGIT2_SONAME) + " lacks a diff function";
            return g;
        }
        g.libgit2_init();
        return g;
    }();
    if (!loaded.error.empty()) throw std::runtime_error("diff failed: " + loaded.error);
    return loaded;
}

struct PatchDeleter {
    void operator()(git_patch* p) const { git2().patch_free(p); }
};

// The hunks of the diff of two texts, line numbers moved on by `skipped_lines`.
void append_hunks(std::string& out, std::string_view old_text, std::string_view new_text,
                  size_t skipped_lines) {
    const Git2& git = git2();

    git_diff_options options;
    git.diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_FORCE_TEXT;
    options.context_lines = 3;

    git_patch* raw = nullptr;
    if (git.patch_from_buffers(&raw, old_text.data(), old_text.size(), "a", new_text.data(),
                               new_text.size(), "b", &options) != 0) {
        const git_error* e = git.error_last();
        throw std::runtime_error(std::string("diff failed: ") + (e ? e->message : "unknown error"));
    }
    std::unique_ptr<git_patch, PatchDeleter> patch(raw);

    const size_t hunks = git.patch_num_hunks(patch.get());
    for (size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        size_t lines = 0;
        if (git.patch_get_hunk(&hunk, &lines, patch.get(), h) != 0) continue;
        // libgit2's own header carries a function-context snippet; ours does not.
        out += "@@ -" + std::to_string(hunk->old_start + skipped_lines) + "," + std::to_string(hunk->old_lines) +
               " +" + std::to_string(hunk->new_start + skipped_lines) + "," + std::to_string(hunk->new_lines) +
               " @@\n";
        for (size_t l = 0; l < lines; ++l) {
            const git_diff_line* line = nullptr;
            if (git.patch_get_line_in_hunk(&line, patch.get(), h, l) != 0) continue;
            switch (line->origin) {
                case GIT_DIFF_LINE_CONTEXT:
                case GIT_DIFF_LINE_ADDITION:
                case GIT_DIFF_LINE_DELETION: {
                    out += static_cast<char>(line->origin);
                    out.append(line->content, line->content_len);
                    // Only an end-of-file marker may follow a line without its
                    // line feed (libgit2 drops it after a NUL byte).
                    const git_diff_line* next = nullptr;
                    bool marker = l + 1 < lines && git.patch_get_line_in_hunk(&next, patch.get(), h, l + 1) == 0 &&
                                  (next->origin == GIT_DIFF_LINE_CONTEXT_EOFNL ||
                                   next->origin == GIT_DIFF_LINE_ADD_EOFNL ||
                                   next->origin == GIT_DIFF_LINE_DEL_EOFNL);
                    if (!marker && (line->content_len == 0 || line->content[line->content_len - 1] != '\n'))
                        out += '\n';
                    break;
                }
                case GIT_DIFF_LINE_CONTEXT_EOFNL:
                case GIT_DIFF_LINE_ADD_EOFNL:
                case GIT_DIFF_LINE_DEL_EOFNL:
                    // Content is "\n\\ No newline at end of file\n": it ends the
                    // previous line, which lacked its line feed.
                    out.append(line->content, line->content_len);
                    break;
                default:
                    break;
            }
        }
    }
}

constexpr const char* HEADER = "--- a\n+++ b\n";
// Common lines kept on each side of the changed middle: the three lines of
// context, and room for libgit2 to slide a change along repeated lines as it
// would in the whole text.
constexpr size_t WINDOW_LINES = 20;
// Texts up to this size are compared whole, exactly as libgit2 sees them.
constexpr size_t WHOLE_TEXT = 64 * 1024;
constexpr size_t QUICK_BYTES = 64 * 1024;
constexpr size_t QUICK_SCAN = 2 * 1024 * 1024;
constexpr size_t QUICK_LINES = 2'000;

size_t count_lines(std::string_view text) {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The part of two texts a diff has to look at: their differing middle lines
// and some common lines on each side of it.
struct Window {
    size_t skipped_lines = 0;      // common lines before the window
    std::string_view old_part, new_part;
    std::string_view old_changed, new_changed;  // the middle alone
};

bool line_start(std::string_view text, size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

Window find_window(std::string_view a, std::string_view b) {
    // Common prefix, backed up to the start of a line.
    size_t p = static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    while (p > 0 && a[p - 1] != '\n') --p;
    // Common suffix of whole lines, not reaching into the prefix.
    const size_t room = std::min(a.size(), b.size()) - p;
    size_t s = 0;
    while (s < room && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    if (!(line_start(a, a.size() - s) && line_start(b, b.size() - s))) {
        // Start the suffix just past the first line feed inside it.
        size_t first = a.find('\n', a.size() - s);
        s = first == std::string_view::npos ? 0 : a.size() - first - 1;
    }
    Window w;
    w.old_changed = a.substr(p, a.size() - s - p);
    w.new_changed = b.substr(p, b.size() - s - p);
    size_t start = p;
    for (size_t kept = 0; kept < WINDOW_LINES && start > 0; ++kept) {
        size_t nl = start >= 2 ? a.rfind('\n', start - 2) : std::string_view::npos;
        start = nl == std::string_view::npos ? 0 : nl + 1;
    }
    w.skipped_lines = static_cast<size_t>(std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    size_t end = a.size() - s;
    for (size_t kept = 0; kept < WINDOW_LINES && end < a.size(); ++kept) {
        size_t nl = a.find('\n', end);
        end = nl == std::string_view::npos ? a.size() : nl + 1;
    }
    const size_t tail = end - (a.size() - s);
    w.old_part = a.substr(start, a.size() - s + tail - start);
    w.new_part = b.substr(start, b.size() - s + tail - start);
    return w;
}

std::string size_text(size_t bytes) {
    char buf[32];
    if (bytes >= 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else std::snprintf(buf, sizeof buf, "%zu bytes", bytes);
    return buf;
}

// "lines 12 to 40 (1.2 KiB)" or "nothing" for the changed middle of one side.
std::string span_text(std::string_view changed, size_t first_line) {
    const size_t n = count_lines(changed);
    if (n == 0) return "nothing";
    std::string lines = n == 1 ? "line " + std::to_string(first_line)
                               : "lines " + std::to_string(first_line) + " to " + std::to_string(first_line + n - 1);
    return lines + " (" + size_text(changed.size()) + ")";
}

size_t changed_first_line(std::string_view text, const Window& w) {
    size_t before = static_cast<size_t>(w.old_changed.data() - text.data());
    return static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(before), '\n')) + 1;
}

std::string note(std::string_view old_text, const Window& w, const std::string& why) {
    const size_t first = changed_first_line(old_text, w);
    return std::string(HEADER) + "Changes not shown: " + span_text(w.old_changed, first) + " replaced by " +
           span_text(w.new_changed, first) + ", " + why + ".\n";
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text) {
    if (old_text == new_text) return {};
    std::string out = HEADER;
    append_hunks(out, old_text, new_text, 0);
    return out;
}

std::string change_summary(std::string_view old_text, std::string_view new_text, const DiffLimits& limits) {
    if (old_text == new_text) return {};
    if (old_text.size() + new_text.size() <= WHOLE_TEXT) return unified_diff(old_text, new_text);
    const Window w = find_window(old_text, new_text);
    if (w.old_changed.size() > limits.max_bytes || w.new_changed.size() > limits.max_bytes ||
        count_lines(w.old_changed) > limits.max_lines || count_lines(w.new_changed) > limits.max_lines)
        return note(old_text, w,
                    "more than the " + std::to_string(limits.max_lines) + " lines or " +
                        size_text(limits.max_bytes) + " compared line by line");
    std::string out = HEADER;
    append_hunks(out, w.old_part, w.new_part, w.skipped_lines);
    return out;
}

std::string slow_change_summary(std::string_view old_text, std::string_view new_text, const DiffLimits& limits) {
    const Window w = find_window(old_text, new_text);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", std::chrono::duration<double>(limits.max_time).count());
    return note(old_text, w, std::string("as comparing them took longer than ") + secs + " s");
}

bool is_quick_change(std::string_view old_text, std::string_view new_text) {
    if (old_text.size() + new_text.size() <= WHOLE_TEXT) return true;
    // Finding the middle of megabytes is itself too slow for the writer.
    if (old_text.size() + new_text.size() > QUICK_SCAN) return false;
    const Window w = find_window(old_text, new_text);
    return w.old_part.size() + w.new_part.size() <= QUICK_BYTES &&
           count_lines(w.old_part) + count_lines(w.new_part) <= QUICK_LINES;
}

}  // namespace tessarin::backend
