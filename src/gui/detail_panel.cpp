#include "gui/detail_panel.h"

namespace tessarin::gui {

DetailPanel::DetailPanel(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {}
void DetailPanel::show_clip(const tessarin::Clip&) {}

}  // namespace tessarin::gui
