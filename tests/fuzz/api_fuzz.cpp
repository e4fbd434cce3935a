// Fuzzes the request handler behind the transport. An input is text lines:
// the method, the target, the Content-Type ("-" for none), then the body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_store.h"

namespace {

std::string_view next_line(std::string_view& rest) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    tessarin::backend::ApiRequest request;
    request.method = next_line(rest);
    request.target = next_line(rest);
    std::string_view content_type = next_line(rest);
    if (content_type != "-") request.content_type = content_type;
    request.body = rest;
    tessarin::fuzz::check_reply(tessarin::fuzz::api().handle(request));
    return 0;
}
