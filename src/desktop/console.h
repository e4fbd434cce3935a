#pragma once

#include <string_view>

namespace tessarin {

// Standard output is the only log. Each line is written whole and flushed at
// once, so lines from several threads never interleave and none is lost when a
// signal ends the process with _exit.
void print_line(std::string_view line);
void print_error_line(std::string_view line);  // standard error

}  // namespace tessarin
