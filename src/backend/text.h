#pragma once

// Text rules shared by the store and the routes: case folding for search and
// tag names, trimming, and code-point counting. Inputs are UTF-8; bytes that do
// not form valid UTF-8 are passed through unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::backend {

// Unicode full case folding ("Straße" and "STRASSE" both fold to "strasse").
// Diacritics are kept: "é" matches "É" but not "e".
std::string fold_case(std::string_view text);

// Strips white space (ASCII and the Unicode space characters) at both ends.
std::string_view trim(std::string_view text);

size_t count_code_points(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tessarin::backend
