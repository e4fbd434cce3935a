/*
 * Picks the way of pasting that this session supports and builds the matching injector.
 * session_kind looks at the environment and runs the probes, and make_injector turns its answer
 * into an object. Where nothing works the caller still gets an injector, one whose paste reports
 * the reason. No answer is cached, so each make_injector call probes again.
 */
#include "inject/paste.h"

#include <cstdlib>

#include "desktop/session.h"
#include "inject/chord_keys.h"

namespace tessarin::inject {

// paste.h does not declare these two probes, so a change to their names or parameters must be
// repeated here.
bool compositor_has_virtual_keyboard();
bool portal_has_remote_desktop();

namespace {

class UnavailableInjector : public Injector {
public:
    explicit UnavailableInjector(std::string reason) : reason_(std::move(reason)) {}
    std::string_view kind() const override { return "none"; }
    PasteResult paste(Chord) override { return unavailable(reason_); }

private:
    const std::string reason_;
};

// A variable that is set but empty counts as unset.
bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

std::string_view chord_name(Chord chord) {
    switch (chord) {
        case Chord::ctrl_v:
            return "Ctrl+V";
        case Chord::ctrl_shift_v:
            return "Ctrl+Shift+V";
        case Chord::shift_insert:
        default:
            return "Shift+Insert";
    }
}

std::unique_ptr<Injector> make_unavailable_injector(std::string reason) {
    return std::make_unique<UnavailableInjector>(std::move(reason));
}

Kind session_kind() {
    // Wayland is decided first because DISPLAY is often set there too, for XWayland.
    if (!desktop::is_wayland_session()) return set("DISPLAY") ? Kind::x11 : Kind::none;
    if (compositor_has_virtual_keyboard()) return Kind::virtual_keyboard;
    if (portal_has_remote_desktop()) return Kind::portal;
    return Kind::none;
}

std::filesystem::path default_token_file() {
    std::filesystem::path state;
    // A relative XDG_STATE_HOME is passed over: with HOME=/home/u the result is then
    // /home/u/.local/state/tessarin/remote-desktop-token.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        state = std::filesystem::path(home) / ".local/state";
    } else {
        // With an empty path the portal keeps its token in memory.
        return {};
    }
    return state / "tessarin" / "remote-desktop-token";
}

std::unique_ptr<Injector> make_injector(const std::string& app_id) {
    switch (session_kind()) {
        case Kind::x11:
            return make_x11_injector();
        case Kind::virtual_keyboard:
            return make_virtual_keyboard_injector();
        case Kind::portal:
            return make_portal_injector({app_id, default_token_file()});
        case Kind::none:
        default:
            return make_unavailable_injector(set("DISPLAY") || set("WAYLAND_DISPLAY")
                                                 ? "this desktop offers no way to type into other windows"
                                                 : "no desktop session");
    }
}

}  // namespace tessarin::inject
