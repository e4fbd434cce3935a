/*
 * Shows a long list of clips in a scroll area while only the rows near the view hold card widgets.
 * The per-row vectors rows_, heights_ and measured_ run in step, with tops_ one entry longer, and
 * bound_ maps row indexes to cards; adding or removing rows must adjust them all before relayout()
 * runs. Scrolling, a new width and a resized viewport lead to relayout() too, which repeats
 * layout_pass() until positions settle and then tells the owner when an end of the list is near.
 * Cards that leave the view wait hidden in pool_ for another row. Heights begin as a one-line
 * estimate and are corrected once a row has a card.
 */
#include "gui/clip_list_view.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "gui/clip_card.h"
#include "gui/content_types.h"
#include "gui/palette.h"

namespace tessarin::gui {

namespace {

const QString& error_look() {
    static const QString look = palette::themed("color: @failure; padding: 12px; border: none;");
    return look;
}

const QString& hint_look() {
    static const QString look = palette::themed("color: @muted; font-size: 11px; padding: 12px; border: none;");
    return look;
}

QString shown_name(const ClipListView::Row& row) {
    if (row.shown_title) return QString::fromStdString(*row.shown_title);
    return content_type_view(row.clip.content_type).card_name(row.clip);
}

}  // namespace

// tops_ begins with one entry, the margin, so tops_[row_count()] is valid even before any row
// exists.
ClipListView::ClipListView(int margin, int spacing, QWidget* parent)
    : QWidget(parent), margin_(margin), spacing_(spacing), tops_(1, margin) {
    // The probe is bound to a sample with a title and one tag, so the estimate covers a name and a
    // tag line rather than an empty card.
    probe_ = new ClipCard(Clip{}, QStringLiteral("just now"), this);
    probe_->hide();
    Clip sample;
    sample.title = "x";
    sample.tags.push_back(Tag{0, "x", DEFAULT_TAG_COLOR});
    probe_->bind(sample, QStringLiteral("just now"), QStringLiteral("x"));
}

void ClipListView::attach(QScrollArea* scroll) {
    scroll_ = scroll;
    scroll->setWidget(this);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &ClipListView::relayout);
    viewport_ = scroll->viewport();
    // The viewport is watched because its height decides how many rows need cards, and this
    // widget's own resizeEvent() reacts to width alone.
    scroll->viewport()->installEventFilter(this);
}

void ClipListView::reset(std::vector<Row> rows, const QString& error) {
    // A card whose rename is open outlives the reset, at its clip's row; a row
    // is added for it (in id order) when the new rows lack it.
    std::vector<ClipCard*> pinned;
    for (auto& [row, card] : bound_) {
        if (card->name_edit) {
            pinned.push_back(card);
            continue;
        }
        card->hide();
        card->deleteLater();
    }
    for (ClipCard* card : pool_) card->deleteLater();
    bound_.clear();
    pool_.clear();
    drop_note();

    rows_ = std::move(rows);
    for (ClipCard* card : pinned) {
        if (find_row(card->clip.id) >= 0) continue;
        auto at = std::find_if(rows_.begin(), rows_.end(), [card](const Row& r) { return r.clip.id > card->clip.id; });
        rows_.insert(at, Row{card->clip, card->time_label->text(), card->is_selected(), std::nullopt});
    }
    // Indexes are looked up only after all missing rows are in, since each insertion above shifts
    // the rows behind it.
    for (ClipCard* card : pinned) bound_[find_row(card->clip.id)] = card;
    const int width = content_width();
    heights_.assign(rows_.size(), one_line_height(width));
    measured_.assign(rows_.size(), 0);
    measured_width_ = width;
    tops_.assign(rows_.size() + 1, margin_);
    recompute_tops(0);

    show_note(error);
    // No real extent is -1, so the next update_extent() applies the size even if the new total
    // equals the old one.
    extent_ = -1;
    relayout();
}

void ClipListView::drop_note() {
    if (!note_label_) return;
    note_label_->hide();
    note_label_->deleteLater();
    // The pointer is cleared at once, although the label itself lives until the event loop deletes
    // it, so a new note can be made straight away.
    note_label_ = nullptr;
    note_is_error_ = false;
}

