// The cost of the owner check: the socket-table look-up alone (sock_diag and
// the /proc fallback), and a whole connection to the real service (connect,
// GET /health, close), where the service makes that look-up on accept.
//   owner_bench [N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/service.h"
#include "socket_owner/socket_owner.h"
#include "support/loopback.h"
#include "bench_help.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::testing::connect_to;

void report(const char* what, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    std::printf("%-44s p50 %7.1f us  p90 %7.1f us  (%zu runs)\n", what, us[us.size() / 2],
                us[us.size() * 9 / 10], us.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "backend_owner_bench [CONNECTIONS]")) return 0;
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/tessarin-owner-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    tessarin::backend::Service service({std::string(tmpl) + "/tessarin.db", "127.0.0.1", 0});
    std::string error;
    if (!service.open(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    service.start();

    // One kept connection: the look-up a client makes before each request.
    int kept = connect_to(service.port());
    if (kept < 0) return 1;
    auto connection = tessarin::socket_owner::connection_of(kept);
    // The /proc fallback walks the whole table: fewer runs, so that the kept
    // connection stays well inside the service's 30 s idle limit.
    for (auto reader : {tessarin::socket_owner::Reader::netlink_first, tessarin::socket_owner::Reader::proc_files}) {
        std::vector<double> us;
        const int runs = reader == tessarin::socket_owner::Reader::proc_files ? std::max(n / 20, 10) : n;
        for (int i = 0; i < runs; ++i) {
            auto t = Clock::now();
            auto v = tessarin::socket_owner::check_remote(*connection, std::chrono::milliseconds(1000), reader);
            if (!v.is_ours()) {
                std::fprintf(stderr, "look-up %d: %s\n", i, v.description.c_str());
                return 1;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        }
        report(reader == tessarin::socket_owner::Reader::netlink_first ? "look-up, sock_diag"
                                                                         : "look-up, /proc/net/tcp",
               us);
    }
    ::close(kept);

    // A new connection per request: the service checks each on accept.
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::vector<double> us;
    char buffer[1024];
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        int fd = connect_to(service.port());
        if (fd < 0) std::abort();
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
        size_t total = 0;
        for (ssize_t r; (r = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(r);
        ::close(fd);
        if (total == 0) {
            std::fprintf(stderr, "connection %d: no answer\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    report("connect, GET /health, close", us);
    service.stop();
    std::filesystem::remove_all(tmpl);
    return 0;
}
