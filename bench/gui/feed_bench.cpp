// The clip feed at scale. Starts the real service with 10,000 tagged clips
// (tag "t100" on 100 of them, "t1000" on 1,000, "t10000" on all), then times:
//   - request + JSON decode alone (Client::list_clips);
//   - a feed reload: request, decode, build, first layout and paint;
//   - scrolling the 10,000-clip feed by one page (layout and paint);
//   - for comparison, N ClipCards built in a plain layout (what a widget per clip costs);
// and the resident memory of a fresh process that loaded each size.
//
//   feed_bench [runs=9] [plain_max=1000]
//
// Runs under the platform in QT_QPA_PLATFORM (offscreen when unset).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QVBoxLayout>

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
#include "gui/clip_card.h"
#include "gui/background_mode.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "bench_help.h"

// One program plays two parts. The parent runs the service inside its own process, seeds it and
// takes the timings; a child started with --rss connects to that same service by port, loads one
// size and prints a line that spawn_rss parses. In the parent the tag ids stand parallel to the
// sizes, and the reloads share one Shown window. The order matters: scrolling uses the feed as the
// last and largest reload left it, and the service stops only after the children and the plain
// cards have had their answers.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Skips the six characters of "VmRSS:"; strtol then passes the blanks and stops at the unit, so
// "VmRSS:   51234 kB" gives 51234. The result is -1 where there is no such file or line.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 has index 2 and gives 3. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// No exec() runs in this program, and processEvents alone would leave widgets passed to
// deleteLater alive, so their deletion is sent explicitly. What is still posted, such as layout
// and paint requests, is handled after that.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A top-level holder so that the pane is laid out and painted as in the window.
struct Shown {
    QWidget window;
    // Owned by the window once the layout has taken it, so it must not be deleted here.
    tessarin::gui::ClipFeed* feed;
    explicit Shown(const tessarin::Client& client) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        feed = new tessarin::gui::ClipFeed(client);
        layout->addWidget(feed);
        window.resize(400, 900);
        window.show();
        settle();
    }
};

// The clock covers settle() and repaint() as well as set_tag: repaint() paints at once instead of
// posting a request, which keeps the painting inside the measured time.
double timed_reload(Shown& s, int64_t tag) {
    const auto t0 = Clock::now();
    s.feed->set_tag(tag);
    settle();
    s.window.repaint();
    return Ms(Clock::now() - t0).count();
}

// Child: loads one size into a fresh process and reports its memory.
int rss_child(int argc, char** argv, uint16_t port, int64_t tag) {
    tessarin::gui::set_background_inline(true);
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    Shown s{tessarin::Client(port)};
    // Read once the empty window is up, so that the cost of Qt and of the window itself stays out
    // of decode_kept.
    const long before = rss_kib();
    {
        // The answer alone, decoded and dropped: what the heap keeps of a decode.
        tessarin::ClipQuery q;
        q.tagged_only = true;
        q.tag_id = tag;
        (void)tessarin::Client(port).list_clips(q);
    }
    // Read after the block has dropped the answer: with 60000 KiB before and 64000 now,
    // decode_kept is 4000.
    const long decoded = rss_kib();
    timed_reload(s, tag);
    settle();
    // spawn_rss scans this line, so its first two words and numbers must keep their form and
    // order. The first number is the whole process, the second a difference.
    std::printf("rss %ld decode_kept %ld rows %d\n", rss_kib(), decoded - before, s.feed->container->row_count());
    return 0;
}

// Gives -1 for both values if the pipe or the spawn fails, or if the child prints no line that
// matches.
std::pair<long, long> spawn_rss(const char* self, uint16_t port, int64_t tag) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string port_arg = std::to_string(port), tag_arg = std::to_string(tag);
    // The array points into port_arg and tag_arg, which must therefore outlive the spawn. With the
    // program name they make the four arguments that main asks for before it takes the --rss
    // branch.
    std::vector<char*> args{const_cast<char*>(self), const_cast<char*>("--rss"), port_arg.data(), tag_arg.data(),
                            nullptr};
    pid_t pid;
    // Passing environ hands on the QT_QPA_PLATFORM that main has set; the child branches off
    // before it would set it itself.
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    long rss = -1, kept = -1;
    // The parent's write end is closed by now. Were it still open, fgets would never see the end
    // of the output and the loop would not finish.
    if (rc == 0) {
        // The stream takes over the descriptor and fclose closes it, so only the failure branch
        // closes it directly.
        FILE* out = ::fdopen(fds[0], "r");
        char line[128];
        while (std::fgets(line, sizeof line, out)) std::sscanf(line, "rss %ld decode_kept %ld", &rss, &kept);
        std::fclose(out);
        int status;
        ::waitpid(pid, &status, 0);
    } else {
        ::close(fds[0]);
    }
    return {rss, kept};
}

