#include "gui/clip_feed.h"

#include <algorithm>

#include <QAction>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "backend_link/console.h"
#include "gui/clipboard.h"
#include "gui/clip_list_view.h"
#include "gui/dialogs.h"
#include "gui/scroll_bar_look.h"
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
    static const QString look =
        QStringLiteral("QScrollArea { border: none; background: transparent; }") + scroll_bar_rules();
    return look;
}

const QString& lit_scroll_look() {
    static const QString look = QStringLiteral(
        "QScrollArea { border: 2px solid #4f8ef7; border-radius: 4px; background: transparent; }") +
        scroll_bar_rules();
    return look;
}

const QString& hint_look() {
    static const QString look = QStringLiteral("color: #8b949e; font-size: 11px; border: none; padding: 8px;");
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

// A title in a confirmation: long enough to tell clips apart, short enough for one line or two.
constexpr int CONFIRM_TITLE_CHARS = 80;

QString quoted_title(const Clip& clip) {
    QString title = QString::fromStdString(clip.title).simplified();
    if (title.size() > CONFIRM_TITLE_CHARS) title = title.left(CONFIRM_TITLE_CHARS - 1) + QChar(0x2026);
    return QStringLiteral("\u201c") + title + QStringLiteral("\u201d");
}

// Menu texts take & as a mnemonic marker.
QString menu_text(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

QLabel* make_inbox_hint(QWidget* parent) {
    auto* hint = new QLabel(QStringLiteral("Select text anywhere and press Ctrl+Enter to capture it"), parent);
    hint->setObjectName(QStringLiteral("inbox_hint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(hint_look());
    return hint;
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
    // Cards take the width of the list and never more: no sideways scrolling.
    inbox_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(plain_scroll_look());
    container = new ClipListView(client_);
    container->set_empty_text(QStringLiteral("Filed clips appear here"));
    container->attach(scroll);
    connect(container, &ClipListView::card_clicked, this, &ClipFeed::on_feed_card_clicked);
    connect(container, &ClipListView::card_double_clicked, this,
            [this](const Clip& clip) { copy_clip(clip.id); });
    connect(container, &ClipListView::card_menu_requested, this, &ClipFeed::show_card_menu);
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

    load_clips();
    load_inbox();
}

void ClipFeed::load_clips(const std::optional<QString>& search, const std::optional<QString>& after,
                          const std::optional<QString>& before, std::optional<int64_t> tag_id) {
    selected_card = {};
    filter = Filter{search, after, before};

    ClipQuery query;
    query.tagged_only = true;
    query.search = non_empty(search);
    query.after = non_empty(after);
    query.before = non_empty(before);
    // 0 is never a tag and -1 is the "All Clips" row: both mean no filter.
    if (tag_id && *tag_id != 0 && *tag_id != -1) query.tag_id = tag_id;

    PartialList<Clip> answer = client_.list_clips(query);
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
        connect_card(*card);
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
    if (inbox_cards().empty()) inbox_layout->addWidget(make_inbox_hint(inbox_container));
    inbox_layout->addStretch();
}

void ClipFeed::reload() { load_clips(filter.search, filter.after, filter.before, current_tag_id); }

void ClipFeed::set_tag(int64_t tag_id) {
    current_tag_id = tag_id == -1 ? std::nullopt : std::optional<int64_t>(tag_id);
    reload();
}

void ClipFeed::clear_tag() {
    current_tag_id.reset();
    reload();
}

void ClipFeed::search(const std::optional<QString>& text) {
    load_clips(text, filter.after, filter.before, current_tag_id);
}

void ClipFeed::set_date_range(const std::optional<QString>& after, const std::optional<QString>& before) {
    load_clips(filter.search, after, before, current_tag_id);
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

ClipCard* ClipFeed::renaming_card() const {
    for (ClipCard* card : inbox_cards())
        if (card->name_edit) return card;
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

void ClipFeed::connect_card(ClipCard* card) {
    connect(card, &ClipCard::clicked, this, &ClipFeed::on_inbox_card_clicked);
    connect(card, &ClipCard::double_clicked, this, [this](const Clip& clip) { copy_clip(clip.id); });
    connect(card, &ClipCard::context_menu_requested, this, &ClipFeed::show_card_menu);
}

// Passes the clip on and changes no look; the keys act on it from now on.
void ClipFeed::on_inbox_card_clicked(const tessarin::Clip& clip) {
    last_clicked_ = clip.id;
    emit clip_selected(clip);
}

void ClipFeed::on_feed_card_clicked(const tessarin::Clip& clip) {
    last_clicked_ = clip.id;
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
    newest_capture_ = id;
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
    // A later capture, or the end of the triage, overtook this step.
    if (clip_id != newest_capture_ || !pending_clip_ids.count(clip_id)) return;
    ClipCard* card = find_inbox_card(clip_id);
    if (!card) return;
    card->set_selected(true);
    selected_card = {};
    selected_card.inbox_card = card;
}

void ClipFeed::end_triage() {
    pending_clip_ids.clear();
    newest_capture_ = 0;
    if (selected_card.inbox_card) {
        selected_card.inbox_card->set_selected(false);
        selected_card = {};
    }
    set_inbox_highlighted(false);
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
    reload();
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
    reload();
    load_inbox();
    set_feed_highlighted(true);
    set_inbox_highlighted(false);
    QTimer::singleShot(SELECT_DELAY_MS, this, [this, clip_id] { _select_card_in_feed(clip_id); });
    emit rename_finished();
}

void ClipFeed::_select_card_in_feed(int64_t clip_id) {
    selected_card = {};
    const int row = container->find_row(clip_id);
    if (row < 0) return;
    container->set_row_selected(row, true);
    selected_card.feed_row = row;
    container->ensure_row_visible(row);
}

// ---- Copy, delete, move --------------------------------------------------

std::optional<tessarin::Clip> ClipFeed::current_clip() const {
    if (last_clicked_) {
        if (ClipCard* card = find_inbox_card(*last_clicked_)) return card->clip;
        if (const int row = container->find_row(*last_clicked_); row >= 0) return container->clip_at(row);
    }
    if (selected_card.inbox_card) return selected_card.inbox_card->clip;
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

void ClipFeed::show_result(int64_t clip_id, const QString& text, bool ok) {
    for (ClipCard* card : cards_of(clip_id)) card->show_result(text, ok);
}

void ClipFeed::copy_clip(int64_t clip_id) {
    const Status copied = tessarin::gui::copy_clip(client_, clip_id);
    if (!copied) {
        print_line("Error copying clip: " + copied.error());
        show_result(clip_id, QStringLiteral("Copy failed"), false);
        return;
    }
    show_result(clip_id, QStringLiteral("Copied ✓"), true);
}

void ClipFeed::ask_to_delete_clip(const tessarin::Clip& clip) {
    const int64_t id = clip.id;
    ask_to_delete(this, QStringLiteral("Delete clip"),
                  QStringLiteral("Delete %1?\nIts versions and notes are deleted with it.").arg(quoted_title(clip)),
                  [this, id] { delete_clip(id); });
}

void ClipFeed::delete_clip(int64_t clip_id) {
    const Status deleted = client_.delete_clip(clip_id);
    if (!deleted) {
        print_line("Error deleting clip: " + deleted.error());
        show_result(clip_id, QStringLiteral("Delete failed"), false);
        return;
    }
    emit clip_deleted(clip_id);
}

void ClipFeed::move_clip(int64_t clip_id, int64_t tag_id) {
    const WriteResult moved =
        client_.modify_clip(clip_id, [tag_id](ClipPayload& p) { p.replace_first_tag(tag_id); });
    if (!moved.ok() || !moved.clip) {
        print_line("Error moving clip: " + (moved.ok() ? std::string("no record in the answer") : moved.error));
        show_result(clip_id, QStringLiteral("Move failed"), false);
        return;
    }
    const Clip& clip = *moved.clip;
    if (find_inbox_card(clip_id) && !pending_clip_ids.count(clip_id)) {
        // Filed: it leaves the inbox for the feed, in its place there.
        reload();
        load_inbox();
    } else {
        // A capture waiting for its tag goes on to its name, as after Enter.
        update_clip_card(clip);
    }
    const auto carries = [&clip](int64_t id) {
        return std::any_of(clip.tags.begin(), clip.tags.end(), [id](const Tag& t) { return t.id == id; });
    };
    // A feed filtered by a tag the clip no longer carries does not list it.
    if (current_tag_id && !carries(*current_tag_id)) remove_feed_rows(clip_id);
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
    const std::vector<Tag> tags = tag_source ? tag_source() : client_.list_tags().items;
    const int64_t first = clip.tags.empty() ? 0 : clip.tags.front().id;  // tag ids start at 1
    for (const Tag& tag : tags) {
        const int64_t tag_id = tag.id;
        QAction* entry = move->addAction(swatch_icon(QColor(QString::fromStdString(tag.color))),
                                         menu_text(tag.name), this, [this, id, tag_id] { move_clip(id, tag_id); });
        entry->setData(QVariant::fromValue<qlonglong>(tag_id));
        // Its first tag already: nothing to move to.
        if (first == tag_id) {
            entry->setCheckable(true);
            entry->setChecked(true);
            entry->setEnabled(false);
        }
    }
    if (tags.empty()) move->addAction(QStringLiteral("No tags yet"))->setEnabled(false);

    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("Delete"), this, [this, clip] { ask_to_delete_clip(clip); });
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    remove->setShortcutVisibleInContextMenu(true);

    card_menu_ = menu;
    menu->popup(global_pos);
}

void ClipFeed::remove_feed_row(int row) {
    if (selected_card.feed_row == row)
        selected_card.feed_row = -1;
    else if (selected_card.feed_row > row)
        --selected_card.feed_row;
    container->remove_row(row);
}

void ClipFeed::remove_feed_rows(int64_t clip_id) {
    for (int row; (row = container->find_row(clip_id)) >= 0;) remove_feed_row(row);
}

QMenu* ClipFeed::card_menu() const { return card_menu_; }

void ClipFeed::remove_clip(int64_t clip_id) {
    pending_clip_ids.erase(clip_id);
    if (newest_capture_ == clip_id) newest_capture_ = 0;
    if (last_clicked_ == clip_id) last_clicked_.reset();
    remove_feed_rows(clip_id);
    bool was_renaming = false;
    for (ClipCard* card : inbox_cards()) {
        if (card->clip.id != clip_id) continue;
        if (selected_card.inbox_card == card) selected_card = {};
        was_renaming |= card->name_edit != nullptr;
        inbox_layout->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    const bool has_hint = inbox_container->findChild<QLabel*>(QStringLiteral("inbox_hint")) != nullptr;
    if (inbox_cards().empty() && !has_hint) inbox_layout->insertWidget(0, make_inbox_hint(inbox_container));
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
    for (ClipCard* card : inbox_cards())
        if (change(card->clip)) card->refresh_tag_line();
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
    bool untagged = false;
    for (int row = container->row_count() - 1; row >= 0; --row) {
        if (container->clip_at(row).is_tagged()) continue;
        remove_feed_row(row);
        untagged = true;
    }
    if (!untagged) return;
    load_inbox();
    // The reload rebuilt the cards: a capture waiting for its tag keeps its look.
    _highlight_pending_card(newest_capture_);
}

}  // namespace tessarin::gui
