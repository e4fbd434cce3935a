#pragma once

// Requests to the service written byte for byte (any header can be left out,
// forged or added), and a blocking WebSocket listener. Header-only: tests that
// include it link Boost::headers.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tessarin::testing {

struct RawResponse {
    unsigned status = 0;
    std::string body;
    bool chunked = false;
    boost::beast::http::fields headers;
};

inline RawResponse raw_request(uint16_t port, const std::string& request) {
    namespace beast = boost::beast;
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    beast::error_code ec;
    beast::http::read(socket, buffer, parser, ec);
    if (ec) return {};
    return {parser.get().result_int(), parser.get().body(), parser.chunked(), parser.get().base()};
}

// One request on a connection of its own; `headers` are whole lines ending in "\r\n".
inline RawResponse http_call(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& headers = "", const std::string& body = "",
                             const std::string& version = "HTTP/1.1") {
    std::string request = method + " " + target + " " + version + "\r\nHost: localhost\r\n" + headers;
    if (!body.empty())
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    return raw_request(port, request);
}

class WebSocketListener {
public:
    explicit WebSocketListener(uint16_t port) : ws_(ioc_) {
        boost::asio::ip::tcp::resolver resolver(ioc_);
        boost::asio::connect(boost::beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("localhost:" + std::to_string(port), "/ws");
    }
    // Blocks for the next message (the test's time-out guards a hang); a
    // closed stream or a binary message gives a discarded value.
    nlohmann::json next() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec || !ws_.got_text()) return nlohmann::json::value_t::discarded;
        return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace tessarin::testing
