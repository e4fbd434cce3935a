#include "gui/clip_feed.h"

#include <algorithm>

#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "backend_link/console.h"
#include "gui/clip_list_view.h"
#include "gui/utils.h"

namespace tessarin::gui {

namespace {

// The pane's rule has no widget type, so it reaches everything inside that sets
// no border of its own.
const QString& pane_look(bool highlighted) {
    static const QString normal = QStringLiteral("border: 2px solid transparent; border-radius: 4px;");
    static const QString lit = QStringLiteral("border: 2px solid #4f8ef7; border-radius: 4px;");
    return highlighted ? lit : normal;
}

const QString& header_look() {
    static const QString look =
        QStringLiteral("color: #8b949e; font-size: 11px; font-weight: bold; border: none;");
    return look;
}

const QString& inbox_look(bool highlighted) {
    static const QString normal = QStringLiteral(
        "QFrame { background-color: #0d1117; border: 1px solid #21262d; border-radius: 4px; }");
    static const QString lit = QStringLiteral(
        "QFrame { background-color: #0d1117; border: 2px solid #4f8ef7; border-radius: 4px; }");
    return highlighted ? lit : normal;
}

const QString& plain_scroll_look() {
    static const QString look = QStringLiteral("QScrollArea { border: none; background: transparent; }");
    return look;
}

const QString& lit_scroll_look() {
    static const QString look = QStringLiteral(
        "QScrollArea { border: 2px solid #4f8ef7; border-radius: 4px; background: transparent; }");
    return look;
}

QLabel* make_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(header_look());
    label->setContentsMargins(12, 10, 12, 4);
    return label;
}

std::optional<std::string> non_empty(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    return text->toStdString();
}

constexpr int SCROLL_TO_END_DELAY_MS = 150;
constexpr int HIGHLIGHT_DELAY_MS = 200;
constexpr int RENAME_DELAY_MS = 100;
constexpr int MOVE_DELAY_MS = 300;
constexpr int SELECT_DELAY_MS = 200;

}  // namespace

