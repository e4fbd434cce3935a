// The activation helper under Xvfb with openbox, set not to focus new windows
// on its own: a burst of requests while the window is being shown leaves it
// mapped and active, with the same native window and flags. Under a headless
// sway: a token from another client brings a window in the background forward.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "activation/activate.h"
#include "agent/child.h"
#include "agent/sway.h"
#include "agent/xvfb.h"
#include "wayland_token.h"

namespace tessarin::activation {
namespace {

using namespace std::chrono_literals;

template <class T>
struct FreeDeleter {
    // XCB allocates replies with malloc and leaves them to the caller, so they must go back
    // through free; the default deleter would call delete on them.
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

// What the window manager says, read on a connection of the test's own.
class Observer {
public:
    explicit Observer(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Observer() { xcb_disconnect(c_); }

    // The second argument of 0 creates the atom if nobody has interned it, so a name the window
    // manager never used still gives a valid atom. 0 comes back only when there is no reply.
    xcb_atom_t atom(const char* name) {
        XcbPtr<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : 0;
    }
    // Gives the raw bytes of the value, whatever its type. The limit of 1024 counts 4-byte units,
    // so up to 4096 bytes are read. A property that is not set and a request that fails both give
    // an empty string.
    std::string property(xcb_window_t w, const char* name) {
        XcbPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
        if (!r) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                           static_cast<size_t>(xcb_get_property_value_length(r.get())));
    }
    // The property holds a window id as 32 bits in the client's byte order, so the first four
    // bytes are copied out as they are. Fewer than four bytes means nothing has been announced,
    // reported as 0, which is no window's id.
    xcb_window_t active() {
        const std::string v = property(root_, "_NET_ACTIVE_WINDOW");
        if (v.size() < 4) return 0;
        xcb_window_t w;
        std::memcpy(&w, v.data(), 4);
        return w;
    }
    bool managed() { return property(root_, "_NET_SUPPORTING_WM_CHECK").size() >= 4; }
    // Viewable is stricter than mapped: all ancestors must be mapped too, including any frame the
    // window manager has put around the window. A window that no longer exists gives no reply and
    // counts as not viewable.
    bool viewable(xcb_window_t w) {
        XcbPtr<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

// Runs the event loop until `condition` holds or 10 s pass.
bool spin_until(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Qt's timers and window events are handled only here, so a plain sleep would leave the
        // windows and the burst timer below standing still. The 10 is a limit in milliseconds on
        // one pass, after which the condition is tested again.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(Activation, BurstWhileShowingLeavesTheWindowActive) {
    // Declared first and so destroyed last: the widgets, the application, the observer's
    // connection and openbox all go before the display they use.
    testing::Xvfb x;
    testing::TempDir dir;
    const std::string rc = dir.file("rc.xml");
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before openbox starts.
    std::ofstream(rc) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                         "<focus><focusNew>no</focusNew></focus></openbox_config>\n";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // openbox sets its check window before it manages windows; --startup runs
    // once it does.
    const std::string ready = dir.file("ready");
    testing::Child openbox({"openbox", "--sm-disable", "--config-file", rc, "--startup", "touch " + ready});
    Observer wm(x.display());
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(ready) && wm.managed(); }))
        << "openbox did not start";

    int argc = 1;
    // QApplication keeps referring to argc and argv, so these locals must outlive it; the array is
    // writable because argv takes char*.
    char name[] = "activation_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    QWidget other;
    other.setWindowTitle("other");
    other.resize(200, 100);
    other.show();
    ASSERT_TRUE(spin_until([&] { return wm.viewable(other.winId()); }));
    bring_forward(&other);
    // Another window holds the focus first, so the target has to take it over and cannot be active
    // by default.
    ASSERT_TRUE(spin_until([&] { return wm.active() == other.winId(); }));

    QWidget target;
    target.setWindowTitle("target");
    target.resize(300, 200);
    // Asking for the id forces the native window into being. Changing the window flags later could
    // make Qt create a new one with another id, which the comparisons at the end would show.
    const WId id = target.winId();  // the native window, made before
    const Qt::WindowFlags flags = target.windowFlags();
    const Activation request{"tessarin-activation-test", std::nullopt};

