#pragma once

// Blocking client for the backend service's contract (libcurl easy API, one
// reusable handle per thread). Safe to use from any thread; a Client is just an
// address and may be copied freely.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/query.h"
#include "contract/records.h"
#include "contract/result.h"

namespace tessarin {

inline constexpr uint16_t BACKEND_PORT = 8001;

using Millis = std::chrono::milliseconds;
inline constexpr Millis INTERFACE_TIMEOUT{3000};
inline constexpr Millis FOCUS_TIMEOUT{2000};
inline constexpr Millis HEALTH_TIMEOUT{1000};
inline constexpr Millis CAPTURE_TIMEOUT{5000};

// The header that makes a create idempotent: a repeated key returns the clip
// the first request stored.
inline constexpr const char* CAPTURE_KEY_HEADER = "Idempotency-Key";

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A write's outcome. An HTTP status of 400 or above is a failure described as
// "HTTP {status}: {detail}", since the service stored nothing.
struct WriteResult {
    std::string error;
    std::optional<Clip> clip;  // the answer's record, when it could be read
    bool ok() const { return error.empty(); }
};

// A health probe's outcome. `refusal` is set when the port is held by a
// program that is not ours (or its owner cannot be read): nothing was sent to
// it, and waiting will not change that.
struct HealthProbe {
    bool ok = false;
    std::optional<std::string> refusal;
};

// Every request goes only to a service that runs under our own user: the
// socket at the other end of the connection is checked in the kernel's socket
// table before anything is sent, and another owner fails the request.
// Every call may run on any thread, also at once on one shared const Client:
// each thread has its own connection.
class Client {
public:
    Client() : Client(BACKEND_PORT) {}
    explicit Client(uint16_t port, std::string host = "127.0.0.1");

    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    std::string base_url() const;

    // Transport only: a failure is a transport failure (refused, time-out...).
    // `body` null means no body; otherwise it is sent as application/json.
    Result<HttpResponse> request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body, Millis timeout) const;
    // request() and a JSON decode of the body; the status is not looked at.
    Result<nlohmann::json> request_json(const std::string& method, const std::string& path,
                                        const std::optional<std::string>& body,
                                        Millis timeout) const;

    // Reads. An error status is not a failure here: its body is read like any
    // other and fails only if it lacks required members.
    PartialList<Clip> list_clips(const ClipQuery& query, Millis timeout = INTERFACE_TIMEOUT) const;
    Result<Clip> get_clip(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;
    Result<std::vector<ClipVersion>> list_versions(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;
    // Each version's content cut to at most `content_limit` bytes (see
    // ClipVersion::content_cut); an error status fails.
    Result<std::vector<ClipVersion>> list_versions(int64_t id, std::optional<size_t> content_limit,
                                                   Millis timeout = INTERFACE_TIMEOUT) const;
    // One version, its whole content; an error status (404: no such clip or
    // version) fails.
    Result<ClipVersion> get_version(int64_t clip_id, int64_t version_number, Millis timeout = INTERFACE_TIMEOUT) const;
    // One page (q.limit > 0), read whole: fails on a bad record or an error status.
    Result<ClipPage> list_clips_page(const ClipQuery& q, Millis timeout = INTERFACE_TIMEOUT) const;
    // How many clips the query's filter matches.
    Result<int64_t> count_clips(const ClipQuery& q, Millis timeout = INTERFACE_TIMEOUT) const;
    PartialList<Tag> list_tags(Millis timeout = INTERFACE_TIMEOUT) const;
    // Fails on transport, not-JSON, or an answer without id or name.
    Result<Tag> create_tag(const TagPayload& tag, Millis timeout = INTERFACE_TIMEOUT) const;
    // Renames and recolours; the same failures, and an error status ("HTTP 409:
    // a tag named ... exists already").
    Result<Tag> update_tag(int64_t id, const TagPayload& tag, Millis timeout = INTERFACE_TIMEOUT) const;
    // The number of clips that carry the tag (GET /tags/{id}).
    Result<int64_t> count_tag_clips(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;
    // The clip's content as the service stores it now; an error status fails.
    Result<SharedText> clip_content(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;

    // Writes: an error status is a failure.
    // Sent with a fresh capture key; a time-out or a lost answer is retried once
    // with the same key (each attempt has `timeout`), then reported.
    WriteResult create_clip(const std::string& text, Millis timeout = CAPTURE_TIMEOUT) const;
    WriteResult update_clip(int64_t id, const ClipPayload& payload,
                            Millis timeout = INTERFACE_TIMEOUT) const;

    // Read-modify-write: reads the clip's current values from the service right
    // before writing, lets `change` set only its own member, then writes. A sender
    // therefore never undoes a change stored since its own copy was taken.
    WriteResult modify_clip(int64_t id, const std::function<void(ClipPayload&)>& change,
                            Millis timeout = INTERFACE_TIMEOUT) const;

    // Deletes. One that is gone already (404) counts as done: the caller asked
    // for it not to exist, and it does not.
    Status delete_clip(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;
    Status delete_tag(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;

    // Silent calls: every failure is ignored.
    std::optional<int64_t> get_last_tag(Millis timeout = INTERFACE_TIMEOUT) const;
    void save_last_tag(int64_t tag_id, Millis timeout = INTERFACE_TIMEOUT) const;
    // With the asking start's activation token, when it has a valid one; any
    // other is left out, so that the request still brings the window up.
    void focus(Millis timeout = FOCUS_TIMEOUT, const std::string& activation_token = {}) const;

    // The picker. The clips ranked for the query's text (GET /pick); an error
    // status fails.
    Result<std::vector<Clip>> pick(const PickQuery& query, Millis timeout = INTERFACE_TIMEOUT) const;
    Result<std::vector<Clip>> pick(const std::string& text, int limit = PICK_DEFAULT_LIMIT,
                                   Millis timeout = INTERFACE_TIMEOUT) const;
    // Records that the clip was put back on the clipboard; an unknown clip
    // ("HTTP 404: ...") fails.
    Status mark_used(int64_t id, Millis timeout = INTERFACE_TIMEOUT) const;
    // Asks the running interface to open its picker (POST /pick/open), with
    // the start's activation token as focus() sends it; false unless 200.
    bool open_pick(Millis timeout = FOCUS_TIMEOUT, const std::string& activation_token = {}) const;

    // True only for status 200.
    bool health(Millis timeout = HEALTH_TIMEOUT) const;
    HealthProbe probe_health(Millis timeout = HEALTH_TIMEOUT) const;

private:
    uint16_t port_;
    std::string host_;
};

// "HTTP 413: body too large" from an error answer's status and `detail`.
std::string describe_error_status(long status, const std::string& body);

// GET of any URL (the release list), with headers and certificate verification on.
Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                              Millis timeout);

}  // namespace tessarin
