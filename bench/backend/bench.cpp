// Latencies of the service over real HTTP, and the time of Service::open.
//   backend_bench open DB_PATH [RUNS]          median open() time
//   backend_bench search PORT TERM [N]         p50/p90 of GET /clips/?tagged_only=true&search=TERM
//   backend_bench post PORT [N]                p50/p90 of POST /clips/ (synchronous=FULL)
//   backend_bench get PORT ID [N]              p50/p90 of GET /clips/{id}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/service.h"
#include "backend_link/client.h"
#include "timing.h"

namespace {

using tessarin::bench::Clock;
using tessarin::bench::ms_since;
using tessarin::bench::report;

int usage() {
    std::fputs("usage: backend_bench open DB [RUNS] | search PORT TERM [N] | post PORT [N] | get PORT ID [N]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    if (mode == "open") {
        int runs = argc > 3 ? std::atoi(argv[3]) : 20;
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            auto t = Clock::now();
            tessarin::backend::Service service({argv[2], "127.0.0.1", 0});
            std::string error;
            if (!service.open(&error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            service.start();
            // Ready means answering: include the first health check.
            if (!tessarin::Client(service.port()).health()) return 1;
            samples.push_back(ms_since(t));
        }
        report("open+first health", samples);
        return 0;
    }
    const tessarin::Client client(static_cast<uint16_t>(std::atoi(argv[2])));
    std::vector<double> samples;
    if (mode == "search" && argc > 3) {
        int n = argc > 4 ? std::atoi(argv[4]) : 200;
        tessarin::ClipQuery q;
        q.tagged_only = true;
        q.search = argv[3];
        size_t found = 0;
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            auto list = client.list_clips(q);
            samples.push_back(ms_since(t));
            if (!list.ok()) return std::fprintf(stderr, "%s\n", list.error.c_str()), 1;
            found = list.items.size();
        }
        report("search", samples, " (" + std::to_string(found) + " clips)");
    } else if (mode == "post") {
        int n = argc > 3 ? std::atoi(argv[3]) : 200;
        std::string text(1000, 'p');
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            auto w = client.create_clip(text + std::to_string(i));
            samples.push_back(ms_since(t));
            if (!w.ok()) return std::fprintf(stderr, "%s\n", w.error.c_str()), 1;
        }
        report("post", samples);
    } else if (mode == "get" && argc > 3) {
        int n = argc > 4 ? std::atoi(argv[4]) : 2000;
        int64_t id = std::atoll(argv[3]);
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            auto c = client.get_clip(id);
            samples.push_back(ms_since(t));
            if (!c.ok()) return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
        }
        report("get", samples);
    } else {
        return usage();
    }
    return 0;
}
