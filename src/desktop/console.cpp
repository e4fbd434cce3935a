/*
 * Joins a line and its newline in one buffer, then writes and flushes it under a single mutex that
 * standard output and standard error share.
 */
#include "desktop/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessarin {

namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_line(std::FILE* f, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard<std::mutex> lock(console_mutex());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace tessarin
