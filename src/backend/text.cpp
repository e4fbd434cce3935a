/*
 * Folds UTF-8 text for comparison without regard to case: ASCII letters are lowered directly,
 * other characters are looked up in a table, and whatever has no entry or does not decode is
 * copied unchanged.
 */
#include "backend/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "contract/text.h"

namespace tessarin::backend {

namespace {

struct Folding {
    uint32_t code_point;
    // A string, since one character may fold to several: "ß" gives "ss".
    const char* folded;
};

constexpr Folding FOLDINGS[] = {
#include "backend/case_fold_table.inc"
};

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
        char32_t cp;
        const size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        // The binary search needs FOLDINGS in ascending code_point order.
        auto it = std::lower_bound(std::begin(FOLDINGS), std::end(FOLDINGS), cp,
                                   [](const Folding& f, char32_t c) { return f.code_point < c; });
        if (it != std::end(FOLDINGS) && it->code_point == cp)
            out += it->folded;
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace tessarin::backend
