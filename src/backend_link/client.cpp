/*
 * Turns calls about clips, tags and settings into blocking HTTP requests to the local service and
 * its JSON answers into typed results. A request ends in perform(), which runs it on the calling
 * thread's own curl handle and reports transport failures; an HTTP error status is a success at
 * that level, and the layers above decide what it means. Requests to the service carry an
 * OwnerGate, through which the owner check leaves its verdict for the caller. Only creating a clip
 * is retried; http_get shares the transport but skips the gate.
 */
#include "client.h"

#include <sys/random.h>

#include <memory>
#include <mutex>
#include <random>

#include <curl/curl.h>

#include "contract/events.h"
#include "socket_owner/socket_owner.h"

namespace tessarin {

using nlohmann::json;

namespace {

// curl_global_init must have finished before a handle is made. call_once lets one thread run it
// while others arriving at the same moment wait.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One reusable handle per thread keeps connections alive between calls.
CURL* thread_handle() {
    global_init();
    thread_local std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    // Clears the options of the thread's previous request, among them pointers to locals of a call
    // that has returned. Open connections survive a reset, so the next request can reuse them.
    curl_easy_reset(handle.get());
    return handle.get();
}

// curl may deliver a body in several pieces, none of them null-terminated, so each is appended by
// its length. Returning any other number than was handed in makes curl fail the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// For a request to the service: the other end of the connection in use must
// run under our user. Checked once the connection is made or reused, right
// before the request is sent, so nothing reaches another user's program.
struct OwnerGate {
    // Handed to check_remote as its wait; the callers here set it to the request's own timeout.
    Millis wait;
    // Written by check_owner while the transfer runs, then read after it to explain a refusal.
    socket_owner::Verdict verdict;
};

// Runs inside curl_easy_perform on the same thread. An abort makes that call return
// CURLE_ABORTED_BY_CALLBACK, which says nothing of the reason, so the verdict is left in the gate.
int check_owner(void* gate, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* g = static_cast<OwnerGate*>(gate);
    // The local end comes first here, though curl passes the remote address first. A null address
    // becomes an empty string, as a std::string cannot be built from null.
    socket_owner::Connection c{local_ip ? local_ip : "", static_cast<uint16_t>(local_port),
                               remote_ip ? remote_ip : "", static_cast<uint16_t>(remote_port)};
    g->verdict = socket_owner::check_remote(c, g->wait);
    return g->verdict.is_ours() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// `gate` null: any server (the release list). `ipv4_only`: the service binds
// 127.0.0.1 alone, so "localhost" must not lead to whoever holds [::1].
Result<HttpResponse> perform(const std::string& method, const std::string& url,
                             const std::optional<std::string>& body,
                             const std::vector<std::string>& headers, Millis timeout,
                             OwnerGate* gate = nullptr, bool ipv4_only = false,
                             CURLcode* code = nullptr) {
    CURL* c = thread_handle();
    if (!c) return Result<HttpResponse>::failure("could not create an HTTP handle");
    HttpResponse response;
    char error[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_header = [&](const std::string& h) {
        // Appending returns the head of the same list, so ownership is given up before the call
        // and taken back after it. Without the release, reset would free the nodes it is about to
        // keep.
        list.reset(curl_slist_append(list.release(), h.c_str()));
    };
    for (const auto& h : headers) add_header(h);
    // Without this curl sends "Expect: 100-continue" for large bodies and waits.
    add_header("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would not do in a program that makes
    // requests from several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer, connecting included. A timeout of 0 means no limit to curl, not
    // an immediate failure.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    if (gate) {
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // a desktop proxy must not reroute the service
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_owner);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, gate);
    }
    if (ipv4_only) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // This replaces only the method's name. It is the POSTFIELDS below that make curl send a
        // body, for PUT and DELETE as for POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body) {
            add_header("Content-Type: application/json");
            // curl keeps this pointer and copies nothing, so the body must outlive
            // curl_easy_perform. The size is given on its own, so a zero byte in the text would
            // not cut it short.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            // An empty body of stated length 0, so curl has nothing to read from elsewhere.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        }
    }
    // Set only now that the last header, perhaps Content-Type, is in the list.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    if (code) *code = rc;
    // The handle stays with the thread, while the header list and the error buffer end with this
    // call: curl must not keep pointers to them.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        // Here the verdict's own description replaces curl's general words about a callback.
        if (gate && rc == CURLE_ABORTED_BY_CALLBACK && !gate->verdict.is_ours())
            return Result<HttpResponse>::failure("the service's port is not ours: " + gate->verdict.description);
        // curl does not fill the buffer for each failure; when it is empty, the general text for
        // the code serves.
        std::string text = error[0] ? error : curl_easy_strerror(rc);
        return Result<HttpResponse>::failure(text);
    }
    // Any HTTP status gets this far, a 404 or 500 included: success means only that an answer
    // arrived, and callers must test the status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Parses without exceptions. The status matters only when the body is not JSON: a 502 with an HTML
// page fails as "HTTP 502", but a 404 with a JSON body is returned as a value. Callers that must
// not take an error body for an answer test the status first.
Result<json> decode(const HttpResponse& r) {
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
        if (r.status >= 400) return Result<json>::failure(describe_error_status(r.status, r.body));
        return Result<json>::failure("answer is not JSON");
    }
    return j;
}

