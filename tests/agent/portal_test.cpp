// Ctrl+Enter through the desktop portal's GlobalShortcuts, against a stand-in
// portal (portal_standin.py, run by the system's Python for its D-Bus module)
// on a private session bus, and the fallbacks when there is no portal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/hotkey.h"
#include "agent/capture_agent.h"
#include "child.h"
#include "stdout_capture.h"
#include "support/test_service.h"
#include "xvfb.h"

namespace tessarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::SessionBus;
using testing::TestService;

const std::string PORTAL_NAME = "org.freedesktop.portal.Desktop";
const std::string APP_ID = "io.github.tessarin.Tessarin";

// The prior text is always empty, so any non-empty `selected` counts as newly selected.
struct FixedReader : SelectionReader {
    explicit FixedReader(std::string selected) : selected(std::move(selected)) {}
    std::string selected;
    Result<Readings> read() override { return Readings{"", selected}; }
};

// Has no lock, so `reports` may be read only once run() has returned: after joining the agent
// thread, or after calling run() on the test's own thread.
struct RecordingFeedback : Feedback {
    std::vector<Report> reports;
    void report(const Report& r) override { reports.push_back(r); }
};

// Runs a listener on a thread of its own until it ends or is stopped.
class Running {
public:
    Running(HotkeyListener& listener, std::function<void()> on_press)
        : listener_(listener), thread_([this, on_press = std::move(on_press)] {
              // run() blocks for the listener's whole life, so it is called without the lock; only
              // storing the result needs it.
              Status s = listener_.run(on_press);
              std::lock_guard lock(m_);
              result_ = s;
              cv_.notify_all();
          }) {}
    // stop() has to come before join(), which would otherwise wait for a run() that never returns.
    // It is also called when the listener has already ended by itself, as in
    // ClosedSessionEndsTheListener.
    ~Running() {
        listener_.stop();
        thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }
    // Empty after 10 s if the listener is still running, so a test can tell "did not end" from
    // "ended with an error".
    std::optional<Status> wait_for_end() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 10s, [&] { return result_.has_value(); });
        return result_;
    }

private:
    HotkeyListener& listener_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Status> result_;
    // Last member on purpose: members are constructed in this order, and the thread uses the
    // mutex, the condition variable and the result as soon as it starts.
    std::thread thread_;
};

class PortalTest : public ::testing::Test {
protected:

    // "accept", "decline", "unlisted" or "absent" (owns the name, offers nothing).
    void start_portal(const std::string& answer) {
        portal_.reset();
        std::filesystem::remove(record_);
        portal_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TESSARIN_PORTAL_STANDIN, record_, answer});
        ASSERT_TRUE(testing::wait_until([] { return SessionBus::has_owner(PORTAL_NAME); }))
            << "the stand-in portal did not start";
    }

    // Presses a shortcut as the desktop would.
    static bool activate(const std::string& id) {
        return testing::sh("dbus-send --session --print-reply --dest=" + PORTAL_NAME +
                           " /org/freedesktop/portal/desktop io.github.tessarin.PortalStandIn.Activate string:" + id +
                           " >/dev/null");
    }
    static bool close_session() {
        return testing::sh("dbus-send --session --print-reply --dest=" + PORTAL_NAME +
                           " /org/freedesktop/portal/desktop io.github.tessarin.PortalStandIn.CloseSession >/dev/null");
    }

    // Reads the record once, one JSON object per line, without waiting. Call it after start() has
    // returned, when the calls of the setup have been made.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    static size_t stored(const TestService& service) {
        ClipQuery q;
        q.untagged_only = true;
        return service.client().list_clips(q).items.size();
    }

    static std::unique_ptr<HotkeyListener> listener() { return make_portal_listener({nullptr, APP_ID}); }

    // One bus for the whole process: libdbus reads the session bus address once.
    static SessionBus& bus() {
        static SessionBus bus;
        return bus;
    }

    SessionBus& bus_ = bus();
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // are members, declared before app_, and not temporaries.
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
    testing::TempDir dir_;
    const std::string record_ = dir_.file("calls");
    std::unique_ptr<Child> portal_;  // after dir_: ends before it is removed
};

