#include "backend/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_set>

#include "backend/diff.h"
#include "backend/store.h"
#include "backend/text.h"

namespace tessarin::backend {

using nlohmann::json;

void append_json_escaped(std::string& out, std::string_view text);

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

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A JSON text made of fixed parts and strings to escape, written out in slices
// so that no part of it, however long, is copied whole. Referenced strings must
// outlive the writing.
class JsonPieces {
public:
    void literal(std::string text) { pieces_.push_back({std::move(text), nullptr}); }
    void string(const std::string& text) { pieces_.push_back({{}, &text}); }
    void optional(const std::optional<std::string>& text) {
        if (text) string(*text);
        else literal("null");
    }
    void clear() {
        pieces_.clear();
        index_ = offset_ = 0;
    }

    // Appends until `out` holds `limit` bytes or everything is written; true
    // when everything is.
    bool write(std::string& out, size_t limit) {
        while (index_ < pieces_.size()) {
            if (out.size() >= limit) return false;
            const Piece& p = pieces_[index_];
            const size_t room = std::max<size_t>(limit - out.size(), 1);
            if (!p.text) {
                size_t n = std::min(room, p.literal.size() - offset_);
                out.append(p.literal, offset_, n);
                offset_ += n;
                if (offset_ == p.literal.size()) next_piece();
                continue;
            }
            const std::string& t = *p.text;
            if (offset_ == 0) out += '"';
            size_t n = std::min(room, t.size() - offset_);
            // A slice ends where a character starts, so that each slice is
            // checked as UTF-8 the way the whole text would be.
            if (offset_ + n < t.size()) {
                size_t end = offset_ + n;
                while (end > offset_ && offset_ + n - end < 3 && is_continuation(t[end])) --end;
                if (end == offset_)
                    for (end = offset_ + n; end < t.size() && is_continuation(t[end]);) ++end;
                n = end - offset_;
            }
            append_json_escaped(out, std::string_view(t).substr(offset_, n));
            offset_ += n;
            if (offset_ == t.size()) {
                out += '"';
                next_piece();
            }
        }
        return true;
    }

private:
    struct Piece {
        std::string literal;
        const std::string* text;
    };
    void next_piece() {
        ++index_;
        offset_ = 0;
    }
    std::vector<Piece> pieces_;
    size_t index_ = 0;
    size_t offset_ = 0;
};

void tag_pieces(JsonPieces& p, const TagRecord& t, const char* before) {
    p.literal(before + std::string("{\"id\":") + std::to_string(t.id) + ",\"name\":");
    p.string(t.name);
    p.literal(",\"color\":");
    p.string(t.color);
    p.literal("}");
}

// `end` closes the record: "}", or the members a cut content adds and "}".
void clip_pieces(JsonPieces& p, const ClipRecord& c, std::string end = "}") {
    p.literal("{\"id\":" + std::to_string(c.id) + ",\"title\":");
    p.string(c.title);
    p.literal(",\"content\":");
    p.string(c.content);
    p.literal(",\"content_type\":");
    p.string(c.content_type);
    p.literal(",\"source\":");
    p.optional(c.source);
    p.literal(",\"notes\":");
    p.optional(c.notes);
    p.literal(",\"tags\":[");
    for (size_t i = 0; i < c.tags.size(); ++i) tag_pieces(p, c.tags[i], i ? "," : "");
    p.literal("],\"created_at\":");
    p.string(c.created_at);
    p.literal(std::move(end));
}

void version_pieces(JsonPieces& p, const VersionRecord& v, std::string end = "}") {
    p.literal("{\"version_number\":" + std::to_string(v.version_number) + ",\"created_at\":");
    p.string(v.created_at);
    p.literal(",\"content\":");
    p.string(v.content);
    p.literal(",\"change_summary\":");
    p.optional(v.change_summary);
    p.literal(std::move(end));
}

void append_tag(std::string& out, const TagRecord& t) {
    JsonPieces p;
    tag_pieces(p, t, "");
    p.write(out, SIZE_MAX);
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
    if (v) append_json_string(out, *v);
    else out += "null";
}

std::string clip_json(const ClipRecord& c) {
    std::string out;
    out.reserve(c.content.size() + c.title.size() + 256);
    JsonPieces p;
    clip_pieces(p, c);
    p.write(out, SIZE_MAX);
    return out;
}

// Writes one record's pieces; may change the record first (a cut content).
template <class T>
using PiecesOf = std::function<void(JsonPieces&, T&)>;

// A JSON array of records read from a cursor: one record in memory at a time,
// written in slices. Keeps its store (the cursor's connection) to the end.
// With a page size it writes a page object instead, reading one row past the
// page to learn whether another follows (the cursor must yield page + 1 rows).
template <class T>
class ListBody final : public BodySource {
public:
    using KeyOf = std::string (*)(const T&);
    ListBody(std::shared_ptr<Store> store, std::unique_ptr<Cursor<T>> rows, PiecesOf<T> pieces,
             size_t page = 0, KeyOf key = nullptr)
        : store_(std::move(store)), rows_(std::move(rows)), pieces_(std::move(pieces)), page_(page), key_(key) {}