// The status alone decides whether the write succeeded. If the answer to a successful write cannot
// be read as a clip, the clip stays unset and no error is noted, so a stored change is not
// reported as failed.
WriteResult write_result(const Result<HttpResponse>& r) {
    WriteResult w;
    if (!r) {
        w.error = r.error();
        return w;
    }
    if (r->status >= 400) {
        w.error = describe_error_status(r->status, r->body);
        return w;
    }
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_discarded()) {
        auto clip = Clip::from_json(j);
        if (clip) w.clip = std::move(*clip);
    }
    return w;
}

// 128 random bits in hex: a capture's key, the same for its retry.
std::string new_capture_key() {
    unsigned char bytes[16];
    // A failed or short read is not topped up: all 16 bytes are then drawn again from
    // random_device.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char* hex = "0123456789abcdef";
    std::string key;
    // High half first, two digits a byte: 0xA7 gives "a7", and 16 bytes give 32 characters.
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// Failures after which the service may have stored the request all the same.
bool outcome_unknown(CURLcode code) {
    // In these cases the request may have been sent before things broke. A refused connection or
    // an owner check that aborted is not among them: nothing was sent, so there is nothing to be
    // unsure about.
    return code == CURLE_OPERATION_TIMEDOUT || code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR ||
           code == CURLE_SEND_ERROR || code == CURLE_PARTIAL_FILE;
}

}  // namespace

// Status 422 with {"detail": "too long"} gives "HTTP 422: too long". A detail that is not a string
// is added as JSON text; a body that is no JSON object, or lacks the member, leaves "HTTP 422".
std::string describe_error_status(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    json j = json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        auto it = j.find("detail");
        if (it != j.end() && it->is_string()) return text + ": " + it->get<std::string>();
        if (it != j.end()) return text + ": " + it->dump();
    }
    return text;
}

namespace {

// "?a=b" or nothing.
std::string with_query(const std::string& q) { return q.empty() ? q : "?" + q; }

// An answer read whole whose error status fails it.
Result<json> read_answer(const Result<HttpResponse>& r) {
    if (!r) return Result<json>::failure(r.error());
    // Tested before decode, which would pass a JSON error body on as an answer.
    if (r->status >= 400) return Result<json>::failure(describe_error_status(r->status, r->body));
    return decode(*r);
}

}  // namespace

Client::Client(uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}

std::string Client::base_url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

Result<HttpResponse> Client::request(const std::string& method, const std::string& path,
                                     const std::optional<std::string>& body,
                                     Millis timeout) const {
    // The gate can live on the stack because perform returns only when the transfer is over.
    OwnerGate gate{timeout, {}};
    return perform(method, base_url() + path, body, {}, timeout, &gate, host_ == "localhost");
}

// An error status with a JSON body comes back as a value here, not as a failure; the caller's
// reader then has to make sense of it. Use read_answer where the status must decide.
Result<json> Client::request_json(const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body, Millis timeout) const {
    auto r = request(method, path, body, timeout);
    if (!r) return Result<json>::failure(r.error());
    return decode(*r);
}

