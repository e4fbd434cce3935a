// Does heavy work stall the service? Runs one heavy request against a running
// service while a probe times /health, a read of a small clip and a small
// capture, one after the other, every 20 ms until the heavy request ends.
//   backend_stall diff PORT [MB]        PUT replacing a clip of MB (10) of short lines
//   backend_stall middle PORT MB LINES  PUT changing LINES lines in the middle of
//                                       MB of short lines: a diff at work
//   backend_stall list PORT             GET /clips/ (every clip)
//   backend_stall search PORT QUERY     GET /clips/?QUERY, timed 5 times, no probe
//   backend_stall readers PORT PID N    N clients read GET /clips/ slowly; peak RSS of PID
//   backend_stall listeners PORT W S    W writers for S seconds and a raw reading listener

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend_link/client.h"
#include "timing.h"
#include "bench_help.h"

namespace {

using tessarin::Client;
using tessarin::Millis;
using tessarin::bench::Clock;
using tessarin::bench::ms_since;
using tessarin::bench::report;

// Times `heavy` on this thread while probing from another.
void with_probe(uint16_t port, const std::function<void()>& heavy) {
    // Used for the set-up only; the probe thread makes a client of its own.
    const Client client(port);
    // The probe needs the id of a small clip to read, so this comes before the thread starts. The
    // function returns nothing, so a failure here ends the process.
    auto small = client.create_clip("small clip for the probe");
    if (!small.ok()) {
        std::fprintf(stderr, "%s\n", small.error.c_str());
        std::exit(1);
    }
    // Tells the probe to stop. The three vectors need no lock: only the probe writes them, and
    // this thread reads them after join.
    std::atomic<bool> done{false};
    std::vector<double> health, read, capture;
    std::thread probe([&] {
        const Client c(port);
        while (!done) {
            auto t = Clock::now();
            // The limit of two minutes is long so that a stall appears as one large sample instead
            // of a time-out. A failed request is reported, but its time is still recorded.
            if (!c.health(Millis(120000))) std::fprintf(stderr, "health failed\n");
            health.push_back(ms_since(t));
            t = Clock::now();
            if (!c.get_clip(small.clip->id, Millis(120000)).ok()) std::fprintf(stderr, "read failed\n");
            read.push_back(ms_since(t));
            t = Clock::now();
            if (!c.create_clip("probe capture", Millis(120000)).ok()) std::fprintf(stderr, "capture failed\n");
            capture.push_back(ms_since(t));
            // The pause comes after all three requests, so a round lasts their total time plus 20
            // ms. When the service stalls, fewer samples are taken, and the stall shows in their
            // size.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto t = Clock::now();
    heavy();
    std::printf("  heavy request: %.0f ms\n", ms_since(t));
    // Must come before join, or the probe would loop for ever. The probe looks at the flag only
    // between rounds, so it still finishes the round it is in, and those times count too.
    done = true;
    probe.join();
    report("  GET /health", health);
    report("  GET /clips/{id}", read);
    report("  POST /clips/", capture);
}

// Lines are numbers from 0 to 999, so each takes 2 to 4 bytes with its newline. The text ends on a
// whole line and may exceed `bytes` by up to 3, which the reserve allows for. The same seed gives
// the same text in every run.
std::string short_lines(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    text.reserve(bytes + 8);
    while (text.size() < bytes) text += std::to_string(rng() % 1000) + "\n";
    return text;
}

// Seeds 1 and 2 give two texts that share the same small set of possible lines in a different
// order, so the old and new contents have many equal lines but few long equal stretches.
int diff(uint16_t port, size_t mb) {
    const Client client(port);
    auto created = client.create_clip(short_lines(mb << 20, 1), Millis(120000));
    if (!created.ok()) return std::fprintf(stderr, "%s\n", created.error.c_str()), 1;
    // Starting from the stored clip keeps its other fields, so that the content is what the update
    // changes.
    auto payload = *tessarin::ClipPayload::from_clip(*created.clip);
    payload.content = short_lines(mb << 20, 2);
    std::printf("replacing %zu MB of short lines with other short lines\n", mb);
    with_probe(port, [&] {
        // The heavy request may take ten minutes, far longer than a probe request. The captures by
        // reference are sound because with_probe calls this on the same thread before it returns.
        auto r = client.update_clip(created.clip->id, payload, Millis(600000));
        if (!r.ok()) std::fprintf(stderr, "update: %s\n", r.error.c_str());
    });
    auto versions = client.list_versions(created.clip->id, Millis(60000));
    if (versions.ok() && !versions->empty() && (*versions)[0].change_summary)
        std::printf("  summary: %.200s\n", versions->front().change_summary->c_str());
    return 0;
}

// Replaces only a span in the middle, so a long equal beginning and end surround the lines that
// differ. LINES has to fit in the half of the text after the starting point.
int middle(uint16_t port, size_t mb, size_t lines) {
    const Client client(port);
    const std::string text = short_lines(mb << 20, 1);
    auto created = client.create_clip(text, Millis(120000));
    if (!created.ok()) return std::fprintf(stderr, "%s\n", created.error.c_str()), 1;
    auto payload = *tessarin::ClipPayload::from_clip(*created.clip);
    // Finds the first line start after the midpoint, so that no line is cut. For "12\n7\n305\n" (9
    // bytes) the search starts at 4, finds the newline there and gives 5, the start of "305"; one
    // line further, `to` is 9.
    const size_t from = text.find('\n', text.size() / 2) + 1;
    size_t to = from;
    for (size_t i = 0; i < lines; ++i) to = text.find('\n', to) + 1;
    // The new span is as long as the old one or up to 3 bytes longer, and may hold a slightly
    // different number of lines. What follows it is unchanged but can shift by those bytes.
    payload.content = text.substr(0, from) + short_lines(to - from, 2) + text.substr(to);
    std::printf("changing %zu lines in the middle of %zu MB of short lines\n", lines, mb);
    with_probe(port, [&] {
        auto r = client.update_clip(created.clip->id, payload, Millis(600000));
        if (!r.ok()) std::fprintf(stderr, "update: %s\n", r.error.c_str());
    });
    auto versions = client.list_versions(created.clip->id, Millis(60000));
    if (versions.ok() && !versions->empty() && (*versions)[0].change_summary)
        std::printf("  summary: %zu bytes, %.120s\n", versions->front().change_summary->size(),
                    versions->front().change_summary->c_str());
    return 0;
}

int list(uint16_t port) {
    const Client client(port);
    std::printf("reading every clip\n");
    with_probe(port, [&] {
        // Uses the raw request, so the answer is kept as a body and no clips are built from it on
        // this side. If it fails, no size is printed, but the time of the attempt still is.
        auto r = client.request("GET", "/clips/", std::nullopt, Millis(600000));
        if (r.ok()) std::printf("  answer: %zu bytes\n", r->body.size());
    });
    return 0;
}

// The query is put into the URL as given, so the caller must pass name=value pairs already
// percent-encoded. All five times are reported, and the size is that of the last answer that
// succeeded.
int search(uint16_t port, const std::string& query) {
    const Client client(port);
    std::vector<double> samples;
    size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        auto r = client.request("GET", "/clips/?" + query, std::nullopt, Millis(600000));
        samples.push_back(ms_since(t));
        if (r.ok()) bytes = r->body.size();
    }
    std::printf("GET /clips/?%s (%zu bytes)\n", query.c_str(), bytes);
    report("  search", samples);
    return 0;
}

// Reads a field of /proc/PID/status, where `field` includes the colon: for "VmRSS:   204800 kB"
// the key is "VmRSS:" and the result 204800. Gives -1 when the file or the field is absent, as
// after the process has ended.
long rss_kib(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
        // Drops the rest of the line, so that the next word read is again a field name and not
        // part of a value.
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// Each reader takes 16 KiB every 20 ms: about 0.8 MB/s.
int readers(uint16_t port, int pid, int n) {
    namespace net = boost::asio;
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    // Taken before any reader connects, as the level to compare the peak with.
    const long before = rss_kib(pid, "VmRSS:");
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            net::io_context ioc;
            net::ip::tcp::socket s(ioc);
            s.connect({net::ip::make_address("127.0.0.1"), port});
            // A small receive buffer lets the kernel take in little ahead of the slow reader, so
            // the unread part of the answer has to wait on the sending side, where its memory cost
            // is to be seen.
            s.set_option(net::socket_base::receive_buffer_size(64 * 1024));
            // "Connection: close" makes the service end the connection after the answer. The loop
            // below does not parse the length, so that end is what stops it.
            net::write(s, net::buffer(std::string("GET /clips/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
            std::vector<char> buf(16 * 1024);
            boost::system::error_code ec;
            for (;;) {
                size_t got = s.read_some(net::buffer(buf), ec);
                // Added before the error is checked, so no bytes that came in are missed; at the
                // end of the stream `got` is 0.
                total += static_cast<long>(got);
                if (ec) break;
                // Sets the pace: at 16 KiB per 20 ms, an answer of 100 MiB takes at least about
                // two minutes.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    // Written by the sampler alone and read after its join, so it need not be atomic.
    long peak = before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            // Sampled every 100 ms, so a shorter spike can be missed. If the process ends, rss_kib
            // gives -1 and the maximum keeps the earlier peak.
            peak = std::max(peak, rss_kib(pid, "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto t = Clock::now();
    for (auto& th : threads) th.join();
    // The readers are joined first so that sampling covers all of them; only then is the sampler
    // told to stop.
    done = true;
    sampler.join();
    // The shifts turn bytes (by 20) and KiB (by 10) into MiB: 204800 KiB is printed as 200.
    std::printf("%d slow readers of GET /clips/: %.1f s, %ld MB read in all; service RSS %ld MB before, peak %ld MB\n", n,
                ms_since(t) / 1000, total.load() >> 20, before >> 10, peak >> 10);
    return 0;
}

// The writers keep events coming while this thread reads them as one websocket client, connecting
// again after each disconnection until the time is up.
int listeners(uint16_t port, int writers, int seconds) {
    namespace beast = boost::beast;
    namespace net = boost::asio;
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            const Client c(port);
            // The writer and clip numbers make each text of a run unique. Only captures that
            // succeeded are counted.
            for (long i = 0; !stop; ++i)
                if (c.create_clip("writer " + std::to_string(w) + " " + std::to_string(i)).ok()) ++posted;
        });
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long received = 0;
    int drops = 0;
    while (Clock::now() < end) {
        net::io_context ioc;
        beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
        net::ip::tcp::resolver resolver(ioc);
        net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("localhost", "/ws");
        auto connected = Clock::now();
        beast::error_code ec;
        beast::flat_buffer b;
        // The clock is checked between reads only, and a read blocks until a message comes. The
        // writers must therefore still be running here: their clips are what wakes the last read.
        while (Clock::now() < end) {
            // A read appends to the buffer, so without this the messages would pile up in it.
            b.clear();
            ws.read(b, ec);
            if (ec) break;
            ++received;
        }
        // The error is empty when the loop ended because the time was up, so a normal end is not
        // counted as a disconnection.
        if (ec) {
            ++drops;
            std::printf("  dropped after %.2f s: %s\n", ms_since(connected) / 1000, ec.message().c_str());
        }
    }
    // Set after the reading loop and before the joins, since the writers stop for nothing else.
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("%d writers, %d s: %ld clips stored, %ld events read, %d disconnections\n", writers, seconds,
                posted.load(), received, drops);
    return 0;
}

int usage() {
    std::fputs(
        "usage: backend_stall diff PORT [MB] | middle PORT MB LINES | list PORT | search PORT QUERY | readers PORT PID N | "
        "listeners PORT WRITERS SECONDS\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "backend_stall diff PORT [MB] | middle PORT MB LINES | list PORT | search PORT QUERY | readers PORT PID N | listeners PORT WRITERS SECONDS")) return 0;
    // Every mode needs a port. Those that need more check the count in their own condition and
    // fall through to the usage text when arguments are missing.
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (mode == "diff") return diff(port, argc > 3 ? std::atoi(argv[3]) : 10);
    if (mode == "middle" && argc > 4) return middle(port, std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "list") return list(port);
    if (mode == "search" && argc > 3) return search(port, argv[3]);
    if (mode == "readers" && argc > 4) return readers(port, std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "listeners" && argc > 4) return listeners(port, std::atoi(argv[3]), std::atoi(argv[4]));
    return usage();
}
