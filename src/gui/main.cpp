#include "gui/main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include <stdexcept>

#include "gui/display_check.h"
#include "gui/window.h"

namespace tessarin::gui {

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::pair<bool, std::optional<InstanceLock>> is_already_running(uint16_t port) {
    // No SO_REUSEADDR or SO_REUSEPORT: no other socket may bind the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {true, std::nullopt};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return {true, std::nullopt};
    }
    return {false, InstanceLock(fd)};
}

void focus_existing(const Client& client) { client.focus(FOCUS_TIMEOUT); }

int main(int argc, char** argv) { return main(argc, argv, is_already_running()); }

int main(int argc, char** argv, std::pair<bool, std::optional<InstanceLock>> instance) {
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

    WindowOptions options;
    options.client = Client(BACKEND_PORT, "127.0.0.1");
    options.ws_url = QStringLiteral("ws://localhost:%1/ws").arg(BACKEND_PORT);
    options.version_file = version_file_path();
    TessarinWindow window(std::move(options));
    window.hide();
    return app.exec();
}

}  // namespace tessarin::gui
