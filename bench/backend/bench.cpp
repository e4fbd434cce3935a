// Latencies of the service over real HTTP, and the time of Service::open.
//   backend_bench open DB_PATH [RUNS]          median open() time
//   backend_bench search PORT TERM [N]         p50/p90 of GET /clips/?tagged_only=true&search=TERM
//   backend_bench post PORT [N]                p50/p90 of POST /clips/ (synchronous=FULL)
//   backend_bench get PORT ID [N]              p50/p90 of GET /clips/{id}
//   backend_bench pages PORT [N] [TODAY]       pages of 100 clips (contents cut to 200 bytes) at
//                                              the start, middle and end of each filtered list, in
//                                              both orders, and the counts; TODAY (yyyy-MM-dd) is
//                                              the day the clips were made, for the date filters
//   backend_bench pick PORT [N]                p50/p90 of GET /pick (50 rows, contents cut to 400
//                                              bytes, as the picker asks) for typical texts, after
//                                              marking 100 clips used

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/service.h"
#include "backend_link/client.h"
#include "timing.h"
#include "bench_help.h"

namespace {

using tessarin::bench::Clock;
using tessarin::bench::ms_since;
using tessarin::bench::report;

// Returns 2, so that main can end with "return usage()" and a wrong call stays apart from a failed
// measurement, which returns 1.
int usage() {
    std::fputs("usage: backend_bench open DB [RUNS] | search PORT TERM [N] | post PORT [N] | get PORT ID [N] |"
               " pages PORT [N] [TODAY] | pick PORT [N]\n",
               stderr);
    return 2;
}

// Cursors spread over a whole list: where each stretch of about a twentieth of
// it starts, walked once with contents cut to nothing.
std::vector<std::string> cursors_of(const tessarin::Client& client, tessarin::ClipQuery q, int64_t count) {
    // The stretch is a twentieth of the list, held between 1 and 1000 clips: 4,000 clips give 200
    // and so about 20 pages, 100,000 give 1000 and about 100 pages, and an empty list gives 1
    // instead of a limit of 0.
    q.limit = static_cast<int>(std::clamp<int64_t>(count / 20, 1, 1000));
    q.content_limit = 0;
    std::vector<std::string> cursors;
    for (;;) {
        auto page = client.list_clips_page(q, std::chrono::seconds(60));
        // The last page has no next cursor and ends the walk. A failed request ends it too, with
        // the cursors gathered so far.
        if (!page.ok() || !page->next) return cursors;
        // Only places after the first page are kept, since the start of a list needs no cursor. A
        // list that fits in one page therefore gives an empty vector, which pages() checks for.
        cursors.push_back(*page->next);
        q.cursor = page->next;
    }
}

// For each filter it times the count n times, then uses that count to space the cursors, and times
// one page of 100 at up to three places in both orders. The first failed count or timed page ends
// the whole run with 1.
int pages(const tessarin::Client& client, int n, const std::string& today) {
    struct Filter {
        const char* name;
        tessarin::ClipQuery q;
    };
    std::vector<Filter> filters;
    // Each filter starts from a new default query, so no condition leaks from one into the next.
    // `set` is called at once, so the lambdas that hold `today` by reference are finished with it
    // before add returns.
    auto add = [&](const char* name, auto set) {
        tessarin::ClipQuery q;
        set(q);
        filters.push_back({name, q});
    };
    add("all", [](auto&) {});
    add("untagged_only", [](auto& q) { q.untagged_only = true; });
    add("tagged_only", [](auto& q) { q.tagged_only = true; });
    add("tag_id=5", [](auto& q) { q.tag_id = 5; });
    // In a database made by backend_generate this word is in one clip of every 5,000, while
    // "river" is one of 37 words drawn at random for about 1 KB of text and so is in nearly all of
    // them. The two searches compare few matches with many.
    add("search=quasarflux", [](auto& q) { q.search = "quasarflux"; });
    add("search=river", [](auto& q) { q.search = "river"; });
    add("search=ri (scan)", [](auto& q) { q.search = "ri"; });
    add("after&before=TODAY", [&](auto& q) { q.after = today; q.before = today; });
    add("tag_id=5&search=river&after=TODAY", [&](auto& q) { q.tag_id = 5; q.search = "river"; q.after = today; });
    add("untagged_only&search=river", [](auto& q) { q.untagged_only = true; q.search = "river"; });
    for (const Filter& f : filters) {
        std::vector<double> samples;
        int64_t count = 0;
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            auto c = client.count_clips(f.q, std::chrono::seconds(60));
            samples.push_back(ms_since(t));
            // The comma operator drops what fprintf returns and makes the function return 1. The
            // same form is used for the other failed requests here and in main.
            if (!c.ok()) return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
            // Each run overwrites the count. The last value is printed and sets the stretch length
            // in cursors_of.
            count = *c;
        }
        report(std::string(f.name) + " count", samples, " (" + std::to_string(count) + ")");
        for (auto order : {tessarin::ClipQuery::Order::newest, tessarin::ClipQuery::Order::oldest}) {
            tessarin::ClipQuery q = f.q;
            q.order = order;
            // The walk is repeated for each order because a cursor is used only with the order
            // that produced it. It happens outside the timed loops, so its cost is in no sample.
            const std::vector<std::string> cursors = cursors_of(client, q, count);
            // With 19 cursors, "middle" is index 9 and "end" is index 18. The end is thus where
            // the last stretch starts, not the very last clip, so that a page read from there
            // still has clips in it.
            const std::pair<const char*, std::optional<std::string>> places[] = {
                {"start", std::nullopt},
                {"middle", cursors.empty() ? std::nullopt : std::optional(cursors[cursors.size() / 2])},
                {"end", cursors.empty() ? std::nullopt : std::optional(cursors.back())}};
            for (const auto& [place, cursor] : places) {
                // Without cursors the whole list fitted in one stretch, and a page at the middle
                // or end would only time the start again.
                if (std::string(place) != "start" && !cursor) continue;
                // cursors_of worked on its own copy of the query, so its limits did not reach this
                // one. The page size here differs from the stretch, which is fine because a cursor
                // marks a place and not a page number.
                q.limit = 100;
                q.content_limit = 200;
                q.cursor = cursor;
                // The vector still holds the times of the count or of the previous place, which
                // would otherwise be mixed into this report.
                samples.clear();
                size_t got = 0;
                for (int i = 0; i < n; ++i) {
                    auto t = Clock::now();
                    auto page = client.list_clips_page(q, std::chrono::seconds(60));
                    samples.push_back(ms_since(t));
                    if (!page.ok()) return std::fprintf(stderr, "%s\n", page.error().c_str()), 1;
                    got = page->clips.size();
                }
                report(std::string(f.name) + (order == tessarin::ClipQuery::Order::newest ? " newest " : " oldest ") +
                           place,
                       samples, " (" + std::to_string(got) + " clips)");
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "backend_bench open DB [RUNS] | search PORT TERM [N] | post PORT [N] | get PORT ID [N] | pages PORT [N] [TODAY]")) return 0;
    // Every mode needs at least one argument after its name: the database path for open, the port
    // for the others.
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    if (mode == "open") {
        int runs = argc > 3 ? std::atoi(argv[3]) : 20;
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            auto t = Clock::now();
            // Port 0 lets the system choose a free port, which service.port() then gives to the
            // client. The service is local to the loop body, so each run opens the same database
            // anew, and its destruction comes after the sample is taken.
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
    // From here on argv[2] is a port and not a path, so this has to stay below the open branch.
    // These modes measure a service that is already running.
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
            // The size comes from the last run and is read after the clock has stopped. It shows
            // whether the term matched anything.
            found = list.items.size();
        }
        report("search", samples, " (" + std::to_string(found) + " clips)");
    } else if (mode == "post") {
        int n = argc > 3 ? std::atoi(argv[3]) : 200;
        std::string text(1000, 'p');
        for (int i = 0; i < n; ++i) {
            auto t = Clock::now();
            // The appended index makes each content of the run different: 1000 letters, then 0, 1,
            // 2 and so on. The clips stay in the database afterwards.
            auto w = client.create_clip(text + std::to_string(i));
            samples.push_back(ms_since(t));
            if (!w.ok()) return std::fprintf(stderr, "%s\n", w.error.c_str()), 1;
        }
        report("post", samples);
    } else if (mode == "pages") {
        return pages(client, argc > 3 ? std::atoi(argv[3]) : 20, argc > 4 ? argv[4] : "2026-12-15");
    } else if (mode == "pick") {
        int n = argc > 3 ? std::atoi(argv[3]) : 50;
        // Marks ids 1000, 2000 and so on up to 99000, before the clock starts. Results are dropped
        // on purpose: an id that the database lacks must not end the run. The marks remain in the
        // database.
        for (int64_t id = 1000; id < 100000; id += 1000) (void)client.mark_used(id);
        // "ri", "riv" and "river" are one word at successive stages of typing; the others cover
        // empty, one-letter, tag and non-ASCII input. Each text gets its own report, so a slow one
        // is not hidden among the fast ones.
        for (const char* text : {"", "a", "ri", "riv", "river", "quasarflux", "zq", "zqx", "#tag", "#tag ri",
                                 "#tag river", "café"}) {
            tessarin::PickQuery q;
            q.text = text;
            q.content_limit = 400;
            std::vector<double> runs;
            size_t found = 0;
            for (int i = 0; i < n; ++i) {
                auto t = Clock::now();
                auto list = client.pick(q, std::chrono::seconds(60));
                runs.push_back(ms_since(t));
                if (!list.ok()) return std::fprintf(stderr, "%s\n", list.error().c_str()), 1;
                found = list->size();
            }
            report(std::string("pick \"") + text + "\"", runs, " (" + std::to_string(found) + " clips)");
        }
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
        // Also reached by search and get without their third argument, because their conditions
        // include the argument count.
        return usage();
    }
    return 0;
}
