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
void TessarinWindow::cycle_search_mode() {}
void TessarinWindow::clear_search() {}
void TessarinWindow::do_search() {}
void TessarinWindow::toggle_date_filter() {}
void TessarinWindow::clear_date_filter() {}
void TessarinWindow::on_date_changed() {}
void TessarinWindow::on_tag_selected(int) {}
void TessarinWindow::on_tag_deselected() {}
void TessarinWindow::on_clip_created(const tessarin::Clip&) {}
void TessarinWindow::on_clip_updated(const tessarin::Clip&) {}
void TessarinWindow::check_for_updates() {}
void TessarinWindow::show_update_notification(const QString&) {}
void TessarinWindow::open_update_page() {}
void TessarinWindow::open_feedback_page() {}
void TessarinWindow::closeEvent(QCloseEvent* event) { QMainWindow::closeEvent(event); }
void TessarinWindow::setup_theme() {}
void TessarinWindow::setup_ui() {}
void TessarinWindow::setup_tray() {}
void TessarinWindow::build_search_widgets(QHBoxLayout*) {}

QString read_version_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("unknown");
    return QString::fromUtf8(f.readAll()).trimmed();
}

QString version_file_path() { return QStringLiteral(TESSARIN_VERSION_FILE_INSTALLED); }

}  // namespace tessarin::gui
