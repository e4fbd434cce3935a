#pragma once

// Giving the keyboard focus back to the window that had it before the picker
// took it, so that a paste lands there. X11 only (the window manager's
// _NET_ACTIVE_WINDOW); elsewhere nothing is known and nothing waits.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessarin::gui {

// The active window now, by the window manager's word; none outside X11 or
// without a window manager that says. Any thread: a connection of its own.
std::optional<uint32_t> active_x11_window();

// Asks the window manager to activate `window` (as a pager would) and waits
// until it is active, at most `limit`; false when it was not by then. Blocking:
// never on the interface thread.
bool return_focus(uint32_t window, std::chrono::milliseconds limit);

}  // namespace tessarin::gui
