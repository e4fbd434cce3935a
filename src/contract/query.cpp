/*
 * Turns query values into "key=value&..." text and reads such text back, both through the same key
 * constants. Reading has two stages: read_query_keys splits and percent-decodes the raw text into
 * a map, then a reader such as read_clip_query moves the keys it knows into a typed value. The
 * readers' helpers return a Refusal at the first broken rule, and outcome makes that a failed
 * Result; keys that no reader asks for are ignored. The day, cursor and integer parsers at the end
 * hold the value rules the readers rely on. No state is kept between calls.
 */
#include "contract/query.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>

#include "contract/text.h"

namespace tessarin {

namespace {

// The keys, each written here alone, for both directions.
constexpr const char* UNTAGGED_ONLY = "untagged_only";
constexpr const char* TAGGED_ONLY = "tagged_only";
constexpr const char* SEARCH = "search";
constexpr const char* AFTER = "after";
constexpr const char* BEFORE = "before";
constexpr const char* TAG_ID = "tag_id";
constexpr const char* LIMIT = "limit";
constexpr const char* CURSOR = "cursor";
constexpr const char* ORDER = "order";
constexpr const char* CONTENT_LIMIT = "content_limit";
constexpr const char* PICK_TEXT = "q";

constexpr const char* NEWEST = "newest";
constexpr const char* OLDEST = "oldest";

// --- Encoding ---

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that a byte above 127 is a valid argument for isalnum and ch >> 4
    // stays within 0 to 15: the byte C3 gives hex[12] and hex[3], "%C3".
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

void add_key(std::string& q, const char* key, std::string_view value) {
    // The separator depends on q being empty, so q must hold this query alone, without a leading
    // "?" or path.
    q += q.empty() ? "" : "&";
    q += key;
    q += '=';
    q += percent_encode(value);
}

void add_text(std::string& q, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) add_key(q, key, *value);
}

// --- Decoding ---

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes percent_encode and also reads '+' as a space, as HTML forms write it. The encoder writes
// a space as %20 and a plus as %2B, so its own output comes back unchanged.
Result<std::string> percent_decode(std::string_view s) {
    using R = Result<std::string>;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside s: in "%41" the last one is at i + 2 = 2 of 3 bytes,
            // while "%4" yields -1 and fails.
            const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return R::failure("malformed percent-encoding in the query");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    // Checked on the decoded whole, since one character may be spread over several escapes and %00
    // is a NUL only once decoded.
    if (!is_valid_utf8(out)) return R::failure("query is not valid UTF-8");
    if (out.find('\0') != std::string::npos) return R::failure("query contains a NUL character");
    return out;
}

// A failed key: the query's value and the rule it broke, as the service says it.
struct Refusal {
    std::string detail;
};

// The pointer refers into `keys` and lasts as long as that map's entry. Null means absent; a key
// sent without a value is found, with empty text.
const std::string* find(const QueryKeys& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
}

// Present and not empty.
const std::string* given(const QueryKeys& keys, const char* key) {
    const std::string* v = find(keys, key);
    return v && !v->empty() ? v : nullptr;
}

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

// An absent key leaves `out` at its default. An empty value is refused, because the lookup is find
// and not given.
std::optional<Refusal> read_flag(const QueryKeys& keys, const char* key, bool& out) {
    const std::string* v = find(keys, key);
    if (!v) return std::nullopt;
    if (equals_ignoring_case(*v, "true") || *v == "1") out = true;
    else if (equals_ignoring_case(*v, "false") || *v == "0") out = false;
    else return Refusal{std::string(key) + " must be true or false, not " + quoted(*v)};
    return std::nullopt;
}

std::optional<Refusal> read_day(const QueryKeys& keys, const char* key, std::optional<std::string>& out) {
    const std::string* v = given(keys, key);
    if (!v) return std::nullopt;
    if (!parse_day(*v)) return Refusal{std::string(key) + " must be a date written yyyy-MM-dd, not " + quoted(*v)};
    // The text is stored as it was sent; parse_day serves only as the check.
    out = *v;
    return std::nullopt;
}

// An integer key within [low, high].
std::optional<Refusal> read_bounded(const QueryKeys& keys, const char* key, int64_t low, int64_t high, int64_t& out) {
    // The key must be present, as v is used without a test; the callers look it up with find
    // first.
    const std::string* v = find(keys, key);
    const auto n = parse_int64(*v);
    // With limit=0 and the range 1 to 1000 the refusal reads: limit must be an integer from 1 to
    // 1000, not "0". A high of INT64_MAX counts as no upper bound and is worded "from 0 up".
    if (!n || *n < low || *n > high)
        return Refusal{std::string(key) + " must be an integer from " + std::to_string(low) +
                       (high == INT64_MAX ? " up" : " to " + std::to_string(high)) + ", not " + quoted(*v)};
    out = *n;
    return std::nullopt;
}

std::optional<Refusal> read_content_limit(const QueryKeys& keys, std::optional<size_t>& out) {
    // Absent and 0 differ: absent leaves `out` unset, so nothing is cut, while 0 is a valid limit
    // of no bytes.
    if (!find(keys, CONTENT_LIMIT)) return std::nullopt;
    int64_t n = 0;
    if (auto r = read_bounded(keys, CONTENT_LIMIT, 0, INT64_MAX, n)) return r;
    out = static_cast<size_t>(n);
    return std::nullopt;
}

std::optional<Refusal> read_filter(const QueryKeys& keys, ClipQuery& q) {
    if (auto r = read_flag(keys, UNTAGGED_ONLY, q.untagged_only)) return r;
    if (auto r = read_flag(keys, TAGGED_ONLY, q.tagged_only)) return r;
    // Tested on the values read, not on the keys' presence: untagged_only=false beside
    // tagged_only=true passes.
    if (q.untagged_only && q.tagged_only) return Refusal{"untagged_only and tagged_only exclude each other"};
    if (const std::string* v = given(keys, SEARCH)) q.search = *v;
    if (auto r = read_day(keys, AFTER, q.after)) return r;
    if (auto r = read_day(keys, BEFORE, q.before)) return r;
    if (const std::string* v = given(keys, TAG_ID)) {
        const auto id = parse_int64(*v);
        if (!id) return Refusal{"tag_id must be an integer, not " + quoted(*v)};
        if (*id != 0) q.tag_id = id;  // 0 is never a tag: no condition
    }
    return std::nullopt;
}

std::optional<Refusal> read_paging(const QueryKeys& keys, ClipQuery& q) {
    if (const std::string* v = find(keys, ORDER)) {
        if (*v == NEWEST) q.order = ClipQuery::Order::newest;
        else if (*v == OLDEST) q.order = ClipQuery::Order::oldest;
        else return Refusal{"order must be newest or oldest, not " + quoted(*v)};
    }
    if (find(keys, LIMIT)) {
        int64_t limit = 0;
        // The lower bound is 1 because 0 stands for "no paging" in ClipQuery, which is expressed
        // by leaving the key out. The upper bound also lets the value fit the int below.
        if (auto r = read_bounded(keys, LIMIT, 1, PAGE_LIMIT, limit)) return r;
        q.limit = static_cast<int>(limit);
        // Without a limit the cursor is not even looked at, so a malformed one causes no refusal
        // then; to_query_string likewise writes a cursor only beside a limit.
        if (const std::string* c = given(keys, CURSOR)) {
            if (!read_page_cursor(*c)) return Refusal{"cursor is not a position this service gave"};
            q.cursor = *c;
        }
    }
    return read_content_limit(keys, q.content_limit);
}

// A refusal wins over the value, which may be half filled at that point and is dropped here.
template <class T>
Result<T> outcome(std::optional<Refusal> refusal, T value) {
    if (refusal) return Result<T>::failure(std::move(refusal->detail));
    return value;
}

}  // namespace

