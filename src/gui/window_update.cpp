#include "gui/window.h"

namespace tessarin::gui {

void TessarinWindow::check_for_updates() {}
void TessarinWindow::show_update_notification(const QString&) {}
void TessarinWindow::open_update_page() {}
void TessarinWindow::open_feedback_page() {}

}  // namespace tessarin::gui
