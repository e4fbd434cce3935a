#include "gui/clip_feed.h"

namespace tessarin::gui {

ClipFeed::ClipFeed(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {}
void ClipFeed::load_clips(const std::optional<QString>&, const std::optional<QString>&,
                          const std::optional<QString>&, std::optional<int64_t>) {}
void ClipFeed::load_inbox() {}
void ClipFeed::set_tag(int64_t) {}
void ClipFeed::clear_tag() {}
void ClipFeed::search(const std::optional<QString>&) {}
void ClipFeed::set_highlighted(bool) {}
void ClipFeed::set_inbox_highlighted(bool) {}
void ClipFeed::set_feed_highlighted(bool) {}
void ClipFeed::add_pending_clip(const tessarin::Clip&) {}
void ClipFeed::update_clip_card(const tessarin::Clip&) {}

}  // namespace tessarin::gui
