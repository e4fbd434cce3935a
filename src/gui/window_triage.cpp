#include "gui/window.h"

#include <QListWidget>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "gui/clip_feed.h"
#include "gui/tag_sidebar.h"

namespace tessarin::gui {

namespace {

// More captures than this in one interval of the gate (a few ms of cards
// each) are a burst: one reload instead.
constexpr size_t CAPTURES_TAKEN_ONE_BY_ONE = 3;
constexpr int BURST_GATE_MS = 250;
// Captures after the first within this interval are taken together.
constexpr int CAPTURE_GATE_MS = 50;

}  // namespace

// A capture: the inbox shows it highlighted, the sidebar holds it with the
// last-used tag ready, and Enter on the tag list files it. Whether the window is
// shown or not changes nothing. While a name is being typed the capture only
// shows in the inbox: taking the keyboard then would send the rest of the name
// to the tag list.
void TessarinWindow::on_clip_created(const tessarin::Clip& clip) {
    // A script or another program may create clips back to back: a card and a
    // triage each would hold the interface for seconds.
    if (capture_gate_->isActive()) {
        gathered_captures_.push_back(clip);
        return;
    }
    capture_gate_->start(CAPTURE_GATE_MS);
    take_capture(clip);
}

void TessarinWindow::_drain_captures() {
    if (gathered_captures_.empty()) return;  // the burst is over: the gate opens
    const std::vector<tessarin::Clip> batch = std::exchange(gathered_captures_, {});
    if (batch.size() <= CAPTURES_TAKEN_ONE_BY_ONE) {
        capture_gate_->start(CAPTURE_GATE_MS);
        for (const tessarin::Clip& clip : batch) take_capture(clip);
        return;
    }
    // While the burst lasts, the lists are read again at most a few times a second.
    capture_gate_->start(BURST_GATE_MS);
    if (clip_feed->renaming_card()) {
        // Reading the lists again would take the card being named away.
        waiting_capture_ = batch.back();
        reload_after_rename_ = true;
        return;
    }
    const bool filed = std::any_of(batch.begin(), batch.end(), [](const tessarin::Clip& c) { return c.is_tagged(); });
    if (filed) {
        _reload_shown();
    } else {
        clip_feed->load_inbox();
    }
    start_triage(batch.back());
}

void TessarinWindow::take_capture(const tessarin::Clip& clip) {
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
    if (std::exchange(reload_after_rename_, false)) _reload_shown();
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
