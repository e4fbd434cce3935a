#pragma once

// The global hot keys, Ctrl+Enter (Return or keypad Enter) to capture and
// Ctrl+Alt+V to pick, whatever the focused window and whatever lock keys are on.

#include <functional>
#include <latch>
#include <memory>
#include <string>

#include "contract/result.h"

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

// The keys a listener takes: capture is Ctrl+Enter (Return or keypad
// Enter), pick is Ctrl+Alt+V (opens the recall picker).
enum class HotKey { capture, pick };
// "Ctrl+Enter", "Ctrl+Alt+V".
std::string hotkey_name(HotKey key);

// X11 (and XWayland) through a passive key grab on the root window.
// `display` empty means $DISPLAY.
std::unique_ptr<HotkeyListener> make_x11_listener(std::string display = {}, HotKey key = HotKey::capture);

struct PortalOptions {
    // QtDBus hands the portal's signals over through a Qt event loop, which needs
    // the process's QCoreApplication: start() waits until this is counted down.
    // Null when the application exists already.
    std::shared_ptr<std::latch> application_ready;
    // Told to the portal, which keeps the user's choice of key under it.
    std::string app_id;
};

// The XDG desktop portal's GlobalShortcuts on the session bus (Wayland desktops):
// asks for Ctrl+Enter, and the desktop binds it, maybe after asking the user.
// start() answers once the desktop has, without a time limit on the user; the
// D-Bus traffic runs on a thread of its own, on_press on the thread in run().
std::unique_ptr<HotkeyListener> make_portal_listener(PortalOptions options);

}  // namespace tessarin::agent
