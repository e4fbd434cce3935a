#pragma once

// Another local user for the tests of ownership: a forked child that drops to
// uid and gid 65534 (nobody) and runs a body there. Needs root; available()
// tells, so that a test can skip elsewhere.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tessarin::testing {

inline constexpr uid_t OTHER_UID = 65534;

class OtherUser {
public:
    static bool available() { return ::geteuid() == 0; }

    // Runs `body(report)` as nobody; the child ends when it returns. `report`
    // sends one line back, which next_line() reads.
    explicit OtherUser(const std::function<void(const std::function<void(const std::string&)>&)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int out = fds[1];
            if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_UID, OTHER_UID, OTHER_UID) != 0 ||
                ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0)
                ::_exit(3);
            body([out](const std::string& line) {
                std::string text = line + "\n";
                (void)!::write(out, text.data(), text.size());
            });
            ::_exit(0);
        }
        ::close(fds[1]);
        from_child_ = fds[0];
    }
    ~OtherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }
    OtherUser(const OtherUser&) = delete;

    // The child's next line; empty once it has ended.
    std::string next_line() {
        std::string line;
        char c;
        while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
};

}  // namespace tessarin::testing
