#include "activation/platform.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessarin::activation {

namespace {

constexpr uint32_t SOURCE_PAGER = 2;

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    XcbPtr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A value of the startup-notification message: quoted, with \ and " escaped.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char ch : value) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + '"';
}

// "remove: ID=..." in pieces of 20 bytes, the first as _NET_STARTUP_INFO_BEGIN:
// the launcher's feedback (a busy cursor, a task-bar entry) ends.
void send_startup_remove(xcb_connection_t* c, xcb_window_t root, xcb_window_t from, const std::string& id) {
    const std::string message = "remove: ID=" + quoted(id);
    const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
    const size_t total = message.size() + 1;  // with its NUL
    for (size_t at = 0; at < total; at += 20) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 8;
        ev.window = from;
        ev.type = at == 0 ? begin : more;
        const size_t n = std::min<size_t>(20, total - at);
        std::memcpy(ev.data.data8, message.c_str() + at, n);
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&ev));
    }
}

}  // namespace

void x11_activate(QWindow* window, const Activation& activation) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        window->requestActivate();
        return;
    }
    xcb_connection_t* c = x11->connection();
    const auto w = static_cast<xcb_window_t>(window->winId());
    XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return;
    const xcb_window_t root = tree->root;

    uint32_t time = XCB_CURRENT_TIME;
    if (activation.timestamp) {
        time = *activation.timestamp;
    } else if (auto from_id = startup_id_time(activation.token)) {
        time = *from_id;
    }
    if (!activation.token.empty()) {
        // The window manager judges focus stealing by the launch this id names.
        const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_STARTUP_ID"), utf8, 8,
                            static_cast<uint32_t>(activation.token.size()), activation.token.data());
    }

    // What QWindow::requestActivate sends, but as a pager (source 2): the user
    // asked for this window through us, so no focus-stealing rule should stop it.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom(c, "_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = SOURCE_PAGER;
    ev.data.data32[1] = time;
    ev.data.data32[2] = XCB_NONE;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    if (!activation.token.empty()) send_startup_remove(c, root, w, activation.token);
    xcb_flush(c);
}

}  // namespace tessarin::activation
