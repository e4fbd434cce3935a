// Desktop notifications of capture outcomes against a real notification daemon
// (dunst under Xvfb) on a private session bus, with dbus-monitor recording what
// went over the bus (read back by notify_calls.py).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/notify.h"
#include "agent/capture_agent.h"
#include "child.h"
#include "stdout_capture.h"
#include "support/test_service.h"
#include "xvfb.h"

namespace tessarin::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::SessionBus;
using testing::TestService;

const std::string APP_ID = "io.github.tessarin.Tessarin";

// read() returns the same pair on each call. An empty prior with a non-empty selected text makes a
// new capture; equal texts, as in the "nothing new" case of CaptureCommand, make none.
struct FixedReader : SelectionReader {
    Readings readings;
    FixedReader(std::string prior, std::string selected) : readings{std::move(prior), std::move(selected)} {}
    Result<Readings> read() override { return readings; }
};

// The texts DesktopFeedback hands to the tray balloon.
class Balloons {
public:
    void add(const std::string& text, std::chrono::milliseconds shown_for) {
        std::lock_guard lock(m_);
        shown_.emplace_back(text, shown_for);
        cv_.notify_all();
    }
    // Blocks until `n` texts are in or 15 s have passed. A timeout is not an error here: it
    // returns the texts there are, so callers check the size before indexing. The result is a copy
    // made under the lock.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> wait_for(size_t n) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 15s, [&] { return shown_.size() >= n; });
        return shown_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> shown_;
};

class NotifyTest : public ::testing::Test {
protected:

    // dunst, and dbus-monitor watching it.
    void start_daemon() {
        x_ = std::make_unique<testing::Xvfb>();
        // Both match rules are needed. A D-Bus method return carries no interface, so the first
        // rule alone would record the Notify calls but not the ids sent back, and calls() would
        // wait for those in vain.
        monitor_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'",
                                     "type='method_return'"},
            log_);
        daemon_ = std::make_unique<Child>(std::vector<std::string>{"env", "DISPLAY=" + x_->display(), "dunst"});
        ASSERT_TRUE(testing::wait_until([] { return SessionBus::has_owner("org.freedesktop.Notifications"); }));
        ASSERT_TRUE(testing::wait_until([&] {  // the monitor is watching
            // The log may not exist yet. With an error_code that counts as "not ready" and is
            // tried again; the other overload would throw.
            std::error_code ec;
            const auto size = std::filesystem::file_size(log_, ec);
            return !ec && size > 0;
        }));
    }

    // The Notify calls so far, once `n` of them have their answer.
    std::vector<json> calls(size_t n) {
        // Parses the whole log afresh on each round, up to 200 times with 50 ms between, so the
        // result covers all calls since the monitor started, not just new ones. `n` must be at
        // least 1, because out[n - 1] is read.
        std::vector<json> out;
        for (int i = 0; i < 200; ++i) {
            out.clear();
            const std::string parsed = dir_.file("calls");
            testing::sh("/usr/bin/python3 " TESSARIN_NOTIFY_CALLS " " + log_ + " > " + parsed);
            std::ifstream in(parsed);
            for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
            // The id is null until the daemon's reply is in the log, so a call that was sent but
            // not yet answered keeps the loop going.
            if (out.size() >= n && !out[n - 1]["id"].is_null()) return out;
            std::this_thread::sleep_for(50ms);
        }
        // ASSERT_ macros need a void function, so this marks the test as failed and still returns.
        // Tests that index the result assert its size first.
        ADD_FAILURE() << "no " << n << " answered Notify calls, only " << out.size();
        return out;
    }

    static SessionBus& bus() {
        static SessionBus bus;  // one per process: libdbus reads the address once
        return bus;
    }

    // Declared first, so the bus exists before the other members and before start_daemon()
    // launches programs that have to find it.
    SessionBus& bus_ = bus();
    testing::TempDir dir_;
    const std::string log_ = dir_.file("monitor");
    // After dir_, so they end before it is removed; dunst before its display.
    std::unique_ptr<testing::Xvfb> x_;
    std::unique_ptr<Child> monitor_;
    std::unique_ptr<Child> daemon_;
};

