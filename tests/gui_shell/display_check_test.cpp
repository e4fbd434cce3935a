// The display check made before Qt is asked to connect: real X servers (Xvfb)
// and Unix sockets standing in for a Wayland compositor.

#include "gui/display_check.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/xvfb.h"

namespace tessarin::gui {
namespace {

// Sets or unsets the variables for one case and puts them back afterwards.
class Env {
public:
    // The old value is copied because a later setenv may invalidate the pointer getenv returned.
    // The name is kept as a bare pointer, so it must outlive this object; string literals do.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~Env() {
        // Going backwards matters when a variable was set twice: with A changed to B and then C,
        // the saved values are A and B, and A must be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first, it->second->c_str(), 1);
            else ::unsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A listening Unix socket, as a compositor offers one.
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and its last byte is left alone, so the path stays terminated
        // even if it is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Connections are not accepted here: a client's connect succeeds as soon as the socket
        // listens and the queue has room. Unaccepted ones stay queued, so the backlog limits how
        // many cases can connect.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~Listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Runs one table of settings through display_problem, with one X server and one listening socket
// shared by the rows. Nothing listens at ":4093" or "wayland-8", which stand for displays that are
// gone.
TEST(DisplayCheck, FindsADisplayOrSaysWhy) {
    testing::Xvfb x;
    char tmpl[] = "/tmp/tessarin-display.XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;
    Listener compositor(dir + "/wayland-7");
    using V = std::optional<std::string>;
    // In the table this means an unset variable, and in the last column that no problem is
    // expected.
    const V none;

    static const std::string NO = "no display for the interface (";
    const struct {
        const char* name;
        V platform, display, wayland, runtime;
        std::vector<const char*> args;
        V problem;  // none: usable
    } cases[] = {
        {"offscreen needs nothing", V("offscreen"), none, none, none, {}, none},
        {"X11 reachable", V("xcb"), x.display(), none, none, {}, none},
        {"X11 unreachable", V("xcb"), V(":4093"), none, none, {},
         NO + "cannot connect to the X display :4093)"},
        {"X11 with options", V("xcb:nograb"), x.display(), none, none, {}, none},
        {"nothing set", none, none, none, none, {}, NO + "WAYLAND_DISPLAY is not set; DISPLAY is not set)"},
        {"default, X11 only", none, x.display(), none, none, {}, none},
        {"default, Wayland by name", none, none, V("wayland-7"), dir, {}, none},
        {"default, Wayland by path", none, none, dir + "/wayland-7", none, {}, none},
        {"Wayland socket gone", V("wayland"), none, V("wayland-8"), dir, {},
         NO + "cannot connect to the Wayland display wayland-8)"},
        {"Wayland, then X11", V("wayland;xcb"), x.display(), V("wayland-8"), dir, {}, none},
        {"argument over environment", V("offscreen"), V(":4093"), none, none, {"-platform", "xcb"},
         NO + "cannot connect to the X display :4093)"},
        {"argument names the display", V("xcb"), none, none, none, {"-display", x.display().c_str()}, none},
        {"argument offscreen", none, none, none, none, {"--platform=offscreen"}, none},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so the variables are back before the next row. All four are set
        // or unset, which keeps the machine's own display out of the result.
        Env env;
        env.set("QT_QPA_PLATFORM", c.platform);
        env.set("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", c.wayland);
        env.set("XDG_RUNTIME_DIR", c.runtime);
        std::vector<char*> argv{const_cast<char*>("tessarin")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // As in main, argv ends with a null pointer that argc leaves out: with "-platform" and
        // "xcb" the vector holds four entries and argc is 3.
        argv.push_back(nullptr);
        EXPECT_EQ(display_problem(static_cast<int>(argv.size()) - 1, argv.data()), c.problem) << c.name;
    }
    // This also removes the socket file, so the unlink in the listener's destructor finds nothing
    // and its result is ignored.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessarin::gui
