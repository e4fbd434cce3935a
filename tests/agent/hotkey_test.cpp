// The X11 hot-key listener under a private Xvfb, pressed with xdotool.

#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/hotkey.h"
#include "agent/capture_agent.h"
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

// A top-level window of the test's own, focused, that records the key presses
// it receives. `pid` is written as its _NET_WM_PID when given.
class FocusedWindow {
public:
    FocusedWindow(const std::string& display, std::optional<uint32_t> pid) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        symbols_ = xcb_key_symbols_alloc(conn_);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        if (pid) {
            const char name[] = "_NET_WM_PID";
            auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, sizeof name - 1, name), nullptr);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &*pid);
            std::free(atom);
        }
        xcb_map_window(conn_, window_);
        // The focus can go only to a viewable window: a round trip maps it first.
        sync();
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
    }
    ~FocusedWindow() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(conn_);
    }

    // Presses of the key with this keysym received so far.
    int presses(xcb_keysym_t sym) {
        sync();
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS)
                keys_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            std::free(e);
        }
        int n = 0;
        for (xcb_keycode_t key : keys_)
            if (xcb_key_symbols_get_keysym(symbols_, key, 0) == sym) ++n;
        return n;
    }

    // Waits (a bounded poll) until `n` presses of the key have come.
    int wait_for(xcb_keysym_t sym, int n) {
        for (int i = 0; i < 100 && presses(sym) < n; ++i) std::this_thread::sleep_for(20ms);
        return presses(sym);
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_connection_t* conn_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
    xcb_window_t window_ = 0;
    std::vector<xcb_keycode_t> keys_;
};

constexpr xcb_keysym_t RETURN = 0xff0d, KP_ENTER = 0xff8d, KEY_A = 0x61;

// Ctrl+Enter inside a window of this process keeps its meaning there; in any
// other window it is the hot key.
TEST(AgentHotkey, PressInOwnWindowIsHandedToIt) {
    Xvfb x;
    auto listener = make_x11_listener(x.display());
    ASSERT_TRUE(listener->start());
    Presses presses;
    Running running(*listener, presses);
    {
        FocusedWindow own(x.display(), static_cast<uint32_t>(::getpid()));
        ASSERT_TRUE(x.sh("xdotool key ctrl+Return key ctrl+KP_Enter"));
        EXPECT_EQ(own.wait_for(RETURN, 1), 1);
        EXPECT_EQ(own.wait_for(KP_ENTER, 1), 1);
        // The keyboard is free again after a handed-on press.
        ASSERT_TRUE(x.sh("xdotool key a"));
        EXPECT_EQ(own.wait_for(KEY_A, 1), 1);
    }
    EXPECT_EQ(presses.count(), 0);
    {
        FocusedWindow other(x.display(), static_cast<uint32_t>(::getpid()) + 1);
        ASSERT_TRUE(x.sh("xdotool key ctrl+Return"));
        ASSERT_TRUE(presses.wait_for(1));
        ASSERT_TRUE(x.sh("xdotool key a"));
        EXPECT_EQ(other.wait_for(KEY_A, 1), 1);
        EXPECT_EQ(other.presses(RETURN), 0);
    }
    {
        FocusedWindow unmarked(x.display(), std::nullopt);
        ASSERT_TRUE(x.sh("xdotool key ctrl+KP_Enter"));
        ASSERT_TRUE(presses.wait_for(2));
        ASSERT_TRUE(x.sh("xdotool key a"));
        EXPECT_EQ(unmarked.wait_for(KEY_A, 1), 1);
        EXPECT_EQ(unmarked.presses(KP_ENTER), 0);
    }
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