TEST(NotifyText, WhatEachOutcomeShows) {
    const struct {
        Outcome outcome;
        std::string line, title;
        std::optional<std::string> summary;
        bool capture;
    } cases[] = {
        {Outcome::stored, "Captured: two\nlines", "two\nlines", "Captured: two lines", true},
        {Outcome::nothing_new, "Nothing new selected", "", std::nullopt, false},
        {Outcome::failed, "Failed to send clip: HTTP 413: body too large", "",
         "Failed to send clip: HTTP 413: body too large", false},
        {Outcome::failed, "Failed to read selection: wl-paste not found", "",
         "Failed to read selection: wl-paste not found", false},
        {Outcome::hotkey_unavailable, "Hot-key listener failed to start: Ctrl+Enter is already taken by another program",
         "", "Hot-key listener failed to start: Ctrl+Enter is already taken by another program", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto n = notification_for({c.outcome, c.line, c.title});
        // Checks both directions: a silent outcome that produces a notification fails here, and so
        // does a missing one. After this, an empty `n` is the expected result and the round ends.
        ASSERT_EQ(n.has_value(), c.summary.has_value());
        if (!n) continue;
        EXPECT_EQ(n->summary, *c.summary);
        EXPECT_EQ(n->capture, c.capture);
        EXPECT_EQ(n->shown_for(), c.capture ? 2000ms : 10000ms);
    }
}

TEST_F(NotifyTest, AFailedCaptureNotifiesItsLine) {
    start_daemon();
    FixedReader reader("", "lost text");
    testing::StdoutCapture out;
    // Sending to the dead port fails, which yields a report whose line is also what on_capture
    // prints, plus a newline.
    const Report report = on_capture(reader, Client(testing::dead_port()));
    const std::string printed = out.take();
    ASSERT_EQ(report.outcome, Outcome::failed);
    ASSERT_EQ(printed, report.line + "\n");
    {
        // The feedback is destroyed before the log is read, so this also checks that a report made
        // just before its end still reaches the daemon.
        DesktopFeedback feedback(nullptr);
        feedback.report(report);
    }
    auto c = calls(1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["app_name"], "Tessarin");
    EXPECT_EQ(c[0]["summary"], report.line);
    EXPECT_EQ(c[0]["replaces_id"], 0);
    EXPECT_EQ(c[0]["expire_timeout"], -1);  // the daemon's own time
    EXPECT_EQ(c[0]["hints"]["desktop-entry"], APP_ID);
    // Without the tag that stored captures carry, a failure is not replaced on screen by the next
    // capture.
    EXPECT_FALSE(c[0]["hints"].contains("x-canonical-private-synchronous"));
}

TEST_F(NotifyTest, AStoredCaptureNotifiesItsTitleBriefly) {
    start_daemon();
    TestService service;
    // The first line has 67 characters, so the title is cut at 50, right after "stops at", and
    // neither the rest of that line nor the second one may appear.
    const std::string text = "A line of text long enough that the title stops at fifty characters\nand more";
    FixedReader reader("", text);
    testing::StdoutCapture out;
    const Report report = on_capture(reader, service.client());
    out.take();
    ASSERT_EQ(report.outcome, Outcome::stored);
    {
        DesktopFeedback feedback(nullptr);
        feedback.report(report);
    }
    auto c = calls(1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["summary"], "Captured: " + text.substr(0, 50));
    EXPECT_EQ(c[0]["expire_timeout"], 2000);
    EXPECT_EQ(c[0]["replaces_id"], 0);
    EXPECT_EQ(c[0]["hints"]["x-canonical-private-synchronous"], "tessarin-capture");
    EXPECT_EQ(c[0]["hints"]["x-dunst-stack-tag"], "tessarin-capture");
    EXPECT_EQ(c[0]["hints"]["transient"], true);
}

TEST_F(NotifyTest, TheNextStoredCaptureReplacesThePrevious) {
    start_daemon();
    TestService service;
    testing::StdoutCapture out;
    // One feedback object serves all the reports, because the id to replace has to carry over from
    // one report to the next.
    DesktopFeedback feedback(nullptr);
    const char* texts[] = {"first capture", "second capture"};
    for (size_t i = 0; i < 2; ++i) {
        FixedReader reader("", texts[i]);
        feedback.report(on_capture(reader, service.client()));
        // The daemon assigns the id in its reply, so the next capture can name it only after this
        // one has been answered.
        calls(i + 1);  // one at a time, as presses come
    }
    // A failure in between stands on its own and does not break the chain.
    feedback.report({Outcome::failed, "Failed to send clip: timed out", {}});
    FixedReader reader("", "third capture");
    feedback.report(on_capture(reader, service.client()));
    out.take();
    auto c = calls(4);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0]["replaces_id"], 0);
    EXPECT_EQ(c[1]["summary"], "Captured: second capture");
    EXPECT_EQ(c[1]["replaces_id"], c[0]["id"]);
    EXPECT_EQ(c[2]["replaces_id"], 0);
    // c[2] is the failure. The third capture has to name the second one's id, so sending a failure
    // must leave the remembered id alone.
    EXPECT_EQ(c[3]["replaces_id"], c[1]["id"]);
    // The daemon shows one capture and the failure, not a stack.
    EXPECT_TRUE(testing::sh("test \"$(dunstctl count displayed)\" -le 2"));
}