    target.show();
    int sent = 0;
    QTimer burst;
    burst.setInterval(10);
    QObject::connect(&burst, &QTimer::timeout, [&] {
        bring_forward(&target, request);
        // Stopping at exactly 50 holds the count there; the wait below tests for equality and
        // would time out if the count ran past it. At 10 ms apart, the requests cover about half a
        // second from the call to show().
        if (++sent == 50) burst.stop();
    });
    burst.start();
    ASSERT_TRUE(spin_until([&] { return sent == 50; }));
    // The X server, the window manager and Qt must all agree, since Qt's own idea of the active
    // window can differ from the window manager's.
    EXPECT_TRUE(spin_until([&] { return wm.viewable(id) && wm.active() == id && QApplication::activeWindow() == &target; }))
        << "active window: " << wm.active() << ", target: " << id;
    EXPECT_EQ(target.winId(), id);
    EXPECT_EQ(target.windowFlags(), flags);
    EXPECT_EQ(wm.property(id, "_NET_STARTUP_ID"), request.token);
}

// Lines of a record file.
std::vector<std::string> lines(const std::string& path) {
    // A file that does not exist yet gives an empty list, so callers can poll before the window
    // has written anything.
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Activation, WaylandTokenFromAnotherClientBringsTheWindowForward) {
    testing::Sway sway;
    if (!sway.running()) GTEST_SKIP() << "headless sway could not start here";
    const std::filesystem::path runtime = std::filesystem::path(sway.wayland_display()).parent_path();
    std::string ipc;
    for (const auto& entry : std::filesystem::directory_iterator(runtime))
        if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc = entry.path();
    ASSERT_FALSE(ipc.empty());
    // By default sway only marks a window urgent when asked to activate it.
    ASSERT_TRUE(testing::sh("swaymsg -s " + ipc + " focus_on_window_activation focus >/dev/null"));

    testing::TempDir dir;
    // The variables are passed through env, so they reach only the launched clients and leave the
    // test's own environment alone.
    const std::vector<std::string> env{"env", "QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + sway.wayland_display(),
                                       "XDG_RUNTIME_DIR=" + dir.file("")};
    const std::string window_record = dir.file("window");
    auto argv = env;
    argv.push_back(TESSARIN_ACTIVATION_WINDOW);
    argv.push_back(window_record);
    testing::Child window(argv);
    ASSERT_TRUE(testing::wait_until([&] { return lines(window_record) == std::vector<std::string>{"active"}; }));

    // Another window takes the focus, as the user's work would.
    argv = env;
    argv.push_back(TESSARIN_PASTE_TARGET);
    argv.push_back(dir.file("other"));
    testing::Child other(argv);
    ASSERT_TRUE(testing::wait_until([&] { return lines(window_record).size() == 2; }));
    ASSERT_EQ(lines(window_record).back(), "inactive");

    const std::string token = testing::activation_token(sway.wayland_display());
    ASSERT_FALSE(token.empty());
    // The window polls for this file, trims the newline and writes "asked" just before it requests
    // activation, so "active" after "asked" in the record below shows that the focus followed the
    // request.
    std::ofstream(window_record + ".token") << token << "\n";
    EXPECT_TRUE(testing::wait_until([&] {
        return lines(window_record) == std::vector<std::string>{"active", "inactive", "asked", "active"};
    }));
}

// The time is the number after the last "_TIME", so "a_TIME1_TIME42" gives 42. It must be all
// digits, not zero and fit in 32 bits: 99999999999 exceeds 4294967295 and gives none.
TEST(Activation, StartupIdTime) {
    const struct {
        const char* id;
        std::optional<uint32_t> time;
    } cases[] = {
        {"kwin-1234-5678-host_TIME9876543", 9876543u},
        {"gtk_TIME0", std::nullopt},
        {"no-time-here", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12ab", std::nullopt},
        {"x_TIME99999999999", std::nullopt},
        {"a_TIME1_TIME42", 42u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(startup_id_time(c.id), c.time);
    }
}

TEST(Activation, TokenIsTakenFromTheEnvironment) {
    ::setenv("DESKTOP_STARTUP_ID", "id_TIME5", 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_EQ(take_from_environment().token, "id_TIME5");
    // Taking the token also removes the variable, so it is not used twice or inherited by programs
    // started later.
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    ::setenv("XDG_ACTIVATION_TOKEN", "wayland-token", 1);
    EXPECT_EQ(take_from_environment().token, "wayland-token");
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_TRUE(take_from_environment().token.empty());
}

}  // namespace
}  // namespace tessarin::activation
