#include "gui/tag_sidebar.h"

namespace tessarin::gui {

TagSidebar::TagSidebar(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {}
void TagSidebar::set_highlighted(bool) {}
void TagSidebar::filter_tags(const QString&) {}
void TagSidebar::clear_filter() {}
void TagSidebar::set_pending_clip(const tessarin::Clip&) {}
QWidget* TagSidebar::tag_list_widget() const { return const_cast<TagSidebar*>(this); }
void TagSidebar::show_add_tag() {}

}  // namespace tessarin::gui
