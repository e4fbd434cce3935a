// Starts the real service with 1,000 clips (990 filed under tags, 10 waiting in the
// inbox, as in daily use: the inbox holds clips not yet triaged), then starts this
// program again as a child, again and again, and times each child from its spawn
// to the first turn of its event loop with the hidden main window built. The
// child also reports its resident memory once idle.
//
//   gui_startup_bench [runs=15]
//
// Runs under the platform in QT_QPA_PLATFORM (offscreen when unset).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/service.h"
#include "backend_link/client.h"
#include "gui/clip_feed.h"
#include "gui/window.h"
#include "bench_help.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The child: the interface entry's steps, then one line when the loop runs and
// one when it has idled for a while.
int child(int argc, char** argv, uint16_t port, bool idle) {
    const auto t0 = Clock::now();
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setQuitOnLastWindowClosed(false);
    tessarin::gui::WindowOptions options;
    options.client = tessarin::Client(port);
    options.check_for_updates = false;
    const auto t1 = Clock::now();
    tessarin::gui::TessarinWindow window(std::move(options));
    window.hide();
    const auto t2 = Clock::now();
    // The first turn of the loop; a list landing in that same turn comes first.
    auto ready = [t0, t1, t2, done = std::make_shared<bool>(false)] {
        if (*done) return;
        *done = true;
        using ms = std::chrono::duration<double, std::milli>;
        std::printf("phases %.1f %.1f %.1f\n", ms(t1 - t0).count(), ms(t2 - t1).count(),
                    ms(Clock::now() - t2).count());
        std::printf("ready\n");
        std::fflush(stdout);
    };
    QTimer::singleShot(0, ready);
    // The lists fill after the first turn: the start is over when the first
    // page of both has landed.
    auto landed = std::make_shared<int>(0);
    QObject::connect(window.clip_feed, &tessarin::gui::ClipFeed::list_loaded, &app, [idle, landed, ready](bool inbox) {
        ready();
        *landed |= inbox ? 1 : 2;
        if (*landed != 3) return;
        *landed = 4;
        std::printf("lists\n");
        std::fflush(stdout);
        if (!idle) std::_Exit(0);
        QTimer::singleShot(3000, [] {
            std::printf("rss %ld\n", rss_kib());
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    return app.exec();
}

struct Run {
    double ms = -1;
    double lists_ms = -1;  // both lists' first page shown
    long rss = -1;
    double app_ms = 0, window_ms = 0, loop_ms = 0;  // inside the child
};

Run spawn_child(const char* self, uint16_t port, bool idle) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string port_arg = std::to_string(port);
    std::vector<char*> args{const_cast<char*>(self), const_cast<char*>(idle ? "--idle" : "--child"),
                            port_arg.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Run run;
    if (rc != 0) {
        ::close(fds[0]);
        return run;
    }
    FILE* out = ::fdopen(fds[0], "r");
    char line[128];
    while (std::fgets(line, sizeof line, out)) {
        if (std::string(line) == "ready\n")
            run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        else if (std::string(line) == "lists\n")
            run.lists_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        else if (std::sscanf(line, "rss %ld", &run.rss) == 1) break;
        else std::sscanf(line, "phases %lf %lf %lf", &run.app_ms, &run.window_ms, &run.loop_ms);
    }
    std::fclose(out);
    int status;
    ::waitpid(pid, &status, 0);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "gui_startup_bench [RUNS [DB]]")) return 0;
    if (argc >= 3 && (std::string(argv[1]) == "--child" || std::string(argv[1]) == "--idle"))
        return child(argc, argv, static_cast<uint16_t>(std::atoi(argv[2])), std::string(argv[1]) == "--idle");
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 15;

    // A database given (e.g. made by backend_generate) is used as it is;
    // otherwise 1,000 clips are seeded into a new one.
    const std::string given = argc >= 3 ? argv[2] : "";
    char tmpl[] = "/tmp/tessarin-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    tessarin::backend::Service service({given.empty() ? dir + "/tessarin.db" : given, "127.0.0.1", 0});
    std::string error;
    if (!service.open(&error)) {
        std::fprintf(stderr, "service: %s\n", error.c_str());
        return 1;
    }
    service.start();
    const tessarin::Client client(service.port());

    std::vector<int64_t> tag_ids;
    for (const char* name : {"work", "ideas", "code", "reading"}) {
        if (!given.empty()) break;
        auto tag = client.create_tag({name});
        if (tag) tag_ids.push_back(tag->id);
    }
    for (int i = 0; i < (given.empty() ? 1000 : 0); ++i) {
        std::string text = "Clip " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26);
        auto created = client.create_clip(text);
        if (!created.ok() || !created.clip) {
            std::fprintf(stderr, "seeding failed: %s\n", created.error.c_str());
            return 1;
        }
        if (i % 100 != 0 && !tag_ids.empty()) {
            const int64_t tag = tag_ids[i % tag_ids.size()];
            client.modify_clip(created.clip->id, [tag](tessarin::ClipPayload& p) { p.tag_ids = {tag}; });
        }
    }

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';

    spawn_child(self, service.port(), false);  // warm the page cache
    std::vector<double> times, app_times, window_times, lists_times;
    for (int i = 0; i < runs; ++i) {
        const Run run = spawn_child(self, service.port(), false);
        if (run.ms < 0 || run.lists_ms < 0) {
            std::fprintf(stderr, "child %d failed (%.1f, %.1f)\n", i, run.ms, run.lists_ms);
            return 1;
        }
        times.push_back(run.ms);
        app_times.push_back(run.app_ms);
        window_times.push_back(run.window_ms);
        lists_times.push_back(run.lists_ms);
    }
    for (auto* v : {&times, &app_times, &window_times, &lists_times}) std::sort(v->begin(), v->end());
    const Run idle = spawn_child(self, service.port(), true);
    const std::string clips = given.empty() ? "1000 clips" : given;
    std::printf("interface start-up with %s (%s), %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n",
                clips.c_str(), std::getenv("QT_QPA_PLATFORM"), runs, times[runs / 2], times.front(), times.back());
    std::printf("  first page of feed and inbox shown: median %.1f ms, min %.1f ms, max %.1f ms\n",
                lists_times[runs / 2], lists_times.front(), lists_times.back());
    std::printf("  medians inside the process: QApplication %.1f ms, window construction %.1f ms\n",
                app_times[runs / 2], window_times[runs / 2]);
    std::printf("interface idle RSS (no service, no agent): %.1f MB\n", idle.rss / 1024.0);

    service.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