PartialList<Clip> Client::list_clips(const ClipQuery& query, Millis timeout) const {
    ClipQuery whole = query;
    whole.limit = 0;  // the whole list; a page has its own call
    auto j = request_json("GET", "/clips/" + with_query(whole.to_query_string()), std::nullopt, timeout);
    if (!j) return PartialList<Clip>{{}, j.error()};
    return read_clip_list(*j);
}

Result<ClipPage> Client::list_clips_page(const ClipQuery& q, Millis timeout) const {
    // Refused before any request: a limit of 0 is how list_clips asks for the whole list.
    if (q.limit <= 0) return Result<ClipPage>::failure("a page needs a size above 0");
    auto j = read_answer(request("GET", "/clips/" + with_query(q.to_query_string()), std::nullopt, timeout));
    if (!j) return Result<ClipPage>::failure(j.error());
    return read_clip_page(*j);
}

Result<int64_t> Client::count_clips(const ClipQuery& q, Millis timeout) const {
    using R = Result<int64_t>;
    auto j = read_answer(request("GET", "/clips/count" + with_query(q.filter_query_string()), std::nullopt, timeout));
    if (!j) return R::failure(j.error());
    // On anything but an object find gives end(), so an answer such as [] reaches the failure
    // below instead of throwing.
    auto it = j->find("count");
    if (!j->is_object() || it == j->end() || !it->is_number_integer()) return R::failure("count answer lacks 'count'");
    return it->get<int64_t>();
}

Result<Clip> Client::get_clip(int64_t id, Millis timeout) const {
    auto j = request_json("GET", "/clips/" + std::to_string(id), std::nullopt, timeout);
    if (!j) return Result<Clip>::failure(j.error());
    return Clip::from_json(*j);
}

Result<std::vector<ClipVersion>> Client::list_versions(int64_t id, Millis timeout) const {
    auto j = request_json("GET", "/clips/" + std::to_string(id) + "/versions", std::nullopt, timeout);
    if (!j) return Result<std::vector<ClipVersion>>::failure(j.error());
    return read_version_list(*j);
}

// Unlike the overload without a limit, this one fails on an error status before the body is read
// as a list.
Result<std::vector<ClipVersion>> Client::list_versions(int64_t id, std::optional<size_t> content_limit,
                                                       Millis timeout) const {
    const std::string path = "/clips/" + std::to_string(id) + "/versions";
    auto j = read_answer(request("GET", path + with_query(VersionQuery{content_limit}.to_query_string()), std::nullopt, timeout));
    if (!j) return Result<std::vector<ClipVersion>>::failure(j.error());
    return read_version_list(*j);
}

Result<ClipVersion> Client::get_version(int64_t clip_id, int64_t version_number, Millis timeout) const {
    auto j = read_answer(request("GET", "/clips/" + std::to_string(clip_id) + "/versions/" + std::to_string(version_number),
                                 std::nullopt, timeout));
    if (!j) return Result<ClipVersion>::failure(j.error());
    return ClipVersion::from_json(*j);
}

PartialList<Tag> Client::list_tags(Millis timeout) const {
    auto j = request_json("GET", "/tags/", std::nullopt, timeout);
    if (!j) return PartialList<Tag>{{}, j.error()};
    return read_tag_list(*j);
}

// Reads the answer as a tag first and looks at the status only if that fails; update_tag tests the
// status first.
Result<Tag> Client::create_tag(const TagPayload& tag, Millis timeout) const {
    auto r = request("POST", "/tags/", tag.to_body(), timeout);
    if (!r) return Result<Tag>::failure(r.error());
    auto j = decode(*r);
    if (!j) return Result<Tag>::failure(j.error());
    auto t = Tag::from_json(*j);
    // An error answer has no id: say what the service said rather than "lacks id".
    if (!t && r->status >= 400) return Result<Tag>::failure(describe_error_status(r->status, r->body));
    return t;
}

