/*
 * Starts sway in a fresh temporary directory and waits for its Wayland socket to appear; a
 * recorded socket path is the sign that it started. The constructor reports no error when a step
 * fails, so a test asks running() before it uses wayland_display(). The destructor ends the child
 * first and then deletes the directory that holds its configuration and socket.
 */
#pragma once

// A headless sway compositor for one test. sway refuses to run as root, so a
// root test runs it as `nobody` and connects through the socket's full path.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarin::testing {

class Sway {
public:
    Sway() {
        char tmpl[] = "/tmp/tessarin-sway.XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        const std::string runtime = dir_ + "/runtime";
        ::mkdir(runtime.c_str(), 0700);
        const std::string config = dir_ + "/sway.conf";
        std::ofstream(config) << "bindsym Ctrl+Return exec true\n";
        ::chmod(config.c_str(), 0644);

        std::vector<std::string> args;
        if (::getuid() == 0) {
            // Mode 0700 shuts out everyone but the owner, so the directory is handed to the
            // unprivileged user who must create the socket in it.
            if (::chown(runtime.c_str(), 65534, 65534) != 0) return;
            args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        // env -i drops the inherited environment, so the display variables of the desktop running
        // the test do not reach sway.
        for (const char* a : {"env", "-i", "PATH=/usr/bin:/bin"}) args.push_back(a);
        args.push_back("XDG_RUNTIME_DIR=" + runtime);
        args.push_back("HOME=" + runtime);
        for (const char* a : {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c"}) args.push_back(a);
        args.push_back(config);

        std::vector<char*> argv;
        // These pointers refer into args, which must not change until the spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
        int err = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            pid_ = 0;
            return;
        }
        const std::string socket = runtime + "/wayland-1";
        // 200 polls 25 ms apart give about five seconds. After a timeout pid_ stays set, so the
        // destructor still ends the child.
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(socket)) {
                wayland_display_ = socket;
                return;
            }
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // waitpid has reaped the child; clearing pid_ keeps the destructor from signalling
                // a number the system may have reused.
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Sway() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    bool running() const { return !wayland_display_.empty(); }
    const std::string& wayland_display() const { return wayland_display_; }

private:
    std::string dir_;
    std::string wayland_display_;
    pid_t pid_ = 0;
};

}  // namespace tessarin::testing
