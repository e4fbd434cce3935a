#include "gui/window.h"

#include "gui/clip_feed.h"
#include "gui/detail_panel.h"
#include "gui/tag_sidebar.h"

namespace tessarin::gui {

void TessarinWindow::on_clip_deleted(qint64 id) {
    if (waiting_capture_ && waiting_capture_->id == id) waiting_capture_.reset();
    // A capture waiting for its tag that is gone leaves nothing to file.
    if (tag_sidebar->pending_clip && tag_sidebar->pending_clip->id == id) {
        tag_sidebar->end_triage();
        clip_feed->end_triage();
    }
    clip_feed->remove_clip(id);
    detail_panel->forget_clip(id);
}

void TessarinWindow::on_clip_moved(const tessarin::Clip& clip) {
    // Moving the capture that waits for its tag files it, as Enter would have.
    if (tag_sidebar->pending_clip && tag_sidebar->pending_clip->id == clip.id) tag_sidebar->end_triage();
    detail_panel->apply_clip_tags(clip);
}

void TessarinWindow::on_tag_updated(const tessarin::Tag& tag) {
    tag_sidebar->update_tag(tag);
    clip_feed->apply_tag_update(tag);
    detail_panel->apply_tag_update(tag);
}

void TessarinWindow::on_tag_deleted(qint64 id) {
    const bool filtered_by_it = clip_feed->filter().tag_id == id;
    tag_sidebar->remove_tag(id);
    clip_feed->apply_tag_deletion(id);
    detail_panel->apply_tag_deletion(id);
    // The feed showed that tag's clips: it shows all clips again, as "All Clips" would.
    if (filtered_by_it) {
        clip_feed->set_feed_highlighted(false);
        clip_feed->clear_tag();
    }
}

}  // namespace tessarin::gui