void ClipListView::set_error(const QString& error) {
    drop_note();
    show_note(error);
    extent_ = -1;
    relayout();
}

void ClipListView::append_rows(std::vector<Row> rows) { insert_rows(row_count(), std::move(rows)); }

void ClipListView::prepend_rows(std::vector<Row> rows) { insert_rows(0, std::move(rows)); }

void ClipListView::insert_row(int index, Row row) {
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    insert_rows(index, std::move(rows));
}

void ClipListView::insert_rows(int index, std::vector<Row> rows) {
    if (rows.empty()) return;
    index = std::clamp(index, 0, row_count());
    const int k = static_cast<int>(rows.size());
    // The first row in view keeps its place on screen.
    const int top = scroll_value();
    const int n = row_count();
    int anchor = -1, anchor_offset = 0;
    if (n > 0) {
        const auto begin = tops_.begin();
        // Finds the last row that starts at or above the scroll position. With tops 8, 54, 100 and
        // scroll 60 that is row 1, at offset 54 - 60 = -6. This has to be worked out before the
        // vectors change.
        anchor = std::max(0, static_cast<int>(std::upper_bound(begin, begin + n, top) - begin) - 1);
        anchor_offset = tops_[anchor] - top;
    }
    // At scroll 0 the view is left alone, so rows put in front come into sight there instead of
    // being pushed above the view.
    const bool shift_view = anchor >= 0 && index <= anchor && top > 0;

    std::map<int, ClipCard*> bound;
    // Cards at or after the insertion point keep their clips and only move to higher row numbers.
    for (auto& [r, card] : bound_) bound.emplace(r >= index ? r + k : r, card);
    bound_ = std::move(bound);
    const int estimate = one_line_height(content_width());
    rows_.insert(rows_.begin() + index, std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    heights_.insert(heights_.begin() + index, k, estimate);
    measured_.insert(measured_.begin() + index, k, 0);
    // The new entries go after tops_[index], which is still right because no row before it
    // changed; recompute_tops() builds on that value.
    tops_.insert(tops_.begin() + index + 1, k, 0);
    recompute_tops(index);
    // The hint of an empty list goes with its first row; an error stays after the rows.
    if (note_label_ && !note_is_error_) drop_note();
    // The extent grows before the scroll bar is set, because a scroll bar clamps values to its
    // current range. In the example above, two 40 pixel rows put in front with spacing 6 move the
    // anchor's top to 146, so the bar goes to 146 + 6 = 152.
    update_extent();
    if (shift_view && scroll_) scroll_->verticalScrollBar()->setValue(tops_[anchor + k] - anchor_offset);
    relayout();
}

// An earlier label must be dropped before this is called; otherwise it would stay on screen with
// nothing pointing to it.
void ClipListView::show_note(const QString& error) {
    // The error after the rows; a list without rows or error shows its hint.
    note_is_error_ = !error.isEmpty();
    const QString note = note_is_error_ ? error : rows_.empty() ? empty_text_ : QString();
    if (!note.isEmpty()) {
        note_label_ = new QLabel(note, this);
        if (!note_is_error_) note_label_->setObjectName(empty_name_);
        // Plain text makes markup inside an error message appear literally instead of being
        // rendered.
        note_label_->setTextFormat(Qt::PlainText);
        note_label_->setWordWrap(true);
        note_label_->setStyleSheet(note_is_error_ ? error_look() : hint_look());
        note_label_->show();
    }
}

int ClipListView::find_row(int64_t id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].clip.id == id) return static_cast<int>(i);
    return -1;
}

// The look is stored in the row as well as on the card, so it returns when the row scrolls out and
// is bound again. The row must be a valid index.
void ClipListView::set_row_selected(int row, bool active) {
    rows_[row].selected_look = active;
    if (ClipCard* card = card_for_row(row)) card->set_selected(active);
    // The selected look's wider border changes the height.
    measured_[row] = 0;
    relayout();
}

