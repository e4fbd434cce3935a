/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds checking, repair, counting, prefixes,
 * blank tests and trimming on that one decoder. A decoded length of 0 marks a byte that fits no
 * sequence, and the caller decides what follows: step over it alone, replace it, or stop. The two
 * cut functions do not decode; they look only for continuation bytes. Nothing is kept between
 * calls, and views returned by trim point into the caller's text.
 */
#include "contract/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace tessarin {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The lead byte gives the length and the top bits. E2 82 AC starts as 0x02, becomes 0x82 after
    // the second byte and 0x20AC after the third.
    if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses longer spellings of smaller values: C0 80 decodes to 0 with n == 2. `cp` has been
    // written by now, so callers must test the length before using it.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

char32_t next_code_point(std::string_view utf8, size_t& i) {
    char32_t cp;
    const size_t n = decode_utf8(utf8, i, cp);
    i += n == 0 ? 1 : n;
    return n == 0 ? 0xFFFD : cp;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII eight bytes at a time: a 15 MB clip is checked on every write.
        uint64_t word;
        // memcpy because the text may start at any alignment. A high bit in one of the eight bytes
        // sends just the next character through the decoder, then the fast test is tried again.
        if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        char32_t cp;
        const size_t n = decode_utf8(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const size_t n = decode_utf8(bytes, i, cp);
        if (n == 0) {
            // Three bytes replace one, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

size_t count_code_points(std::string_view utf8) {
    size_t count = 0;
    for (size_t i = 0; i < utf8.size(); ++count) next_code_point(utf8, i);
    return count;
}

std::string first_code_points(std::string_view utf8, size_t count) {
    size_t i = 0;
    for (size_t k = 0; k < count && i < utf8.size(); ++k) next_code_point(utf8, i);
    return std::string(utf8.substr(0, i));
}

size_t cut_before(std::string_view text, size_t at) {
    if (at >= text.size()) return text.size();
    for (size_t n = at, back = 0; back <= 3; --n, ++back) {
        if (!is_continuation(text[n])) return n;
        // Stops before n, which is unsigned, would wrap below 0.
        if (n == 0) break;
    }
    return at;
}

size_t cut_after(std::string_view text, size_t at) {
    if (at >= text.size()) return text.size();
    // The end is tested before the byte is read. In the three bytes E2 82 AC, a cut at 1 passes
    // two continuation bytes and lands on 3.
    for (size_t n = at; n <= at + 3; ++n)
        if (n == text.size() || !is_continuation(text[n])) return n;
    return at;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_blank(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        const size_t n = decode_utf8(utf8, i, cp);
        if (n == 0 || !is_white_space(cp)) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view utf8) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        char32_t cp;
        const size_t n = decode_utf8(utf8, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    size_t end = utf8.size();
    while (end > begin) {
        const size_t start = std::max(begin, cut_before(utf8, end - 1));
        char32_t cp;
        // The character must end exactly at `end`. A space followed by a stray 0x80 decodes to
        // length 1 where 2 is needed, so trimming stops and both bytes stay.
        if (decode_utf8(utf8, start, cp) != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace tessarin
