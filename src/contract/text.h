#pragma once

// The text rules both sides of the contract follow: UTF-8 decoding and
// checking, cuts that never split a character, and what counts as white space.
// Bytes that are not UTF-8 are never an error here: each such byte reads as
// one U+FFFD and is stepped over alone.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin {

// The length of the valid UTF-8 sequence at s[i] (1 to 4) with its code point
// in `cp`, or 0 when the bytes there are not UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included). i < s.size().
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// The code point at utf8[i], advancing i past it; a byte that is not UTF-8
// reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view utf8, size_t& i);

bool is_valid_utf8(std::string_view bytes);

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Characters, counting each byte that is not UTF-8 as one.
size_t count_code_points(std::string_view utf8);

// The first `count` characters (bytes that are not UTF-8 count one each).
std::string first_code_points(std::string_view utf8, size_t count);

// Where a text may be cut so that no character is split: the last place at or
// before `at` (the end at most) where a character starts. It looks back at
// most three bytes, the longest a character can reach back: where the bytes are
// not UTF-8 the cut stays at `at`.
size_t cut_before(std::string_view text, size_t at);
// The same looking forward: the first such place at or after `at`.
size_t cut_after(std::string_view text, size_t at);

// ASCII letters compared without their case (HTTP's tokens, query flags).
bool equals_ignoring_case(std::string_view a, std::string_view b);

// White space is Unicode's White_Space property and U+FEFF (the byte-order
// mark, which pasted text often starts with), as ECMAScript's trim has it;
// U+001C to U+001F are control characters, not white space.
bool is_white_space(char32_t c);
// Only white space, or nothing at all.
bool is_blank(std::string_view utf8);
// Without white space at either end.
std::string_view trim(std::string_view utf8);

}  // namespace tessarin
