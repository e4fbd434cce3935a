#pragma once

// The query of the clip lists (GET /clips/, /clips/count, /clips/{id}/versions)
// as one value, with its keys encoded for a client and decoded for the
// service, in one place. A decoded value is normalised the way the client
// holds it: empty values and a tag_id of 0 read as absent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contract/result.h"

namespace tessarin {

inline constexpr int PAGE_LIMIT = 1000;  // clips in one page at most

// Query of GET /clips/; keys are sent in this order, each only when set.
struct ClipQuery {
    bool untagged_only = false;
    bool tagged_only = false;
    std::optional<std::string> search;
    std::optional<std::string> after;   // yyyy-MM-dd
    std::optional<std::string> before;  // yyyy-MM-dd
    std::optional<int64_t> tag_id;

    // Paging: a page of at most `limit` clips (0: no paging, the whole list),
    // starting after `cursor` (a page's `next`).
    int limit = 0;
    std::optional<std::string> cursor;
    // usual: untagged lists oldest first, the others newest first.
    enum class Order { usual, newest, oldest };
    Order order = Order::usual;
    // Each content cut to at most this many bytes (see Clip::content_cut).
    std::optional<size_t> content_limit;

    // "untagged_only=true" or "tagged_only=true&search=...", values URL-encoded.
    std::string to_query_string() const;
    // The filter keys alone (GET /clips/count).
    std::string filter_query_string() const;

    friend bool operator==(const ClipQuery&, const ClipQuery&) = default;
};

// Query of GET /clips/{id}/versions.
struct VersionQuery {
    std::optional<size_t> content_limit;
    std::string to_query_string() const;
};

// Query of GET /pick: the picker's text (words, and `#name` for a tag whose
// name starts so) and how many clips at most.
inline constexpr int PICK_DEFAULT_LIMIT = 50;
inline constexpr int PICK_MAX_LIMIT = 200;
struct PickQuery {
    std::string text;
    int limit = PICK_DEFAULT_LIMIT;
    // Each content cut to at most this many bytes (see Clip::content_cut).
    std::optional<size_t> content_limit;
    std::string to_query_string() const;
};

// A query's keys and values, decoded; a repeated key keeps its last value.
using QueryKeys = std::map<std::string, std::string, std::less<>>;

// Fails (the service answers 400) on broken percent-encoding, and on a key or
// value that is not UTF-8 or holds NUL.
Result<QueryKeys> read_query_keys(std::string_view query);

// The decoders below fail (422) on a value outside its key's rules, the first
// such key in the order the keys are listed above.
// The filter keys alone, as GET /clips/count reads them.
Result<ClipQuery> read_clip_filter(const QueryKeys& keys);
// Every key of GET /clips/: the filter, then order, limit, cursor (only with
// limit), content_limit.
Result<ClipQuery> read_clip_query(const QueryKeys& keys);
Result<VersionQuery> read_version_query(const QueryKeys& keys);
// q, limit (1 to PICK_MAX_LIMIT), content_limit.
Result<PickQuery> read_pick_query(const QueryKeys& keys);

// "yyyy-MM-dd" as a valid calendar day, and back.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);
std::string format_day(std::chrono::year_month_day day);

// A page's position as a cursor carries it: "<created_at>,<id>" of the row it follows.
std::string page_cursor(std::string_view created_at, int64_t id);
std::optional<std::pair<std::string, int64_t>> read_page_cursor(std::string_view cursor);

// A decimal integer with an optional '+', nothing around it.
std::optional<int64_t> parse_int64(std::string_view text);

}  // namespace tessarin
