/*
 * Takes a hot key on X11 by grabbing it on the root window and calls on_press for each press
 * outside this process's own windows. start() connects, finds the keycodes and places the grabs;
 * run() then waits on the X socket and on an eventfd that stop() writes to. The grabs freeze the
 * keyboard at each press, so every press read must go through allow_press, which decides whose it
 * is and thaws the keyboard. Apart from stop(), everything uses the one connection from its
 * caller's thread.
 */
#include "agent/hotkey.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace tessarin::agent {

namespace {

constexpr xcb_keysym_t KEYSYM_RETURN = 0xff0d;
constexpr xcb_keysym_t KEYSYM_KP_ENTER = 0xff8d;
constexpr xcb_keysym_t KEYSYM_V = 0x0076;
constexpr xcb_keysym_t KEYSYM_NUM_LOCK = 0xff7f;
// The X error that a key grab gets when another client already holds the same key with the same
// modifiers.
constexpr uint8_t BAD_ACCESS = 10;

// XCB hands out replies, events and errors as malloc memory, so they must be released with free(),
// not delete.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct KeySymbolsDeleter {
    void operator()(xcb_key_symbols_t* k) const { xcb_key_symbols_free(k); }
};

// One symbol can sit on several keys, hence a list, which XCB ends with XCB_NO_SYMBOL. A symbol on
// no key gives an empty vector.
std::vector<xcb_keycode_t> keycodes_for(xcb_key_symbols_t* symbols, xcb_keysym_t sym) {
    std::vector<xcb_keycode_t> codes;
    XcbPtr<xcb_keycode_t> list(xcb_key_symbols_get_keycode(symbols, sym));
    if (!list) return codes;
    for (xcb_keycode_t* c = list.get(); *c != XCB_NO_SYMBOL; ++c) codes.push_back(*c);
    return codes;
}

