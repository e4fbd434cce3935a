#include "backend/api.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "backend/store.h"
#include "backend/text.h"

namespace tessarin::backend {

using nlohmann::json;

namespace {

constexpr int JSON_DEPTH_LIMIT = 64;
constexpr const char* LAST_TAG_KEY = "last_tag";

// An answer decided early (a validation failure) travels as this exception
// inside the routes only; handle() turns it into the reply.
struct Reject {
    unsigned status;
    std::string detail;
};

[[noreturn]] void reject(unsigned status, std::string detail) { throw Reject{status, std::move(detail)}; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) reject(400, "malformed percent-encoding in the query");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    if (!is_valid_utf8(out)) reject(400, "query is not valid UTF-8");
    if (out.find('\0') != std::string::npos) reject(400, "query contains a NUL character");
    return out;
}

// Query keys and values, decoded; a repeated key keeps its last value.
std::map<std::string, std::string, std::less<>> parse_query(std::string_view query) {
    std::map<std::string, std::string, std::less<>> keys;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        keys[key] = std::move(value);
    }
    return keys;
}

bool parse_flag(const std::string& key, const std::string& value) {
    if (iequals(value, "true") || value == "1") return true;
    if (iequals(value, "false") || value == "0") return false;
    reject(422, key + " must be true or false, not \"" + value + "\"");
}

bool parse_int64(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && begin != end;
}

// "yyyy-MM-dd" as a valid calendar day.
std::chrono::year_month_day parse_day(const std::string& key, const std::string& value) {
    auto fail = [&] { reject(422, key + " must be a date written yyyy-MM-dd, not \"" + value + "\""); };
    if (value.size() != 10 || value[4] != '-' || value[7] != '-') fail();
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) fail();
    int y = std::stoi(value.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(value.substr(5, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(value.substr(8, 2)));
    std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (!day.ok() || y < 1) fail();
    return day;
}

std::string format_day(std::chrono::year_month_day day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return buf;
}

json parse_body(const ApiRequest& r) {
    if (r.body.empty()) reject(422, "a JSON body is required");
    try {
        // `depth` counts the objects and arrays around the one that starts.
        return json::parse(r.body, [](int depth, json::parse_event_t event, json&) {
            const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
            if (opens && depth >= JSON_DEPTH_LIMIT) throw Reject{400, "JSON nested too deeply"};
            return true;
        });
    } catch (const json::exception& e) {
        // Syntax, and numbers out of range ("1e999999", 100,000 digits).
        reject(400, std::string("body is not valid JSON: ") + e.what());
    }
}

std::string text_member(const json& body, const char* name, bool required, const char* fallback = "") {
    auto it = body.find(name);
    if (it == body.end()) {
        if (required) reject(422, std::string("missing member '") + name + "'");
        return fallback;
    }
    if (!it->is_string()) reject(422, std::string("member '") + name + "' must be text");
    return it->get<std::string>();
}

std::optional<std::string> nullable_text_member(const json& body, const char* name, bool required) {
    auto it = body.find(name);
    if (it == body.end()) {
        if (required) reject(422, std::string("missing member '") + name + "'");
        return std::nullopt;
    }
    if (it->is_null()) return std::nullopt;
    if (!it->is_string()) reject(422, std::string("member '") + name + "' must be text or null");
    return it->get<std::string>();
}

// Repeated ids keep their first place.
std::vector<int64_t> tag_ids_member(const json& body, bool required) {
    auto it = body.find("tag_ids");
    if (it == body.end()) {
        if (required) reject(422, "missing member 'tag_ids'");
        return {};
    }
    if (!it->is_array()) reject(422, "member 'tag_ids' must be an array of integers");
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (const json& e : *it) {
        if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX))
            reject(422, "member 'tag_ids' must be an array of integers");
        int64_t id = e.get<int64_t>();
        if (seen.insert(id).second) ids.push_back(id);
    }
    return ids;
}