void ClipListView::update_row(int row, const Clip& clip) {
    Row& r = rows_[row];
    // Only the first replaced title is kept: a clip going from "a" to "b" to "c" still shows "a"
    // when its row is bound again.
    if (!r.shown_title && clip.title != r.clip.title) r.shown_title = r.clip.title;
    r.clip = clip;
    r.selected_look = false;
    if (ClipCard* card = card_for_row(row)) {
        card->clip = clip;
        card->update_display();
    }
    measured_[row] = 0;
    relayout();
}

void ClipListView::replace_row_clip(int row, const Clip& clip) {
    rows_[row].clip = clip;
    if (ClipCard* card = card_for_row(row)) {
        card->clip = clip;
        card->refresh_tag_line();
    }
}

void ClipListView::remove_row(int row) {
    if (row < 0 || row >= row_count()) return;
    // The first row in view keeps its place on screen.
    const int top = scroll_value();
    const int removed_height = heights_[row] + spacing_;
    // True when the next row starts at or above the scroll position, so the removed row and its
    // spacing lie wholly above the view. With tops 8, 54, 100 and scroll 60, removing row 0 of
    // height 40 takes off 46 and scrolls to 14; the next row stays at 8 - 14 = -6.
    const bool above_view = tops_[row + 1] <= top;

    std::map<int, ClipCard*> bound;
    for (auto& [r, card] : bound_) {
        if (r == row) {
            card->hide();
            pool_.push_back(card);
        } else {
            bound.emplace(r > row ? r - 1 : r, card);
        }
    }
    bound_ = std::move(bound);
    rows_.erase(rows_.begin() + row);
    heights_.erase(heights_.begin() + row);
    measured_.erase(measured_.begin() + row);
    // The entry after the row is erased, not its own: the row that moves up starts where the
    // removed one did.
    tops_.erase(tops_.begin() + row + 1);
    recompute_tops(row);
    if (rows_.empty() && !note_is_error_ && !note_label_) show_note(QString());
    update_extent();
    if (above_view && scroll_) scroll_->verticalScrollBar()->setValue(top - removed_height);
    relayout();
}

ClipCard* ClipListView::card_for_row(int row) const {
    auto it = bound_.find(row);
    return it == bound_.end() ? nullptr : it->second;
}

int ClipListView::row_of_card(const ClipCard* card) const {
    for (const auto& [row, c] : bound_)
        if (c == card) return row;
    return -1;
}

std::vector<ClipCard*> ClipListView::bound_cards() const {
    std::vector<ClipCard*> cards;
    cards.reserve(bound_.size());
    for (const auto& [row, card] : bound_) cards.push_back(card);
    return cards;
}

QRect ClipListView::row_rect(int row) const {
    return QRect(margin_, tops_[row], content_width(), heights_[row]);
}