TEST_F(NotifyTest, WithoutANotificationServiceTheBalloonShowsTheText) {
    // start_daemon() is not called here, so the private bus has no owner for the notification name
    // and sending ends in an error.
    Notifier notifier;
    EXPECT_EQ(notifier.send({"Captured: x", true}).error(), "no notification service answered");

    // Lives outside the inner scope so that it outlasts the feedback, whose callback holds a
    // reference to it.
    Balloons balloons;
    {
        DesktopFeedback feedback([&](const std::string& text, std::chrono::milliseconds shown_for) {
            balloons.add(text, shown_for);
        });
        feedback.report({Outcome::failed, "Failed to send clip: refused", {}});
        feedback.report({Outcome::nothing_new, "Nothing new selected", {}});
        feedback.report({Outcome::stored, "Captured: kept", "kept"});
    }
    // Three reports give two balloons, in the order reported: "nothing new" stays silent here just
    // as it does with a daemon.
    auto shown = balloons.wait_for(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Failed to send clip: refused");
    EXPECT_EQ(shown[0].second, 10000ms);
    EXPECT_EQ(shown[1].first, "Captured: kept");
    EXPECT_EQ(shown[1].second, 2000ms);
}

// `tessarin capture`: the exit status, the agent's lines and the notification.
TEST_F(NotifyTest, CaptureCommand) {
    start_daemon();
    TestService service;
    Notifier notifier;
    const struct {
        const char* name;
        bool running;
        std::string prior, selected;
        int status;
        std::string line;
        std::optional<std::string> summary;
    } cases[] = {
        {"stored", true, "", "from the command", 0, "Captured: from the command", "Captured: from the command"},
        {"nothing new", true, "same", "same", 1, "Nothing new selected", std::nullopt},
        {"not running", false, "", "lost", 1, NOT_RUNNING_LINE, NOT_RUNNING_LINE},
    };
    // The log keeps growing over the cases, so this counts the notifications expected so far: 1
    // after "stored", still 1 after "nothing new", 2 after "not running".
    size_t notified = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedReader reader(c.prior, c.selected);
        testing::StdoutCapture out;
        const int status =
            capture_command(reader, c.running ? service.client() : Client(testing::dead_port()), notifier);
        EXPECT_EQ(out.take(), c.line + "\n");
        EXPECT_EQ(status, c.status);
        // A stray notification from a silent case is not looked for here; it would upset the count
        // or the last summary in the case that follows.
        if (!c.summary) continue;
        auto n = calls(++notified);
        ASSERT_EQ(n.size(), notified);
        EXPECT_EQ(n.back()["summary"], *c.summary);
    }
}

}  // namespace
}  // namespace tessarin::agent
