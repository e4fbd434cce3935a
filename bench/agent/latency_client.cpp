// From a selection being set to its clip being visible (the backend's
// "clip_created" event carrying it). Each round puts a fresh text into the
// primary selection with `xclip -i` (the clock starts before it), then:
//   floor    runs a new `xclip -o` until it prints the text (no capture at all)
//   hotkey   presses Ctrl+Enter through one long-running xdotool (its start-up
//            is not counted) until the clip arrives
//   command  runs BIN capture (`tessarin capture`) until the clip arrives
// A press or a command that came before xclip's forked copy took the selection
// finds nothing new and is repeated: that wait is part of the time, as it is
// for the floor. Also prints the time from the press (hotkey) or the start of
// the command to the clip.
// Usage: agent_latency_client MODE [rounds] [BIN]
//   (DISPLAY set, backend on 127.0.0.1:8001)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "bench_help.h"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The arrival time of each captured text, filled by the event reader.
class Arrivals {
public:
    void add(const std::string& text) {
        std::lock_guard lock(m_);
        seen_[text] = Clock::now();
        cv_.notify_all();
    }
    std::optional<Clock::time_point> wait(const std::string& text, Clock::duration limit) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return seen_.count(text) > 0; })) return std::nullopt;
        return seen_[text];
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> seen_;
};

// Starts argv with `input` on standard input (when given) and standard output
// into `out` (when given); standard error is discarded.
pid_t spawn(const std::vector<std::string>& argv, const std::string* input, int* out_fd) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input && ::pipe2(in, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd && ::pipe2(out, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        ::close(in[0]);
        ssize_t ignored = ::write(in[1], input->data(), input->size());
        (void)ignored;
        ::close(in[1]);
    }
    if (out_fd) {
        ::close(out[1]);
        *out_fd = out[0];
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void select_text(const std::string& text) {
    finish(spawn({"xclip", "-selection", "primary", "-target", "UTF8_STRING", "-i"}, &text, nullptr));
}

std::string read_selection() {
    int fd = -1;
    pid_t pid = spawn({"xclip", "-o", "-selection", "primary", "-target", "UTF8_STRING"}, nullptr, &fd);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    finish(pid);
    return out;
}

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "agent_latency_client floor|hotkey|command [ROUNDS] [BIN]")) return 0;
    const std::string mode = argc > 1 ? argv[1] : "hotkey";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string bin = argc > 3 ? argv[3] : "tessarin";
    if (mode != "floor" && mode != "hotkey" && mode != "command") {
        std::fprintf(stderr, "usage: agent_latency_client floor|hotkey|command [rounds] [BIN]\n");
        return 2;
    }

    Arrivals arrivals;
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    if (mode != "floor") {
        asio::ip::tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", "8001"));
        ws.handshake("127.0.0.1:8001", "/ws");
        std::thread([&] {
            beast::error_code ec;
            for (;;) {
                beast::flat_buffer buffer;
                ws.read(buffer, ec);
                if (ec) return;
                auto j = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (j.is_object() && j.value("event", "") == "clip_created" && j.contains("data"))
                    arrivals.add(j["data"].value("content", ""));
            }
        }).detach();
    }

    // xdotool reads its commands from standard input and runs each line as it comes.
    std::FILE* xdotool = nullptr;
    if (mode == "hotkey") {
        xdotool = ::popen("xdotool -", "we");
        if (!xdotool) return 1;
        std::fputs("key shift\n", xdotool);
        std::fflush(xdotool);
        std::this_thread::sleep_for(300ms);
    }

    std::vector<double> total, after_action;
    int repeats = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string text = "bench capture " + std::to_string(i) + " " + std::to_string(::getpid());
        std::this_thread::sleep_for(200ms);  // the previous round's processes settle
        const auto t0 = Clock::now();
        select_text(text);
        const auto action = Clock::now();
        std::optional<Clock::time_point> t1;
        if (mode == "floor") {
            while (read_selection() != text) ++repeats;
            t1 = Clock::now();
        } else if (mode == "hotkey") {
            for (int attempt = 0; !t1 && attempt < 50; ++attempt) {
                if (attempt) ++repeats;
                std::fputs("key ctrl+Return\n", xdotool);
                std::fflush(xdotool);
                t1 = arrivals.wait(text, 150ms);
            }
        } else {
            for (int attempt = 0; !t1 && attempt < 50; ++attempt) {
                if (attempt) ++repeats;
                const pid_t pid = spawn({bin, "capture"}, nullptr, nullptr);
                // The clip may arrive before the command ends (it notifies after).
                for (;;) {
                    if ((t1 = arrivals.wait(text, 2ms))) break;
                    int status = 0;
                    if (::waitpid(pid, &status, WNOHANG) == pid) {
                        t1 = arrivals.wait(text, 50ms);
                        break;
                    }
                }
                if (t1) finish(pid);
            }
        }
        if (!t1) {
            std::fprintf(stderr, "round %d: the clip never came\n", i);
            return 1;
        }
        total.push_back(ms(*t1 - t0));
        after_action.push_back(ms(*t1 - action));
    }
    if (xdotool) ::pclose(xdotool);
    std::printf("%s, %d rounds (%d repeated presses or reads)\n", mode.c_str(), rounds, repeats);
    std::printf("  selection set to %s: median %.1f ms, min %.1f ms, max %.1f ms\n",
                mode == "floor" ? "read back" : "clip_created", median(total),
                *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
    std::printf("  after xclip -i returned:  median %.1f ms, min %.1f ms, max %.1f ms\n", median(after_action),
                *std::min_element(after_action.begin(), after_action.end()),
                *std::max_element(after_action.begin(), after_action.end()));
    std::fflush(stdout);
    std::_Exit(0);
}
