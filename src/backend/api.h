#pragma once

// The service's routes, apart from any transport: a request's essentials in, a
// status, a JSON body and the events to announce (already committed) out.
// Used on the io thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::backend {

class Store;

inline constexpr size_t BODY_LIMIT = 16 * 1024 * 1024;

struct ApiRequest {
    std::string_view method;
    std::string_view target;                   // path and query, as sent
    std::optional<std::string_view> content_type;
    std::string_view body;
};

struct ApiReply {
    unsigned status = 200;
    std::string body;                          // JSON
    std::vector<std::string> events;           // WebSocket messages, in commit order
    std::string allow;                         // for 405: the methods the path takes
};

ApiReply error_reply(unsigned status, std::string_view detail);

// 403 unless the request may come from Tessarin's own clients: no Origin header,
// and a Host of localhost, 127.0.0.1 or [::1] with an optional port.
std::optional<ApiReply> check_access(std::optional<std::string_view> host, bool has_origin);

class Api {
public:
    explicit Api(Store& store) : store_(store) {}
    // Never throws: store failures become 500 answers.
    ApiReply handle(const ApiRequest& request);

private:
    ApiReply route(const ApiRequest& request);
    Store& store_;
};

// POST /import: adds the clips of an export document in one transaction and
// announces them with one "clips_imported" event.
ApiReply import_reply(Store& store, std::string_view body);

// Appends `text` as a JSON string literal (valid UTF-8 assumed).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessarin::backend
