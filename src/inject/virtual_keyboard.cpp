/*
 * Pastes by typing a key chord on a virtual keyboard created in the Wayland compositor. paste()
 * runs under a mutex and first calls connect(), which finds the seat and the keyboard manager
 * through on_global(), compiles a US keymap, creates the keyboard and sends it that keymap; later
 * pastes reuse the connection. When the connection breaks or a setup step fails, disconnect() sets
 * the state back to null, so the next paste starts over. The probe at the end uses a short
 * connection of its own and shares no state with the injector.
 */
#include "inject/paste.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "inject/chord_keys.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace tessarin::inject {

namespace {

struct XkbContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// Milliseconds for the key events: 2 s and 345678901 ns give 2345. The cast keeps the low 32 bits,
// so the value wraps after about 49.7 days; only differences between events mean anything.
uint32_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

class VirtualKeyboardInjector : public Injector {
public:
    explicit VirtualKeyboardInjector(std::string display) : name_(std::move(display)) {}
    ~VirtualKeyboardInjector() override { disconnect(); }

    std::string_view kind() const override { return "virtual-keyboard"; }

    PasteResult paste(Chord chord) override {
        std::lock_guard lock(mutex_);
        if (PasteResult ready = connect(); !ready) return ready;
        const ChordKeys keys = chord_keys(chord);
        // Our keyboard starts with nothing held, whatever the user's physical
        // one still holds: the compositor sends the focused client our state.
        uint32_t held = 0;
        zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
        for (const Key& m : keys.modifiers) {
            zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), m.evdev, WL_KEYBOARD_KEY_STATE_PRESSED);
            // Key events and modifier state are separate requests, so the state follows every
            // press. With masks 4 for Ctrl and 1 for Shift, pressing Ctrl and then Shift sends 4
            // and then 5.
            held |= mask_for(m);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, held, 0, 0, 0);
        }
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.key.evdev, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.key.evdev, WL_KEYBOARD_KEY_STATE_RELEASED);
        // Released in reverse order, the last pressed first, with the state brought back to 0 step
        // by step so that no modifier stays held.
        for (auto m = keys.modifiers.rbegin(); m != keys.modifiers.rend(); ++m) {
            zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), m->evdev, WL_KEYBOARD_KEY_STATE_RELEASED);
            held &= ~mask_for(*m);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, held, 0, 0, 0);
        }
        // The compositor has handled every request once the round trip returns.
        if (wl_display_roundtrip(display_) < 0) {
            disconnect();
            return failed("the Wayland connection broke");
        }
        return {};
    }

private:
    // Runs inside the first round trip of connect(), once for each global announced, with the
    // injector as data. The first seat is kept: binding another would overwrite the pointer and
    // lose the earlier proxy.
    static void on_global(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t) {
        auto* self = static_cast<VirtualKeyboardInjector*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, id, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    // Nothing to do here, but libwayland aborts when an event arrives for a null handler.
    static void on_global_remove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener REGISTRY_LISTENER{on_global, on_global_remove};

    // Returns at once while keyboard_ is set. The order matters: the globals must be known before
    // the keyboard can be created, and the keyboard needs its keymap before the first key event,
    // which the protocol otherwise answers with an error.
    PasteResult connect() {
        if (keyboard_) return {};
        // With a null name libwayland falls back to WAYLAND_DISPLAY.
        display_ = wl_display_connect(name_.empty() ? nullptr : name_.c_str());
        if (!display_) return failed("cannot connect to the Wayland compositor");
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
        // The compositor announces its globals before it answers the round trip, so manager_ and
        // seat_ are filled in afterwards or not offered at all.
        if (wl_display_roundtrip(display_) < 0) {
            disconnect();
            return failed("the Wayland connection broke");
        }
        if (!manager_) {
            disconnect();
            return unavailable("the compositor offers no virtual keyboard");
        }
        if (!seat_) {
            disconnect();
            return unavailable("the compositor has no seat");
        }
        if (PasteResult keymap = make_keymap(); !keymap) {
            disconnect();
            return keymap;
        }
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        if (PasteResult sent = send_keymap(); !sent) {
            disconnect();
            return sent;
        }
        // A compositor that refuses us says so with a protocol error.
        if (wl_display_roundtrip(display_) < 0) {
            disconnect();
            return unavailable("the compositor refused a virtual keyboard");
        }
        return {};
    }

    // A fixed US layout: the chord's keys are named by evdev code, and the
    // focused client reads them through this keymap, not the user's.
    PasteResult make_keymap() {
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        if (!context_) return failed("cannot create a keymap context");
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap_.reset(xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap_) return failed("cannot compile a US keymap (is xkb-data installed?)");
        // The modifiers request takes bit masks, xkbcommon gives positions: index 0 becomes mask
        // 1, index 2 becomes mask 4.
        shift_mask_ = 1u << xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_SHIFT);
        ctrl_mask_ = 1u << xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_CTRL);
        return {};
    }

    // The keymap travels as a file descriptor, not as text in the request, so it is written to an
    // anonymous memory file that the compositor can map.
    PasteResult send_keymap() {
        std::unique_ptr<char, decltype(&std::free)> text(
            xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
        if (!text) return failed("cannot write the keymap");
        const size_t size = std::strlen(text.get()) + 1;  // with its terminating NUL
        const int fd = ::memfd_create("tessarin-keymap", MFD_CLOEXEC);
        if (fd < 0) return failed("cannot create the keymap file");
        size_t done = 0;
        // write() may take less than it is given: of 10 bytes it may take 6, and the next turn
        // writes the 4 from offset 6. A result of 0 or less ends the attempt.
        while (done < size) {
            const ssize_t n = ::write(fd, text.get() + done, size - done);
            if (n <= 0) {
                ::close(fd);
                return failed("cannot write the keymap file");
            }
            done += static_cast<size_t>(n);
        }
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
        ::close(fd);  // the request carries a duplicate
        return {};
    }

    // Any modifier other than SHIFT counts as Ctrl, so a chord with a third modifier needs a case
    // and a mask of its own.
    uint32_t mask_for(const Key& k) const { return k.evdev == SHIFT.evdev ? shift_mask_ : ctrl_mask_; }

    // Proxies belong to the display and must go before it. The null checks let this run on a
    // half-built connection, and a second time from the destructor.
    void disconnect() {
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
        keyboard_ = nullptr;
        manager_ = nullptr;
        seat_ = nullptr;
        registry_ = nullptr;
        display_ = nullptr;
        keymap_.reset();
        context_.reset();
    }

    std::mutex mutex_;
    const std::string name_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    // Set last in connect(), so between two pastes a non-null value means the whole connection is
    // ready.
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::unique_ptr<xkb_context, XkbContextDeleter> context_;
    std::unique_ptr<xkb_keymap, XkbKeymapDeleter> keymap_;
    uint32_t shift_mask_ = 0;
    uint32_t ctrl_mask_ = 0;
};

}  // namespace

// Nothing is connected here; the first paste does that, and reports the errors.
std::unique_ptr<Injector> make_virtual_keyboard_injector(std::string wayland_display) {
    return std::make_unique<VirtualKeyboardInjector>(std::move(wayland_display));
}

// Whether the compositor offers the virtual keyboard (session_kind).
bool compositor_has_virtual_keyboard() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    bool found = false;
    // Static because the registry keeps a pointer to the listener, not a copy. The lambdas capture
    // nothing, so they convert to plain function pointers, and the result travels through data.
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
                *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &found);
    // The result is not needed: if the connection breaks before the manager is announced, found
    // stays false.
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return found;
}

}  // namespace tessarin::inject
