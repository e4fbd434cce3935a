#pragma once

// Helpers that a test starts and ends: a child process killed and reaped when
// its owner goes, and a private session bus that the process uses meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarin::testing {

class Child {
public:
    // Standard output goes to `out_path` (empty: /dev/null), standard error to /dev/null.
    explicit Child(std::vector<std::string> argv, const std::string& out_path = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int err = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// Runs a shell command; true on status 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Waits up to 10 s for a shell command to succeed.
inline bool wait_until(const std::string& command) {
    for (int i = 0; i < 200; ++i) {
        if (sh(command)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A private session bus (see tests/support/session-bus.conf) for as long as it
// lives: DBUS_SESSION_BUS_ADDRESS points at it, and back when it ends.
class SessionBus {
public:
    SessionBus() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string config = std::string("--config-file=") + TESSARIN_SESSION_BUS_CONF;
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=3", nullptr};
        int err = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (err != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start dbus-daemon");
        }
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~SessionBus() {
        if (saved_.empty()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        }
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }

    const std::string& address() const { return address_; }

    // Whether some client owns `name` now.
    static bool has_owner(const std::string& name) {
        return sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                  "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null | grep -q 'boolean true'");
    }

private:
    pid_t pid_ = 0;
    std::string address_;
    std::string saved_;
};

}  // namespace tessarin::testing
