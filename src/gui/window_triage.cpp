#include "gui/window.h"

#include <QListWidget>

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

}  // namespace tessarin::gui