ClipFields clip_fields(const json& body, bool update) {
    if (!body.is_object()) reject(422, "body must be a JSON object");
    ClipFields f;
    f.title = text_member(body, "title", true);
    f.content = text_member(body, "content", true);
    f.content_type = text_member(body, "content_type", update, "text");
    f.source = nullable_text_member(body, "source", update);
    f.notes = nullable_text_member(body, "notes", update);
    f.tag_ids = tag_ids_member(body, update);
    return f;
}

void append_tag(std::string& out, const TagRecord& t) {
    out += "{\"id\":";
    out += std::to_string(t.id);
    out += ",\"name\":";
    append_json_string(out, t.name);
    out += ",\"color\":";
    append_json_string(out, t.color);
    out += '}';
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
    if (v) append_json_string(out, *v);
    else out += "null";
}

void append_clip(std::string& out, const ClipRecord& c) {
    out += "{\"id\":";
    out += std::to_string(c.id);
    out += ",\"title\":";
    append_json_string(out, c.title);
    out += ",\"content\":";
    append_json_string(out, c.content);
    out += ",\"content_type\":";
    append_json_string(out, c.content_type);
    out += ",\"source\":";
    append_optional(out, c.source);
    out += ",\"notes\":";
    append_optional(out, c.notes);
    out += ",\"tags\":[";
    for (size_t i = 0; i < c.tags.size(); ++i) {
        if (i) out += ',';
        append_tag(out, c.tags[i]);
    }
    out += "],\"created_at\":";
    append_json_string(out, c.created_at);
    out += '}';
}

std::string clip_json(const ClipRecord& c) {
    std::string out;
    out.reserve(c.content.size() + c.title.size() + 256);
    append_clip(out, c);
    return out;
}

std::string event_message(const char* name, const std::string& data) {
    return std::string("{\"event\":\"") + name + "\",\"data\":" + data + "}";
}

