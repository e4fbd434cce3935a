/*
 * Reads and changes the X11 active window over an xcb connection opened for each call. Both entry
 * points build a Connection, give up unless it is ok(), and read the root window's
 * _NET_ACTIVE_WINDOW property; return_focus() also sends an activation request and then polls that
 * property until it names the window or the limit passes.
 */
#include "gui/focus_return.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "desktop/session.h"

namespace tessarin::gui {

namespace {

constexpr uint32_t SOURCE_PAGER = 2;

// The constructor may stop at any step and leaves the later fields at zero, so ok() must be
// checked before the other members are used.
struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t active = XCB_ATOM_NONE;
    Connection() {
        if (desktop::is_wayland_session()) return;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        int screen_number = 0;
        c = xcb_connect(nullptr, &screen_number);
        // xcb_connect() hands back an object even when it fails, and that too has to be released,
        // which the destructor does.
        if (xcb_connection_has_error(c)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        root = it.data->root;
        const char* name = "_NET_ACTIVE_WINDOW";
        // The 1 asks for the atom only if it already exists; otherwise the reply holds
        // XCB_ATOM_NONE and ok() turns false.
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        if (reply) active = reply->atom;
        std::free(reply);
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return c && !xcb_connection_has_error(c) && root && active != XCB_ATOM_NONE; }

    std::optional<uint32_t> active_window() const {
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::optional<uint32_t> out;
        // A property that is not set comes back with format 0 and no value, so nothing is copied
        // from it.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
            uint32_t w = 0;
            std::memcpy(&w, xcb_get_property_value(reply), 4);
            if (w) out = w;
        }
        std::free(reply);
        return out;
    }
};

}  // namespace

std::optional<uint32_t> active_x11_window() {
    Connection x;
    if (!x.ok()) return std::nullopt;
    return x.active_window();
}

bool return_focus(uint32_t window, std::chrono::milliseconds limit) {
    Connection x;
    if (!x.ok()) return false;
    // The limit starts after the connection is made and does not cover the time that took.
    const auto end = std::chrono::steady_clock::now() + limit;
    if (x.active_window() == window) return true;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = x.active;
    ev.data.data32[0] = SOURCE_PAGER;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x.c, 0, x.root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(x.c);
    while (std::chrono::steady_clock::now() < end) {
        if (x.active_window() == window) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last sleep can run past the end, so one more look decides; with a limit of zero this is
    // the only look after the request.
    return x.active_window() == window;
}

}  // namespace tessarin::gui
