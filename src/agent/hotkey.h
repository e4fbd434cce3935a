#pragma once

// The global hot key Ctrl+Enter (Return or keypad Enter), whatever the focused
// window and whatever lock keys are on.

#include <functional>
#include <memory>
#include <string>

#include "backend_link/result.h"

namespace tessarin::agent {

class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // Takes the key for the whole desktop; the failure names the reason.
    virtual Status start() = 0;
    // Calls `on_press` on the calling thread once per press until stop() or
    // until the desktop goes away (a failure). Presses that come while
    // `on_press` runs are dropped. A press while a window of this process has
    // the keyboard is handed to that window instead.
    virtual Status run(const std::function<void()>& on_press) = 0;
    // Makes run() return; callable from any thread.
    virtual void stop() = 0;
};

// X11 (and XWayland) through a passive key grab on the root window.
// `display` empty means $DISPLAY.
std::unique_ptr<HotkeyListener> make_x11_listener(std::string display = {});

}  // namespace tessarin::agent
