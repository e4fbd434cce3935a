#pragma once

// What kind of desktop session this process runs in.

namespace tessarin::desktop {

// Whether the desktop is a Wayland session: WAYLAND_DISPLAY set, or
// QT_QPA_PLATFORM naming wayland.
bool is_wayland_session();

}  // namespace tessarin::desktop
