#pragma once

// `--help` or `-h` among a benchmark's arguments: its usage on standard output
// and true, so that the caller ends with status 0 instead of taking the word
// for a path, a port or a count.

#include <cstdio>
#include <cstring>

namespace tessarin::bench {

inline bool print_help_if_asked(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: %s\n", usage);
            return true;
        }
    }
    return false;
}

}  // namespace tessarin::bench
