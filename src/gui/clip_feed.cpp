#include "gui/clip_feed.h"

#include <algorithm>

#include <QAction>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "contract/content_kind.h"
#include "desktop/console.h"
#include "gui/background.h"
#include "gui/clipboard.h"
#include "gui/clip_list_view.h"
#include "gui/clip_writes.h"
#include "gui/dialogs.h"
#include "gui/palette.h"
#include "gui/scroll_bar_look.h"
#include "gui/utils.h"

namespace tessarin::gui {

namespace {

// The pane's rule has no widget type, so it reaches everything inside that sets
// no border of its own.
const QString& pane_look(bool highlighted) {
    static const QString normal = QStringLiteral("border: 2px solid transparent; border-radius: 4px;");
    static const QString lit = palette::themed("border: 2px solid @accent; border-radius: 4px;");
    return highlighted ? lit : normal;
}

const QString& header_look() {
    static const QString look =
        palette::themed("color: @muted; font-size: 11px; font-weight: bold; border: none;");
    return look;
}

const QString& inbox_look(bool highlighted) {
    static const QString normal = palette::themed("QFrame { background-color: @canvas; border: 1px solid @line; border-radius: 4px; }");
    static const QString lit = palette::themed("QFrame { background-color: @canvas; border: 2px solid @accent; border-radius: 4px; }");
    return highlighted ? lit : normal;
}

const QString& plain_scroll_look() {
    static const QString look =
        QStringLiteral("QScrollArea { border: none; background: transparent; }") + scroll_bar_rules();
    return look;
}

const QString& lit_scroll_look() {
    static const QString look = palette::themed("QScrollArea { border: 2px solid @accent; border-radius: 4px; background: transparent; }") +
        scroll_bar_rules();
    return look;
}

QLabel* make_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(header_look());
    label->setContentsMargins(12, 10, 12, 4);
    return label;
}

// A title in a confirmation: long enough to tell clips apart, short enough for one line or two.
constexpr int CONFIRM_TITLE_CHARS = 80;

QString quoted_title(const Clip& clip) {
    QString title = QString::fromStdString(clip.title).simplified();
    if (title.size() > CONFIRM_TITLE_CHARS) title = title.left(CONFIRM_TITLE_CHARS - 1) + QChar(0x2026);
    return QStringLiteral("\u201c") + title + QStringLiteral("\u201d");
}

// Menu texts take & as a mnemonic marker.
QString menu_text(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

// Made earlier: by creation time, then by id (the service's keyset order).
bool made_before(const Clip& a, const Clip& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
}

// A row's record keeps the start of the content only: a card never shows more,
// and whatever needs the whole content reads the clip.
Clip light_record(const Clip& clip) {
    Clip light = clip;
    shorten(light, ClipFeed::PREVIEW_BYTES);
    return light;
}

// Takes a row out of `view`; `selected` (a row of it, or -1) follows its row.
void remove_row_keeping_selection(ClipListView* view, int& selected, int row) {
    if (selected == row)
        selected = -1;
    else if (selected > row)
        --selected;
    view->remove_row(row);
}

Result<ClipListView::Row> make_row(Clip clip, const QDateTime& now) {
    auto age = try_format_timestamp(clip.created_at, now);
    if (!age) return Result<ClipListView::Row>::failure(age.error());
    return ClipListView::Row{std::move(clip), std::move(*age), false, std::nullopt};
}

constexpr int SCROLL_TO_END_DELAY_MS = 150;
constexpr int HIGHLIGHT_DELAY_MS = 200;
constexpr int RENAME_DELAY_MS = 100;
constexpr int MOVE_DELAY_MS = 300;
constexpr int SELECT_DELAY_MS = 200;

}  // namespace

// One page of a list, read and decoded on a pool thread.
struct ClipFeed::Page {
    std::vector<ClipListView::Row> rows;
    std::optional<std::string> next;
    bool newest_first = false;
    std::string error;  // the rows read before it stay
};

namespace {

// A page as the service sends it, read entry by entry so that the rows before
// a bad record stay, as in a whole list.
PartialList<Clip> read_page_answer(const Client& client, const ClipQuery& query, std::optional<std::string>& next) {
    auto j = client.request_json("GET", "/clips/?" + query.to_query_string(), std::nullopt, INTERFACE_TIMEOUT);
    if (!j) return PartialList<Clip>{{}, j.error()};
    if (j->is_array()) return read_clip_list(*j);  // a whole list: nothing follows
    if (!j->is_object()) return read_clip_list(*j);
    const auto clips = j->find("clips");
    if (clips == j->end()) return PartialList<Clip>{{}, "page lacks a list 'clips'"};
    PartialList<Clip> list = read_clip_list(*clips);
    if (const auto n = j->find("next"); n != j->end() && n->is_string() && !n->get<std::string>().empty())
        next = n->get<std::string>();
    return list;
}

ClipFeed::Page read_page(const Client& client, ClipQuery query, const std::optional<std::string>& cursor) {
    // Both lists from their newest clip: the feed reads down, the inbox up.
    query.limit = ClipFeed::PAGE_SIZE;
    query.order = ClipQuery::Order::newest;
    query.cursor = cursor;
    query.content_limit = ClipFeed::PREVIEW_BYTES;
    ClipFeed::Page page;
    page.newest_first = true;
    PartialList<Clip> answer = read_page_answer(client, query, page.next);
    page.error = std::move(answer.error);
    // A row is made only for a clip whose age can be read; the first that
    // cannot ends the page, like a record that cannot be read.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    page.rows.reserve(answer.items.size());
    for (Clip& clip : answer.items) {
        auto row = make_row(light_record(clip), now);
        if (!row) {
            page.error = row.error();
            break;
        }
        page.rows.push_back(std::move(*row));
    }
    return page;
}

}  // namespace

ClipFeed::ClipFeed(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {
    // A QWidget subclass paints no style sheet border unless told to.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(pane_look(false));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    inbox_header = make_header(QStringLiteral("Inbox"), this);

    inbox_header->setObjectName(QStringLiteral("inbox_header"));
    layout->addWidget(inbox_header);

    inbox_frame = new QFrame(this);

    inbox_frame->setObjectName(QStringLiteral("inbox_frame"));
    inbox_frame->setFixedHeight(INBOX_HEIGHT);
    inbox_frame->setStyleSheet(inbox_look(false));
    auto* frame_layout = new QVBoxLayout(inbox_frame);
    frame_layout->setContentsMargins(4, 4, 4, 4);
    frame_layout->setSpacing(4);
    inbox_scroll = new QScrollArea(inbox_frame);
    inbox_scroll->setObjectName(QStringLiteral("inbox_scroll"));
    inbox_scroll->setWidgetResizable(true);
    // Cards take the width of the list and never more: no sideways scrolling.
    inbox_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    inbox_scroll->setStyleSheet(plain_scroll_look());
    inbox_container = new ClipListView(0, 4);
    inbox_container->setObjectName(QStringLiteral("inbox_container"));
    inbox_container->set_empty_text(QStringLiteral("Select text anywhere and press Ctrl+Enter to capture it"),
                                    QStringLiteral("inbox_hint"));
    inbox_container->attach(inbox_scroll);
    connect(inbox_container, &ClipListView::card_clicked, this, &ClipFeed::on_inbox_card_clicked);
    connect(inbox_container, &ClipListView::card_double_clicked, this,
            [this](const Clip& clip) { copy_clip(clip.id); });
    connect(inbox_container, &ClipListView::card_menu_requested, this, &ClipFeed::show_card_menu);
    connect(inbox_container, &ClipListView::card_rename_submitted, this, &ClipFeed::rename_clip);
    // The inbox reads as a chat: older clips are fetched as the view nears its top.
    connect(inbox_container, &ClipListView::near_start, this, [this] {
        if (!landing_) fetch_more(true);
    });
    frame_layout->addWidget(inbox_scroll);
    layout->addWidget(inbox_frame);

    auto* clips_row = new QHBoxLayout;
    clips_row->setContentsMargins(0, 0, 0, 0);
    clips_header = make_header(QStringLiteral("Clips"), this);
    clips_header->setObjectName(QStringLiteral("clips_header"));
    clips_row->addWidget(clips_header, 1);
    busy = new BusyIndicator(this);
    busy->setContentsMargins(0, 10, 12, 4);
    clips_row->addWidget(busy);
    layout->addLayout(clips_row);

    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(plain_scroll_look());
    container = new ClipListView();
    container->set_empty_text(QStringLiteral("Filed clips appear here"));
    container->attach(scroll);
    connect(container, &ClipListView::card_clicked, this, &ClipFeed::on_feed_card_clicked);
    connect(container, &ClipListView::card_double_clicked, this,
            [this](const Clip& clip) { copy_clip(clip.id); });
    connect(container, &ClipListView::card_menu_requested, this, &ClipFeed::show_card_menu);
    connect(container, &ClipListView::card_rename_submitted, this, &ClipFeed::rename_clip);
    connect(container, &ClipListView::near_end, this, [this] { fetch_more(false); });
    layout->addWidget(scroll, 1);

    // While the keyboard is in the pane (a click on a card puts it there). A
    // rename editor keeps Ctrl+C and Delete for its own text.
    auto* copy_key = new QShortcut(QKeySequence::Copy, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(copy_key, &QShortcut::activated, this, [this] {
        if (auto clip = current_clip()) copy_clip(clip->id);
    });
    auto* delete_key = new QShortcut(QKeySequence(Qt::Key_Delete), this, nullptr, nullptr,
                                     Qt::WidgetWithChildrenShortcut);
    connect(delete_key, &QShortcut::activated, this, [this] {
        if (auto clip = current_clip()) ask_to_delete_clip(*clip);
    });

    setup_triage_steps();
    load_clips();
    load_inbox();
}

void ClipFeed::load_clips(const std::optional<QString>& search, const std::optional<QString>& after,
                          const std::optional<QString>& before, std::optional<int64_t> tag_id) {
    if (tag_id == -1) tag_id.reset();
    set_filter(FeedFilter{tag_id, search, after, before});
}

void ClipFeed::set_filter(FeedFilter filter) {
    selected_card = {};
    filter_ = std::move(filter);
    ClipQuery query = filter_.query();
    // 0 is never a tag: it asks for no tag.
    if (query.tag_id == 0) query.tag_id.reset();
    feed_.query = std::move(query);
    start_load(false);
}

void ClipFeed::load_inbox() {
    selected_card = {};
    ClipQuery query;
    query.untagged_only = true;
    inbox_.query = std::move(query);
    start_load(true);
}

void ClipFeed::start_load(bool inbox) {
    ListState& list = inbox ? inbox_ : feed_;
    const uint64_t number = list.generation.next();
    list.next.reset();
    list.fetching = true;
    busy->begin();
    run_in_background(
        this, [client = client_, query = list.query] { return read_page(client, query, std::nullopt); },
        [this, inbox, number](Page page) {
            busy->end();
            ListState& state = inbox ? inbox_ : feed_;
            if (!state.generation.is_current(number)) return;  // overtaken by a newer load
            land_page(inbox, true, std::move(page));
        });
}

void ClipFeed::fetch_more(bool inbox) {
    ListState& list = inbox ? inbox_ : feed_;
    if (list.fetching || !list.next) return;
    const uint64_t number = list.generation.current();
    list.fetching = true;
    busy->begin();
    run_in_background(
        this, [client = client_, query = list.query, cursor = *list.next] { return read_page(client, query, cursor); },
        [this, inbox, number](Page page) {
            busy->end();
            ListState& state = inbox ? inbox_ : feed_;
            if (!state.generation.is_current(number)) return;
            land_page(inbox, false, std::move(page));
        });
}

void ClipFeed::land_page(bool inbox, bool first, Page page) {
    ListState& list = inbox ? inbox_ : feed_;
    ClipListView* view = inbox ? inbox_container : container;
    list.fetching = false;
    list.next = page.error.empty() ? page.next : std::nullopt;
    // The inbox shows its oldest clip at the top; its pages come newest first.
    if (inbox && page.newest_first) std::reverse(page.rows.begin(), page.rows.end());
    const int added = static_cast<int>(page.rows.size());

    const QString message = page.error.empty() || inbox
        ? QString()
        : QStringLiteral("Could not load clips:\n") + QString::fromStdString(page.error);
    // Until the inbox is scrolled to its end, its top is in view only in passing.
    landing_ = true;
    if (first) {
        // A reload of either list forgets the selection.
        selected_card = {};
        view->reset(std::move(page.rows), message);
    } else if (inbox) {
        if (selected_card.inbox_row >= 0) selected_card.inbox_row += added;
        view->prepend_rows(std::move(page.rows));
    } else {
        view->append_rows(std::move(page.rows));
        if (!message.isEmpty()) view->set_error(message);
    }
    if (inbox && !page.error.empty()) print_line("Inbox load error: " + page.error);
    if (inbox && first) {
        // A chat: its newest clip in view, older ones fetched above as the user
        // scrolls up. A capture waiting for its tag keeps its look.
        _scroll_inbox_to_bottom();
        if (pending_clip_ids.count(newest_capture_)) _highlight_pending_card(newest_capture_);
    }
    landing_ = false;
    // Still near an end once placed (a short page): the next page comes now.
    if (inbox && first) inbox_container->relayout();
    emit list_loaded(inbox);
}

void ClipFeed::reload() { set_filter(filter_); }

void ClipFeed::set_tag(int64_t tag_id) {
    FeedFilter next = filter_;
    next.tag_id = tag_id == -1 ? std::nullopt : std::optional<int64_t>(tag_id);
    set_filter(std::move(next));
}

void ClipFeed::clear_tag() {
    FeedFilter next = filter_;
    next.tag_id.reset();
    set_filter(std::move(next));
}

void ClipFeed::search(const std::optional<QString>& text) {
    FeedFilter next = filter_;
    next.search = text;
    set_filter(std::move(next));
}

void ClipFeed::set_date_range(const std::optional<QString>& after, const std::optional<QString>& before) {
    FeedFilter next = filter_;
    next.after = after;
    next.before = before;
    set_filter(std::move(next));
}

void ClipFeed::set_highlighted(bool active) { setStyleSheet(pane_look(active)); }

void ClipFeed::set_inbox_highlighted(bool active) { inbox_frame->setStyleSheet(inbox_look(active)); }

void ClipFeed::set_feed_highlighted(bool active) {
    scroll->setStyleSheet(active ? lit_scroll_look() : plain_scroll_look());
}

std::vector<ClipCard*> ClipFeed::inbox_cards() const { return inbox_container->bound_cards(); }

ClipCard* ClipFeed::find_inbox_card(int64_t id) const {
    const int row = inbox_container->find_row(id);
    return row < 0 ? nullptr : inbox_container->card_for_row(row);
}

ClipCard* ClipFeed::renaming_card() const {
    for (ClipCard* card : inbox_cards())
        if (card->name_edit) return card;
    return nullptr;
}

ClipCard* ClipFeed::selected_widget() const {
    if (selected_card.inbox_row >= 0) return inbox_container->card_for_row(selected_card.inbox_row);
    if (selected_card.feed_row >= 0) return container->card_for_row(selected_card.feed_row);
    return nullptr;
}

void ClipFeed::unselect() {
    if (selected_card.inbox_row >= 0) inbox_container->set_row_selected(selected_card.inbox_row, false);
    if (selected_card.feed_row >= 0) container->set_row_selected(selected_card.feed_row, false);
    selected_card = {};
}

// Passes the clip on and changes no look; the keys act on it from now on.
void ClipFeed::on_inbox_card_clicked(const tessarin::Clip& clip) {
    last_clicked_ = clip.id;
    emit clip_selected(clip);
}

void ClipFeed::on_feed_card_clicked(const tessarin::Clip& clip) {
    last_clicked_ = clip.id;
    // The user chose a card: the filed one's selection would take it back.
    select_step_.timer->stop();
    unselect();
    const int row = container->find_row(clip.id);
    if (row >= 0) {
        container->set_row_selected(row, true);
        selected_card.feed_row = row;
    }
    set_feed_highlighted(true);
    set_inbox_highlighted(false);
    emit clip_selected(clip);
}

// ---- Capture triage -------------------------------------------------------
// Each step waits on a timer of its own that names its clip; what makes the
// step's moment pass (another capture, the clip deleted or filed elsewhere, the
// triage given up, another card chosen) stops that timer, so no step acts late.

ClipFeed::TriageStep::TriageStep(QObject* owner, int delay_ms) : timer(new QTimer(owner)) {
    timer->setSingleShot(true);
    timer->setInterval(delay_ms);
}

void ClipFeed::TriageStep::start(int64_t id) {
    clip_id = id;
    timer->start();
}

void ClipFeed::TriageStep::cancel_for(int64_t id) {
    if (clip_id == id) timer->stop();
}

void ClipFeed::setup_triage_steps() {
    scroll_step_ = TriageStep(this, SCROLL_TO_END_DELAY_MS);
    highlight_step_ = TriageStep(this, HIGHLIGHT_DELAY_MS);
    rename_step_ = TriageStep(this, RENAME_DELAY_MS);
    move_step_ = TriageStep(this, MOVE_DELAY_MS);
    select_step_ = TriageStep(this, SELECT_DELAY_MS);
    connect(scroll_step_.timer, &QTimer::timeout, this, &ClipFeed::_scroll_inbox_to_bottom);
    connect(highlight_step_.timer, &QTimer::timeout, this, [this] { _highlight_pending_card(highlight_step_.clip_id); });
    connect(rename_step_.timer, &QTimer::timeout, this,
            [this] { _activate_rename_on_inbox_widget(rename_step_.clip_id); });
    connect(move_step_.timer, &QTimer::timeout, this, [this] { _do_move_clip_to_feed(move_step_.clip_id); });
    connect(select_step_.timer, &QTimer::timeout, this, [this] { _select_card_in_feed(select_step_.clip_id); });
}

void ClipFeed::cancel_steps_of(int64_t clip_id) {
    for (TriageStep* step : {&scroll_step_, &highlight_step_, &rename_step_, &move_step_, &select_step_})
        step->cancel_for(clip_id);
}

void ClipFeed::add_pending_clip(const tessarin::Clip& clip) {
    const int64_t id = clip.id;
    pending_clip_ids.insert(id);
    newest_capture_ = id;
    // The capture takes its row at the end of the inbox; nothing else is read again.
    if (inbox_container->find_row(id) < 0) insert_inbox_row(clip);
    // Another capture came: the filed card's selection in the feed has nothing
    // left to do, and a capture just filed gets no name editor now; it takes
    // its place in the feed as filed.
    select_step_.timer->stop();
    if (rename_step_.timer->isActive()) {
        rename_step_.timer->stop();
        move_rows_to_feed(rename_step_.clip_id);
    }
    scroll_step_.start(id);
    set_inbox_highlighted(true);
    set_feed_highlighted(false);
    highlight_step_.start(id);
}

void ClipFeed::_scroll_inbox_to_bottom() {
    inbox_container->relayout();
    QScrollBar* bar = inbox_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ClipFeed::_highlight_pending_card(int64_t clip_id) {
    // A later capture, or the end of the triage, overtook this step.
    if (clip_id != newest_capture_ || !pending_clip_ids.count(clip_id)) return;
    const int row = inbox_container->find_row(clip_id);
    if (row < 0) return;
    inbox_container->set_row_selected(row, true);
    selected_card = {};
    selected_card.inbox_row = row;
}

void ClipFeed::end_triage() {
    for (TriageStep* step : {&scroll_step_, &highlight_step_, &rename_step_}) step->timer->stop();
    pending_clip_ids.clear();
    newest_capture_ = 0;
    if (selected_card.inbox_row >= 0) {
        inbox_container->set_row_selected(selected_card.inbox_row, false);
        selected_card = {};
    }
    set_inbox_highlighted(false);
}

void ClipFeed::update_clip_card(const tessarin::Clip& clip) {
    const Clip record = light_record(clip);
    if (const int row = inbox_container->find_row(clip.id); row >= 0) {
        const bool was_pending = pending_clip_ids.erase(clip.id) > 0;
        ClipCard* card = inbox_container->card_for_row(row);
        const bool renaming = card && card->name_edit;
        // Filed from elsewhere (not a capture being named, nor one on its way
        // to the feed): it leaves the inbox for its place in the feed.
        if (clip.is_tagged() && !was_pending && !renaming && !moving_ids_.count(clip.id)) {
            cancel_steps_of(clip.id);
            for (int r; (r = inbox_container->find_row(clip.id)) >= 0;) remove_inbox_row(r);
            if (feed_admits(clip) && container->find_row(clip.id) < 0) insert_feed_row(record);
            return;
        }
        if (selected_card.inbox_row == row) selected_card = {};
        inbox_container->update_row(row, record);
        if (!clip.tags.empty() && was_pending) {
            rename_step_.start(clip.id);
        }
        return;
    }
    const int row = container->find_row(clip.id);
    if (row >= 0) {
        // Filed elsewhere, or no longer tagged: it leaves the feed as it is filtered.
        if (!feed_admits(clip)) {
            remove_feed_rows(clip.id);
            if (!clip.is_tagged()) insert_inbox_row(record);
            return;
        }
        container->update_row(row, record);
        return;
    }
    // Listed nowhere: its row goes where it belongs, and nothing is read again.
    if (!clip.is_tagged())
        insert_inbox_row(record);
    else if (feed_admits(clip))
        insert_feed_row(record);
}

void ClipFeed::_activate_rename_on_inbox_widget(int64_t clip_id) {
    // An update or a reload since then may have taken the row out.
    const int row = inbox_container->find_row(clip_id);
    if (row < 0) return;
    inbox_container->ensure_row_visible(row, 0);
    ClipCard* card = inbox_container->card_for_row(row);
    if (!card) return;
    card->activate_rename();
    connect(card, &ClipCard::rename_saved, this, &ClipFeed::_move_clip_to_feed, Qt::UniqueConnection);
    inbox_frame->setFixedHeight(INBOX_RENAME_HEIGHT);
    inbox_container->relayout();
    inbox_container->ensure_row_visible(row, 0);
}

void ClipFeed::_move_clip_to_feed(qint64 clip_id) {
    inbox_frame->setFixedHeight(INBOX_HEIGHT);
    moving_ids_.insert(clip_id);
    // The card is recycled from here on: it must not move another clip later.
    if (auto* card = qobject_cast<ClipCard*>(sender()))
        disconnect(card, &ClipCard::rename_saved, this, &ClipFeed::_move_clip_to_feed);
    // A name saved before the previous one moved: that one moves now.
    if (move_step_.timer->isActive() && move_step_.clip_id != clip_id) move_rows_to_feed(move_step_.clip_id);
    move_step_.start(clip_id);
}

void ClipFeed::_do_move_clip_to_feed(int64_t clip_id) {
    move_rows_to_feed(clip_id);
    set_feed_highlighted(true);
    set_inbox_highlighted(false);
    select_step_.start(clip_id);
    emit rename_finished();
}

void ClipFeed::move_rows_to_feed(int64_t clip_id) {
    moving_ids_.erase(clip_id);
    // The named clip leaves the inbox and takes its place in the feed; the rest
    // of both lists stays as it is.
    std::optional<Clip> moved;
    for (int row; (row = inbox_container->find_row(clip_id)) >= 0;) {
        const Clip& clip = inbox_container->clip_at(row);
        if (!clip.is_tagged()) break;
        if (ClipCard* card = inbox_container->card_for_row(row); card && card->clip.id == clip_id)
            moved = card->clip;
        else
            moved = clip;
        remove_inbox_row(row);
    }
    if (moved && container->find_row(clip_id) < 0 && feed_admits(*moved)) insert_feed_row(*moved);
}

void ClipFeed::_select_card_in_feed(int64_t clip_id) {
    selected_card = {};
    const int row = container->find_row(clip_id);
    if (row < 0) return;
    container->set_row_selected(row, true);
    selected_card.feed_row = row;
    container->ensure_row_visible(row);
}

bool ClipFeed::feed_admits(const tessarin::Clip& clip) const {
    return filter_.admits(clip) != FeedFilter::Admission::no;
}

void ClipFeed::insert_feed_row(const tessarin::Clip& clip) {
    // A search or a date range is the service's to judge: the first page is read again.
    if (filter_.admits(clip) == FeedFilter::Admission::ask_service) {
        reload();
        return;
    }
    auto row = make_row(light_record(clip), QDateTime::currentDateTimeUtc());
    if (!row) return;
    // Newest first: before the first row made earlier than it. Past the rows
    // loaded so far, it comes with a later page.
    int index = 0;
    const int n = container->row_count();
    while (index < n && !made_before(container->clip_at(index), clip)) ++index;
    if (index == n && feed_.next) return;
    if (selected_card.feed_row >= index) ++selected_card.feed_row;
    container->insert_row(index, std::move(*row));
}

int ClipFeed::insert_inbox_row(const tessarin::Clip& clip) {
    auto row = make_row(light_record(clip), QDateTime::currentDateTimeUtc());
    if (!row) return -1;
    // Oldest first: after the last row made before it. Older than every row
    // loaded so far, it comes with an earlier page.
    int index = inbox_container->row_count();
    while (index > 0 && made_before(clip, inbox_container->clip_at(index - 1))) --index;
    if (index == 0 && inbox_.next) return -1;
    if (selected_card.inbox_row >= index) ++selected_card.inbox_row;
    inbox_container->insert_row(index, std::move(*row));
    return index;
}

void ClipFeed::remove_inbox_row(int row) { remove_row_keeping_selection(inbox_container, selected_card.inbox_row, row); }

// ---- Copy, delete, move --------------------------------------------------

std::optional<tessarin::Clip> ClipFeed::current_clip() const {
    if (last_clicked_) {
        if (const int row = inbox_container->find_row(*last_clicked_); row >= 0) return inbox_container->clip_at(row);
        if (const int row = container->find_row(*last_clicked_); row >= 0) return container->clip_at(row);
    }
    if (selected_card.inbox_row >= 0) return inbox_container->clip_at(selected_card.inbox_row);
    if (selected_card.feed_row >= 0) return container->clip_at(selected_card.feed_row);
    return std::nullopt;
}

std::vector<ClipCard*> ClipFeed::cards_of(int64_t clip_id) const {
    std::vector<ClipCard*> cards;
    for (ClipCard* card : inbox_cards())
        if (card->clip.id == clip_id) cards.push_back(card);
    for (ClipCard* card : container->bound_cards())
        if (card->clip.id == clip_id) cards.push_back(card);
    return cards;
}

std::optional<std::string> ClipFeed::type_of(int64_t clip_id) const {
    for (const ClipListView* view : {inbox_container, container})
        if (const int row = view->find_row(clip_id); row >= 0) return view->clip_at(row).content_type;
    return std::nullopt;
}

void ClipFeed::show_result(int64_t clip_id, const QString& text, bool ok) {
    for (ClipCard* card : cards_of(clip_id)) card->show_result(text, ok);
}

void ClipFeed::copy_clip(int64_t clip_id) {
    copy_clip_later(this, client_, clip_id, type_of(clip_id), [this, clip_id](const Status& copied) {
        if (!copied) {
            print_line("Error copying clip: " + copied.error());
            show_result(clip_id, QStringLiteral("Copy failed"), false);
            return;
        }
        show_result(clip_id, QStringLiteral("Copied ✓"), true);
    });
}

void ClipFeed::ask_to_delete_clip(const tessarin::Clip& clip) {
    const int64_t id = clip.id;
    ask_to_delete(this, QStringLiteral("Delete clip"),
                  QStringLiteral("Delete %1?\nIts versions and notes are deleted with it.").arg(quoted_title(clip)),
                  [this, id] { delete_clip(id); });
}

void ClipFeed::delete_clip(int64_t clip_id) {
    run_in_order(
        this, [client = client_, clip_id] { return client.delete_clip(clip_id); },
        [this, clip_id](const Status& deleted) {
            if (!deleted) {
                print_line("Error deleting clip: " + deleted.error());
                show_result(clip_id, QStringLiteral("Delete failed"), false);
                return;
            }
            emit clip_deleted(clip_id);
        });
}

void ClipFeed::move_clip(int64_t clip_id, int64_t tag_id) {
    run_in_order(
        this,
        [client = client_, clip_id, tag_id] {
            return client.modify_clip(clip_id, [tag_id](ClipPayload& p) { p.replace_first_tag(tag_id); });
        },
        [this, clip_id](const WriteResult& moved) { land_move(clip_id, moved); });
}

void ClipFeed::rename_clip(int64_t clip_id, const QString& title) {
    store_title(this, client_, clip_id, title, [this, clip_id](const WriteResult& stored) {
        // The card that asked keeps its editor open until now, so it is still bound.
        for (ClipCard* card : cards_of(clip_id))
            if (card->rename_in_flight()) card->rename_answered(stored.ok() ? Status{} : Status::failure(stored.error));
    });
}

void ClipFeed::land_move(int64_t clip_id, const WriteResult& moved) {
    if (!moved.ok() || !moved.clip) {
        print_line("Error moving clip: " + (moved.ok() ? std::string("no record in the answer") : moved.error));
        show_result(clip_id, QStringLiteral("Move failed"), false);
        return;
    }
    const Clip& clip = *moved.clip;
    if (inbox_container->find_row(clip_id) >= 0 && !pending_clip_ids.count(clip_id)) {
        // Filed: it leaves the inbox for the feed, in its place there.
        for (int row; (row = inbox_container->find_row(clip_id)) >= 0;) remove_inbox_row(row);
        if (feed_admits(clip)) insert_feed_row(clip);
    } else {
        // A capture waiting for its tag goes on to its name, as after Enter.
        update_clip_card(clip);
    }
    // A feed filtered by a tag the clip no longer carries does not list it.
    if (!feed_admits(clip)) remove_feed_rows(clip_id);
    emit clip_moved(clip);
}

void ClipFeed::show_card_menu(const tessarin::Clip& clip, const QPoint& global_pos) {
    if (card_menu_) card_menu_->close();
    QMenu* menu = dark_menu(this);
    menu->setObjectName(QStringLiteral("card_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const int64_t id = clip.id;

    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [this, id] { copy_clip(id); });
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutVisibleInContextMenu(true);

    QMenu* move = menu->addMenu(QStringLiteral("Move to tag ▸"));
    move->setObjectName(QStringLiteral("move_menu"));
    const int64_t first = clip.tags.empty() ? 0 : clip.tags.front().id;  // tag ids start at 1
    if (tag_source) {
        fill_move_menu(move, id, first, tag_source());
    } else {
        // Without the sidebar's list the tags are read; the entries come when they land.
        QPointer<QMenu> target = move;
        run_in_background(
            this, [client = client_] { return client.list_tags().items; },
            [this, target, id, first](std::vector<Tag> tags) {
                if (target) fill_move_menu(target, id, first, tags);
            });
    }

    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("Delete"), this, [this, clip] { ask_to_delete_clip(clip); });
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    remove->setShortcutVisibleInContextMenu(true);

    card_menu_ = menu;
    menu->popup(global_pos);
}

void ClipFeed::fill_move_menu(QMenu* move, int64_t clip_id, int64_t first_tag, const std::vector<Tag>& tags) {
    for (const Tag& tag : tags) {
        const int64_t tag_id = tag.id;
        QAction* entry = move->addAction(swatch_icon(QColor(QString::fromStdString(tag.color))), menu_text(tag.name),
                                         this, [this, clip_id, tag_id] { move_clip(clip_id, tag_id); });
        entry->setData(QVariant::fromValue<qlonglong>(tag_id));
        // Its first tag already: nothing to move to.
        if (first_tag == tag_id) {
            entry->setCheckable(true);
            entry->setChecked(true);
            entry->setEnabled(false);
        }
    }
    if (tags.empty()) move->addAction(QStringLiteral("No tags yet"))->setEnabled(false);
}

void ClipFeed::remove_feed_row(int row) { remove_row_keeping_selection(container, selected_card.feed_row, row); }

void ClipFeed::remove_feed_rows(int64_t clip_id) {
    for (int row; (row = container->find_row(clip_id)) >= 0;) remove_feed_row(row);
}

QMenu* ClipFeed::card_menu() const { return card_menu_; }

void ClipFeed::remove_clip(int64_t clip_id) {
    cancel_steps_of(clip_id);
    moving_ids_.erase(clip_id);
    pending_clip_ids.erase(clip_id);
    if (newest_capture_ == clip_id) newest_capture_ = 0;
    if (last_clicked_ == clip_id) last_clicked_.reset();
    remove_feed_rows(clip_id);
    bool was_renaming = false;
    for (int row; (row = inbox_container->find_row(clip_id)) >= 0;) {
        if (ClipCard* card = inbox_container->card_for_row(row)) was_renaming |= card->name_edit != nullptr;
        remove_inbox_row(row);
    }
    // A name that was being typed for it has nothing left to name.
    if (was_renaming && !renaming_card()) {
        inbox_frame->setFixedHeight(INBOX_HEIGHT);
        emit rename_finished();
    }
}

void ClipFeed::change_records(const std::function<bool(tessarin::Clip&)>& change) {
    for (int row = 0; row < container->row_count(); ++row) {
        Clip clip = container->clip_at(row);
        if (change(clip)) container->replace_row_clip(row, clip);
    }
    for (int row = 0; row < inbox_container->row_count(); ++row) {
        Clip clip = inbox_container->clip_at(row);
        if (change(clip)) inbox_container->replace_row_clip(row, clip);
    }
}

void ClipFeed::apply_tag_update(const tessarin::Tag& tag) {
    change_records([&tag](Clip& clip) {
        bool changed = false;
        for (Tag& t : clip.tags) {
            if (t.id != tag.id) continue;
            t = tag;
            changed = true;
        }
        return changed;
    });
}

void ClipFeed::apply_tag_deletion(int64_t tag_id) {
    change_records([tag_id](Clip& clip) {
        return std::erase_if(clip.tags, [tag_id](const Tag& t) { return t.id == tag_id; }) > 0;
    });
    // The clips left without tags go to the inbox, each to its place there.
    for (int row = container->row_count() - 1; row >= 0; --row) {
        const Clip clip = container->clip_at(row);
        if (clip.is_tagged()) continue;
        remove_feed_row(row);
        if (inbox_container->find_row(clip.id) < 0) insert_inbox_row(clip);
    }
}

}  // namespace tessarin::gui
