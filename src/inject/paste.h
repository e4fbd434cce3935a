#pragma once

// Makes the application with the keyboard focus paste what the clipboard holds,
// by one synthetic paste chord, the way the user would. The caller has put the
// clip on the clipboard and given the focus back to the target window before;
// nothing here touches the clipboard, before or after.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessarin::inject {

// The chord sent. Shift+Insert pastes in terminals as well as in GTK and Qt
// fields, where Ctrl+V would be a control character in a terminal.
enum class Chord { shift_insert, ctrl_v, ctrl_shift_v };

// "Shift+Insert", "Ctrl+V", "Ctrl+Shift+V".
std::string_view chord_name(Chord chord);

enum class PasteOutcome {
    pasted,       // the chord went out to the focused window
    unavailable,  // no way to paste here, or the user refused it: copy and tell
    failed,       // a way exists but broke this time (reason says why)
};

struct PasteResult {
    PasteOutcome outcome = PasteOutcome::pasted;
    std::string reason;  // empty when pasted
    explicit operator bool() const { return outcome == PasteOutcome::pasted; }
};

class Injector {
public:
    virtual ~Injector() = default;
    // "x11", "virtual-keyboard", "portal" or "none", for logs and tests.
    virtual std::string_view kind() const = 0;
    // Sends one paste chord, after releasing any modifier still held, and
    // returns once the desktop has taken it. Blocking, and the portal's may
    // wait for the user's consent: call it off the interface thread. Calls
    // from several threads take turns.
    virtual PasteResult paste(Chord chord) = 0;
};

// XTest on the X server `display` (empty: $DISPLAY).
std::unique_ptr<Injector> make_x11_injector(std::string display = {});

// The wlroots virtual-keyboard protocol on the compositor `wayland_display`
// (a socket name or full path; empty: $WAYLAND_DISPLAY).
std::unique_ptr<Injector> make_virtual_keyboard_injector(std::string wayland_display = {});

struct PortalOptions {
    // Told to the portal's registry where it has one (xdg-desktop-portal 1.19 and later).
    std::string app_id;
    // Where the portal's restore token is kept between runs; empty: in memory only.
    std::filesystem::path token_file;
    // The session (and the desktop's remote-control indicator) ends after this
    // long without a paste.
    std::chrono::milliseconds idle_close{std::chrono::seconds(60)};
};

// The desktop portal's RemoteDesktop (GNOME, KDE Plasma): a keyboard-only
// session opened at the first paste, with the desktop's consent, and kept while
// pastes follow. QtDBus delivers the portal's answers through Qt event loops,
// so the process's QCoreApplication must exist before the first paste.
std::unique_ptr<Injector> make_portal_injector(PortalOptions options);

// Always "unavailable", with `reason`.
std::unique_ptr<Injector> make_unavailable_injector(std::string reason);

enum class Kind { x11, virtual_keyboard, portal, none };

// Which injector this session gets: X11 when DISPLAY is set and the session is
// not Wayland; on Wayland the virtual keyboard when the compositor offers
// zwp_virtual_keyboard_manager_v1, else the portal's RemoteDesktop when the
// session bus has it, else none.
Kind session_kind();

// The default place of the portal's restore token:
// $XDG_STATE_HOME/tessarin/remote-desktop-token (~/.local/state/...).
std::filesystem::path default_token_file();

// The one injector for this session (see session_kind).
std::unique_ptr<Injector> make_injector(const std::string& app_id);

}  // namespace tessarin::inject
