#include "gui/window.h"

#include <QListWidget>
#include <QTimer>

#include "gui/clip_feed.h"
#include "gui/tag_sidebar.h"

namespace tessarin::gui {

// A capture: the inbox shows it highlighted, the sidebar holds it with the
// last-used tag ready, and Enter on the tag list files it. Whether the window is
// shown or not changes nothing.
void TessarinWindow::on_clip_created(const tessarin::Clip& clip) {
    clip_feed->add_pending_clip(clip);
    tag_sidebar->set_pending_clip(clip);
    tag_sidebar->set_highlighted(true);
    tag_sidebar->tag_list->setFocus();
}

void TessarinWindow::on_clip_updated(const tessarin::Clip& clip) { clip_feed->update_clip_card(clip); }

// An import comes in pieces, each announced once; the clips are not captures and
// start no triage.
void TessarinWindow::on_clips_imported() { import_reload_timer->start(); }

void TessarinWindow::_reload_after_import() {
    tag_sidebar->load_new_tags();
    clip_feed->load_inbox();
    if (search_mode == SearchMode::Clips) do_search();
    else clip_feed->search();
}

}  // namespace tessarin::gui