TEST_F(PortalTest, BindsCtrlEnterAndCapturesOnActivation) {
    start_portal("accept");
    auto portal = listener();
    ASSERT_TRUE(portal->start());

    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0]["method"], "Register");
    EXPECT_EQ(c[0]["app_id"], APP_ID);
    EXPECT_EQ(c[1]["method"], "CreateSession");
    EXPECT_EQ(c[2]["method"], "BindShortcuts");
    // json::array is spelled out because a bare list holding one pair that begins with a string
    // would be read as an object. The expected value is [["capture", {...}]]: a list of pairs of
    // id and options.
    const nlohmann::json expected = nlohmann::json::array(
        {{"capture", {{"description", "Capture the selected text"}, {"preferred_trigger", "CTRL+Return"}}}});
    EXPECT_EQ(c[2]["shortcuts"], expected);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the handle may vary.
    EXPECT_EQ(c[2]["session_handle"].get<std::string>().rfind("/org/freedesktop/portal/desktop/session/", 0), 0u);

    TestService service;
    FixedReader reader("selected in a Wayland window");
    std::mutex m;
    std::condition_variable cv;
    std::thread::id pressed_on;
    int presses = 0;
    {
        // The inner scope stops and joins the listener before the checks below, so `presses` can
        // then be read without the lock. `lock` is declared after `running` and is therefore
        // released first, which lets a late callback finish instead of blocking the join.
        Running running(*portal, [&] {
            // Captures before counting the press, so once the waiting test sees presses == 1 the
            // clip has already been sent.
            on_capture(reader, service.client());
            std::lock_guard lock(m);
            pressed_on = std::this_thread::get_id();
            ++presses;
            cv.notify_all();
        });
        // Another program's shortcut is not ours; the next one is.
        ASSERT_TRUE(activate("something-else"));
        ASSERT_TRUE(activate("capture"));
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return presses == 1; }));
        EXPECT_EQ(pressed_on, running.id());  // the capture runs where run() was called
    }
    ClipQuery q;
    q.untagged_only = true;
    auto clips = service.client().list_clips(q).items;
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].content.str(), "selected in a Wayland window");
    EXPECT_EQ(clips[0].source.value_or(""), "hotkey");
    // Checked again now that the listener has ended: had the foreign shortcut been taken for ours,
    // there would be a second press.
    EXPECT_EQ(presses, 1);
}

TEST_F(PortalTest, StartFailuresNameTheReason) {
    const struct {
        const char* answer;  // nullptr: no portal at all
        const char* reason;
    } cases[] = {
        {nullptr, "no desktop portal is running"},
        {"absent", "the desktop portal offers no global shortcuts"},
        {"decline", "the shortcut was declined"},
        {"unlisted", "the shortcut was declined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "no portal");
        if (c.answer) {
            start_portal(c.answer);
        } else {
            portal_.reset();
        }
        // Each case gets a new listener, so no state of a failed start carries over to the next
        // one.
        auto portal = listener();
        Status s = portal->start();
        EXPECT_FALSE(s);
        EXPECT_EQ(s.error(), c.reason);
    }
}

TEST_F(PortalTest, ClosedSessionEndsTheListener) {
    start_portal("accept");
    auto portal = listener();
    ASSERT_TRUE(portal->start());
    // Nothing calls stop() before wait_for_end(), so a result can only come from the portal
    // closing the session.
    Running running(*portal, [] {});
    ASSERT_TRUE(close_session());
    auto ended = running.wait_for_end();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error(), "the desktop closed the shortcut session");
}

TEST_F(PortalTest, WithoutPortalTheAgentFallsBackToX11) {
    testing::Xvfb x;
    TestService service;
    FixedReader reader("selected in an X11 window");
    auto portal = listener();
    auto x11 = make_x11_listener(x.display());
    RecordingFeedback feedback;
    testing::StdoutCapture err(STDERR_FILENO);
    // run() blocks while the X11 listener works, so it gets its own thread. The standard error
    // capture is set up before that, or the fallback line could be missed.
    std::thread agent([&] { run(portal.get(), x11.get(), reader, service.client(), &feedback); });
    bool captured = false;
    // The agent may not have grabbed the key yet, so a press can get lost and is repeated: up to
    // 200 presses, each followed by up to 10 looks 20 ms apart. More than one press may therefore
    // be captured, which is why the checks ask for at least one clip and look at the first report
    // only.
    for (int i = 0; i < 200 && !captured; ++i) {
        x.sh("xdotool key ctrl+Return");
        for (int j = 0; j < 10 && !captured; ++j) {
            captured = stored(service) >= 1;
            if (!captured) std::this_thread::sleep_for(20ms);
        }
    }
    // Ends run() in the agent thread. Only after the join may `feedback` and the captured output
    // be read.
    x11->stop();
    agent.join();
    EXPECT_TRUE(captured);
    EXPECT_EQ(err.take(),
              "Global shortcuts portal unavailable: no desktop portal is running; Ctrl+Enter works in X11 "
              "windows only (for the others, bind a key to \"tessarin capture\")\n");
    // Falling back is not a failure to report on the desktop; the capture is.
    ASSERT_FALSE(feedback.reports.empty());
    EXPECT_EQ(feedback.reports[0].outcome, Outcome::stored);
}

TEST_F(PortalTest, WithNeitherPortalNorXOneLineNamesTheCommand) {
    TestService service;
    FixedReader reader("x");
    auto portal = listener();
    RecordingFeedback feedback;
    testing::StdoutCapture out;
    testing::StdoutCapture err(STDERR_FILENO);
    // With no listener left to wait on, run() returns 1 at once, so no thread is needed.
    EXPECT_EQ(run(portal.get(), nullptr, reader, service.client(), &feedback), 1);
    const std::string line =
        "No global hot key: no desktop portal is running; bind a key to \"tessarin capture\" in the desktop's "
        "keyboard settings";
    EXPECT_EQ(err.take(), line + "\n");
    // The greeting still goes to standard output; the reason goes to standard error and, without
    // the newline, into the single report.
    EXPECT_EQ(out.take(), "Tessarin agent running \u2014 press Ctrl+Enter to capture selected text\n");
    ASSERT_EQ(feedback.reports.size(), 1u);
    EXPECT_EQ(feedback.reports[0].outcome, Outcome::hotkey_unavailable);
    EXPECT_EQ(feedback.reports[0].line, line);
}

}  // namespace
}  // namespace tessarin::agent
