// tessarin-service: the backend service alone (no interface, no agent), for
// benchmarks, black-box tests and headless use. Serves until SIGTERM or SIGINT.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/service.h"

namespace {

int usage() {
    std::fputs("usage: tessarin-service [--port P] [--db PATH] [--address A]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessarin::backend::ServiceOptions options;
    options.db_path = tessarin::backend::default_db_path();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string_view value = argv[++i];
        if (arg == "--port") {
            unsigned port = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port > 65535) return usage();
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--db") {
            options.db_path = value;
        } else if (arg == "--address") {
            options.address = value;
        } else {
            return usage();
        }
    }

    // Block the signals before any thread starts, then wait for them here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tessarin::backend::raise_descriptor_limit();
    tessarin::backend::Service service(options);
    std::string error;
    if (!service.open(&error)) {
        std::fprintf(stderr, "[Tessarin] Backend error: %s\n", error.c_str());
        return 1;
    }
    service.start();
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