ClipFeed::ClipFeed(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {
    // A QWidget subclass paints no style sheet border unless told to.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(pane_look(false));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    inbox_header = make_header(QStringLiteral("Inbox"), this);
    layout->addWidget(inbox_header);

    inbox_frame = new QFrame(this);
    inbox_frame->setFixedHeight(INBOX_HEIGHT);
    inbox_frame->setStyleSheet(inbox_look(false));
    auto* frame_layout = new QVBoxLayout(inbox_frame);
    frame_layout->setContentsMargins(4, 4, 4, 4);
    frame_layout->setSpacing(4);
    inbox_scroll = new QScrollArea(inbox_frame);
    inbox_scroll->setWidgetResizable(true);
    inbox_scroll->setStyleSheet(plain_scroll_look());
    inbox_container = new QWidget;
    inbox_layout = new QVBoxLayout(inbox_container);
    inbox_layout->setContentsMargins(0, 0, 0, 0);
    inbox_layout->setSpacing(4);
    inbox_scroll->setWidget(inbox_container);
    frame_layout->addWidget(inbox_scroll);
    layout->addWidget(inbox_frame);

    clips_header = make_header(QStringLiteral("Clips"), this);
    layout->addWidget(clips_header);

    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(plain_scroll_look());
    container = new ClipListView(client_);
    container->attach(scroll);
    connect(container, &ClipListView::card_clicked, this, &ClipFeed::on_feed_card_clicked);
    layout->addWidget(scroll, 1);

    load_clips();
    load_inbox();
}

void ClipFeed::load_clips(const std::optional<QString>& search, const std::optional<QString>& after,
                          const std::optional<QString>& before, std::optional<int64_t> tag_id) {
    selected_card = {};

    ClipQuery query;
    query.tagged_only = true;
    query.search = non_empty(search);
    query.after = non_empty(after);
    query.before = non_empty(before);
    // 0 is never a tag and -1 is the "All Clips" row: both mean no filter.
    if (tag_id && *tag_id != 0 && *tag_id != -1) query.tag_id = tag_id;
    feed_query_ = query;
    show_feed();
}

void ClipFeed::reload() {
    selected_card = {};
    show_feed();
    load_inbox();
}

void ClipFeed::show_feed() {
    PartialList<Clip> answer = client_.list_clips(feed_query_);
    std::string error = std::move(answer.error);
    // A card is built only for a clip whose age can be read; the first that
    // cannot ends the list, like a record that cannot be read.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<ClipListView::Row> rows;
    rows.reserve(answer.items.size());
    for (Clip& clip : answer.items) {
        auto age = try_format_timestamp(clip.created_at, now);
        if (!age) {
            error = age.error();
            break;
        }
        rows.push_back(ClipListView::Row{std::move(clip), std::move(*age), false, std::nullopt});
    }
    const QString message =
        error.empty() ? QString() : QStringLiteral("Could not load clips:\n") + QString::fromStdString(error);
    container->reset(std::move(rows), message);
}

void ClipFeed::load_inbox() {
    selected_card = {};

    // A card whose rename is open outlives the reload (its clip is tagged, so the
    // answer no longer lists it): the name being typed is kept.
    std::vector<ClipCard*> renaming;
    while (QLayoutItem* item = inbox_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            auto* card = qobject_cast<ClipCard*>(w);
            if (card && card->name_edit) {
                renaming.push_back(card);
            } else {
                w->hide();
                w->deleteLater();
            }
        }
        delete item;
    }

    ClipQuery query;
    query.untagged_only = true;
    PartialList<Clip> answer = client_.list_clips(query);
    std::string error = std::move(answer.error);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Clip& clip : answer.items) {
        const bool kept = std::any_of(renaming.begin(), renaming.end(),
                                      [&](ClipCard* c) { return c->clip.id == clip.id; });
        if (kept) continue;
        auto card = ClipCard::create(clip, client_, inbox_container, now);
        if (!card) {
            error = card.error();
            break;
        }
        connect(*card, &ClipCard::clicked, this, &ClipFeed::clip_selected);
        inbox_layout->addWidget(*card);
    }
    // Untagged clips come oldest first, so ids rise down the list.
    for (ClipCard* card : renaming) {
        int index = 0;
        while (index < inbox_layout->count()) {
            auto* other = qobject_cast<ClipCard*>(inbox_layout->itemAt(index)->widget());
            if (!other || other->clip.id > card->clip.id) break;
            ++index;
        }
        inbox_layout->insertWidget(index, card);
    }
    if (!error.empty()) {
        print_line("Inbox load error: " + error);
        return;
    }
    inbox_layout->addStretch();
}

void ClipFeed::set_tag(int64_t tag_id) {
    current_tag_id = tag_id == -1 ? std::nullopt : std::optional<int64_t>(tag_id);
    load_clips(std::nullopt, std::nullopt, std::nullopt, current_tag_id);
}

void ClipFeed::clear_tag() {
    current_tag_id.reset();
    load_clips();
}

void ClipFeed::search(const std::optional<QString>& text) {
    load_clips(text, std::nullopt, std::nullopt, current_tag_id);
}

void ClipFeed::set_highlighted(bool active) { setStyleSheet(pane_look(active)); }

void ClipFeed::set_inbox_highlighted(bool active) { inbox_frame->setStyleSheet(inbox_look(active)); }

void ClipFeed::set_feed_highlighted(bool active) {
    scroll->setStyleSheet(active ? lit_scroll_look() : plain_scroll_look());
}

std::vector<ClipCard*> ClipFeed::inbox_cards() const {
    std::vector<ClipCard*> cards;
    for (int i = 0; i < inbox_layout->count(); ++i)
        if (auto* card = qobject_cast<ClipCard*>(inbox_layout->itemAt(i)->widget())) cards.push_back(card);
    return cards;
}

ClipCard* ClipFeed::find_inbox_card(int64_t id) const {
    for (ClipCard* card : inbox_cards())
        if (card->clip.id == id) return card;
    return nullptr;
}

