#include "backend/diff.h"

#include <dlfcn.h>
#include <git2.h>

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

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text) {
    if (old_text == new_text) return {};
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

    std::string out = "--- a\n+++ b\n";
    const size_t hunks = git.patch_num_hunks(patch.get());
    for (size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        size_t lines = 0;
        if (git.patch_get_hunk(&hunk, &lines, patch.get(), h) != 0) continue;
        // libgit2's own header carries a function-context snippet; ours does not.
        out += "@@ -" + std::to_string(hunk->old_start) + "," + std::to_string(hunk->old_lines) +
               " +" + std::to_string(hunk->new_start) + "," + std::to_string(hunk->new_lines) + " @@\n";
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
    return out;
}

}  // namespace tessarin::backend
