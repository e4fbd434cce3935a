// Fills a database through the store, in one transaction, with clips of about
// 1 KB of words (titles their first 50 bytes, cut at a character boundary)
// and 20 tags, nine clips in ten filed under one or two.
//   backend_generate PATH [N [LARGE KIB]]
// Every 5,000th clip carries the word "quasarflux", so that a search for it
// matches N / 5,000 clips (20 at 100,000). Then LARGE untagged clips of KIB KiB
// each (words alike, no "quasarflux").
//   backend_generate --archive PATH [N]
// For the export and import benchmark instead: a note on every fifth clip, a
// second version on every tenth, and the last-tag setting.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/store.h"
#include "contract/text.h"
#include "bench_help.h"

namespace {

using tessarin::ClipPayload;

// At most `bytes` bytes of UTF-8 text, never splitting a character.
std::string cut(const std::string& text, size_t bytes) { return text.substr(0, tessarin::cut_before(text, bytes)); }

class Words {
public:
    std::string of(size_t bytes) {
        static const char* words[] = {
            "alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "paper", "light", "green",
            "orange", "market", "window", "silver", "garden", "engine", "planet", "signal", "copper",
            "harbor", "meadow", "lantern", "quiet", "rapid", "Zürich", "café", "Straße", "naïve",
            "system", "network", "buffer", "kernel", "thread", "socket", "vector", "matrix", "token"};
        std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
        std::string text;
        text.reserve(bytes + 16);
        while (text.size() < bytes) {
            text += words[pick(rng_)];
            text += (rng_() % 12 == 0) ? "\n" : " ";
        }
        return text;
    }

private:
    std::mt19937 rng_{42};
};

ClipPayload clip_of(std::string text) {
    ClipPayload f;
    f.title = cut(text, 50);
    f.content = std::move(text);
    f.content_type = "text";
    f.source = "hotkey";
    return f;
}

void file(ClipPayload& f, long i, const std::vector<int64_t>& tags) {
    if (i % 10 == 0) return;
    f.tag_ids.push_back(tags[i % 20]);
    if (i % 3 == 0) f.tag_ids.push_back(tags[(i + 7) % 20]);
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "backend_generate PATH [N [LARGE KIB]] | backend_generate --archive PATH [N]")) return 0;
    const bool archive = argc > 1 && std::strcmp(argv[1], "--archive") == 0;
    if (archive) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fputs("usage: backend_generate PATH [N [LARGE KIB]] | backend_generate --archive PATH [N]\n", stderr);
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[2]) : 100000;
    const long large = !archive && argc > 4 ? std::atol(argv[3]) : 0;
    const size_t large_bytes = !archive && argc > 4 ? static_cast<size_t>(std::atol(argv[4])) * 1024 : 0;
    std::string error;
    auto store = tessarin::backend::Store::open(argv[1], &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Words words;
    auto start = std::chrono::steady_clock::now();
    store->begin_bulk();
    std::vector<int64_t> tags;
    for (int t = 0; t < 20; ++t) {
        tessarin::Tag tag;
        store->create_tag("tag " + std::to_string(t), "#4f8ef7", &tag);
        tags.push_back(tag.id);
    }
    for (long i = 0; i < count; ++i) {
        std::string text = words.of(1000);
        if (!archive && i % 5000 == 4999) text += " quasarflux";
        ClipPayload f = clip_of(std::move(text));
        if (archive && i % 5 == 0) f.notes = words.of(120);
        file(f, i, tags);
        tessarin::Clip clip;
        store->create_clip(f, archive ? &clip : nullptr, nullptr);
        if (archive && i % 10 == 5) {
            f.content += "\nanother line " + std::to_string(i);
            store->update_clip(clip.id, f, nullptr, nullptr);
        }
    }
    for (long i = 0; i < large; ++i) {
        ClipPayload f = clip_of(words.of(large_bytes));
        store->create_clip(f, nullptr, nullptr);
    }
    if (archive) store->set_setting("last_tag", std::to_string(tags[3]));
    store->end_bulk();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("generated %ld clips and %ld large ones in %.1f s\n", count, large, secs);
    return 0;
}
