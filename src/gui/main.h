#pragma once

// The interface entry: the single-instance guard, then the Qt application and
// the hidden main window until the user quits. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backend_link/client.h"

namespace tessarin::gui {

inline constexpr uint16_t SINGLE_INSTANCE_PORT = 19876;

// Holds 127.0.0.1:SINGLE_INSTANCE_PORT and this user's own lock file for as
// long as it lives (either may be missing, see is_already_running).
class InstanceLock {
public:
    explicit InstanceLock(int socket_fd, int file_fd = -1) : socket_fd_(socket_fd), file_fd_(file_fd) {}
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept
        : socket_fd_(std::exchange(other.socket_fd_, -1)), file_fd_(std::exchange(other.file_fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        std::swap(socket_fd_, other.socket_fd_);
        std::swap(file_fd_, other.file_fd_);
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;

private:
    int socket_fd_;
    int file_fd_;
};

// Whether another instance of this user runs, and the lock when this one took
// it. The lock is this user's lock file (tessarin-instance-<uid>-<port>.lock in
// `lock_dir`, by default $XDG_RUNTIME_DIR, else /tmp) and the port. When
// another user's program holds the port, one line and a desktop notification
// say so and the lock file alone keeps this user to one instance.
std::pair<bool, std::optional<InstanceLock>> is_already_running(uint16_t port = SINGLE_INSTANCE_PORT,
                                                                const std::string& lock_dir = {});

// Opens (creating it 0600) `name` in `dir`, by default $XDG_RUNTIME_DIR, else
// /tmp. -1 when it cannot be opened or belongs to someone else (a shared /tmp).
int open_user_lock_file(const std::string& name, const std::string& dir = {});

// POST /focus with a 2 s time-out; every failure is ignored.
void focus_existing(const Client& client = Client());

class TrayMessages;

// What the launcher hands the interface besides the instance lock.
struct EntryHooks {
    // Called on the main thread once the Qt application exists (never after a
    // hand-over to a running instance).
    std::function<void()> application_ready;
    // Texts other threads want in the tray balloon; null: none.
    TrayMessages* tray_messages = nullptr;
};

// The entry. The launcher takes the instance lock before the backend starts and
// passes the outcome in; without it, main() takes the lock itself.
int main(int argc, char** argv);
int main(int argc, char** argv, std::pair<bool, std::optional<InstanceLock>> instance,
         const EntryHooks& hooks = {});

}  // namespace tessarin::gui
