#include "agent/clip_sink.h"

#include <sys/random.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>

#include "contract/events.h"
#include "contract/records.h"
#include "socket_owner/socket_owner.h"

namespace tessarin::agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The service's answers to a capture are small; a larger one is not its.
constexpr size_t ANSWER_LIMIT = 64u << 20;

// Holds one of three results: `response` is set; or `error` alone is set, when nothing was sent;
// or `error` comes with `outcome_unknown`, when sending had begun.
struct Exchange {
    std::optional<http::response<http::string_body>> response;
    std::string error;
    bool outcome_unknown = false;  // sent, then no answer: maybe stored
};

// 128 random bits in hex, as the client library makes them.
std::string new_capture_key() {
    unsigned char bytes[16];
    // A failed or short read makes the loop overwrite all 16 bytes, so no partly filled key is
    // used.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char* hex = "0123456789abcdef";
    std::string key;
    // High four bits first, then the low four: 0x3f adds "3f", so 16 bytes make 32 characters.
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// describe_error_status's text, kept here so that this file needs nothing of
// the client library's libcurl part.
std::string describe_status(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    // With exceptions turned off, a body that is not JSON gives a discarded value and the text
    // stays at, say, "HTTP 500".
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        auto it = j.find("detail");
        // A string is added bare, as in "HTTP 422: too long"; another kind of value is added as
        // its JSON text.
        if (it != j.end() && it->is_string()) return text + ": " + it->get<std::string>();
        if (it != j.end()) return text + ": " + it->dump();
    }
    return text;
}

// One request on a new connection, the whole of it within `timeout`.
Exchange exchange(uint16_t port, http::request<http::string_body>& request, Millis timeout) {
    Exchange x;
    asio::io_context io;
    beast::tcp_stream stream(io);
    // Set once and not renewed, so connecting, writing and reading share one deadline. The stream
    // applies it to asynchronous operations only, which is why each step is an async call followed
    // by io.run().
    stream.expires_after(timeout);
    beast::error_code ec;
    const asio::ip::tcp::endpoint service(asio::ip::make_address_v4("127.0.0.1"), port);
    stream.async_connect(service, [&](beast::error_code e) { ec = e; });
    io.run();
    if (ec) {
        x.error = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return x;
    }
    // Nothing goes to a program of another user.
    const auto local = stream.socket().local_endpoint(ec);
    // The two address and port pairs identify this very connection. A refusal returns with
    // `outcome_unknown` still false, so create_clip does not try again.
    const socket_owner::Verdict verdict = socket_owner::check_remote(
        {local.address().to_string(), local.port(), "127.0.0.1", port}, timeout);
    if (!verdict.is_ours()) {
        x.error = "the service's port is not ours: " + verdict.description;
        return x;
    }
    // The previous run() ended for lack of work and left the context stopped; without restart()
    // the next run() would return before the handler is called.
    io.restart();
    http::async_write(stream, request, [&](beast::error_code e, size_t) { ec = e; });
    io.run();
    if (!ec) {
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(ANSWER_LIMIT);
        io.restart();
        http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
        io.run();
        if (!ec) {
            x.response = parser.release();
            return x;
        }
    }
    // A failed write lands here as well as a failed read: once writing has begun, there is no
    // telling how much the service received.
    x.error = ec == beast::error::timeout ? "the service did not answer in time" : ec.message();
    x.outcome_unknown = true;
    return x;
}

http::request<http::string_body> make_request(http::verb verb, const char* target, uint16_t port) {
    http::request<http::string_body> r{verb, target, 11};
    r.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    r.set(http::field::connection, "close");
    return r;
}

}  // namespace

WriteResult LoopbackSink::create_clip(const std::string& text) const {
    auto request = make_request(http::verb::post, "/clips/", port_);
    request.set(http::field::content_type, "application/json");
    request.set(CAPTURE_KEY_HEADER, new_capture_key());
    request.body() = create_form_body(text);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    request.prepare_payload();
    Exchange x = exchange(port_, request, CAPTURE_TIMEOUT);
    // A capture whose answer is lost may be stored all the same: sent once
    // more with the same key, the service answers with the clip it stored.
    if (!x.response && x.outcome_unknown) x = exchange(port_, request, CAPTURE_TIMEOUT);
    if (!x.response) return {x.error, std::nullopt};
    const long status = static_cast<long>(x.response->result_int());
    if (status >= 400) return {describe_status(status, x.response->body()), std::nullopt};
    WriteResult w;
    auto j = nlohmann::json::parse(x.response->body(), nullptr, false);
    // An answer below 400 that cannot be read as a clip is not turned into a failure; `clip` just
    // stays unset.
    if (!j.is_discarded()) {
        if (auto clip = Clip::from_json(j)) w.clip = std::move(*clip);
    }
    return w;
}

bool LoopbackSink::open_pick(const std::string& activation_token) const {
    auto request = make_request(http::verb::post, "/pick/open", port_);
    // Without a valid token the request still goes out, with no body.
    if (is_valid_activation_token(activation_token)) {
        request.set(http::field::content_type, "application/json");
        request.body() = nlohmann::json{{ACTIVATION_TOKEN_MEMBER, activation_token}}.dump();
    }
    request.prepare_payload();
    Exchange x = exchange(port_, request, FOCUS_TIMEOUT);
    return x.response && x.response->result_int() == 200;
}

bool LoopbackSink::health() const {
    auto request = make_request(http::verb::get, "/health", port_);
    Exchange x = exchange(port_, request, HEALTH_TIMEOUT);
    return x.response && x.response->result_int() == 200;
}

}  // namespace tessarin::agent
