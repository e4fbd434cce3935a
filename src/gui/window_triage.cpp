#include "gui/window.h"

#include <QListWidget>
#include <QTimer>

#include <utility>

#include "gui/clip_feed.h"
#include "gui/tag_sidebar.h"

namespace tessarin::gui {

// A capture: the inbox shows it highlighted, the sidebar holds it with the
// last-used tag ready, and Enter on the tag list files it. Whether the window is
// shown or not changes nothing. While a name is being typed the capture only
// shows in the inbox: taking the keyboard then would send the rest of the name
// to the tag list.
void TessarinWindow::on_clip_created(const tessarin::Clip& clip) {
    if (clip_feed->renaming_card()) {
        waiting_capture_ = clip;
        // Its row joins the inbox; the card being named stays as it is.
        clip_feed->update_clip_card(clip);
        return;
    }
    start_triage(clip);
}

void TessarinWindow::start_triage(const tessarin::Clip& clip) {
    clip_feed->add_pending_clip(clip);
    tag_sidebar->set_pending_clip(clip);
    tag_sidebar->set_highlighted(true);
    tag_sidebar->tag_list->setFocus();
}

void TessarinWindow::on_rename_finished() {
    if (!waiting_capture_ || clip_feed->renaming_card()) return;
    const tessarin::Clip clip = *std::exchange(waiting_capture_, std::nullopt);
    start_triage(clip);
}

void TessarinWindow::end_triage() {
    waiting_capture_.reset();
    if (!tag_sidebar->pending_clip && clip_feed->pending_clip_ids.empty()) return;
    tag_sidebar->end_triage();
    clip_feed->end_triage();
}

void TessarinWindow::on_clip_updated(const tessarin::Clip& clip) { clip_feed->update_clip_card(clip); }

// An import comes in pieces, each announced once; the clips are not captures and
// start no triage.
void TessarinWindow::on_clips_imported() { import_reload_timer->start(); }

}  // namespace tessarin::gui