    bool next(std::string& out, size_t limit) override {
        if (!started_) {
            out += page_ ? "{\"clips\":[" : "[";
            started_ = true;
        }
        while (out.size() < limit) {
            if (in_record_) {
                in_record_ = !writer_.write(out, limit);
                continue;
            }
            const bool more = rows_->next(record_);
            if (page_ && (!more || count_ == page_)) {
                out += "],\"next\":";
                if (more) append_json_string(out, last_key_);
                else out += "null";
                out += '}';
                return false;
            }
            if (!more) {
                out += ']';
                return false;
            }
            if (count_++) out += ',';
            if (page_ && count_ == page_) last_key_ = key_(record_);
            writer_.clear();
            pieces_(writer_, record_);
            in_record_ = true;
        }
        return true;
    }

private:
    std::shared_ptr<Store> store_;       // declared first: outlives the cursor
    std::unique_ptr<Cursor<T>> rows_;
    PiecesOf<T> pieces_;
    size_t page_;
    KeyOf key_;
    JsonPieces writer_;
    T record_;
    std::string last_key_;
    bool started_ = false;
    bool in_record_ = false;
    size_t count_ = 0;
};

// Cuts `text` to at most `limit` bytes, at a character boundary; its length
// before, or nullopt when it was not longer.
std::optional<size_t> cut_text(std::string& text, size_t limit) {
    if (text.size() <= limit) return std::nullopt;
    const size_t full = text.size();
    size_t n = limit;
    // Back over continuation bytes to the start of the character they belong to.
    for (size_t back = 0; n > 0 && back < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;  // no character here: bytes as they are
    text.resize(n);
    text.shrink_to_fit();
    return full;
}

// The members that say a text was cut, or nothing.
std::string cut_members(const char* name, std::optional<size_t> full) {
    if (!full) return {};
    return std::string(",\"") + name + "_cut\":true,\"" + name + "_bytes\":" + std::to_string(*full);
}

// A clip's pieces, its content cut to `content_limit` bytes when given.
PiecesOf<ClipRecord> clip_writer(std::optional<size_t> content_limit) {
    if (!content_limit) return [](JsonPieces& p, ClipRecord& c) { clip_pieces(p, c); };
    return [limit = *content_limit](JsonPieces& p, ClipRecord& c) {
        auto full = cut_text(c.content, limit);
        clip_pieces(p, c, cut_members("content", full) + "}");
    };
}

// A version's pieces, its content and its change summary (a diff of a large
// content is megabytes too) cut to `content_limit` bytes when given.
PiecesOf<VersionRecord> version_writer(std::optional<size_t> content_limit) {
    if (!content_limit) return [](JsonPieces& p, VersionRecord& v) { version_pieces(p, v); };
    return [limit = *content_limit](JsonPieces& p, VersionRecord& v) {
        auto content = cut_text(v.content, limit);
        std::optional<size_t> summary;
        if (v.change_summary) summary = cut_text(*v.change_summary, limit);
        version_pieces(p, v, cut_members("content", content) + cut_members("change_summary", summary) + "}");
    };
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

Outcome answer(ApiReply r) {
    Outcome o;
    o.reply = std::move(r);
    return o;
}

Outcome then(Work w) {
    Outcome o;
    o.next = std::make_unique<Work>(std::move(w));
    return o;
}

// The first part of a list answer, and the rest to stream when there is more.
template <class T>
Outcome list_answer(std::shared_ptr<Store> store, std::unique_ptr<Cursor<T>> rows, PiecesOf<T> pieces,
                    size_t page = 0, typename ListBody<T>::KeyOf key = nullptr) {
    auto body = std::make_shared<ListBody<T>>(std::move(store), std::move(rows), std::move(pieces), page, key);
    Outcome o;
    o.reply.status = 200;
    if (body->next(o.reply.body, BODY_PART)) o.rest = std::move(body);
    return o;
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

// A path segment that must be a clip's or tag's id; anything else names no resource.
std::optional<int64_t> resource_id(std::string_view segment) {
    int64_t id;
    if (!parse_int64(segment, id) || segment[0] == '+') return std::nullopt;
    return id;
}

// Runs a route's step, turning its failures into answers.
Outcome guarded(const std::function<Outcome()>& step) {
    try {
        return step();
    } catch (const Reject& r) {
        return answer(error_reply(r.status, r.detail));
    } catch (const InvalidText& e) {
        return answer(error_reply(422, e.what()));
    } catch (const StoreUnavailable& e) {
        return answer(error_reply(503, std::string("storage unavailable: ") + e.what()));
    } catch (const StoreError& e) {
        return answer(error_reply(500, std::string("storage failure: ") + e.what()));
    } catch (const std::exception& e) {
        return answer(error_reply(500, std::string("internal failure: ") + e.what()));
    }
}

Work work(Lane lane, std::function<Outcome(const std::shared_ptr<Store>&)> step) {
    Work w;
    w.lane = lane;
    w.run = [step = std::move(step)](const std::shared_ptr<Store>& store) {
        return guarded([&] { return step(store); });
    };
    return w;
}

// A body of any size is parsed off the writer: large ones on the list lane
// first, small ones right where they are written.
constexpr size_t PARSE_ELSEWHERE = 64 * 1024;

using WriteStep = std::function<Outcome(const json& body, const std::shared_ptr<Store>&)>;
// Run on the list lane with a reader, for a large body only: an outcome to
// take instead of going to the writer, or none.
using ReadStep = std::function<std::optional<Outcome>(const json& body, Store& reader)>;

Work parse_then_write(std::shared_ptr<const ApiRequest> r, WriteStep write, ReadStep read_first = {}) {
    if (r->body.size() <= PARSE_ELSEWHERE)
        return work(Lane::write, [r, write](const std::shared_ptr<Store>& s) { return write(parse_body(*r), s); });
    return work(Lane::list, [r, write, read_first](const std::shared_ptr<Store>& reader) {
        auto body = std::make_shared<const json>(parse_body(*r));
        if (read_first)
            if (auto instead = read_first(*body, *reader)) return std::move(*instead);
        return then(work(Lane::write, [body, write](const std::shared_ptr<Store>& s) { return write(*body, s); }));
    });
}

using QueryKeys = std::map<std::string, std::string, std::less<>>;

ClipFilter list_filter(const QueryKeys& q) {
    ClipFilter f;
    bool untagged = false, tagged = false;
    if (auto it = q.find("untagged_only"); it != q.end()) untagged = parse_flag(it->first, it->second);
    if (auto it = q.find("tagged_only"); it != q.end()) tagged = parse_flag(it->first, it->second);
    if (untagged && tagged) reject(422, "untagged_only and tagged_only exclude each other");
    f.tagged = untagged ? ClipFilter::Tagged::untagged : tagged ? ClipFilter::Tagged::tagged : ClipFilter::Tagged::any;
    if (auto it = q.find("search"); it != q.end()) f.search = it->second;
    std::optional<std::chrono::year_month_day> after, before;
    if (auto it = q.find("after"); it != q.end() && !it->second.empty()) after = parse_day(it->first, it->second);
    if (auto it = q.find("before"); it != q.end() && !it->second.empty()) before = parse_day(it->first, it->second);
    if (after) f.from = format_day(*after);
    if (before) {
        auto next = std::chrono::year_month_day(std::chrono::sys_days(*before) + std::chrono::days(1));
        // Stamps are compared as text: "10000-01-01" would sort before
        // every four-digit year, so the last day of 9999 has no bound.
        if (next.year() <= std::chrono::year(9999)) f.until = format_day(next);
    }
    if (auto it = q.find("tag_id"); it != q.end() && !it->second.empty()) {
        int64_t id;
        if (!parse_int64(it->second, id)) reject(422, "tag_id must be an integer, not \"" + it->second + "\"");
        if (id != 0) f.tag_id = id;  // 0 is never a tag: no condition
    }
    return f;
}

constexpr int64_t PAGE_LIMIT = 1000;

// A page's position as callers carry it: "<created_at>,<id>" of the row it follows.
std::string page_key(const ClipRecord& c) { return c.created_at + "," + std::to_string(c.id); }

// An integer key within [low, high], or 422.
int64_t bounded_int(const std::string& key, const std::string& value, int64_t low, int64_t high) {
    int64_t n;
    if (!parse_int64(value, n) || n < low || n > high)
        reject(422, key + " must be an integer from " + std::to_string(low) +
                        (high == INT64_MAX ? " up" : " to " + std::to_string(high)) + ", not \"" + value + "\"");
    return n;
}

// `content_limit`, an integer from 0 up.
std::optional<size_t> content_limit(const QueryKeys& q) {
    auto it = q.find("content_limit");
    if (it == q.end()) return std::nullopt;
    return static_cast<size_t>(bounded_int("content_limit", it->second, 0, INT64_MAX));
}

// The paging keys of GET /clips/ on top of its filter: true when a page object is asked for.
bool list_paging(const QueryKeys& q, ClipFilter& f) {
    if (auto it = q.find("order"); it != q.end()) {
        if (it->second == "newest") f.order = ClipFilter::Order::newest;
        else if (it->second == "oldest") f.order = ClipFilter::Order::oldest;
        else reject(422, "order must be newest or oldest, not \"" + it->second + "\"");
    }
    auto limit = q.find("limit");
    if (limit == q.end()) return false;
    f.limit = static_cast<size_t>(bounded_int("limit", limit->second, 1, PAGE_LIMIT)) + 1;
    if (auto it = q.find("cursor"); it != q.end() && !it->second.empty()) {
        const std::string& c = it->second;
        size_t comma = c.rfind(',');
        int64_t id;
        if (comma == std::string::npos || comma == 0 || !parse_int64(std::string_view(c).substr(comma + 1), id) ||
            c[comma + 1] == '+')
            reject(422, "cursor is not a position this service gave");
        f.start_after = std::make_pair(c.substr(0, comma), id);
    }
    return true;
}

void check_title(const std::string& title) {
    if (count_code_points(title) > TITLE_LIMIT)
        reject(422, "title longer than " + std::to_string(TITLE_LIMIT) + " characters");
}

// A key the agent sends so that a repeated create returns the first one's clip.
std::optional<std::string> capture_key(const ApiRequest& r) {
    if (!r.capture_key) return std::nullopt;
    const std::string& k = *r.capture_key;
    if (k.empty() || k.size() > 200 ||
        std::any_of(k.begin(), k.end(), [](char c) { return c < 0x21 || c > 0x7e; }))
        reject(400, "Idempotency-Key must be 1 to 200 visible ASCII characters");
    return k;
}

Outcome create_clip(const ApiRequest& r, const json& body, Store& store) {
    ClipFields f = clip_fields(body, false);
    check_title(f.title);
    ClipRecord clip;
    int64_t bad_tag = 0;
    switch (store.create_clip(f, &clip, &bad_tag, capture_key(r))) {
        case WriteStatus::unknown_tag: reject(422, "unknown tag id " + std::to_string(bad_tag));
        case WriteStatus::replayed: return answer(reply(200, clip_json(clip)));  // stored before: no event
        case WriteStatus::replayed_deleted:
            reject(410, "the clip this Idempotency-Key stored has been deleted since; nothing was stored");
        default: break;
    }
    Outcome out = answer(reply(201, clip_json(clip)));
    out.reply.events.push_back(event_message("clip_created", out.reply.body));
    return out;
}

// After this many diffs made stale by other content changes to the same clip,
// the next write stores a note instead of diffing again.
constexpr int DIFF_ATTEMPTS = 3;

Outcome update_clip(int64_t id, std::shared_ptr<const ClipFields> f, Store& store,
                    const PreparedDiff* prepared, int attempt);

// The diff runs on its own lane, bounded in time; the write then goes on from
// the writer, with the summary for the version it was made against.
Outcome diff_then_write(int64_t id, std::shared_ptr<const ClipFields> f, DiffRequest needs, int attempt) {
    auto base = std::make_shared<const DiffRequest>(std::move(needs));
    auto write_with = [id, f, base, attempt](std::string summary) {
        return then(work(Lane::write, [id, f, base, attempt, summary = std::move(summary)](const std::shared_ptr<Store>& s) {
            PreparedDiff p{base->base_version, summary};
            return update_clip(id, f, *s, &p, attempt + 1);
        }));
    };
    const DiffLimits limits;
    Work w;
    w.lane = Lane::diff;
    w.run = [base, f, write_with, limits](const std::shared_ptr<Store>&) {
        return guarded([&] { return write_with(change_summary(base->base_content, f->content, limits)); });
    };
    w.deadline = std::chrono::steady_clock::now() + limits.max_time;
    w.late = [base, f, write_with, limits] {
        return guarded([&] { return write_with(slow_change_summary(base->base_content, f->content, limits)); });
    };
    return then(std::move(w));
}

Outcome update_clip(int64_t id, std::shared_ptr<const ClipFields> f, Store& store,
                    const PreparedDiff* prepared, int attempt) {
    ClipRecord clip;
    int64_t bad_tag = 0;
    DiffRequest needs;
    PreparedDiff last_resort;
    if (attempt >= DIFF_ATTEMPTS) {
        last_resort = {-1, "--- a\n+++ b\nChanges not shown: the clip changed again while they were compared.\n"};
        prepared = &last_resort;
    }
    switch (store.update_clip(id, *f, &clip, &bad_tag, prepared, attempt >= DIFF_ATTEMPTS ? nullptr : &needs)) {
        case WriteStatus::not_found: reject(404, "clip " + std::to_string(id) + " not found");
        case WriteStatus::unknown_tag: reject(422, "unknown tag id " + std::to_string(bad_tag));
        case WriteStatus::title_too_long:
            reject(422, "title longer than " + std::to_string(TITLE_LIMIT) + " characters");
        case WriteStatus::needs_diff: return diff_then_write(id, std::move(f), std::move(needs), attempt);
        default: break;
    }
    Outcome out = answer(reply(200, clip_json(clip)));
    out.reply.events.push_back(event_message("clip_updated", out.reply.body));
    return out;
}

// A tag's name and colour as POST and PUT take them; PUT requires the colour.
TagRecord tag_fields(const json& body, bool update) {
    if (!body.is_object()) reject(422, "body must be a JSON object");
    TagRecord t;
    t.name = std::string(trim(text_member(body, "name", true)));
    if (t.name.empty()) reject(422, "tag name must not be empty");
    if (count_code_points(t.name) > TAG_NAME_LIMIT)
        reject(422, "tag name longer than " + std::to_string(TAG_NAME_LIMIT) + " characters");
    t.color = text_member(body, "color", update, "#4f8ef7");
    if (!is_hex_color(t.color)) reject(422, "color must be \"#\" and six hexadecimal digits");
    return t;
}

std::string tag_json(const TagRecord& t) {
    std::string out;
    append_tag(out, t);
    return out;
}

// `data` of a deletion.
std::string id_json(int64_t id) { return "{\"id\":" + std::to_string(id) + "}"; }

Outcome create_tag(const json& body, Store& store) {
    const TagRecord fields = tag_fields(body, false);
    TagRecord tag;
    if (store.create_tag(fields.name, fields.color, &tag) == WriteStatus::duplicate)
        reject(409, "a tag named \"" + fields.name + "\" exists already");
    return answer(reply(201, tag_json(tag)));
}

Outcome update_tag(int64_t id, const json& body, Store& store) {
    const TagRecord fields = tag_fields(body, true);
    TagRecord tag;
    switch (store.update_tag(id, fields.name, fields.color, &tag)) {
        case WriteStatus::not_found: reject(404, "tag " + std::to_string(id) + " not found");
        case WriteStatus::duplicate: reject(409, "a tag named \"" + fields.name + "\" exists already");
        default: break;
    }
    Outcome out = answer(reply(200, tag_json(tag)));
    out.reply.events.push_back(event_message("tag_updated", out.reply.body));
    return out;
}

// Deletes answer 204 without a body; the event names what went.
Outcome deleted(const char* event, int64_t id) {
    Outcome out = answer(reply(204, std::string()));
    out.reply.events.push_back(event_message(event, id_json(id)));
    return out;
}

// Everything that decides an answer without storage, then the work for the rest.
std::variant<ApiReply, Work> route(std::shared_ptr<const ApiRequest> req) {
    const ApiRequest& r = *req;
    if (!r.body.empty()) {
        if (!r.content_type || !is_json_media_type(*r.content_type))
            reject(415, "request bodies must be sent as application/json");
    }
    if (r.target.empty() || r.target[0] != '/') reject(400, "malformed request target");
    std::string_view target = r.target;
    size_t qmark = target.find('?');
    std::string_view path = target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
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
        return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
            if (auto problem = s->health_problem()) return answer(error_reply(503, *problem));
            return answer(reply(200, "{\"status\":\"ok\"}"));
        });
    }

    if (!seg.empty() && seg[0] == "clips") {
        if (seg.size() == 1) {
            if (m == "GET") {
                const QueryKeys q = parse_query(query);
                ClipFilter f = list_filter(q);
                const bool paged = list_paging(q, f);
                auto pieces = clip_writer(content_limit(q));
                const Lane lane = f.search.empty() ? Lane::list : Lane::search;
                return work(lane, [f = std::move(f), paged, pieces](const std::shared_ptr<Store>& s) {
                    auto rows = s->clips(f);
                    if (!paged) return list_answer<ClipRecord>(s, std::move(rows), pieces);
                    // f.limit holds one row past the page.
                    return list_answer<ClipRecord>(s, std::move(rows), pieces, f.limit - 1, page_key);
                });
            }
            if (m == "POST")
                return parse_then_write(req, [req](const json& body, const std::shared_ptr<Store>& s) {
                    return create_clip(*req, body, *s);
                });
            return method_not_allowed("GET, POST");
        }
        if (seg.size() == 2 && seg[1] == "count") {
            if (m != "GET") return method_not_allowed("GET");
            ClipFilter f = list_filter(parse_query(query));
            const Lane lane = f.search.empty() ? Lane::list : Lane::search;
            return work(lane, [f = std::move(f)](const std::shared_ptr<Store>& s) {
                return answer(reply(200, "{\"count\":" + std::to_string(s->count_matching(f)) + "}"));
            });
        }
        std::optional<int64_t> id = resource_id(seg[1]);
        if (!id) reject(404, "no such clip");
        if (seg.size() == 2) {
            if (m == "GET")
                return work(Lane::quick, [id = *id](const std::shared_ptr<Store>& s) {
                    auto clip = s->get_clip(id);
                    if (!clip) reject(404, "clip " + std::to_string(id) + " not found");
                    return answer(reply(200, clip_json(*clip)));
                });
            if (m == "PUT")
                return parse_then_write(
                    req,
                    [id = *id](const json& body, const std::shared_ptr<Store>& s) {
                        auto fields = std::make_shared<const ClipFields>(clip_fields(body, true));
                        return update_clip(id, std::move(fields), *s, nullptr, 0);
                    },
                    // A large new content is diffed before the writer sees it
                    // (the old one read on a reader), so the writer only writes.
                    [id = *id](const json& body, Store& reader) -> std::optional<Outcome> {
                        auto fields = std::make_shared<const ClipFields>(clip_fields(body, true));
                        auto base = reader.diff_base(id, fields->content);
                        if (!base) return std::nullopt;
                        return diff_then_write(id, std::move(fields), std::move(*base), 0);
                    });
            if (m == "DELETE")
                return work(Lane::write, [id = *id](const std::shared_ptr<Store>& s) {
                    if (!s->delete_clip(id)) reject(404, "clip " + std::to_string(id) + " not found");
                    return deleted("clip_deleted", id);
                });
            return method_not_allowed("GET, PUT, DELETE");
        }
        if (seg.size() == 3 && seg[2] == "versions") {
            if (m != "GET") return method_not_allowed("GET");
            auto pieces = version_writer(content_limit(parse_query(query)));
            return work(Lane::list, [id = *id, pieces](const std::shared_ptr<Store>& s) {
                auto rows = s->versions(id);
                if (!rows) reject(404, "clip " + std::to_string(id) + " not found");
                return list_answer<VersionRecord>(s, std::move(rows), pieces);
            });
        }
        if (seg.size() == 4 && seg[2] == "versions") {
            if (m != "GET") return method_not_allowed("GET");
            std::optional<int64_t> number = resource_id(seg[3]);
            if (!number) reject(404, "no such version");
            return work(Lane::quick, [id = *id, number = *number](const std::shared_ptr<Store>& s) {
                bool clip_known = false;
                auto v = s->get_version(id, number, &clip_known);
                if (!clip_known) reject(404, "clip " + std::to_string(id) + " not found");
                if (!v) reject(404, "clip " + std::to_string(id) + " has no version " + std::to_string(number));
                std::string body;
                JsonPieces p;
                version_pieces(p, *v);
                p.write(body, SIZE_MAX);
                return answer(reply(200, std::move(body)));
            });
        }
        reject(404, "not found");
    }

    if (seg.size() == 1 && seg[0] == "tags") {
        if (m == "GET")
            return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
                std::string body = "[";
                auto tags = s->list_tags();
                for (size_t i = 0; i < tags.size(); ++i) {
                    if (i) body += ',';
                    append_tag(body, tags[i]);
                }
                body += ']';
                return answer(reply(200, std::move(body)));
            });
        if (m == "POST")
            return parse_then_write(req, [](const json& body, const std::shared_ptr<Store>& s) {
                return create_tag(body, *s);
            });
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 2 && seg[0] == "tags") {
        std::optional<int64_t> id = resource_id(seg[1]);
        if (!id) reject(404, "no such tag");
        if (m == "GET")
            return work(Lane::quick, [id = *id](const std::shared_ptr<Store>& s) {
                int64_t count = 0;
                auto tag = s->get_tag(id, &count);
                if (!tag) reject(404, "tag " + std::to_string(id) + " not found");
                std::string body = tag_json(*tag);
                body.pop_back();
                body += ",\"clip_count\":" + std::to_string(count) + "}";
                return answer(reply(200, std::move(body)));
            });
        if (m == "PUT")
            return parse_then_write(req, [id = *id](const json& body, const std::shared_ptr<Store>& s) {
                return update_tag(id, body, *s);
            });
        if (m == "DELETE")
            return work(Lane::write, [id = *id](const std::shared_ptr<Store>& s) {
                if (!s->delete_tag(id, LAST_TAG_KEY)) reject(404, "tag " + std::to_string(id) + " not found");
                return deleted("tag_deleted", id);
            });
        return method_not_allowed("GET, PUT, DELETE");
    }

    if (seg.size() == 2 && seg[0] == "settings" && seg[1] == LAST_TAG_KEY) {
        if (m == "GET")
            return work(Lane::quick, [](const std::shared_ptr<Store>& s) {
                std::string body = "{\"value\":";
                append_optional(body, s->get_setting(LAST_TAG_KEY));
                return answer(reply(200, body + "}"));
            });
        if (m == "POST") {
            auto q = parse_query(query);
            auto it = q.find("value");
            if (it == q.end()) reject(422, "missing query key 'value'");
            return work(Lane::write, [value = it->second](const std::shared_ptr<Store>& s) {
                s->set_setting(LAST_TAG_KEY, value);
                return answer(reply(200, "{\"status\":\"ok\"}"));
            });
        }
        return method_not_allowed("GET, POST");
    }

    if (seg.size() == 1 && seg[0] == "import") {
        if (m != "POST") return method_not_allowed("POST");
        // Many clips in one transaction: the writer's work, off the io thread.
        return work(Lane::write, [req](const std::shared_ptr<Store>& s) { return answer(import_reply(*s, req->body)); });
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

}  // namespace

