#pragma once

// The service's routes, apart from any transport. plan() sorts a request on
// the io thread without touching storage or parsing a body: an answer at once
// (a malformed request, an unknown path, /focus) or Work for a lane. Work runs
// on its lane's thread with that lane's store and ends in an answer, possibly
// streamed, or in more Work (an update whose diff runs elsewhere first).
// handle() does all of it inline, on one store.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarin::backend {

class Store;

inline constexpr size_t BODY_LIMIT = 16 * 1024 * 1024;
// A streamed answer is written in parts of about this size.
inline constexpr size_t BODY_PART = 64 * 1024;

struct ApiRequest {
    std::string method;
    std::string target;                        // path and query, as sent
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> capture_key;    // the Idempotency-Key header
};

struct ApiReply {
    unsigned status = 200;
    std::string body;                          // JSON
    std::vector<std::string> events;           // WebSocket messages, in commit order
    std::string allow;                         // for 405: the methods the path takes
};

// Where work runs. quick: single reads and /health. list: list answers, their
// parts, and parsing large bodies. search: lists with a text condition (a scan
// may take long). write: the one writer, in order. diff: change summaries, each
// with a deadline after which it is given up.
enum class Lane { quick, list, search, write, diff };

// The rest of an answer too large to hold at once.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Appends the next part (about `limit` bytes) to `out`; false once the
    // body is complete. Runs on the lane the answer came from.
    virtual bool next(std::string& out, size_t limit) = 0;
};

struct Work;

struct Outcome {
    ApiReply reply;                     // with a streamed answer: its first part
    std::shared_ptr<BodySource> rest;   // the rest of a streamed answer
    std::unique_ptr<Work> next;         // when set, run it instead of answering
};

struct Work {
    Lane lane = Lane::quick;
    // Never throws. The store is the lane's connection (none on the diff lane);
    // an answer that streams keeps it.
    std::function<Outcome(const std::shared_ptr<Store>&)> run;
    // Diff lane: once the deadline passes, `late` gives the outcome instead.
    std::chrono::steady_clock::time_point deadline{};
    std::function<Outcome()> late;
};

ApiReply error_reply(unsigned status, std::string_view detail);

// 403 unless the request may come from Tessarin's own clients: no Origin header,
// and a Host of localhost, 127.0.0.1 or [::1] with an optional port.
std::optional<ApiReply> check_access(std::optional<std::string_view> host, bool has_origin);

class Api {
public:
    explicit Api(Store& store) : store_(store) {}
    // Any thread; touches no store.
    static std::variant<ApiReply, Work> plan(std::shared_ptr<const ApiRequest> request);
    // plan() and its work, inline on this store. Never throws: store failures
    // become 500 answers (503 when the database cannot take writes).
    ApiReply handle(const ApiRequest& request);

private:
    Store& store_;
};

// POST /import: adds the clips of an export document in one transaction and
// announces them with one "clips_imported" event.
ApiReply import_reply(Store& store, std::string_view body);

}  // namespace tessarin::backend