// The comparison: one ClipCard per clip in a plain list layout, shown and painted.
void plain_cards(const tessarin::Client& client, int64_t tag, int n) {
    // The tag decides which clips are loaded; n is only the number printed.
    tessarin::ClipQuery q;
    q.tagged_only = true;
    q.tag_id = tag;
    // Taken before the decode, so the growth printed includes the clips as well as their cards. It
    // can be less than they occupy, as the heap may reuse memory freed earlier in the run.
    const long rss0 = rss_kib();
    const auto t0 = Clock::now();
    const auto clips = client.list_clips(q).items;
    const auto t1 = Clock::now();
    {
        QScrollArea area;
        area.setWidgetResizable(true);
        auto* box = new QWidget;
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(6);
        for (const auto& clip : clips) layout->addWidget(*tessarin::gui::ClipCard::create(clip, box));
        layout->addStretch();
        area.setWidget(box);
        area.resize(400, 700);
        area.show();
        settle();
        area.repaint();
        const auto t2 = Clock::now();
        std::printf("plain   %6d clips: decode %8.1f ms, build+layout+paint %9.1f ms, RSS +%ld KiB\n", n,
                    Ms(t1 - t0).count(), Ms(t2 - t1).count(), rss_kib() - rss0);
    }
    // The area and its cards are gone here; what their end left posted is handled now, outside the
    // next measurement.
    settle();
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "gui_feed_bench [RUNS [PLAIN MAX]]")) return 0;
    // A reload timed whole: the page is read and decoded before set_tag returns.
    tessarin::gui::set_background_inline(true);
    // Has to come before the QApplication and the service below: the child makes its own
    // application and uses the parent's service.
    if (argc >= 4 && std::string(argv[1]) == "--rss")
        return rss_child(argc, argv, static_cast<uint16_t>(std::atoi(argv[2])), std::atoll(argv[3]));
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    // At least one run, even for 0 or a word that is no number, so the medians have a sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int plain_max = argc > 2 ? std::atoi(argv[2]) : 1000;

    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    const auto dir = std::filesystem::temp_directory_path() / ("feed_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Port 0 lets the system pick a free port, which service.port() then reports.
    tessarin::backend::Service service({(dir / "bench.db").string(), "127.0.0.1", 0});
    std::string error;
    if (!service.open(&error)) {
        std::fprintf(stderr, "service: %s\n", error.c_str());
        return 1;
    }
    service.start();
    const tessarin::Client client(service.port());

    // Ascending order is needed: the last entry is also the number of clips seeded.
    const std::vector<int> sizes{100, 1000, 10000};
    std::vector<int64_t> tags;
    for (int n : sizes) {
        tessarin::TagPayload tag;
        char name[16];
        std::snprintf(name, sizeof name, "t%d", n);
        tag.name = name;
        tags.push_back(client.create_tag(tag)->id);
    }
    const auto seed0 = Clock::now();
    for (int i = 0; i < sizes.back(); ++i) {
        char buf[96];
        std::snprintf(buf, sizeof buf, i % 5 == 0 ? "A longer clip name that wraps onto a second line at this width %d"
                                                  : "clip %d", i);
        const std::string title = buf;
        auto created = client.create_clip(title + "\nbody of the clip, a line or two of text");
        auto payload = tessarin::ClipPayload::from_clip(*created.clip);
        // The tags nest: clip 50 gets all three, clip 500 gets t1000 and t10000, clip 5000 only
        // t10000.
        for (size_t k = 0; k < sizes.size(); ++k)
            if (i < sizes[k]) payload->tag_ids.push_back(tags[k]);
        payload->title = title;
        client.update_clip(created.clip->id, *payload);
    }
    std::printf("seeded %d clips in %.1f s\n", sizes.back(), Ms(Clock::now() - seed0).count() / 1000);

    Shown shown{client};
    for (size_t k = 0; k < sizes.size(); ++k) {
        tessarin::ClipQuery q;
        q.tagged_only = true;
        q.tag_id = tags[k];
        std::vector<double> decode, reload;
        // Both are measured in every round, so a slow spell of the machine touches both. Medians
        // of 120 and 90 ms print 30 ms beyond decode.
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            auto list = client.list_clips(q);
            decode.push_back(Ms(Clock::now() - t0).count());
            reload.push_back(timed_reload(shown, tags[k]));
        }
        const double d = median(decode), t = median(reload);
        std::printf("virtual %6d clips: decode %8.1f ms, reload %8.1f ms, beyond decode %6.1f ms, cards %zu\n",
                    sizes[k], d, t, t - d, shown.feed->container->bound_cards().size());
    }

    // Scrolling the largest feed a page at a time.
    QScrollBar* bar = shown.feed->scroll->verticalScrollBar();
    std::vector<double> steps;
    // Ends at the bottom or after 200 pages. setValue stops at the maximum, so the last step may
    // be shorter than a page.
    for (int i = 0; i < 200 && bar->value() < bar->maximum(); ++i) {
        const auto t0 = Clock::now();
        bar->setValue(bar->value() + shown.feed->scroll->viewport()->height());
        shown.window.repaint();
        steps.push_back(Ms(Clock::now() - t0).count());
    }
    // The maximum of an empty range must not be dereferenced, hence the test for a feed that never
    // scrolled.
    std::printf("scroll a page (10000 clips): median %.2f ms, max %.2f ms over %zu pages\n", median(steps),
                steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end()), steps.size());

    for (size_t k = 0; k < sizes.size(); ++k) {
        const auto [rss, kept] = spawn_rss(argv[0], service.port(), tags[k]);
        std::printf("RSS of a fresh process after loading %6d clips: %ld KiB (a decode alone, answer dropped, "
                    "had left %ld KiB)\n", sizes[k], rss, kept);
    }

    // With the default limit of 1000, the sizes 100 and 1000 run and 10000 is left out.
    for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k] <= plain_max) plain_cards(client, tags[k], sizes[k]);

    // Stopped before its database directory is removed.
    service.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