// Two passes: the size first, then one fill, because a text of many short
// lines (a line feed every few bytes) made the appends themselves the cost.
void append_json_escaped(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    auto short_escape = [](unsigned char c) -> char {
        switch (c) {
            case '"': return '"';
            case '\\': return '\\';
            case '\n': return 'n';
            case '\r': return 'r';
            case '\t': return 't';
            case '\b': return 'b';
            case '\f': return 'f';
            default: return 0;
        }
    };
    size_t extra = 0;
    unsigned char high = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        high |= c;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        extra += short_escape(c) ? 1 : 5;
    }
    // Whatever is stored, the answer is UTF-8: bad bytes go out as U+FFFD.
    if ((high & 0x80) && !is_valid_utf8(text)) {
        append_json_escaped(out, to_valid_utf8(text));
        return;
    }
    const size_t start = out.size();
    out.resize(start + text.size() + extra);
    if (extra == 0) {
        std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
        return;
    }
    char* o = out.data() + start;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *o++ = ch;
        } else if (char e = short_escape(c)) {
            *o++ = '\\';
            *o++ = e;
        } else {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_escaped(out, text);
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

std::variant<ApiReply, Work> Api::plan(std::shared_ptr<const ApiRequest> request) {
    try {
        return route(std::move(request));
    } catch (const Reject& r) {
        return error_reply(r.status, r.detail);
    } catch (const std::exception& e) {
        return error_reply(500, std::string("internal failure: ") + e.what());
    }
}

ApiReply Api::handle(const ApiRequest& request) {
    auto planned = plan(std::make_shared<const ApiRequest>(request));
    if (auto* now = std::get_if<ApiReply>(&planned)) return std::move(*now);
    const std::shared_ptr<Store> store(&store_, [](Store*) {});
    Work w = std::move(std::get<Work>(planned));
    for (;;) {
        Outcome out = w.run(w.lane == Lane::diff ? nullptr : store);
        if (out.next) {
            w = std::move(*out.next);
            continue;
        }
        if (out.rest)
            while (out.rest->next(out.reply.body, SIZE_MAX)) {
            }
        return std::move(out.reply);
    }
}

}  // namespace tessarin::backend
