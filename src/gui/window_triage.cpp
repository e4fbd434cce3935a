#include "gui/window.h"

namespace tessarin::gui {

void TessarinWindow::on_clip_created(const tessarin::Clip&) {}
void TessarinWindow::on_clip_updated(const tessarin::Clip&) {}

}  // namespace tessarin::gui