void ClipListView::ensure_row_visible(int row, int margin) {
    if (!scroll_ || row < 0 || row >= row_count()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The row's height is known exactly only once it has been near the view, and
    // measuring may shift it: repeat until it stands still.
    for (int pass = 0; pass < 6; ++pass) {
        relayout();
        const int value = bar->value();
        const int view = viewport_height();
        const QRect rect(0, tops_[row], 1, heights_[row]);
        const QRect visible(0, value, 1, view);
        int target = value;
        // A row already wholly in view does not scroll, even when its margin is cut off. Otherwise
        // the nearer edge is brought in, or the row is centred if it and its margins exceed the
        // view. For a 300 pixel view at 0, a row at 330 of height 40 and margin 50, the focus ends
        // at 419 and the target is 419 - 300 + 1 = 120.
        if (!visible.contains(rect)) {
            const QRect focus = rect.adjusted(0, -margin, 0, margin);
            if (focus.height() > view)
                target = focus.center().y() - view / 2;
            else if (focus.bottom() > visible.bottom())
                target = focus.bottom() - view + 1;
            else if (focus.top() < visible.top())
                target = focus.top();
        }
        if (target == value && measured_[row]) return;
        bar->setValue(target);
        // The bar did not move, so it is at the end of its range and further passes would gain
        // nothing.
        if (bar->value() == value && measured_[row]) return;
    }
}

void ClipListView::relayout() {
    // Setting the scroll bar or resizing inside a pass can call back here. Such a call only asks
    // the running loop for another pass, as a nested one would change bound_ while it is being
    // walked.
    if (in_layout_) {
        layout_again_ = true;
        return;
    }
    in_layout_ = true;
    // The limit ends the loop even if sizes keep affecting one another without settling.
    for (int pass = 0; pass < 8; ++pass) {
        layout_again_ = false;
        const bool moved = layout_pass();
        if (!moved && !layout_again_) break;
    }
    in_layout_ = false;
    // Sent last: a handler that adds rows lays them out afresh.
    if (near_end_) emit near_end();
    if (near_start_) emit near_start();
}

// One pass picks the rows in view, frees the cards outside them, binds and measures the rest, then
// places them. It returns true when a height changed, since other rows may then be in view and the
// pass must be repeated.
bool ClipListView::layout_pass() {
    const int n = row_count();
    const int width = content_width();
    if (width != measured_width_) remeasure_all(width);

    const int top = scroll_value();
    const int bottom = top + viewport_height();
    // With no rows, hi stays below lo and the binding loop does not run.
    int lo = 0, hi = -1, anchor = -1, anchor_offset = 0;
    if (n > 0) {
        const auto begin = tops_.begin();
        int first = std::max(0, static_cast<int>(std::upper_bound(begin, begin + n, top) - begin) - 1);
        // When the scroll position falls in the gap below a row, the next row is the first one in
        // view: a row at 8 of height 40 ends at 48, so scroll 50 skips it.
        if (tops_[first] + heights_[first] <= top && first + 1 < n) ++first;
        int last = static_cast<int>(std::lower_bound(begin, begin + n, bottom) - begin) - 1;
        last = std::max(first, last);
        anchor = first;
        anchor_offset = tops_[first] - top;
        lo = std::max(0, first - OVERSCAN_ROWS);
        hi = std::min(n - 1, last + OVERSCAN_ROWS);
    }
    // The extra bound rows count here. With 200 rows the threshold is hi >= 179, reached once the
    // last row in view is 176. An empty list is near both ends, so its owner is asked for rows.
    near_end_ = n == 0 || hi >= n - 1 - NEAR_ROWS;
    near_start_ = n == 0 || lo <= NEAR_ROWS;

    // Cards are released before new ones are taken, so a scroll step can reuse them instead of
    // creating widgets.
    for (auto it = bound_.begin(); it != bound_.end();) {
        if ((it->first < lo || it->first > hi) && !it->second->name_edit) {
            it->second->hide();
            pool_.push_back(it->second);
            it = bound_.erase(it);
        } else {
            ++it;
        }
    }

    // Holds the lowest row whose height changed; n means none did, and tops above that row need no
    // recomputing.
    int changed_from = n;
    for (int r = lo; r <= hi; ++r) {
        ClipCard*& card = bound_[r];
        if (!card) {
            card = take_card();
            card->bind(rows_[r].clip, rows_[r].age, shown_name(rows_[r]));
            if (rows_[r].selected_look) card->set_selected(true);
        }
        if (!measured_[r]) {
            const int h = measure(card, width);
            measured_[r] = 1;
            if (h != heights_[r]) {
                heights_[r] = h;
                changed_from = std::min(changed_from, r);
            }
        }
    }

    bool moved = false;
    if (changed_from < n) {
        recompute_tops(changed_from);
        moved = true;
    }
    update_extent();
    if (moved && scroll_ && changed_from < anchor) {
        // Rows above the first one in view changed height: keep that row still.
        scroll_->verticalScrollBar()->setValue(tops_[anchor] - anchor_offset);
    }

    // This also places a card kept for an open rename outside lo..hi, so it follows its row as
    // heights above it change.
    for (const auto& [r, card] : bound_) {
        card->setGeometry(margin_, tops_[r], width, heights_[r]);
        if (card->isHidden()) card->show();
    }
    if (note_label_) {
        // tops_[n] already includes the spacing after the last row.
        const int y = n > 0 ? tops_[n] : margin_;
        note_label_->setGeometry(margin_, y, width, note_label_->heightForWidth(width));
    }
    return moved;
}

void ClipListView::remeasure_all(int width) {
    measured_width_ = width;
    std::fill(heights_.begin(), heights_.end(), one_line_height(width));
    std::fill(measured_.begin(), measured_.end(), 0);
    recompute_tops(0);
}

// Relies on tops_[from] being correct and rewrites only the entries after it. From 8, with heights
// of 40 and spacing 6, it gives 54 and then 100.
void ClipListView::recompute_tops(int from) {
    for (size_t i = static_cast<size_t>(from); i < rows_.size(); ++i)
        tops_[i + 1] = tops_[i] + heights_[i] + spacing_;
}

int ClipListView::content_height() const {
    const int n = row_count();
    // The spacing after the last row is taken off again: two rows of 40 give 100 - 6 + 8 = 102,
    // and a 30 pixel note makes it 138.
    int h = n > 0 ? tops_[n] - spacing_ : margin_;
    if (note_label_) {
        // The style sheet's padding and font must be in effect before the label's height is asked
        // for.
        note_label_->ensurePolished();
        h += (n > 0 ? spacing_ : 0) + note_label_->heightForWidth(content_width());
    }
    return h + margin_;
}

void ClipListView::update_extent() {
    const int total = content_height();
    if (total == extent_) return;
    extent_ = total;
    setMinimumHeight(total);
    // The width is passed on unchanged, so the resize event this causes does not start another
    // layout through resizeEvent().
    resize(width(), std::max(total, viewport_height()));
    updateGeometry();
}

// Never below 1, which also keeps it apart from the -1 that marks a width not yet measured.
int ClipListView::content_width() const { return std::max(1, width() - 2 * margin_); }

int ClipListView::scroll_value() const {
    return scroll_ ? scroll_->verticalScrollBar()->value() : 0;
}

int ClipListView::viewport_height() const {
    return scroll_ ? scroll_->viewport()->height() : height();
}

ClipCard* ClipListView::take_card() {
    if (!pool_.empty()) {
        ClipCard* card = pool_.back();
        pool_.pop_back();
        return card;
    }
    auto* card = new ClipCard(Clip{}, QString(), this);
    // Signals are connected once, when a card is created. A pooled card keeps its connections;
    // connecting it again would deliver each click twice.
    connect(card, &ClipCard::clicked, this, &ClipListView::card_clicked);
    connect(card, &ClipCard::double_clicked, this, &ClipListView::card_double_clicked);
    connect(card, &ClipCard::context_menu_requested, this, &ClipListView::card_menu_requested);
    connect(card, &ClipCard::rename_submitted, this, &ClipListView::card_rename_submitted);
    return card;
}

int ClipListView::measure(ClipCard* card, int width) const {
    card->ensurePolished();
    // Re-binding and look changes leave stale size hints in the card's inner
    // layouts; activating afresh recomputes them all.
    card->layout()->invalidate();
    card->layout()->activate();
    const int h = card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height();
    // Not minimumHeight(): the card's layout sets that from whatever it showed last.
    return std::max(h, card->raised_height());
}

int ClipListView::one_line_height(int width) {
    // Only the last width is cached, which suffices because all rows share one width.
    if (width == estimate_width_) return estimate_;
    estimate_ = measure(probe_, width);
    estimate_width_ = width;
    return estimate_;
}

QSize ClipListView::sizeHint() const { return QSize(width(), content_height()); }

QSize ClipListView::minimumSizeHint() const { return QSize(0, 0); }

void ClipListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) relayout();
}

bool ClipListView::eventFilter(QObject* watched, QEvent* event) {
    // The type first: while the scroll area is destroyed its viewport still
    // reports other events here, and `scroll_` must not be read then.
    if (event->type() == QEvent::Resize && watched == viewport_ && scroll_) relayout();
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessarin::gui