Result<Tag> Client::update_tag(int64_t id, const TagPayload& tag, Millis timeout) const {
    auto r = request("PUT", "/tags/" + std::to_string(id), tag.to_body(), timeout);
    if (!r) return Result<Tag>::failure(r.error());
    if (r->status >= 400) return Result<Tag>::failure(describe_error_status(r->status, r->body));
    auto j = decode(*r);
    if (!j) return Result<Tag>::failure(j.error());
    return Tag::from_json(*j);
}

Result<int64_t> Client::count_tag_clips(int64_t id, Millis timeout) const {
    auto r = request("GET", "/tags/" + std::to_string(id), std::nullopt, timeout);
    if (!r) return Result<int64_t>::failure(r.error());
    if (r->status >= 400) return Result<int64_t>::failure(describe_error_status(r->status, r->body));
    auto j = decode(*r);
    if (!j) return Result<int64_t>::failure(j.error());
    // The end() must come from the same JSON value as the iterator it is compared with, hence
    // j->end() for a non-object too.
    const auto it = j->is_object() ? j->find("clip_count") : j->end();
    if (it == j->end() || !it->is_number_integer())
        return Result<int64_t>::failure("tag record lacks required member 'clip_count'");
    return it->get<int64_t>();
}

// Fetches the whole clip record and hands on its content alone.
Result<SharedText> Client::clip_content(int64_t id, Millis timeout) const {
    auto r = request("GET", "/clips/" + std::to_string(id), std::nullopt, timeout);
    if (!r) return Result<SharedText>::failure(r.error());
    if (r->status >= 400) return Result<SharedText>::failure(describe_error_status(r->status, r->body));
    auto j = decode(*r);
    if (!j) return Result<SharedText>::failure(j.error());
    auto clip = Clip::from_json(*j);
    if (!clip) return Result<SharedText>::failure(clip.error());
    return clip->content;
}

WriteResult Client::create_clip(const std::string& text, Millis timeout) const {
    // A capture whose answer is lost may be stored all the same: it is sent
    // once more with the same key, which the service answers with the clip it
    // stored the first time instead of storing a second one.
    const std::string body = create_form_body(text);
    // Made once, before the first attempt, and used by both: a new key for the retry would make it
    // a different capture.
    const std::vector<std::string> headers = {CAPTURE_KEY_HEADER + std::string(": ") + new_capture_key()};
    CURLcode code = CURLE_OK;
    OwnerGate gate{timeout, {}};
    auto r = perform("POST", base_url() + "/clips/", body, headers, timeout, &gate, host_ == "localhost", &code);
    if (!r && outcome_unknown(code)) {
        // A fresh gate, since the retry may run over another connection and needs its own verdict.
        // Each attempt has the full timeout, so the call can last longer than one.
        OwnerGate again{timeout, {}};
        // No code is asked for: there is no third attempt, and this result replaces the first.
        r = perform("POST", base_url() + "/clips/", body, headers, timeout, &again, host_ == "localhost");
    }
    return write_result(r);
}

WriteResult Client::update_clip(int64_t id, const ClipPayload& payload, Millis timeout) const {
    return write_result(request("PUT", "/clips/" + std::to_string(id), payload.to_body(), timeout));
}

// Reads the clip, lets the caller edit a payload made from it, and sends that back. If any step
// before the edit fails, change is not called and nothing is written. The read and the write each
// get the full timeout.
WriteResult Client::modify_clip(int64_t id, const std::function<void(ClipPayload&)>& change,
                                Millis timeout) const {
    auto r = request("GET", "/clips/" + std::to_string(id), std::nullopt, timeout);
    if (!r) return WriteResult{r.error(), std::nullopt};
    if (r->status >= 400) return WriteResult{describe_error_status(r->status, r->body), std::nullopt};
    auto j = decode(*r);
    if (!j) return WriteResult{j.error(), std::nullopt};
    auto current = Clip::from_json(*j);
    if (!current) return WriteResult{current.error(), std::nullopt};
    auto payload = ClipPayload::from_clip(*current);
    if (!payload) return WriteResult{payload.error(), std::nullopt};
    change(*payload);
    return update_clip(id, *payload, timeout);
}

