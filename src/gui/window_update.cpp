#include "gui/window.h"

#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QUrl>

#include "gui/update_check.h"

namespace tessarin::gui {

namespace {

// The links have no address of their own at run time: the build sets them.
QString or_build_default(const QString& value, const char* build_default) {
    return value.isEmpty() ? QString::fromUtf8(build_default) : value;
}

// xdg-open first; when it cannot be started, Qt's own opener (which also knows
// the desktop portal and the usual browsers) so the menu entry is never dead.
void open_page(const QString& url) {
    if (start_detached(QStringLiteral("xdg-open"), {url})) return;
    QDesktopServices::openUrl(QUrl(url));
}

}  // namespace

void TessarinWindow::check_for_updates() {
    std::string url = options_.releases_url.empty() ? std::string(TESSARIN_RELEASES_URL)
                                                    : options_.releases_url;
    QString version_file =
        options_.version_file.isEmpty() ? version_file_path() : options_.version_file;
    // The delivery is dropped with the window, so the raw pointer never dangles.
    start_update_check(this, std::move(url), std::move(version_file),
                       [this](std::optional<QString> version) {
                           if (version) emit update_available(*version);
                       });
}

void TessarinWindow::show_update_notification(const QString& version) {
    announce_update(version, start_detached, [this](const QString& title, const QString& text) {
        if (tray) tray->showMessage(title, text, QSystemTrayIcon::Information, 10000);
    });
}

void TessarinWindow::open_update_page() {
    open_page(or_build_default(options_.release_page_url, TESSARIN_RELEASE_PAGE_URL));
}

void TessarinWindow::open_feedback_page() {
    open_page(or_build_default(options_.feedback_url, TESSARIN_FEEDBACK_URL));
}

}  // namespace tessarin::gui