// Writes only what differs from an empty filter, so an empty filter gives "". untagged_only with
// the search "a b" gives "untagged_only=true&search=a%20b".
std::string ClipQuery::filter_query_string() const {
    std::string q;
    if (untagged_only) add_key(q, UNTAGGED_ONLY, "true");
    if (tagged_only) add_key(q, TAGGED_ONLY, "true");
    add_text(q, SEARCH, search);
    add_text(q, AFTER, after);
    add_text(q, BEFORE, before);
    if (tag_id && *tag_id != 0) add_key(q, TAG_ID, std::to_string(*tag_id));
    return q;
}

std::string ClipQuery::to_query_string() const {
    std::string q = filter_query_string();
    if (limit > 0) add_key(q, LIMIT, std::to_string(limit));
    if (limit > 0) add_text(q, CURSOR, cursor);
    if (order != Order::usual) add_key(q, ORDER, order == Order::newest ? NEWEST : OLDEST);
    if (content_limit) add_key(q, CONTENT_LIMIT, std::to_string(*content_limit));
    return q;
}

std::string VersionQuery::to_query_string() const {
    std::string q;
    if (content_limit) add_key(q, CONTENT_LIMIT, std::to_string(*content_limit));
    return q;
}

// Splits at '&' and the first '=' before decoding, so that an encoded %26 or %3D stays part of its
// key or value. "a=1&&b" gives a = "1" and b = "": empty pairs are skipped, and a key without '='
// has an empty value.
Result<QueryKeys> read_query_keys(std::string_view query) {
    QueryKeys keys;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq));
        if (!key) return Result<QueryKeys>::failure(key.error());
        auto value = eq == std::string_view::npos ? Result<std::string>(std::string()) : percent_decode(pair.substr(eq + 1));
        if (!value) return Result<QueryKeys>::failure(value.error());
        // Assignment rather than insert, which would keep a repeated key's first value.
        keys[std::move(*key)] = std::move(*value);
    }
    return keys;
}

