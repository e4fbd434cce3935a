#include "gui/window.h"

#include <QCloseEvent>
#include <QFile>

namespace tessarin::gui {

TessarinWindow::TessarinWindow(WindowOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("Tessarin"));
    setMinimumSize(1200, 700);
}
TessarinWindow::~TessarinWindow() = default;
void TessarinWindow::on_tray_activated(int) {}
void TessarinWindow::toggle_window() {}
void TessarinWindow::bring_to_front() {}
void TessarinWindow::quit_app() {}
void TessarinWindow::closeEvent(QCloseEvent* event) { QMainWindow::closeEvent(event); }
void TessarinWindow::setup_theme() {}
void TessarinWindow::setup_ui() {}
void TessarinWindow::setup_tray() {}

QString read_version_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("unknown");
    return QString::fromUtf8(f.readAll()).trimmed();
}

QString version_file_path() { return QStringLiteral(TESSARIN_VERSION_FILE_INSTALLED); }

}  // namespace tessarin::gui
