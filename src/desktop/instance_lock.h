#pragma once

// One instance per user: this user's lock file and the single-instance port,
// taken before anything else starts. Main thread, at start.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tessarin::desktop {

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
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int socket_fd_;
    int file_fd_;
};

// Whether another instance of this user runs, and the lock when this one took
// it. The lock is this user's lock file (tessarin-instance-<uid>-<port>.lock in
// `lock_dir`, by default $XDG_RUNTIME_DIR, else runtime_folder()) and the port. When
// another user's program holds the port, one line and a desktop notification
// say so and the lock file alone keeps this user to one instance.
std::pair<bool, std::optional<InstanceLock>> is_already_running(uint16_t port = SINGLE_INSTANCE_PORT,
                                                                const std::string& lock_dir = {});

// Opens (creating it 0600) `name` in `dir`, by default $XDG_RUNTIME_DIR, else
// runtime_folder(). -1 when it cannot be opened or belongs to someone else.
int open_user_lock_file(const std::string& name, const std::string& dir = {});

}  // namespace tessarin::desktop
