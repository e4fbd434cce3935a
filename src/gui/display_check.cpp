/*
 * Finds out whether a display can be reached by briefly connecting to it and closing the
 * connection again. The platform list and the X display name come from the command line first,
 * then from the environment. The platforms are tried in order: the first usable one ends the
 * search, and the reasons of those that failed are joined into one message.
 */
#include "gui/display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tessarin::gui {

namespace {

// An unset variable and an empty one both come back as an empty string, which callers treat as not
// given.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value after `option` ("-platform xcb" or "--platform=xcb"), if given.
std::string argument(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        std::string_view arg = argv[i];
        // Drops one dash, so "--platform=xcb" is compared as "-platform=xcb" and both spellings
        // match the same option.
        if (arg.size() > 2 && arg.substr(0, 2) == "--") arg.remove_prefix(1);
        if (arg == option && i + 1 < argc && argv[i + 1]) return argv[i + 1];
        if (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=')
            return std::string(arg.substr(option.size() + 1));
    }
    return {};
}

std::vector<std::string> split(const std::string& list, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(separator, start);
        // For the last part end is npos, and substr clamps the oversized count to the rest of the
        // list. An empty list gives one empty part.
        parts.push_back(list.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::string> x11_problem(const std::string& display) {
    if (display.empty()) return "DISPLAY is not set";
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    const bool failed = xcb_connection_has_error(conn) != 0;
    // xcb_connect returns a connection object even on failure, so it is released on both paths,
    // after the error has been read.
    xcb_disconnect(conn);
    if (failed) return "cannot connect to the X display " + display;
    return std::nullopt;
}

std::optional<std::string> wayland_problem() {
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) return "WAYLAND_DISPLAY is not set";
    std::string path = name;
    // A relative name is looked up in the runtime directory: "wayland-0" under "/run/user/1000"
    // becomes "/run/user/1000/wayland-0". An absolute path is used as it stands.
    if (name.front() != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) return "XDG_RUNTIME_DIR is not set for the Wayland display " + name;
        path = runtime + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path exactly as long as the array is refused too, since the copy below needs one more byte
    // for the terminating zero.
    if (path.size() >= sizeof addr.sun_path) return "the Wayland display path is too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return "cannot connect to the Wayland display " + name;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> display_problem(int argc, char** argv) {
    std::string platforms = argument(argc, argv, "-platform");
    if (platforms.empty()) platforms = env("QT_QPA_PLATFORM");
    if (platforms.empty()) platforms = "wayland;xcb";
    std::string x_display = argument(argc, argv, "-display");
    if (x_display.empty()) x_display = env("DISPLAY");

    std::string reasons;
    for (const std::string& entry : split(platforms, ';')) {
        const std::string name = entry.substr(0, entry.find(':'));  // "xcb:option=value"
        std::optional<std::string> problem;
        if (name == "xcb")
            problem = x11_problem(x_display);
        else if (name.rfind("wayland", 0) == 0)
            problem = wayland_problem();
        else if (!name.empty())
            return std::nullopt;  // offscreen, minimal, vnc...: no display to reach
        if (!problem) return std::nullopt;
        // With neither variable set, the default list yields "WAYLAND_DISPLAY is not set; DISPLAY
        // is not set".
        reasons += (reasons.empty() ? "" : "; ") + *problem;
    }
    return "no display for the interface (" + reasons + ")";
}

}  // namespace tessarin::gui
