#pragma once

// The interface entry: the single-instance guard, then the Qt application and
// the hidden main window until the user quits. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "backend_link/client.h"

namespace tessarin::gui {

inline constexpr uint16_t SINGLE_INSTANCE_PORT = 19876;

// Holds 127.0.0.1:SINGLE_INSTANCE_PORT for as long as it lives.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;

private:
    int fd_;
};

// Whether another instance runs, and the lock when this one took it.
std::pair<bool, std::optional<InstanceLock>> is_already_running(uint16_t port = SINGLE_INSTANCE_PORT);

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
