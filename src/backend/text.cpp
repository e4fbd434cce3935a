#include "backend/text.h"

#include <cstring>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tessarin::backend {

namespace {

struct Folding {
    uint32_t code_point;
    const char* folded;
};

constexpr Folding FOLDINGS[] = {
#include "backend/case_fold_table.inc"
};

// Decodes the sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    if (b < 0x80) { cp = b; return 1; }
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
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool is_space(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n = decode(text, i, cp);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        auto it = std::lower_bound(std::begin(FOLDINGS), std::end(FOLDINGS), cp,
                                   [](const Folding& f, uint32_t c) { return f.code_point < c; });
        if (it != std::end(FOLDINGS) && it->code_point == cp)
            out += it->folded;
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        uint32_t cp;
        size_t n = decode(text, begin, cp);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        uint32_t cp;
        size_t n = decode(text, start, cp);
        if (n != end - start || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t count_code_points(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII eight bytes at a time: a 15 MB clip is checked on every write.
        uint64_t word;
        if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        uint32_t cp;
        size_t n = decode(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t n = decode(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace tessarin::backend