class X11Listener : public HotkeyListener {
public:
    X11Listener(std::string display, HotKey key) : display_(std::move(display)), key_(key), key_name_(hotkey_name(key)) {
        // An eventfd can be written from another thread and polled next to the X socket, so stop()
        // can wake a run() that is blocked.
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~X11Listener() override {
        if (conn_) xcb_disconnect(conn_);  // also releases the grabs
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    Status start() override {
        if (display_.empty()) {
            const char* env = std::getenv("DISPLAY");
            if (!env || !*env) return Status::failure("no X11 display to listen for " + key_name_ + " (DISPLAY is not set)");
            display_ = env;
        }
        int screen_number = 0;
        conn_ = xcb_connect(display_.c_str(), &screen_number);
        // xcb_connect returns an object even when it fails, so the error has to be asked for; the
        // destructor disconnects it in both cases.
        if (xcb_connection_has_error(conn_)) {
            return Status::failure("cannot connect to the X display " + display_ + " to listen for " + key_name_);
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        // Steps to the screen named in the display: ":0.1" gives number 1 and one step. `rem` at
        // zero means that the list ended first.
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return Status::failure("the X display " + display_ + " has no screen " + std::to_string(screen_number));
        root_ = it.data->root;
        const xcb_window_t root = root_;
        net_active_window_ = intern("_NET_ACTIVE_WINDOW");
        net_wm_pid_ = intern("_NET_WM_PID");

        std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter> symbols(xcb_key_symbols_alloc(conn_));
        std::vector<xcb_keycode_t> keys;
        uint16_t modifiers = XCB_MOD_MASK_CONTROL;
        if (key_ == HotKey::pick) {
            keys = keycodes_for(symbols.get(), KEYSYM_V);
            modifiers |= XCB_MOD_MASK_1;  // Alt
            if (keys.empty()) return Status::failure("the X keyboard has no V key");
        } else {
            keys = keycodes_for(symbols.get(), KEYSYM_RETURN);
            for (auto c : keycodes_for(symbols.get(), KEYSYM_KP_ENTER)) keys.push_back(c);
            // Either Enter key is enough; this fails only when the keyboard has neither.
            if (keys.empty()) return Status::failure("the X keyboard has no Enter key");
        }

        const uint16_t num_lock = num_lock_mask(symbols.get());
        // A grab matches the modifier state exactly, so each combination of lock keys needs its
        // own. With Ctrl as 4, Caps Lock as 2 and Num Lock on Mod2 as 16, the masks are 4, 6, 20
        // and 22; with one Return and one keypad Enter that makes 8 grabs.
        std::vector<uint16_t> locks = {0, XCB_MOD_MASK_LOCK};
        if (num_lock != 0 && num_lock != XCB_MOD_MASK_LOCK) {
            locks.push_back(num_lock);
            locks.push_back(num_lock | XCB_MOD_MASK_LOCK);
        }

        // All grabs are sent before the first answer is awaited, which saves a round trip for
        // each.
        std::vector<xcb_void_cookie_t> cookies;
        for (auto key : keys) {
            for (auto lock : locks) {
                // The keyboard freezes on each press until the press is either
                // handed on (our own window is active) or taken (allow_press).
                cookies.push_back(xcb_grab_key_checked(conn_, 0, root, modifiers | lock, key,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
            }
        }
        Status result;
        // Each cookie is checked, even after a failure, but the first error makes the message. One
        // refused combination fails start(); those granted last until the connection closes.
        for (auto cookie : cookies) {
            XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
            if (error && result.ok()) {
                result = error->error_code == BAD_ACCESS
                             ? Status::failure(key_name_ + " is already taken by another program")
                             : Status::failure("cannot take " + key_name_ + " (X error " +
                                               std::to_string(error->error_code) + ")");
            }
        }
        return result;
    }

    Status run(const std::function<void()>& on_press) override {
        if (!conn_ || xcb_connection_has_error(conn_)) return Status::failure("the listener was not started");
        const int x_fd = xcb_get_file_descriptor(conn_);
        for (;;) {
            // XCB may already hold events in its own queue, where poll() cannot see them, so the
            // queue is emptied before each wait.
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(conn_)}) {
                // The mask removes the bit that marks events sent by another client. Other events,
                // such as key releases, are skipped.
                if ((event->response_type & 0x7f) != XCB_KEY_PRESS) continue;
                if (!allow_press()) continue;
                on_press();
                drop_queued_presses();
            }
            // A null event means either an empty queue or a broken connection; this tells them
            // apart.
            if (xcb_connection_has_error(conn_)) return Status::failure("lost the connection to the X display " + display_);
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Status::failure("poll failed");
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                // Reading sets the counter back to zero; otherwise the next run() would return at
                // once.
                ssize_t ignored = ::read(stop_fd_, &n, sizeof n);
                (void)ignored;
                return Status();
            }
        }
    }

    void stop() override {
        // Adds to the eventfd's counter, so several calls before run() looks make one wake-up, and
        // a call made before run() is kept.
        uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
        (void)ignored;
    }

private:
    // The modifier bit that Num_Lock is mapped to (usually Mod2), 0 if none.
    uint16_t num_lock_mask(xcb_key_symbols_t* symbols) {
        std::vector<xcb_keycode_t> codes = keycodes_for(symbols, KEYSYM_NUM_LOCK);
        XcbPtr<xcb_get_modifier_mapping_reply_t> map(
            xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
        if (!map || codes.empty()) return 0;
        const xcb_keycode_t* mod_keys = xcb_get_modifier_mapping_keycodes(map.get());
        const int per_mod = map->keycodes_per_modifier;
        // The map has eight rows of `per_mod` keycodes, one row per modifier bit. With four per
        // row, a Num Lock key at index 16 is in row 4 and gives 1 << 4 = 16, which is Mod2. Zeros
        // are unused places.
        for (int mod = 0; mod < 8; ++mod) {
            for (int j = 0; j < per_mod; ++j) {
                xcb_keycode_t k = mod_keys[mod * per_mod + j];
                for (auto c : codes) {
                    if (k != 0 && k == c) return static_cast<uint16_t>(1u << mod);
                }
            }
        }
        return 0;
    }

    // Thaws the keyboard that a press froze. Our own window active: the press is
    // replayed to it as if no grab existed (Ctrl+Enter keeps its meaning inside
    // Tessarin) and false is returned. Otherwise the press is ours: true.
    bool allow_press() {
        // Asked while the keyboard is still frozen, so the keys typed after this press wait until
        // it is settled who gets it.
        const bool ours = own_window_active();
        xcb_allow_events(conn_, ours ? XCB_ALLOW_REPLAY_KEYBOARD : XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
        // XCB buffers requests; without the flush the keyboard could stay frozen while run()
        // sleeps in poll().
        xcb_flush(conn_);
        return !ours;
    }

    // A round trip puts every event the server produced so far into the queue;
    // the presses among them came during the capture and are dropped. Each of
    // them froze the keyboard again and the presses behind it wait in the
    // server, so this repeats until a round trip brings no press.
    void drop_queued_presses() {
        for (bool dropped = true; dropped;) {
            dropped = false;
            // The reply's content is not used; waiting for it is what brings the earlier events
            // in.
            XcbPtr<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
            // Reads only what is queued already, not the socket, so each pass handles just what
            // the round trip brought.
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_queued_event(conn_)}) {
                if ((event->response_type & 0x7f) != XCB_KEY_PRESS) continue;
                // A dropped press must be thawed too, or the keyboard would stay frozen. In one of
                // our own windows it is still replayed there.
                allow_press();
                dropped = true;
            }
            if (xcb_connection_has_error(conn_)) return;
        }
    }

    xcb_atom_t intern(const char* name) {
        // The 0 asks the server to create a name it does not know yet, so XCB_ATOM_NONE comes back
        // only when the request fails.
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The first 32-bit value of a window property, if the window has one.
    std::optional<uint32_t> property32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, type, 0, 1), nullptr));
        // A missing property has format 0, and one of another type comes back with no value; the
        // length is counted in bytes.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        uint32_t value;
        std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
        return value;
    }

    // Whether the window with the input focus (or a window around it) or the
    // desktop's active window belongs to this process: Qt marks its windows
    // with _NET_WM_PID.
    bool own_window_active() {
        XcbPtr<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        // Either answer is enough: the focus is tried first, then the window that the window
        // manager names as active.
        if (focus && is_own(focus->focus)) return true;
        const auto active = property32(root_, net_active_window_, XCB_ATOM_WINDOW);
        return active && is_own(*active);
    }

    bool is_own(xcb_window_t window) {
        const auto pid = static_cast<uint32_t>(::getpid());
        // A window manager's frames put a few windows between a client and the root.
        for (int depth = 0; depth < 8; ++depth) {
            // None and PointerRoot are special focus values, not windows, so there is nothing to
            // ask about them; reaching the root means that no window on the way was ours.
            if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) return false;
            // A window without the property gives an empty optional, which is unequal to every
            // pid, and the climb goes on to its parent.
            if (property32(window, net_wm_pid_, XCB_ATOM_CARDINAL) == pid) return true;
            XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
            // The window may have closed in the meantime; it then counts as not ours and the press
            // is taken.
            if (!tree) return false;
            window = tree->parent;
        }
        return false;
    }

    std::string display_;
    const HotKey key_;
    const std::string key_name_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t net_active_window_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
    int stop_fd_ = -1;
};

}  // namespace

std::string hotkey_name(HotKey key) { return key == HotKey::pick ? "Ctrl+Alt+V" : "Ctrl+Enter"; }

// Contacts no X server yet: a bad display name shows up in start().
std::unique_ptr<HotkeyListener> make_x11_listener(std::string display, HotKey key) {
    return std::make_unique<X11Listener>(std::move(display), key);
}

}  // namespace tessarin::agent
