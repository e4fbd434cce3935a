// Key press to "clip_created": selects a fresh text with xclip, presses
// Ctrl+Enter through one long-running xdotool (so its start-up is not counted)
// and waits for the backend's event carrying that text.
// Usage: agent_latency_client [presses]   (DISPLAY set, backend on 127.0.0.1:8001)

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 20;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", "8001"));
    ws.handshake("127.0.0.1:8001", "/ws");

    // xdotool reads its commands from standard input and runs each line as it comes.
    std::FILE* xdotool = ::popen("xdotool -", "we");
    if (!xdotool) return 1;
    std::fputs("key shift\n", xdotool);
    std::fflush(xdotool);

    std::vector<double> total;
    for (int i = 0; i < presses; ++i) {
        const std::string text = "bench capture " + std::to_string(i) + " " + std::to_string(::getpid());
        std::system(("printf %s '" + text + "' | xclip -selection primary -target UTF8_STRING -i").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));

        auto t0 = Clock::now();
        std::fputs("key ctrl+Return\n", xdotool);
        std::fflush(xdotool);
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            auto j = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (j.is_object() && j.value("event", "") == "clip_created" && j.contains("data") &&
                j["data"].value("content", "") == text) {
                break;
            }
        }
        total.push_back(ms_since(t0));
    }
    std::printf("presses: %d\n", presses);
    std::printf("key press to clip_created: median %.1f ms, min %.1f ms, max %.1f ms\n", median(total),
                *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
    ::pclose(xdotool);
    return 0;
}
