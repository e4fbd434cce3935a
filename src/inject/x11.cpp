/*
 * Pastes by having the X server generate key events through its XTEST extension. paste() holds the
 * mutex, connects on first use, reads the key map afresh and looks up every keycode of the chord
 * before it sends any event, so a missing key leaves nothing half pressed. It then releases
 * modifiers still held, plays the chord and waits for a reply. A failure of the connection drops
 * it, and the next paste connects again.
 */
#include "inject/paste.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "inject/chord_keys.h"

namespace tessarin::inject {

namespace {

template <class T>
struct FreeDeleter {
    // xcb returns its replies in malloc'ed memory that the caller must free().
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct KeySymbolsDeleter {
    void operator()(xcb_key_symbols_t* k) const { xcb_key_symbols_free(k); }
};

class X11Injector : public Injector {
public:
    explicit X11Injector(std::string display) : display_(std::move(display)) {}
    ~X11Injector() override { disconnect(); }

    std::string_view kind() const override { return "x11"; }

    PasteResult paste(Chord chord) override {
        std::lock_guard lock(mutex_);
        if (PasteResult ready = connect(); !ready) return ready;
        // The keymap may have changed since the last paste (a layout switch).
        symbols_.reset(xcb_key_symbols_alloc(conn_));
        const ChordKeys keys = chord_keys(chord);
        std::vector<xcb_keycode_t> modifiers;
        for (const Key& k : keys.modifiers) {
            auto code = keycode_for(k.keysym);
            if (!code) return failed("the keyboard map has no key for " + std::string(chord_name(chord)));
            modifiers.push_back(*code);
        }
        auto key = keycode_for(keys.key.keysym);
        if (!key) return failed("the keyboard map has no key for " + std::string(chord_name(chord)));

        // Must come before the chord's own presses: the query would otherwise see those keys as
        // down and release them too.
        release_held_modifiers();
        for (xcb_keycode_t m : modifiers) fake(XCB_KEY_PRESS, m);
        fake(XCB_KEY_PRESS, *key);
        fake(XCB_KEY_RELEASE, *key);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) fake(XCB_KEY_RELEASE, *m);
        // A round trip: the server has queued every event once it answers.
        XcbPtr<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        // No reply means the events may not have arrived. Dropping the connection makes the next
        // paste open a new one.
        if (!sync || xcb_connection_has_error(conn_)) {
            disconnect();
            return failed("the X server connection broke");
        }
        return {};
    }

private:
    PasteResult connect() {
        if (conn_) return {};
        if (display_.empty()) {
            const char* env = std::getenv("DISPLAY");
            if (!env || !*env) return unavailable("no X11 display (DISPLAY is not set)");
            // Kept for later reconnects, which therefore go to the same display even if the
            // environment changes.
            display_ = env;
        }
        conn_ = xcb_connect(display_.c_str(), nullptr);
        // xcb_connect() does not return null on failure but a connection in an error state, which
        // still has to be released with xcb_disconnect().
        if (xcb_connection_has_error(conn_)) {
            disconnect();
            return failed("cannot connect to the X server " + display_);
        }
        // This reply is cached by xcb and belongs to the connection, so unlike the others it is
        // not wrapped in XcbPtr.
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn_, &xcb_test_id);
        if (!xtest || !xtest->present) {
            disconnect();
            return unavailable("the X server has no XTEST extension");
        }
        return {};
    }

    void disconnect() {
        // The symbol table refers to the connection, so it goes first.
        symbols_.reset();
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
    }

    // The first keycode whose unshifted symbol is `keysym`, else any that has it.
    std::optional<xcb_keycode_t> keycode_for(xcb_keysym_t keysym) {
        XcbPtr<xcb_keycode_t> list(xcb_key_symbols_get_keycode(symbols_.get(), keysym));
        if (!list || *list == XCB_NO_SYMBOL) return std::nullopt;
        // The list ends with XCB_NO_SYMBOL, and column 0 is the unshifted symbol. If code 50 has
        // the keysym only with Shift and code 55 without, the list 50, 55 gives 55.
        for (xcb_keycode_t* c = list.get(); *c != XCB_NO_SYMBOL; ++c) {
            if (xcb_key_symbols_get_keysym(symbols_.get(), *c, 0) == keysym) return *c;
        }
        return *list;
    }

    // The hot key that opened the picker may still be held (Ctrl+Alt+V): a
    // fake release of every modifier key that is down lets the chord arrive
    // alone. Nothing is pressed again afterwards.
    void release_held_modifiers() {
        XcbPtr<xcb_get_modifier_mapping_reply_t> mapping(
            xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
        XcbPtr<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
        // Without both replies no key is released and the paste goes on; a broken connection shows
        // up in its closing round trip.
        if (!mapping || !keymap) return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int count = xcb_get_modifier_mapping_keycodes_length(mapping.get());
        for (int i = 0; i < count; ++i) {
            const xcb_keycode_t c = codes[i];
            // The mapping pads unused slots with 0. The key state is one bit per keycode: code 37
            // is bit 5 of byte 4.
            if (c != 0 && (keymap->keys[c / 8] & (1 << (c % 8)))) fake(XCB_KEY_RELEASE, c);
        }
    }

    // Only queues the request in xcb's buffer; waiting for the reply at the end of paste() sends
    // it out.
    void fake(uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(conn_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    std::mutex mutex_;
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter> symbols_;
};

}  // namespace

std::unique_ptr<Injector> make_x11_injector(std::string display) {
    return std::make_unique<X11Injector>(std::move(display));
}

}  // namespace tessarin::inject
