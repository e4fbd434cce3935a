#include "desktop/instance_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop/console.h"
#include "desktop/process.h"
#include "desktop/runtime_folder.h"
#include "socket_owner/socket_owner.h"

namespace tessarin::desktop {

InstanceLock::~InstanceLock() {
    if (socket_fd_ >= 0) ::close(socket_fd_);
    if (file_fd_ >= 0) ::close(file_fd_);  // releases the flock
}

int open_user_lock_file(const std::string& name, const std::string& dir) {
    std::string folder = dir;
    if (folder.empty()) {
        // Without XDG_RUNTIME_DIR, a folder of our own: in /tmp another account
        // could make the lock file first and keep us from taking it.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string ignored;
        folder = (runtime && *runtime == '/') ? std::string(runtime) : runtime_folder(&ignored);
        if (folder.empty()) return -1;
    }
    const std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The lock port is taken, and not by us: one line, one desktop notification.
void announce_foreign_lock(uint16_t port, const socket_owner::Verdict& holder, bool own_lock) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string who = "Another user's program (uid " + std::to_string(holder.uid) + ") holds " + where;
    const std::string text = own_lock
        ? who + "; Tessarin runs with a lock of this user's own."
        : who + ", and this user's own lock could not be made; Tessarin runs without a single-instance guard.";
    print_line("[Tessarin] " + text);
    start_detached({"notify-send", "Tessarin", text, "--icon=dialog-warning"});
}

}  // namespace

std::pair<bool, std::optional<InstanceLock>> is_already_running(uint16_t port, const std::string& lock_dir) {
    // This user's lock first: it holds whoever holds the port.
    int file_fd = open_user_lock_file(
        "tessarin-instance-" + std::to_string(::geteuid()) + "-" + std::to_string(port) + ".lock", lock_dir);
    if (file_fd >= 0 && ::flock(file_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(file_fd);
        return {true, std::nullopt};
    }
    // No SO_REUSEADDR or SO_REUSEPORT: no other socket may bind the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0)
            return {false, InstanceLock(fd, file_fd)};
        ::close(fd);
    }
    // A port held by another user's program says nothing about our instances.
    const socket_owner::Verdict holder = socket_owner::check_listener("127.0.0.1", port);
    if (holder.kind == socket_owner::Verdict::other_user) {
        announce_foreign_lock(port, holder, file_fd >= 0);
        return {false, InstanceLock(-1, file_fd)};
    }
    if (file_fd >= 0) ::close(file_fd);
    return {true, std::nullopt};
}

}  // namespace tessarin::desktop