ClipCard* ClipFeed::selected_widget() const {
    if (selected_card.inbox_card) return selected_card.inbox_card;
    if (selected_card.feed_row >= 0) return container->card_for_row(selected_card.feed_row);
    return nullptr;
}

void ClipFeed::unselect() {
    if (selected_card.inbox_card) selected_card.inbox_card->set_selected(false);
    if (selected_card.feed_row >= 0) container->set_row_selected(selected_card.feed_row, false);
    selected_card = {};
}

void ClipFeed::on_feed_card_clicked(const tessarin::Clip& clip) {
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
// Every delay is a single shot that nothing cancels; the steps act on whatever
// cards they find by id when they fire.

void ClipFeed::add_pending_clip(const tessarin::Clip& clip) {
    const int64_t id = clip.id;
    pending_clip_ids.insert(id);
    load_inbox();
    QTimer::singleShot(SCROLL_TO_END_DELAY_MS, this, &ClipFeed::_scroll_inbox_to_bottom);
    set_inbox_highlighted(true);
    set_feed_highlighted(false);
    QTimer::singleShot(HIGHLIGHT_DELAY_MS, this, [this, id] { _highlight_pending_card(id); });
}

void ClipFeed::_scroll_inbox_to_bottom() {
    QScrollBar* bar = inbox_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ClipFeed::_highlight_pending_card(int64_t clip_id) {
    ClipCard* card = find_inbox_card(clip_id);
    if (!card) return;
    card->set_selected(true);
    selected_card = {};
    selected_card.inbox_card = card;
}

void ClipFeed::update_clip_card(const tessarin::Clip& clip) {
    if (ClipCard* card = find_inbox_card(clip.id)) {
        const bool was_pending = pending_clip_ids.erase(clip.id) > 0;
        card->clip = clip;
        card->update_display();
        if (!clip.tags.empty() && was_pending) {
            QPointer<ClipCard> guard(card);
            QTimer::singleShot(RENAME_DELAY_MS, this, [this, guard] { _activate_rename_on_inbox_widget(guard); });
        }
        return;
    }
    const int row = container->find_row(clip.id);
    if (row >= 0) {
        container->update_row(row, clip);
        return;
    }
    load_clips(std::nullopt, std::nullopt, std::nullopt, current_tag_id);
    load_inbox();
}

void ClipFeed::_activate_rename_on_inbox_widget(const QPointer<ClipCard>& card) {
    // A reload since the update took the card out (it is deleted or about to be).
    if (!card || inbox_layout->indexOf(card.data()) < 0) return;
    card->activate_rename();
    connect(card.data(), &ClipCard::rename_saved, this, &ClipFeed::_move_clip_to_feed, Qt::UniqueConnection);
    inbox_frame->setFixedHeight(INBOX_RENAME_HEIGHT);
    inbox_scroll->ensureWidgetVisible(card.data());
}

void ClipFeed::_move_clip_to_feed(qint64 clip_id) {
    inbox_frame->setFixedHeight(INBOX_HEIGHT);
    const int64_t id = clip_id;
    QTimer::singleShot(MOVE_DELAY_MS, this, [this, id] { _do_move_clip_to_feed(id); });
}

void ClipFeed::_do_move_clip_to_feed(int64_t clip_id) {
    load_clips(std::nullopt, std::nullopt, std::nullopt, current_tag_id);
    load_inbox();
    set_feed_highlighted(true);
    set_inbox_highlighted(false);
    QTimer::singleShot(SELECT_DELAY_MS, this, [this, clip_id] { _select_card_in_feed(clip_id); });
}

void ClipFeed::_select_card_in_feed(int64_t clip_id) {
    selected_card = {};
    const int row = container->find_row(clip_id);
    if (row < 0) return;
    container->set_row_selected(row, true);
    selected_card.feed_row = row;
    container->ensure_row_visible(row);
}

}  // namespace tessarin::gui
