#pragma once

// A private Xvfb server for one test, on a display number it picks itself.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace tessarin::testing {

class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
        // -noreset: a server resets when its last client leaves, and a client
        // connecting meanwhile may hang or be refused.
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        int err = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (err != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start Xvfb");
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb gave no display");
        display_ = ":" + number;
    }
    ~Xvfb() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }

    const std::string& display() const { return display_; }

    // Runs a shell command with DISPLAY set to this server; true on status 0.
    bool sh(const std::string& command) const {
        return std::system(("DISPLAY=" + display_ + " " + command).c_str()) == 0;
    }

private:
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace tessarin::testing