ApiReply reply(unsigned status, std::string body) {
    ApiReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

bool is_json_media_type(std::string_view ct) {
    std::string_view media = ct.substr(0, ct.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    return iequals(media, "application/json");
}

bool is_hex_color(std::string_view c) {
    if (c.size() != 7 || c[0] != '#') return false;
    for (size_t i = 1; i < 7; ++i)
        if (hex_value(c[i]) < 0) return false;
    return true;
}

ApiReply method_not_allowed(std::string allow) {
    ApiReply r = error_reply(405, "method not allowed");
    r.allow = std::move(allow);
    return r;
}

// A path segment that must be a clip id; anything else names no resource.
std::optional<int64_t> clip_id(std::string_view segment) {
    int64_t id;
    if (!parse_int64(segment, id) || segment[0] == '+') return std::nullopt;
    return id;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

ApiReply error_reply(unsigned status, std::string_view detail) {
    std::string body = "{\"detail\":";
    append_json_string(body, is_valid_utf8(detail) ? std::string(detail) : std::string("invalid request"));
    body += '}';
    return reply(status, std::move(body));
}

std::optional<ApiReply> check_access(std::optional<std::string_view> host, bool has_origin) {
    if (has_origin) return error_reply(403, "requests from web pages are not accepted");
    if (!host) return error_reply(403, "missing Host header");
    std::string_view h = *host;
    std::string_view name = h;
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        name = close == std::string_view::npos ? h : h.substr(0, close + 1);
    } else {
        name = h.substr(0, h.find(':'));
    }
    std::string_view rest = h.substr(name.size());
    bool port_ok = rest.empty() || (rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
                                    rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
    bool name_ok = iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
    if (!name_ok || !port_ok) return error_reply(403, "host not allowed");
    return std::nullopt;
}

ApiReply Api::handle(const ApiRequest& request) {
    try {
        return route(request);
    } catch (const Reject& r) {
        return error_reply(r.status, r.detail);
    } catch (const StoreError& e) {
        return error_reply(500, std::string("storage failure: ") + e.what());
    } catch (const std::exception& e) {
        return error_reply(500, std::string("internal failure: ") + e.what());
    }
}

ApiReply Api::route(const ApiRequest& r) {
    if (!r.body.empty()) {
        if (!r.content_type || !is_json_media_type(*r.content_type))
            reject(415, "request bodies must be sent as application/json");
    }
    if (r.target.empty() || r.target[0] != '/') reject(400, "malformed request target");
    size_t qmark = r.target.find('?');
    std::string_view path = r.target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? std::string_view() : r.target.substr(qmark + 1);
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);

    // Split "/a/b/c" into its segments.
    std::vector<std::string_view> seg;
    for (std::string_view p = path.substr(1); !p.empty();) {
        size_t slash = p.find('/');
        seg.push_back(p.substr(0, slash));
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    const std::string_view m = r.method;

    if (seg.size() == 1 && seg[0] == "health") {
        if (m != "GET") return method_not_allowed("GET");
        return reply(200, "{\"status\":\"ok\"}");
    }

    if (!seg.empty() && seg[0] == "clips") {
        if (seg.size() == 1) {
            if (m == "GET") {
                auto q = parse_query(query);
                ClipFilter f;
                bool untagged = false, tagged = false;
                if (auto it = q.find("untagged_only"); it != q.end()) untagged = parse_flag(it->first, it->second);
                if (auto it = q.find("tagged_only"); it != q.end()) tagged = parse_flag(it->first, it->second);
                if (untagged && tagged) reject(422, "untagged_only and tagged_only exclude each other");
                f.tagged = untagged ? ClipFilter::Tagged::untagged
                                    : tagged ? ClipFilter::Tagged::tagged : ClipFilter::Tagged::any;
                if (auto it = q.find("search"); it != q.end()) f.search = it->second;
                std::optional<std::chrono::year_month_day> after, before;
                if (auto it = q.find("after"); it != q.end() && !it->second.empty())
                    after = parse_day(it->first, it->second);
                if (auto it = q.find("before"); it != q.end() && !it->second.empty())
                    before = parse_day(it->first, it->second);
                if (after) f.from = format_day(*after);
                if (before) {
                    auto next = std::chrono::year_month_day(std::chrono::sys_days(*before) + std::chrono::days(1));
                    // Stamps are compared as text: "10000-01-01" would sort before
                    // every four-digit year, so the last day of 9999 has no bound.
                    if (next.year() <= std::chrono::year(9999)) f.until = format_day(next);
                }
                if (auto it = q.find("tag_id"); it != q.end() && !it->second.empty()) {
                    int64_t id;
                    if (!parse_int64(it->second, id))
                        reject(422, "tag_id must be an integer, not \"" + it->second + "\"");
                    if (id != 0) f.tag_id = id;  // 0 is never a tag: no condition
                }
                std::string body = "[";
                store_.for_each_clip(f, [&body](const ClipRecord& c) {
                    if (body.size() > 1) body += ',';
                    append_clip(body, c);
                });
                body += ']';
                return reply(200, std::move(body));
            }
            if (m == "POST") {
                ClipFields f = clip_fields(parse_body(r), false);
                ClipRecord clip;
                int64_t bad_tag = 0;
                if (store_.create_clip(f, &clip, &bad_tag) == WriteStatus::unknown_tag)
                    reject(422, "unknown tag id " + std::to_string(bad_tag));
                ApiReply out = reply(201, clip_json(clip));
                out.events.push_back(event_message("clip_created", out.body));
                return out;
            }
            return method_not_allowed("GET, POST");
        }
        std::optional<int64_t> id = clip_id(seg[1]);
        if (!id) reject(404, "no such clip");
        if (seg.size() == 2) {
            if (m == "GET") {
                auto clip = store_.get_clip(*id);
                if (!clip) reject(404, "clip " + std::to_string(*id) + " not found");
                return reply(200, clip_json(*clip));
            }
            if (m == "PUT") {
                json body = parse_body(r);
                ClipFields f = clip_fields(body, true);
                ClipRecord clip;
                int64_t bad_tag = 0;
                switch (store_.update_clip(*id, f, &clip, &bad_tag)) {
                    case WriteStatus::not_found: reject(404, "clip " + std::to_string(*id) + " not found");
                    case WriteStatus::unknown_tag: reject(422, "unknown tag id " + std::to_string(bad_tag));
                    default: break;
                }
                ApiReply out = reply(200, clip_json(clip));
                out.events.push_back(event_message("clip_updated", out.body));
                return out;
            }
            return method_not_allowed("GET, PUT");
        }
        if (seg.size() == 3 && seg[2] == "versions") {
            if (m != "GET") return method_not_allowed("GET");
            auto versions = store_.list_versions(*id);
            if (!versions) reject(404, "clip " + std::to_string(*id) + " not found");
            std::string body = "[";
            for (size_t i = 0; i < versions->size(); ++i) {
                const VersionRecord& v = (*versions)[i];
                if (i) body += ',';
                body += "{\"version_number\":" + std::to_string(v.version_number) + ",\"created_at\":";
                append_json_string(body, v.created_at);
                body += ",\"content\":";
                append_json_string(body, v.content);
                body += ",\"change_summary\":";
                append_optional(body, v.change_summary);
                body += '}';
            }
            body += ']';
            return reply(200, std::move(body));
        }
        reject(404, "not found");
    }

    if (seg.size() == 1 && seg[0] == "tags") {
        if (m == "GET") {
            std::string body = "[";
            auto tags = store_.list_tags();
            for (size_t i = 0; i < tags.size(); ++i) {
                if (i) body += ',';
                append_tag(body, tags[i]);
            }
            body += ']';
            return reply(200, std::move(body));
        }
        if (m == "POST") {
            json body = parse_body(r);
            if (!body.is_object()) reject(422, "body must be a JSON object");
            std::string name(trim(text_member(body, "name", true)));
            if (name.empty()) reject(422, "tag name must not be empty");
            std::string color = text_member(body, "color", false, "#4f8ef7");
            if (!is_hex_color(color)) reject(422, "color must be \"#\" and six hexadecimal digits");
            TagRecord tag;
            if (store_.create_tag(name, color, &tag) == WriteStatus::duplicate)
                reject(409, "a tag named \"" + name + "\" exists already");
            std::string out;
            append_tag(out, tag);
            return reply(201, std::move(out));
        }
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 2 && seg[0] == "settings" && seg[1] == LAST_TAG_KEY) {
        if (m == "GET") {
            std::string body = "{\"value\":";
            append_optional(body, store_.get_setting(LAST_TAG_KEY));
            return reply(200, body + "}");
        }
        if (m == "POST") {
            auto q = parse_query(query);
            auto it = q.find("value");
            if (it == q.end()) reject(422, "missing query key 'value'");
            store_.set_setting(LAST_TAG_KEY, it->second);
            return reply(200, "{\"status\":\"ok\"}");
        }
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 1 && seg[0] == "import") {
        if (m != "POST") return method_not_allowed("POST");
        return import_reply(store_, r.body);
    }

    // The event stream: the transport hands a GET with an upgrade to the
    // WebSocket handshake before it gets here.
    if (seg.size() == 1 && seg[0] == "ws") {
        if (m != "GET") return method_not_allowed("GET");
        reject(400, "the event stream needs a WebSocket upgrade");
    }

    if (seg.size() == 1 && seg[0] == "focus") {
        if (m != "POST") return method_not_allowed("POST");
        ApiReply out = reply(200, "{\"status\":\"ok\"}");
        out.events.push_back(event_message("focus_gui", "{}"));
        return out;
    }

    reject(404, "not found");
}

}  // namespace tessarin::backend
