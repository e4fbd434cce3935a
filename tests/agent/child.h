#pragma once

// What a desktop test starts and ends: child processes killed and reaped when
// their owner goes, a temporary folder, and a private session bus that the
// process uses meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_service.h"  // wait_until

extern char** environ;

namespace tessarin::testing {

// Starts argv with descriptor 3 as a pipe and reads the first line the child
// writes there (Xvfb's -displayfd, dbus-daemon's --print-address). Standard
// output and error go to /dev/null.
inline std::string start_reading_fd3(const std::vector<std::string>& argv, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) throw std::runtime_error(argv[0] + " wrote nothing on descriptor 3");
    return line;
}

inline void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
}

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
    ~Child() { end_child(pid_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = 0;
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tessarin-test.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; true on status 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A private session bus (see tests/support/session-bus.conf) for as long as it
// lives: DBUS_SESSION_BUS_ADDRESS points at it, and back when it ends.
class SessionBus {
public:
    SessionBus() {
        const std::string address = start_reading_fd3(
            {"dbus-daemon", std::string("--config-file=") + TESSARIN_SESSION_BUS_CONF, "--nofork", "--print-address=3"},
            pid_);
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() {
        if (saved_.empty()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        }
        end_child(pid_);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Whether some client owns `name` now.
    static bool has_owner(const std::string& name) {
        return sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                  "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null | grep -q 'boolean true'");
    }

private:
    pid_t pid_ = 0;
    std::string saved_;
};

}  // namespace tessarin::testing
