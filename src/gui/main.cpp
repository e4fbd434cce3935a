#include "gui/main.h"

#include <cstdlib>
#include <stdexcept>

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QSystemTrayIcon>

#include "activation/activate.h"
#include "desktop/console.h"
#include "gui/display_check.h"
#include "gui/update_check.h"
#include "gui/window.h"

namespace tessarin::gui {

void focus_existing(const Client& client, const std::string& activation_token) {
    client.focus(FOCUS_TIMEOUT, activation_token);
}

int main(int argc, char** argv) { return main(argc, argv, desktop::is_already_running()); }

int main(int argc, char** argv, std::pair<bool, std::optional<desktop::InstanceLock>> instance,
         const EntryHooks& hooks) {
    if (instance.first) {
        focus_existing(Client(), hooks.activation_token ? *hooks.activation_token
                                                        : activation::take_from_environment().token);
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
    // Without a tray host the icon would be the only way in: the window stands in.
    // A host that comes later gets the icon (Qt embeds it), the window stays.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        window.show();
        print_error_line(NO_TRAY_NOTICE);
        if (hooks.no_tray) hooks.no_tray(NO_TRAY_NOTICE);
    }
    return app.exec();
}

}  // namespace tessarin::gui
