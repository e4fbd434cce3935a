#pragma once

// The interface entry: the single-instance guard, then the Qt application and
// the hidden main window until the user quits. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backend_link/client.h"
#include "desktop/instance_lock.h"

namespace tessarin::gui {

// POST /focus with a 2 s time-out, with this start's activation token when it
// has one; every failure is ignored.
void focus_existing(const Client& client = Client(), const std::string& activation_token = {});

class TrayMessages;

// What the launcher hands the interface besides the instance lock.
struct EntryHooks {
    // Called on the main thread once the Qt application exists (never after a
    // hand-over to a running instance).
    std::function<void()> application_ready;
    // Texts other threads want in the tray balloon; null: none.
    TrayMessages* tray_messages = nullptr;
    // A start that hands over: the activation token it was started with (empty:
    // none), taken out of the environment before any thread ran. Unset: main()
    // takes it.
    std::optional<std::string> activation_token;
    // Called on the main thread with NO_TRAY_NOTICE when no tray takes the
    // icon at the start (the window is shown instead); null: the line alone.
    std::function<void(const std::string& text)> no_tray;
};

// The console line (standard error) and notification of a start without a tray.
inline constexpr const char* NO_TRAY_NOTICE =
    "No system tray: Tessarin stays in its window (closing it quits Tessarin); Ctrl+Enter still captures.";

// The entry. The launcher takes the instance lock before the backend starts and
// passes the outcome in; without it, main() takes the lock itself.
int main(int argc, char** argv);
int main(int argc, char** argv, std::pair<bool, std::optional<desktop::InstanceLock>> instance,
         const EntryHooks& hooks = {});

}  // namespace tessarin::gui
