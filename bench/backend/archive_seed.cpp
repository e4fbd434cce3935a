// Fills a database for the export and import benchmark: N clips of about 1 KB
// of words (titles cut at a character boundary), 20 tags, nine clips in ten
// filed, a note on every fifth clip and a second version on every tenth.
//   backend_archive_seed PATH [N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/store.h"

namespace {

// At most `bytes` bytes of UTF-8 text, never splitting a character.
std::string cut(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: backend_archive_seed PATH [N]\n", stderr);
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[2]) : 100000;
    std::string error;
    auto store = tessarin::backend::Store::open(argv[1], &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    static const char* words[] = {
        "alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "paper", "light", "green",
        "orange", "market", "window", "silver", "garden", "engine", "planet", "signal", "copper",
        "harbor", "meadow", "lantern", "quiet", "rapid", "Zürich", "café", "Straße", "naïve",
        "system", "network", "buffer", "kernel", "thread", "socket", "vector", "matrix", "token"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
    auto words_of = [&](size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            text += words[pick(rng)];
            text += (rng() % 12 == 0) ? "\n" : " ";
        }
        return text;
    };

    auto start = std::chrono::steady_clock::now();
    store->begin_bulk();
    std::vector<int64_t> tags;
    for (int t = 0; t < 20; ++t) {
        tessarin::backend::TagRecord tag;
        store->create_tag("tag " + std::to_string(t), "#4f8ef7", &tag);
        tags.push_back(tag.id);
    }
    for (long i = 0; i < count; ++i) {
        tessarin::backend::ClipFields f;
        f.content = words_of(1000);
        f.title = cut(f.content, 50);
        f.content_type = "text";
        f.source = "hotkey";
        if (i % 5 == 0) f.notes = words_of(120);
        if (i % 10 != 0) {
            f.tag_ids.push_back(tags[i % 20]);
            if (i % 3 == 0) f.tag_ids.push_back(tags[(i + 7) % 20]);
        }
        tessarin::backend::ClipRecord clip;
        store->create_clip(f, &clip, nullptr);
        if (i % 10 == 5) {
            f.content += "\nanother line " + std::to_string(i);
            store->update_clip(clip.id, f, nullptr, nullptr);
        }
    }
    store->set_setting("last_tag", std::to_string(tags[3]));
    store->end_bulk();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seeded %ld clips in %.1f s\n", count, secs);
    return 0;
}
