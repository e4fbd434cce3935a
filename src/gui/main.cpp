#include "gui/main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include "backend_link/console.h"
#include "gui/display_check.h"
#include "gui/update_check.h"
#include "gui/window.h"
#include "socket_owner/socket_owner.h"

namespace tessarin::gui {

InstanceLock::~InstanceLock() {
    if (socket_fd_ >= 0) ::close(socket_fd_);
    if (file_fd_ >= 0) ::close(file_fd_);  // releases the flock
}

int open_user_lock_file(const std::string& name, const std::string& dir) {
    std::string folder = dir;
    if (folder.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        folder = (runtime && *runtime == '/') ? runtime : "/tmp";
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
    const QString where = QStringLiteral("127.0.0.1:%1").arg(port);
    const QString text = own_lock
        ? QStringLiteral("Another user's program (uid %1) holds %2; Tessarin runs with a lock of this user's own.")
              .arg(holder.uid).arg(where)
        : QStringLiteral("Another user's program (uid %1) holds %2, and this user's own lock could not be made; "
                         "Tessarin runs without a single-instance guard.")
              .arg(holder.uid).arg(where);
    print_line("[Tessarin] " + text.toStdString());
    start_detached(QStringLiteral("notify-send"),
                   {QStringLiteral("Tessarin"), text, QStringLiteral("--icon=dialog-warning")});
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

void focus_existing(const Client& client) { client.focus(FOCUS_TIMEOUT); }

int main(int argc, char** argv) { return main(argc, argv, is_already_running()); }

int main(int argc, char** argv, std::pair<bool, std::optional<InstanceLock>> instance,
         const EntryHooks& hooks) {
    if (instance.first) {
        focus_existing();
        return 0;
    }
    // Qt would end the process without a word when it finds no display.
    if (auto problem = display_problem(argc, argv)) throw std::runtime_error(*problem);
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setQuitOnLastWindowClosed(false);
    // Lets the desktop match the window to its .desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(TESSARIN_APP_ID));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(TESSARIN_APP_ID), app_icon()));
    if (hooks.application_ready) hooks.application_ready();

    WindowOptions options;
    options.client = Client(BACKEND_PORT, "127.0.0.1");
    options.ws_url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(BACKEND_PORT);
    options.version_file = version_file_path();
    options.tray_messages = hooks.tray_messages;
    TessarinWindow window(std::move(options));
    window.hide();
    return app.exec();
}

}  // namespace tessarin::gui