Result<ClipQuery> read_clip_filter(const QueryKeys& keys) {
    ClipQuery q;
    auto refusal = read_filter(keys, q);
    return outcome(std::move(refusal), std::move(q));
}

Result<ClipQuery> read_clip_query(const QueryKeys& keys) {
    ClipQuery q;
    auto refusal = read_filter(keys, q);
    // Paging is read only after a filter without refusal, so the first fault found is the one
    // reported.
    if (!refusal) refusal = read_paging(keys, q);
    return outcome(std::move(refusal), std::move(q));
}

std::string PickQuery::to_query_string() const {
    std::string q;
    if (!text.empty()) add_key(q, PICK_TEXT, text);
    // The default limit is left out; read_pick_query starts from the same PICK_DEFAULT_LIMIT and
    // so restores it.
    if (limit != PICK_DEFAULT_LIMIT) add_key(q, LIMIT, std::to_string(limit));
    if (content_limit) add_key(q, CONTENT_LIMIT, std::to_string(*content_limit));
    return q;
}

Result<PickQuery> read_pick_query(const QueryKeys& keys) {
    PickQuery q;
    if (const std::string* v = find(keys, PICK_TEXT)) q.text = *v;
    std::optional<Refusal> refusal;
    if (find(keys, LIMIT)) {
        int64_t limit = 0;
        refusal = read_bounded(keys, LIMIT, 1, PICK_MAX_LIMIT, limit);
        // After a refusal limit is still 0 here; that does no harm, since outcome then discards q.
        q.limit = static_cast<int>(limit);
    }
    if (!refusal) refusal = read_content_limit(keys, q.content_limit);
    return outcome(std::move(refusal), std::move(q));
}

Result<VersionQuery> read_version_query(const QueryKeys& keys) {
    VersionQuery q;
    auto refusal = read_content_limit(keys, q.content_limit);
    return outcome(std::move(refusal), std::move(q));
}

std::optional<std::chrono::year_month_day> parse_day(std::string_view v) {
    // The fixed length and dashes make the indexes below valid and refuse short forms such as
    // "2024-1-5".
    if (v.size() != 10 || v[4] != '-' || v[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    auto number = [&](size_t at, size_t len) {
        int n = 0;
        for (size_t i = at; i < at + len; ++i) n = n * 10 + (v[i] - '0');
        return n;
    };
    const int y = number(0, 4);
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // ok() refuses days the calendar lacks: 2023-02-29 fails, 2024-02-29 passes. Year 0 passes
    // ok(), so it needs its own test.
    if (!day.ok() || y < 1) return std::nullopt;
    return day;
}

std::string format_day(std::chrono::year_month_day day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return buf;
}

std::string page_cursor(std::string_view created_at, int64_t id) {
    return std::string(created_at) + "," + std::to_string(id);
}

// Splits at the last comma, so "a,b,7" gives "a,b" and 7. A '+' before the id is refused here,
// although parse_int64 takes one, because page_cursor writes none.
std::optional<std::pair<std::string, int64_t>> read_page_cursor(std::string_view c) {
    const size_t comma = c.rfind(',');
    if (comma == std::string_view::npos || comma == 0 || c.substr(comma + 1).starts_with('+')) return std::nullopt;
    const auto id = parse_int64(c.substr(comma + 1));
    if (!id) return std::nullopt;
    return std::make_pair(std::string(c.substr(0, comma)), *id);
}

std::optional<int64_t> parse_int64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.data();
    // from_chars reads a minus sign but no plus, so a plus is stepped over first.
    if (*begin == '+') ++begin;
    int64_t out = 0;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
    // The end must be reached, so "12a" and "12 " fail; a value beyond int64 sets ec and fails
    // too, rather than being clamped.
    if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
    return out;
}

}  // namespace tessarin
