// Fills a database with N clips (~1 KB of words each) and 20 tags through the
// store, in one transaction. Every 5,000th clip carries the word "quasarflux",
// so that a search for it matches N / 5,000 clips (20 at 100,000). Then, if
// asked, LARGE untagged clips of KIB KiB each (words alike, no "quasarflux").
//   backend_generate PATH [N [LARGE KIB]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "backend/store.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: backend_generate PATH [N]\n", stderr);
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[2]) : 100000;
    const long large = argc > 4 ? std::atol(argv[3]) : 0;
    const size_t large_bytes = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) * 1024 : 0;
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
        std::string text;
        while (text.size() < 1000) {
            text += words[pick(rng)];
            text += (rng() % 12 == 0) ? "\n" : " ";
        }
        if (i % 5000 == 4999) text += " quasarflux";
        f.title = text.substr(0, 50);
        f.content = std::move(text);
        f.content_type = "text";
        f.source = "hotkey";
        // Nine clips in ten are filed, under one or two tags.
        if (i % 10 != 0) {
            f.tag_ids.push_back(tags[i % 20]);
            if (i % 3 == 0) f.tag_ids.push_back(tags[(i + 7) % 20]);
        }
        store->create_clip(f, nullptr, nullptr);
    }
    for (long i = 0; i < large; ++i) {
        tessarin::backend::ClipFields f;
        std::string text;
        text.reserve(large_bytes + 16);
        while (text.size() < large_bytes) {
            text += words[pick(rng)];
            text += (rng() % 12 == 0) ? "\n" : " ";
        }
        f.title = text.substr(0, 50);
        f.content = std::move(text);
        f.content_type = "text";
        f.source = "hotkey";
        store->create_clip(f, nullptr, nullptr);
    }
    store->end_bulk();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("generated %ld clips and %ld large ones in %.1f s\n", count, large, secs);
    return 0;
}
