#pragma once

// Reading and writing the members that records and states share. Readers
// throw Fault, which the public decoders turn into a failure value.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "sync/record.h"

namespace tessarin::sync::fields {

struct Fault {
    std::string message;
};
[[noreturn]] inline void fault(std::string message) { throw Fault{std::move(message)}; }

nlohmann::json stamp_json(const Stamp& s);
const nlohmann::json& need(const nlohmann::json& o, const char* key);
std::string text(const nlohmann::json& o, const char* key, size_t limit = 0);
std::optional<std::string> optional_text(const nlohmann::json& o, const char* key);
std::string uid_text(const nlohmann::json& o, const char* key);
std::string time_text(const nlohmann::json& o, const char* key);
int64_t whole(const nlohmann::json& v, const char* what, int64_t min);
Hlc hlc_of(const nlohmann::json& v);
Stamp stamp_of(const nlohmann::json& v);
std::vector<std::string> uid_list(const nlohmann::json& o, const char* key, size_t limit);
Version version_of(const nlohmann::json& o);
nlohmann::json version_json(const Version& v);
// Parses with the depth limit; faults name the problem.
nlohmann::json parse_limited(std::string_view text);

}  // namespace tessarin::sync::fields
