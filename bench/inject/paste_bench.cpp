// Paste latency per injector: from the call to the pasted text showing in a
// real Qt window (tests/inject/paste_target.cpp), on a private Xvfb or a
// headless sway; for the portal, against the stand-in, from the call to its
// return (the stand-in has no window to type into).
//
//   inject_paste_bench x11|virtual-keyboard|wtype|portal [PASTES]

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/child.h"
#include "agent/sway.h"
#include "agent/xvfb.h"
#include "inject/paste.h"
#include "inject/target.h"
#include "bench_help.h"

using namespace tessarin;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting them leaves the caller's order alone. For an even count
// the median is the upper of the two middle values: of 30 samples it is times[15], the 16th
// smallest.
void report(const std::string& what, std::vector<double> times) {
    // front() and back() need at least one element. An empty list comes from a first paste that
    // failed, or from a portal run of one paste, which leaves nothing for the later group.
    if (times.empty()) {
        std::printf("%s: no sample\n", what.c_str());
        return;
    }
    std::sort(times.begin(), times.end());
    std::printf("%s: %zu pastes, median %.2f ms, min %.2f ms, max %.2f ms\n", what.c_str(), times.size(),
                times[times.size() / 2], times.front(), times.back());
}

// Each paste adds one "x" to the field; the clock stops when it shows.
template <class Paste>
std::vector<double> time_pastes(const testing::PasteTarget& target, int pastes, Paste paste) {
    std::vector<double> times;
    // Counts from 1 so that i is also the length of the expected text: the third paste waits for
    // "xxx". The comparison is for the whole field, so one paste too many or too few keeps the
    // loop waiting until its five seconds are over.
    for (int i = 1; i <= pastes; ++i) {
        const std::string expected(static_cast<size_t>(i), 'x');
        const auto start = Clock::now();
        // A paste that fails ends the run but keeps the samples so far, so the count that report
        // prints can be lower than the one asked for.
        if (!paste()) return times;
        while (target.text() != expected) {
            if (Clock::now() - start > std::chrono::seconds(5)) {
                std::fprintf(stderr, "paste %d never arrived\n", i);
                return times;
            }
            // The polling step limits the resolution: a sample can be longer than the real latency
            // by about this sleep and one call of text().
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        times.push_back(ms(Clock::now() - start));
        // Comes after the sample is stored, so the pause between pastes is in no measured time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return times;
}

int bench_x11(int pastes) {
    // Declared first and so destroyed last: the target window and the injector are gone before
    // their display ends.
    testing::Xvfb x;
    testing::TempDir dir;
    testing::PasteTarget target({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()}, dir.file("target"));
    if (!target.wait_active()) return 1;
    testing::sh("printf x | DISPLAY=" + x.display() + " xclip -selection clipboard -target UTF8_STRING -i >/dev/null 2>&1");
    // Reads the clipboard back before the clock starts, so that the first paste does not measure
    // the time xclip needs to take the selection. The single "x" is what time_pastes counts on.
    testing::wait_until([&] { return testing::sh("[ \"$(DISPLAY=" + x.display() + " xclip -o -selection clipboard)\" = x ]"); });
    auto injector = inject::make_x11_injector(x.display());
    report("x11 (XTest, Shift+Insert)", time_pastes(target, pastes, [&] { return bool(injector->paste(inject::Chord::shift_insert)); }));
    return 0;
}

int bench_wayland(int pastes, bool wtype) {
    testing::Sway sway;
    if (!sway.running()) {
        std::fprintf(stderr, "headless sway could not start\n");
        return 1;
    }
    testing::TempDir dir;
    const std::string wl = "WAYLAND_DISPLAY=" + sway.wayland_display();
    // A keyboard on the seat before the window comes (a headless seat has none).
    auto injector = inject::make_virtual_keyboard_injector(sway.wayland_display());
    // Sent before the target window is made, so it adds no "x" to the field; one there would put
    // each expected text off by one.
    injector->paste(inject::Chord::shift_insert);
    testing::PasteTarget target({"QT_QPA_PLATFORM=wayland", wl, "XDG_RUNTIME_DIR=" + dir.file("")}, dir.file("target"));
    if (!target.wait_active()) return 1;
    testing::sh("printf x | " + wl + " wl-copy --type text/plain");
    testing::wait_until([&] { return testing::sh("[ \"$(" + wl + " wl-paste --no-newline)\" = x ]"); });
    if (wtype) {
        // Presses Shift, types Insert and releases Shift. Each sample includes starting a shell
        // and wtype, which the in-process injector does without. The injector made above stays
        // alive in this mode too.
        const std::string command = wl + " wtype -M shift -k Insert -m shift";
        report("wtype (a process per paste, Shift+Insert)",
               time_pastes(target, pastes, [&] { return testing::sh(command); }));
    } else {
        report("virtual keyboard (in process, Shift+Insert)",
               time_pastes(target, pastes, [&] { return bool(injector->paste(inject::Chord::shift_insert)); }));
    }
    return 0;
}

int bench_portal(int pastes) {
    testing::SessionBus bus;
    testing::TempDir dir;
    testing::Child portal({"/usr/bin/python3", TESSARIN_REMOTE_DESKTOP_STANDIN, dir.file("calls"), "accept", "1"});
    testing::wait_until([] { return testing::SessionBus::has_owner("org.freedesktop.portal.Desktop"); });
    // QCoreApplication keeps references to argc and argv, so they are locals that are declared
    // before it and outlive it.
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto injector = inject::make_portal_injector({"io.github.tessarin.Tessarin", {}, std::chrono::seconds(60)});
    // The first paste is kept apart because it also opens the session, which would distort the
    // other figures. With 30 pastes, first gets 1 sample and later 29.
    std::vector<double> first, later;
    for (int i = 0; i < pastes; ++i) {
        const auto start = Clock::now();
        // Unlike in time_pastes, a failure here drops the samples already taken and prints no
        // report.
        if (!injector->paste(inject::Chord::shift_insert)) return 1;
        (i == 0 ? first : later).push_back(ms(Clock::now() - start));
    }
    report("portal stand-in, first paste (session opened)", first);
    report("portal stand-in, later pastes (four key calls)", later);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "inject_paste_bench x11|virtual-keyboard|wtype|portal [PASTES]")) return 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    const int pastes = argc > 2 ? std::atoi(argv[2]) : 30;
    if (mode == "x11") return bench_x11(pastes);
    if (mode == "virtual-keyboard") return bench_wayland(pastes, false);
    if (mode == "wtype") return bench_wayland(pastes, true);
    if (mode == "portal") return bench_portal(pastes);
    // Reached with no mode or an unknown one. The exit code 2 tells wrong usage from a benchmark
    // that could not run, which gives 1.
    std::fprintf(stderr, "usage: inject_paste_bench x11|virtual-keyboard|wtype|portal [PASTES]\n");
    return 2;
}
