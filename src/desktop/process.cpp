/*
 * Runs external tools through posix_spawnp in three ways: collecting their output, feeding them
 * input, or leaving them to run alone. The first two fix one deadline before the spawn, and it
 * covers both the transfer and the wait for the exit; finish_child then reaps the child, killing
 * it if it is late. For them, failing to set up or start the tool is a failure Result, while a
 * tool that ran badly or too long is a successful Result holding a negative answer. A detached
 * tool has no deadline and is reaped by its own thread.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace tessarin::desktop {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number makes a second reset harmless; by then the kernel may have given
        // the same number to another file.
        fd_ = -1;
    }

private:
    int fd_;
};

// The child starts with no blocked signals and SIGPIPE at its default, whatever
// this thread or the libraries in this process set.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&a_);
        sigset_t none, pipe;
        sigemptyset(&none);
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigmask(&a_, &none);
        posix_spawnattr_setsigdefault(&a_, &pipe);
        // Without these flags the spawn ignores the mask and the default set stored above.
        posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&a_); }
    const posix_spawnattr_t* get() const { return &a_; }

private:
    posix_spawnattr_t a_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a whole millisecond counts as 0, which the loops take as expired.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child until the deadline, then kills it; reaps it either way.
// Answers whether it exited with status 0 in time.
bool finish_child(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    // A pidfd lets us sleep until the exit instead of polling waitpid.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        // Asked before the clock is read, so a child that has already ended gets its real status
        // even when the deadline is now or past.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        int left = remaining_ms(deadline);
        if (left == 0) break;
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // Without a pidfd the exit is noticed by asking again at most every 2 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 2)));
        }
    }
    ::kill(pid, SIGKILL);
    // Until this wait reaps it, the child keeps its pid, so the kill cannot reach another process
    // even if the child ended just before. The answer stays false in that case too.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

// Starts the tool with standard input and output as `actions` set them and
// standard error discarded. glibc reports a failed exec here, so a missing tool
// is told apart from one that ran and failed.
Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnActions& actions) {
    const std::string& tool = argv.at(0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which must outlive the spawn call; the cast only
    // fits the C signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    int err = ::posix_spawnp(&pid, tool.c_str(), actions.get(), attributes.get(), args.data(), environ);
    if (err == ENOENT) return Result<pid_t>::failure(tool + " not found");
    if (err != 0) return Result<pid_t>::failure(tool + ": " + std::strerror(err));
    return pid;
}

}  // namespace

Result<ToolOutput> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string& tool = argv.at(0);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Result<ToolOutput>::failure(tool + ": " + std::strerror(errno));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 lacks the close-on-exec flag, so the tool keeps its standard output
    // while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    auto spawned = spawn(argv, actions);
    if (!spawned) return Result<ToolOutput>::failure(spawned.error());
    const pid_t pid = *spawned;
    // While this process held a write end, the read below would never meet end of file.
    write_end.reset();

    ToolOutput result;
    bool eof = false;
    char buf[65536];
    while (!eof) {
        int left = remaining_ms(deadline);
        if (left == 0) break;
        pollfd p{read_end.get(), POLLIN, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the time ran out. Leaving here keeps `eof` false, which marks the run as
        // failed.
        if (n <= 0) break;
        ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            eof = true;
        } else {
            result.out.append(buf, static_cast<size_t>(got));
        }
    }
    read_end.reset();

    // After end of file the tool may use what is left of the time to exit. Otherwise the deadline
    // is now, so it is killed unless it has already ended.
    bool exited_ok = finish_child(pid, eof ? deadline : Clock::now());
    result.succeeded = eof && exited_ok;
    // Partial output is never handed out: the text is kept only with end of file and exit status
    // 0.
    if (!result.succeeded) result.out.clear();
    return result;
}

Result<bool> run_tool_with_input(const std::vector<std::string>& argv, const std::string& input,
                                 std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string& tool = argv.at(0);

    int fds[2];
    // A socket pair rather than a pipe, because the per-call flags given to send below work only
    // on sockets.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return Result<bool>::failure(tool + ": " + std::strerror(errno));
    Fd ours(fds[0]);
    Fd theirs(fds[1]);
    ::shutdown(theirs.get(), SHUT_WR);  // the child only reads

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto spawned = spawn(argv, actions);
    if (!spawned) return Result<bool>::failure(spawned.error());
    const pid_t pid = *spawned;
    // With this copy closed, the child holds the other end, and its exit makes send fail instead
    // of filling a buffer nobody reads.
    theirs.reset();

    size_t sent = 0;
    while (sent < input.size()) {
        int left = remaining_ms(deadline);
        if (left == 0) break;
        pollfd p{ours.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE in this process.
        // MSG_DONTWAIT sends what fits and returns, so a large input cannot block past the
        // deadline; `sent` moves on by that part.
        ssize_t put = ::send(ours.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (put <= 0) break;  // the child closed its end
        sent += static_cast<size_t>(put);
    }
    // The end of the input: the tool reads it as end of file.
    ours.reset();
    // Empty input skips the loop and counts as fully sent, so the tool meets end of file at once.
    // Input cut short gets no more time, and the result is false even if the tool exited with 0.
    const bool exited_ok = finish_child(pid, sent == input.size() ? deadline : Clock::now());
    return exited_ok && sent == input.size();
}

bool start_detached(const std::vector<std::string>& argv) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto spawned = spawn(argv, actions);
    if (!spawned) return false;
    // Nobody waits for it: a thread of its own reaps it whenever it ends.
    try {
        std::thread([pid = *spawned] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
    // True says that the tool was started, not that it succeeded.
    return true;
}

}  // namespace tessarin::desktop
