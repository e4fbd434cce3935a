#pragma once

// Case folding for search and tag names: the service's own rule (UTF-8 and
// white space are the contract's, contract/text.h). Bytes that do not form
// valid UTF-8 are passed through unchanged.

#include <string>
#include <string_view>

namespace tessarin::backend {

// Unicode full case folding ("Straße" and "STRASSE" both fold to "strasse").
// Diacritics are kept: "é" matches "É" but not "e".
std::string fold_case(std::string_view text);

}  // namespace tessarin::backend