namespace {

Status delete_status(const Result<HttpResponse>& r) {
    if (!r) return Status::failure(r.error());
    // A 404 counts as done, because the thing to be deleted is gone either way. Repeating a delete
    // whose answer was lost therefore succeeds.
    if (r->status >= 400 && r->status != 404) return Status::failure(describe_error_status(r->status, r->body));
    return {};
}

}  // namespace

Status Client::delete_clip(int64_t id, Millis timeout) const {
    return delete_status(request("DELETE", "/clips/" + std::to_string(id), std::nullopt, timeout));
}

Status Client::delete_tag(int64_t id, Millis timeout) const {
    return delete_status(request("DELETE", "/tags/" + std::to_string(id), std::nullopt, timeout));
}

std::optional<int64_t> Client::get_last_tag(Millis timeout) const {
    auto j = request_json("GET", "/settings/last_tag", std::nullopt, timeout);
    // A service that cannot be reached looks the same to the caller as having no last tag.
    if (!j) return std::nullopt;
    return read_last_tag(*j);
}

// The result is dropped, so a failed save goes unnoticed by the caller.
void Client::save_last_tag(int64_t tag_id, Millis timeout) const {
    (void)request("POST", "/settings/last_tag?value=" + std::to_string(tag_id), std::nullopt, timeout);
}

void Client::focus(Millis timeout, const std::string& activation_token) const {
    std::optional<std::string> body;
    // A token that does not pass the test is left out, and the request still goes, without a body.
    if (is_valid_activation_token(activation_token))
        body = json{{ACTIVATION_TOKEN_MEMBER, activation_token}}.dump();
    (void)request("POST", "/focus", body, timeout);
}

Result<std::vector<Clip>> Client::pick(const PickQuery& q, Millis timeout) const {
    using R = Result<std::vector<Clip>>;
    auto j = read_answer(request("GET", "/pick" + with_query(q.to_query_string()), std::nullopt, timeout));
    if (!j) return R::failure(j.error());
    auto page = read_clip_page(*j);
    if (!page) return R::failure(page.error());
    // The arrow gives access to a member of the result, which return would copy; the move spares
    // copying the clips.
    return std::move(page->clips);
}

Result<std::vector<Clip>> Client::pick(const std::string& text, int limit, Millis timeout) const {
    PickQuery q;
    q.text = text;
    q.limit = limit;
    return pick(q, timeout);
}

Status Client::mark_used(int64_t id, Millis timeout) const {
    auto r = request("POST", "/clips/" + std::to_string(id) + "/used", std::nullopt, timeout);
    if (!r) return Status::failure(r.error());
    // Stricter than the other calls: any status but 200 is a failure, a 204 included.
    if (r->status != 200) return Status::failure(describe_error_status(r->status, r->body));
    return {};
}

bool Client::open_pick(Millis timeout, const std::string& activation_token) const {
    std::optional<std::string> body;
    if (is_valid_activation_token(activation_token))
        body = json{{ACTIVATION_TOKEN_MEMBER, activation_token}}.dump();
    auto r = request("POST", "/pick/open", body, timeout);
    // False covers each way to fail alike: no connection, a refused owner, or another status.
    return r && r->status == 200;
}

HealthProbe Client::probe_health(Millis timeout) const {
    // Calls perform directly rather than request(), whose gate is gone once it returns: the
    // verdict is needed below.
    OwnerGate gate{timeout, {}};
    auto r = perform("GET", base_url() + "/health", std::nullopt, {}, timeout, &gate, host_ == "localhost");
    HealthProbe probe;
    probe.ok = r && r->status == 200;
    using socket_owner::Verdict;
    // Only these two verdicts fill in a refusal. With nothing listening, the owner check never
    // runs, and the probe is merely not ok.
    if (!r && (gate.verdict.kind == Verdict::other_user || gate.verdict.kind == Verdict::unreadable))
        probe.refusal = gate.verdict.description;
    return probe;
}

bool Client::health(Millis timeout) const { return probe_health(timeout).ok; }

Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                              Millis timeout) {
    // Without a gate there is no owner check, the proxy settings apply and IPv6 is allowed. An
    // error status is returned as an answer, for the caller to test.
    return perform("GET", url, std::nullopt, headers, timeout);
}

}  // namespace tessarin
