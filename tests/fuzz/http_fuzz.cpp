// Fuzzes the HTTP parse path: raw bytes through Beast's request parser with the
// service's limits, then the access checks and the handler, as the server
// does for each request of a connection.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_store.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::asio::const_buffer input(data, size);
    // Keep-alive: the requests of one input follow each other.
    while (input.size() > 0) {
        http::request_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(tessarin::backend::BODY_LIMIT);
        parser.header_limit(16 * 1024);  // the server's limit
        boost::beast::error_code ec;
        size_t used = parser.put(input, ec);
        if (ec == http::error::need_more) {
            ec = {};
            parser.put_eof(ec);  // the input ends here
        }
        if (ec || !parser.is_done() || used == 0) return 0;
        input += used;

        const auto& req = parser.get();
        std::optional<std::string_view> host;
        if (auto it = req.find(http::field::host); it != req.end() && req.count(http::field::host) == 1)
            host = std::string_view(it->value().data(), it->value().size());
        if (auto denied = tessarin::backend::check_access(host, req.find(http::field::origin) != req.end())) {
            tessarin::fuzz::check_reply(*denied);
            continue;
        }
        tessarin::backend::ApiRequest request;
        request.method = std::string_view(req.method_string().data(), req.method_string().size());
        request.target = std::string_view(req.target().data(), req.target().size());
        if (auto it = req.find(http::field::content_type); it != req.end())
            request.content_type = std::string_view(it->value().data(), it->value().size());
        request.body = req.body();
        tessarin::fuzz::check_reply(tessarin::fuzz::api().handle(request));
    }
    return 0;
}
