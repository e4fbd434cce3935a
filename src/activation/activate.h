#pragma once

// Brings a window of this process to the front with the keyboard focus, as
// asked by the user (a hot key, a second start of the program), without
// changing its window flags: the native window is never made anew.

#include <cstdint>
#include <optional>
#include <string>

class QWidget;
class QWindow;

namespace tessarin::activation {

struct Activation {
    // Handed over from another process: an X11 startup id (DESKTOP_STARTUP_ID)
    // or a Wayland activation token (XDG_ACTIVATION_TOKEN). Empty: none.
    std::string token;
    // The X server time of the user's action; none: the time in the startup
    // id, else the current time.
    std::optional<uint32_t> timestamp;
};

// Takes DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN out of the environment, so
// that no child inherits it. Qt's xcb platform takes DESKTOP_STARTUP_ID for
// itself when the application is created: call this before, to hand it on.
Activation take_from_environment();

// Shows the window if hidden, restores it if minimized, raises it and asks the
// window manager (X11: _NET_ACTIVE_WINDOW as a pager would, with the
// timestamp; Wayland: xdg_activation_v1 with the token) for the focus. A
// window not mapped yet gets the last request as soon as it is exposed.
// Interface thread only.
void bring_forward(QWindow* window, const Activation& activation = {});
void bring_forward(QWidget* widget, const Activation& activation = {});

// The time in a startup id that follows the "_TIME" convention ("..._TIME123").
std::optional<uint32_t> startup_id_time(const std::string& startup_id);

}  // namespace tessarin::activation
