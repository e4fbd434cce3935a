#include "gui/window.h"

namespace tessarin::gui {

void TessarinWindow::cycle_search_mode() {}
void TessarinWindow::clear_search() {}
void TessarinWindow::do_search() {}
void TessarinWindow::toggle_date_filter() {}
void TessarinWindow::clear_date_filter() {}
void TessarinWindow::on_date_changed() {}
void TessarinWindow::on_tag_selected(int) {}
void TessarinWindow::on_tag_deselected() {}
void TessarinWindow::build_search_widgets(QHBoxLayout*) {}
void TessarinWindow::setup_search_timer() {}

}  // namespace tessarin::gui
