/*
 * Turns JSON members into checked values and writes stamps and versions back as JSON. Text is
 * parsed under a depth limit, then the small readers fetch one member each and the larger ones
 * combine them. The first problem found throws a Fault with a readable message, so no half-checked
 * value reaches a caller.
 */
#include "sync/fields.h"

#include <algorithm>

namespace tessarin::sync::fields {

using nlohmann::json;

// The order of the three entries is the format: stamp_of reads them back by position.
json stamp_json(const Stamp& s) { return json::array({s.hlc.wall_ms, s.hlc.counter, s.device}); }

// Tests presence only, so a null member passes and is left to the caller's type check. The
// reference points into `o` and is valid only as long as that is.
const json& need(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) fault(std::string("no '") + key + "' member");
    return *it;
}

std::string text(const json& o, const char* key, size_t limit) {
    const json& v = need(o, key);
    if (!v.is_string()) fault(std::string("'") + key + "' must be text");
    const std::string& s = v.get_ref<const std::string&>();
    // A limit of 0 means none. Code points are counted, not bytes, so "é" counts as one although
    // it takes two bytes in UTF-8.
    if (limit && count_code_points(s) > limit)
        fault(std::string("'") + key + "' is longer than " + std::to_string(limit) + " characters");
    return s;
}

std::optional<std::string> optional_text(const json& o, const char* key) {
    auto it = o.find(key);
    // Absent and null mean the same here; an empty string is still a value.
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fault(std::string("'") + key + "' must be text or null");
    return it->get<std::string>();
}

std::string uid_text(const json& o, const char* key) {
    std::string s = text(o, key, UID_LIMIT);
    if (s.empty()) fault(std::string("'") + key + "' is empty");
    return s;
}

std::string time_text(const json& o, const char* key) {
    std::string s = text(o, key);
    if (!is_timestamp(s)) fault(std::string("'") + key + "' must be a UTC time written 2026-12-15T03:36:05.123456");
    return s;
}

int64_t whole(const json& v, const char* what, int64_t min) {
    // The parser stores non-negative numbers as unsigned, so 9223372036854775808 must be refused
    // before the conversion, which would make it negative. 1.0 is refused too, being a
    // floating-point number.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
        fault(std::string(what) + " must be an integer");
    int64_t n = v.get<int64_t>();
    if (n < min) fault(std::string(what) + " is out of range");
    return n;
}

Hlc hlc_of(const json& v) {
    // Accepts more than two entries because stamp_of passes its whole three-entry array.
    if (!v.is_array() || v.size() < 2) fault("a clock must be [milliseconds, counter]");
    int64_t counter = whole(v[1], "a clock's counter", 0);
    // Checked before narrowing to 32 bits: 4294967296 would otherwise become 0 and make the clock
    // look older.
    if (counter > int64_t(UINT32_MAX)) fault("a clock's counter is out of range");
    return {whole(v[0], "a clock's milliseconds", 0), uint32_t(counter)};
}

Stamp stamp_of(const json& v) {
    // The shape is checked first, so that reading v[2] and handing the array to hlc_of are valid.
    if (!v.is_array() || v.size() != 3 || !v[2].is_string()) fault("a stamp must be [milliseconds, counter, device]");
    Stamp s{hlc_of(v), v[2].get<std::string>()};
    if (!is_device_id(s.device)) fault("a stamp's device is not a device id");
    return s;
}

std::vector<std::string> uid_list(const json& o, const char* key, size_t limit) {
    const json& v = need(o, key);
    if (!v.is_array()) fault(std::string("'") + key + "' must be an array");
    // Comes before the reserve, so an oversized list costs no further memory. Order and duplicates
    // are kept, and an empty array is accepted.
    if (v.size() > limit) fault(std::string("'") + key + "' holds too many entries");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& e : v) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
            count_code_points(e.get_ref<const std::string&>()) > UID_LIMIT)
            fault(std::string("'") + key + "' must hold uids of 1 to " + std::to_string(UID_LIMIT) + " characters");
        out.push_back(e.get<std::string>());
    }
    return out;
}

Version version_of(const json& o) {
    if (!o.is_object()) fault("'version' must be an object");
    Version v;
    v.uid = uid_text(o, "uid");
    v.created_at = time_text(o, "created_at");
    v.content_type = text(o, "content_type", UID_LIMIT);
    if (v.content_type.empty()) fault("'content_type' is empty");
    // Exactly one of the two must be present, as the type decides: 'content' for "text", 'blob'
    // for anything else. Presence is what counts, so an empty 'content' is valid.
    const bool has_content = o.contains("content"), has_blob = o.contains("blob");
    if (v.content_type == "text") {
        if (!has_content || has_blob) fault("a text version carries 'content' and no 'blob'");
        v.content = text(o, "content");
    } else {
        if (!has_blob || has_content) fault("a version of type " + v.content_type + " carries 'blob' and no 'content'");
        v.blob = text(o, "blob");
        // Uppercase digits are refused, so one blob has just one spelling, that of content_name.
        if (v.blob.size() != 64 || !std::all_of(v.blob.begin(), v.blob.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            fault("'blob' must be 64 lowercase hexadecimal digits");
    }
    return v;
}

// The inverse of version_of: it writes only the member that fits the type, since the reader
// rejects both together.
json version_json(const Version& v) {
    json o = {{"uid", v.uid}, {"created_at", v.created_at}, {"content_type", v.content_type}};
    if (v.content_type == "text") o["content"] = v.content;
    else o["blob"] = v.blob;
    return o;
}



json parse_limited(std::string_view text) {
    // A local type, so the handlers below can tell the depth limit from the library's own errors.
    struct TooDeep {};
    try {
        // Throwing stops the parse at once, before deeper levels are built; returning false would
        // only discard the value and read on.
        return json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth > JSON_DEPTH_LIMIT) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        fault("nested more than " + std::to_string(JSON_DEPTH_LIMIT) + " levels");
    } catch (const json::exception& e) {
        fault(std::string("not valid JSON: ") + e.what());
    }
}

}  // namespace tessarin::sync::fields
