// The X11 hot-key listener under a private Xvfb, pressed with xdotool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/hotkey.h"
#include "agent/tray.h"
#include "stdout_capture.h"
#include "support/test_service.h"
#include "xvfb.h"

namespace tessarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::Xvfb;

// Counts presses; the first one can be held open to play a long capture.
class Presses {
public:
    void on_press() {
        std::unique_lock lock(m_);
        ++count_;
        cv_.notify_all();
        if (hold_first_ && count_ == 1) cv_.wait(lock, [&] { return released_; });
    }
    bool wait_for(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(m_);
        return count_;
    }
    void hold_first() { hold_first_ = true; }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
    bool hold_first_ = false;
    bool released_ = false;
};

class Running {
public:
    Running(HotkeyListener& listener, Presses& presses)
        : listener_(listener), thread_([&] { result_ = listener.run([&] { presses.on_press(); }); }) {}
    ~Running() {
        listener_.stop();
        thread_.join();
    }
    const Status& result() const { return result_; }

private:
    HotkeyListener& listener_;
    Status result_;
    std::thread thread_;
};

TEST(AgentHotkey, FiresForBothEnterKeysWhateverTheLocks) {
    Xvfb x;
    auto listener = make_x11_listener(x.display());
    ASSERT_TRUE(listener->start());
    Presses presses;
    {
        Running running(*listener, presses);
        ASSERT_TRUE(x.sh("xdotool key ctrl+Return"));
        ASSERT_TRUE(presses.wait_for(1));
        ASSERT_TRUE(x.sh("xdotool key ctrl+KP_Enter"));
        ASSERT_TRUE(presses.wait_for(2));
        // Without Ctrl, the key belongs to the focused window.
        ASSERT_TRUE(x.sh("xdotool key Return key KP_Enter"));
        ASSERT_TRUE(x.sh("xdotool key Num_Lock key ctrl+Return"));
        ASSERT_TRUE(presses.wait_for(3));
        ASSERT_TRUE(x.sh("xdotool key Caps_Lock key ctrl+KP_Enter"));
        ASSERT_TRUE(presses.wait_for(4));
        ASSERT_TRUE(x.sh("xdotool key Num_Lock key ctrl+Return"));
        ASSERT_TRUE(presses.wait_for(5));
        EXPECT_EQ(presses.count(), 5);
    }
}

TEST(AgentHotkey, PressesDuringACaptureAreDropped) {
    Xvfb x;
    auto listener = make_x11_listener(x.display());
    ASSERT_TRUE(listener->start());
    Presses presses;
    presses.hold_first();
    Running running(*listener, presses);
    ASSERT_TRUE(x.sh("xdotool key ctrl+Return"));
    ASSERT_TRUE(presses.wait_for(1));
    // xdotool returns once the server has handled its keys.
    ASSERT_TRUE(x.sh("xdotool key ctrl+Return key ctrl+Return key ctrl+KP_Enter"));
    presses.release();
    // The next press after the capture is served, and it is the second one.
    ASSERT_TRUE(x.sh("xdotool key ctrl+Return"));
    ASSERT_TRUE(presses.wait_for(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presses.count(), 2);
}

TEST(AgentHotkey, StartFailuresNameTheReason) {
    Xvfb x;
    auto holder = make_x11_listener(x.display());
    ASSERT_TRUE(holder->start());
    auto second = make_x11_listener(x.display());
    Status taken = second->start();
    EXPECT_EQ(taken.error(), "Ctrl+Enter is already taken by another program");

    auto nowhere = make_x11_listener(":4093");
    EXPECT_EQ(nowhere->start().error(), "cannot connect to the X display :4093 to listen for Ctrl+Enter");

    const char* saved = std::getenv("DISPLAY");
    std::string saved_display = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto unset = make_x11_listener();
    EXPECT_EQ(unset->start().error(), "no X11 display to listen for Ctrl+Enter (DISPLAY is not set)");
    if (saved) ::setenv("DISPLAY", saved_display.c_str(), 1);

    // The agent then ends with one line on standard error, after its greeting.
    struct NoReader : SelectionReader {
        Result<Readings> read() override { return Readings{}; }
    } reader;
    auto agent_listener = make_x11_listener(x.display());
    testing::StdoutCapture out;
    testing::StdoutCapture err(STDERR_FILENO);
    EXPECT_EQ(run(*agent_listener, reader, Client(testing::dead_port())), 1);
    EXPECT_EQ(err.take(), "Hot-key listener failed to start: Ctrl+Enter is already taken by another program\n");
    EXPECT_EQ(out.take(), "Tessarin agent running \u2014 press Ctrl+Enter to capture selected text\n");
}

}  // namespace
}  // namespace tessarin::agent
