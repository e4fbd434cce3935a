/*
 * Shows the tags in a list under an "All Clips" row, lets a click choose the feed's filter, and
 * files a pending clip under a tag (a triage). List rows, tag_ids and tags_ describe the same tags
 * and must change together; tag_ids holds -1 for row 0, while tags_ has no entry for it.
 * filter_tag_id is what the feed shows, whereas active_tag_row is the row a triage files under, so
 * the two may differ until the triage ends. Service calls run in the background: writes go through
 * run_in_order, and their answers change the rows and emit the signals. Since rows can move while
 * a call is under way, callbacks carry tag ids and look the row up again.
 */
#include "gui/tag_sidebar.h"

#include <algorithm>
#include <array>

#include <QColor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/console.h"
#include "gui/background.h"
#include "gui/clip_card.h"
#include "gui/dialogs.h"
#include "gui/palette.h"
#include "gui/scroll_bar_look.h"
#include "gui/utils.h"

namespace tessarin::gui {

namespace {

// Colours and names are matched by index: show_tag_menu reads both with the same i, so the two
// lists must keep one length and one order.
constexpr const auto& SWATCH_COLORS = palette::swatches;
// What the row menu calls each swatch.
constexpr const auto& SWATCH_NAMES = palette::swatch_names;

// land_tags builds the same "● name" text to see whether a row has changed. A new format here must
// be made there too, or each reload would take the list for changed and rebuild it.
QString row_text(const tessarin::Tag& tag) { return QStringLiteral("● ") + QString::fromStdString(tag.name); }

QString quoted_name(const std::string& name) {
    return QStringLiteral("\u201c") + QString::fromStdString(name) + QStringLiteral("\u201d");
}

QString clips_carrying(int64_t count) {
    if (count == 0) return QStringLiteral("No clip carries it.");
    if (count == 1) return QStringLiteral("1 clip carries it; it stays, without this tag.");
    return QStringLiteral("%1 clips carry it; they stay, without this tag.").arg(count);
}

const QString& title_style() {
    static const QString s = palette::themed("QLabel { color: @muted; font-size: 11px; font-weight: bold; border: none; }");
    return s;
}

const QString& list_style() {
    // The scroll bar rules go last in the same sheet because a list's style sheet also reaches its
    // own scroll bars.
    static const QString s = palette::themed("QListWidget { background: transparent; border: none; outline: none; color: @text; }"
        "QListWidget::item { padding: 6px 12px; border-radius: 4px; }"
        "QListWidget::item:selected { background: @line; color: @accent; }"
        "QListWidget::item:hover { background: @hover; }") + scroll_bar_rules();
    return s;
}

const QString& add_btn_style() {
    static const QString s = palette::themed("QPushButton { background: transparent; border: none; color: @muted;"
        " padding: 8px 12px; text-align: left; }"
        "QPushButton:hover { color: @text; }");
    return s;
}

const QString& name_input_style() {
    static const QString s = palette::themed("QLineEdit { background: @canvas; color: @text; border: 1px solid @line;"
        " border-radius: 6px; padding: 6px 10px; font-size: 12px; }"
        "QLineEdit:focus { border-color: @accent; }");
    return s;
}

const QString& tag_error_style() {
    static const QString s = palette::themed("QLabel { color: @failure; font-size: 11px; border: none; }");
    return s;
}

const QString& save_btn_style() {
    static const QString s = palette::themed("QPushButton { background: @accent_fill; border: 1px solid @accent; border-radius: 6px;"
        " color: @accent; padding: 4px 12px; font-size: 11px; }"
        "QPushButton:hover { background: @accent; color: @on_accent; }");
    return s;
}

const QString& cancel_btn_style() {
    static const QString s = palette::themed("QPushButton { background: transparent; border: 1px solid @line; border-radius: 6px;"
        " color: @muted; padding: 4px 12px; font-size: 11px; }"
        "QPushButton:hover { color: @text; border-color: @muted; }");
    return s;
}

// Both looks of every swatch, built once.
struct SwatchLooks {
    QString chosen;
    QString unchosen;
};

// The index is not checked: callers pass a position in SWATCH_COLORS. The sheets are built on the
// first call and shared afterwards. The theme colours are filled in first, then arg() puts the
// swatch's own colour at %1.
const SwatchLooks& swatch_looks(size_t index) {
    static const std::array<SwatchLooks, SWATCH_COLORS.size()> looks = [] {
        std::array<SwatchLooks, SWATCH_COLORS.size()> all;
        for (size_t i = 0; i < SWATCH_COLORS.size(); ++i) {
            const QString c = QString::fromLatin1(SWATCH_COLORS[i]);
            all[i].chosen = palette::themed("QPushButton { background: %1; border: 2px solid @on_accent; border-radius: 10px; }").arg(c);
            all[i].unchosen = palette::themed("QPushButton { background: %1; border: 2px solid transparent; border-radius: 10px; }"
                "QPushButton:hover { border-color: @on_accent; }").arg(c);
        }
        return all;
    }();
    return looks[index];
}

// The outline is scoped to the sidebar's own type: a rule without a selector
// would also frame the list's viewport, its scroll bars and the form.
const QString& outline_style(bool active) {
    // The idle look keeps a transparent border of the same 2px, so turning the highlight on does
    // not shift the content. In a style sheet Qt writes the "::" of a namespaced class as "--".
    static const QString normal = QStringLiteral(
        "tessarin--gui--TagSidebar { border: 2px solid transparent; border-radius: 4px; }");
    static const QString highlighted = palette::themed("tessarin--gui--TagSidebar { border: 2px solid @accent; border-radius: 4px; }");
    return active ? highlighted : normal;
}

bool is_enter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

}  // namespace

TagSidebar::TagSidebar(Client client, QWidget* parent)
    : QWidget(parent), client_(std::move(client)) {
    // A QWidget subclass paints its style-sheet border only with this set.
    setAttribute(Qt::WA_StyledBackground, true);
    // Row 0 is "All Clips" and stays for the sidebar's lifetime, with -1 as its id. For a tag at
    // row r the id is tag_ids[r] and the record is tags_[r - 1]: row 3 goes with tags_[2].
    tag_ids = {-1};
    active_tag_row = 0;
    set_highlighted(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("Tags"), this);
    title->setContentsMargins(12, 10, 12, 10);
    title->setStyleSheet(title_style());
    layout->addWidget(title);

    tag_list = new QListWidget(this);
    tag_list->setObjectName(QStringLiteral("tag_list"));
    tag_list->setStyleSheet(list_style());
    tag_list->addItem(QStringLiteral("All Clips"));
    layout->addWidget(tag_list, 1);

    tag_list->setCurrentRow(0);
    // Filtering hangs on itemClicked, not on a change of the current row: the many setCurrentRow
    // calls below, and the arrow keys, move the highlight without filtering the feed.
    connect(tag_list, &QListWidget::itemClicked, this, &TagSidebar::on_tag_clicked);
    tag_list->installEventFilter(this);
    // The right button opens a row's menu and is no click: it neither filters nor unfilters.
    tag_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tag_list, &QListWidget::customContextMenuRequested, this, &TagSidebar::show_tag_menu);
    // Key presses reach the list itself, but mouse and drag events of an item view arrive at its
    // viewport, so both are watched.
    tag_list->viewport()->installEventFilter(this);
    tag_list->viewport()->setAcceptDrops(true);

    tag_notice = new QLabel(this);
    tag_notice->setObjectName(QStringLiteral("tag_notice"));
    // Plain text, because messages from the service are shown here and Qt would otherwise render
    // anything in them that looks like markup.
    tag_notice->setTextFormat(Qt::PlainText);
    tag_notice->setWordWrap(true);
    tag_notice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tag_notice->setContentsMargins(12, 4, 12, 4);
    tag_notice->setStyleSheet(tag_error_style());
    tag_notice->hide();
    layout->addWidget(tag_notice);

    add_btn = new QPushButton(QStringLiteral("+ Add Tag"), this);
    add_btn->setObjectName(QStringLiteral("add_btn"));
    add_btn->setStyleSheet(add_btn_style());
    connect(add_btn, &QPushButton::clicked, this, &TagSidebar::show_add_tag);
    layout->addWidget(add_btn);

    add_tag_form = new QWidget(this);
    add_tag_form->setObjectName(QStringLiteral("add_tag_form"));
    auto* form_layout = new QVBoxLayout(add_tag_form);
    form_layout->setContentsMargins(8, 4, 8, 8);
    form_layout->setSpacing(6);

    tag_name_input = new QLineEdit(add_tag_form);
    tag_name_input->setObjectName(QStringLiteral("tag_name_input"));
    tag_name_input->setStyleSheet(name_input_style());
    connect(tag_name_input, &QLineEdit::returnPressed, this, &TagSidebar::save_tag);
    form_layout->addWidget(tag_name_input);

    tag_error_label = new QLabel(add_tag_form);
    tag_error_label->setObjectName(QStringLiteral("tag_error_label"));
    tag_error_label->setTextFormat(Qt::PlainText);
    tag_error_label->setWordWrap(true);
    // A long failure wraps within the sidebar rather than widening it.
    tag_error_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tag_error_label->setStyleSheet(tag_error_style());
    tag_error_label->hide();
    form_layout->addWidget(tag_error_label);

    auto* swatch_row = new QHBoxLayout;
    swatch_row->setSpacing(4);
    for (size_t i = 0; i < SWATCH_COLORS.size(); ++i) {
        const QString color = QString::fromLatin1(SWATCH_COLORS[i]);
        auto* swatch = new QPushButton(add_tag_form);
        swatch->setFixedSize(20, 20);
        swatch->setStyleSheet(swatch_looks(i).unchosen);
        connect(swatch, &QPushButton::clicked, this, [this, color] { select_color(color); });
        swatch_row->addWidget(swatch);
        // Buttons are stored in palette order, so position i here is also the index select_color
        // passes to swatch_looks.
        swatch_buttons.emplace_back(swatch, color);
    }
    swatch_row->addStretch();
    form_layout->addLayout(swatch_row);

    auto* button_row = new QHBoxLayout;
    button_row->setSpacing(6);
    auto* save_btn = new QPushButton(QStringLiteral("Save"), add_tag_form);
    save_btn->setObjectName(QStringLiteral("save_btn"));
    save_btn->setStyleSheet(save_btn_style());
    connect(save_btn, &QPushButton::clicked, this, &TagSidebar::save_tag);
    auto* cancel_btn = new QPushButton(QStringLiteral("Cancel"), add_tag_form);
    cancel_btn->setObjectName(QStringLiteral("cancel_btn"));
    cancel_btn->setStyleSheet(cancel_btn_style());
    connect(cancel_btn, &QPushButton::clicked, this, &TagSidebar::hide_add_tag);
    button_row->addWidget(save_btn);
    button_row->addWidget(cancel_btn);
    button_row->addStretch();
    form_layout->addLayout(button_row);

    add_tag_form->hide();
    layout->addWidget(add_tag_form);

    selected_color = QString::fromLatin1(DEFAULT_TAG_COLOR);
    // The list starts with "All Clips" alone; the tags appear when this first read lands.
    reload_tags();
}

// Adds to the list, tag_ids and tags_ in one go, which keeps their indexes aligned. The row is
// filled in last, when count() - 1 already points at it.
void TagSidebar::append_tag_row(const tessarin::Tag& tag) {
    tag_list->addItem(new QListWidgetItem);
    tag_ids.push_back(tag.id);
    tags_.push_back(tag);
    show_tag_row(tag_list->count() - 1, tag);
}

void TagSidebar::show_tag_row(int row, const tessarin::Tag& tag) {
    QListWidgetItem* item = tag_list->item(row);
    item->setText(row_text(tag));
    // Tag records never carry an empty colour; the default stands in for it.
    item->setForeground(QColor(QString::fromStdString(tag.color)));
}

// The search skips the first entry, so an id of -1 never finds "All Clips". With tag_ids {-1, 7,
// 9}, id 9 gives row 2 and id 4 gives -1.
int TagSidebar::row_of_tag(int64_t tag_id) const {
    const auto it = std::find(tag_ids.begin() + 1, tag_ids.end(), tag_id);
    return it == tag_ids.end() ? -1 : static_cast<int>(it - tag_ids.begin());
}

// Unlike row_of_tag, this falls back to row 0: no tag, or one that is no longer listed, means "All
// Clips". The result can therefore go straight to setCurrentRow.
int TagSidebar::row_of(std::optional<int64_t> tag_id) const {
    if (!tag_id) return 0;
    const auto it = std::find(tag_ids.begin() + 1, tag_ids.end(), *tag_id);
    return it == tag_ids.end() ? 0 : static_cast<int>(it - tag_ids.begin());
}

// Brings the highlight and the active row back to the feed's filter after a triage has moved them.
// It emits nothing, since the filter itself has not changed.
void TagSidebar::show_filter_row() {
    const int row = row_of(filter_tag_id);
    tag_list->setCurrentRow(row);
    active_tag_row = row;
}

void TagSidebar::on_tag_clicked(QListWidgetItem* item) {
    const int row = tag_list->row(item);
    if (row < 0 || row >= static_cast<int>(tag_ids.size())) return;
    // A second click on the active tag turns the filter off: clicking row 2 twice emits
    // tag_selected, then tag_deselected. Row 0 is left out because there is nothing to turn off;
    // clicking it again emits tag_selected(-1) once more.
    if (row == active_tag_row && row != 0) {
        active_tag_row = 0;
        tag_list->setCurrentRow(0);
        filter_tag_id.reset();
        emit tag_deselected();
        return;
    }
    active_tag_row = row;
    const int64_t tag_id = tag_ids[row];
    filter_tag_id = tag_id == -1 ? std::nullopt : std::optional<int64_t>(tag_id);
    emit tag_selected(static_cast<int>(tag_id));
    // "All Clips" is not remembered, so the last real tag remains the one preselect_last_tag
    // offers for the next clip.
    if (tag_id != -1) remember_last_tag(tag_id);
}

void TagSidebar::remember_last_tag(int64_t tag_id) {
    // Nothing waits for it and a failure is ignored; in order with the other writes.
    run_in_order(
        this, [client = client_, tag_id] { save_last_tag(client, tag_id); return true; }, [](bool) {});
}

void TagSidebar::set_highlighted(bool active) { setStyleSheet(outline_style(active)); }

void TagSidebar::filter_tags(const QString& text) {
    // Kept so that rows added, renamed or reloaded later can be put through the same filter.
    filter_text_ = text;
    const QString needle = text.toLower();
    for (int row = 0; row < tag_list->count(); ++row) {
        QListWidgetItem* item = tag_list->item(row);
        // "All Clips" is matched like any other row, so "work" hides it and "clip" keeps it. Rows
        // are hidden rather than removed, which leaves the indexes into tag_ids valid.
        item->setHidden(!item->text().toLower().contains(needle));
    }
}

void TagSidebar::clear_filter() {
    filter_text_.clear();
    for (int row = 0; row < tag_list->count(); ++row) tag_list->item(row)->setHidden(false);
}

void TagSidebar::show_add_tag() {
    // A form opened by the button saves a tag without filing. The Enter path in eventFilter sets
    // the flag after this call, since it is cleared here.
    file_on_save_ = false;
    tag_error_label->hide();
    // count() includes "All Clips", so the suggestion is one above the number of tags: with two
    // tags it is "tag3". The text is selected below, and typing replaces it.
    tag_name_input->setText(QStringLiteral("tag%1").arg(tag_list->count()));
    add_tag_form->show();
    add_btn->hide();
    tag_name_input->setFocus();
    tag_name_input->selectAll();
    select_color(QString::fromLatin1(DEFAULT_TAG_COLOR));
}

// Also drops the wish to file on save. If the form is cancelled while the tag is being created,
// the tag still gets its row, but the clip is not filed under it.
void TagSidebar::hide_add_tag() {
    file_on_save_ = false;
    add_tag_form->hide();
    add_btn->show();
}

void TagSidebar::select_color(const QString& color) {
    selected_color = color;
    for (size_t i = 0; i < swatch_buttons.size(); ++i) {
        const auto& [button, swatch_color] = swatch_buttons[i];
        // Colours are compared as exact strings. One that matches no swatch is still saved with
        // the tag; it just leaves all the buttons unchosen.
        button->setStyleSheet(swatch_color == color ? swatch_looks(i).chosen : swatch_looks(i).unchosen);
    }
}

void TagSidebar::show_tag_error(const QString& text) {
    tag_error_label->setText(text);
    tag_error_label->show();
}

void TagSidebar::save_tag() {
    const QString name = tag_name_input->text().trimmed();
    if (name.isEmpty()) {
        show_tag_error(QStringLiteral("Enter a name"));
        return;
    }
    if (saving_tag_) return;  // one tag per press, the first still on its way
    saving_tag_ = true;
    // Name and colour are copied into the payload now, so changes made in the form while the call
    // runs do not reach this tag.
    run_in_order(
        this,
        [client = client_, payload = TagPayload{name.toStdString(), selected_color.toStdString()}] {
            return client.create_tag(payload);
        },
        [this](Result<Tag> tag) {
            // Cleared before the result is handled, on failure too, so that Save works again after
            // an error.
            saving_tag_ = false;
            land_new_tag(std::move(tag));
        });
}

void TagSidebar::land_new_tag(Result<Tag> tag) {
    // A failure is shown under the field; the typed name stays for another try.
    if (!tag) {
        show_tag_error(QStringLiteral("Error: ") + QString::fromStdString(tag.error()));
        return;
    }
    tag_error_label->hide();
    // Its event may have added the row already.
    add_tag(*tag);
    // Read before hide_add_tag below, which clears the flag.
    const bool file_pending = file_on_save_;
    // During a triage the new tag is the one the clip is filed under; otherwise
    // the highlighted row stays the feed's filter.
    if (pending_clip) {
        // add_tag has just made sure the tag is listed, so the row is found and is at least 1.
        const int row = row_of_tag(tag->id);
        tag_list->setCurrentRow(row);
        active_tag_row = row;
    }
    hide_add_tag();
    // Comes after active_tag_row was moved to the new tag, because confirm_tag files under that
    // row.
    if (file_pending && pending_clip) confirm_tag();
}

void TagSidebar::set_pending_clip(const tessarin::Clip& clip) {
    pending_clip = clip;
    preselect_last_tag();
}

void TagSidebar::preselect_last_tag() {
    if (!pending_clip) return;
    // Each request takes a new number and an answer lands only if its number is still the newest:
    // when a second clip arrives before the first answer, that first answer is dropped.
    const uint64_t number = last_tag_read_.next();
    // The row the user sees now: a choice made before the answer lands wins over it.
    const int current = tag_list->currentRow();
    run_in_background(
        this, [client = client_] { return get_last_tag(client); },
        [this, number, current, clip_id = pending_clip->id](std::optional<int64_t> last) {
            if (!last_tag_read_.is_current(number)) return;  // a newer capture asked again
            // The answer must still fit the clip it was asked for. Once filing has begun the tag
            // is already chosen, and moving the row would only mislead.
            if (!pending_clip || pending_clip->id != clip_id || filing_) return;
            if (tag_list->currentRow() != current) return;
            if (!last || *last == 0) return;
            const auto it = std::find(tag_ids.begin(), tag_ids.end(), *last);
            // The remembered tag may have been deleted since, or the tags may not be loaded yet;
            // the highlight then stays where it is.
            if (it == tag_ids.end()) return;
            const int row = static_cast<int>(it - tag_ids.begin());
            tag_list->setCurrentRow(row);
            active_tag_row = row;
        });
}

// Files the pending clip under active_tag_row. Tag and clip ids are read out first because the
// rows and the pending clip can both change before the answer lands. While filing_ is set further
// calls do nothing, so pressing Enter twice files once.
void TagSidebar::confirm_tag() {
    if (!pending_clip || filing_) return;
    const int64_t tag_id = tag_ids[active_tag_row];
    const int64_t clip_id = pending_clip->id;
    filing_ = true;
    // Read-modify-write: the clip's other members come from the service, so an
    // edit stored since the capture (notes, a rename) is kept.
    run_in_order(
        this,
        [client = client_, clip_id, tag_id] {
            const WriteResult filed = client.modify_clip(clip_id, [tag_id](ClipPayload& p) {
                // The chosen tag replaces all the tags the clip had; "All Clips" (-1) leaves it
                // with none.
                p.tag_ids = tag_id == -1 ? std::vector<int64_t>{} : std::vector<int64_t>{tag_id};
            });
            // The tag is remembered only once the clip has been filed under it, within the same
            // background job.
            if (filed.ok() && tag_id != -1) save_last_tag(client, tag_id);
            return filed.error;
        },
        [this, clip_id, tag_id](const std::string& error) {
            filing_ = false;
            // The clip stays pending after a failure, so Enter can try again.
            if (!error.empty()) {
                print_line("Error confirming tag: " + error);
                return;
            }
            // Another capture took the sidebar meanwhile: it keeps its triage.
            if (!pending_clip || pending_clip->id != clip_id) return;
            // The triage is fully closed before the signal goes out, so a slot that sets the next
            // pending clip is not undone by these lines.
            pending_clip.reset();
            set_highlighted(false);
            show_filter_row();
            emit tag_confirmed(static_cast<int>(tag_id));
        });
}

// Ends the triage without filing and without a signal. A filing already sent is not called back:
// its answer finds no pending clip and returns before tag_confirmed.
void TagSidebar::end_triage() {
    if (!pending_clip) return;
    pending_clip.reset();
    file_on_save_ = false;
    set_highlighted(false);
    show_filter_row();
}

void TagSidebar::reload_tags() {
    const uint64_t number = tags_read_.next();
    run_in_background(
        this, [client = client_] { return client.list_tags(); },
        [this, number](PartialList<Tag> tags) {
            if (!tags_read_.is_current(number)) return;  // a newer read is on its way
            land_tags(tags);
        });
}

void TagSidebar::land_tags(const PartialList<Tag>& tags) {
    // After a failed read the rows already shown stay, rather than being replaced by an incomplete
    // list.
    if (!tags.ok()) return;
    // The extra 1 stands for "All Clips": three tags match four ids. Order, id, text and colour
    // must all agree; an unchanged list is then left alone, with its selection and scroll
    // position.
    bool same = tags.items.size() + 1 == tag_ids.size();
    for (size_t i = 0; same && i < tags.items.size(); ++i) {
        const Tag& t = tags.items[i];
        const QListWidgetItem* item = tag_list->item(static_cast<int>(i) + 1);
        same = tag_ids[i + 1] == t.id && item->text() == QStringLiteral("● ") + QString::fromStdString(t.name) &&
               item->foreground().color() == QColor(QString::fromStdString(t.color));
    }
    if (same) return;

    // The selection is remembered by id, as rows may shift: if a tag is inserted above the one at
    // row 2, that one is found again at row 3. Row 0, or no row, becomes nullopt, which row_of
    // turns back into 0.
    auto id_at = [this](int row) {
        return row > 0 && row < static_cast<int>(tag_ids.size()) ? std::optional<int64_t>(tag_ids[row])
                                                                 : std::nullopt;
    };
    const auto active_id = id_at(active_tag_row);
    const auto current_id = id_at(tag_list->currentRow());
    while (tag_list->count() > 1) delete tag_list->takeItem(tag_list->count() - 1);
    // Keeps the leading -1 that belongs to "All Clips", the one row the loop above leaves in
    // place.
    tag_ids.resize(1);
    tags_.clear();
    for (const Tag& t : tags.items) append_tag_row(t);
    active_tag_row = row_of(active_id);
    tag_list->setCurrentRow(row_of(current_id));
    // The rebuilt rows start out visible, so the search text has to be applied again.
    if (!filter_text_.isEmpty()) filter_tags(filter_text_);
}

bool TagSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tag_list->viewport()) {
        const auto type = event->type();
        const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                           type == QEvent::MouseButtonDblClick;
        // Swallowing the button does not stop the menu: Qt delivers the context menu request as an
        // event of its own.
        if (mouse && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
        if (handle_drag(event)) return true;
        return QWidget::eventFilter(watched, event);
    }
    if (watched == tag_list && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (is_enter(key->key())) {
            if (pending_clip && tag_ids.size() == 1) {
                // No tag exists yet: the form makes the first, and saving it files the clip.
                show_add_tag();
                // Must follow show_add_tag, which clears the flag.
                file_on_save_ = true;
            } else if (pending_clip) {
                // Enter files under the row the user sees highlighted: after the
                // arrow keys have moved it, the current row becomes the active one
                // (without a signal, so the feed keeps its filter).
                const int current = tag_list->currentRow();
                // A row hidden by the search cannot be seen as highlighted, so in that case the
                // active row stays as it was.
                if (current >= 0 && current < static_cast<int>(tag_ids.size()) &&
                    !tag_list->item(current)->isHidden()) {
                    active_tag_row = current;
                }
                confirm_tag();
            }
            // Enter is consumed even with no pending clip, so it does not go on to the list or to
            // keyPressEvent, where it would confirm a second time.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TagSidebar::keyPressEvent(QKeyEvent* event) {
    if (is_enter(event->key())) {
        // Without a tag, filing under "All Clips" would end the triage with nothing filed.
        if (pending_clip && tag_ids.size() > 1) confirm_tag();
    } else if (event->key() == Qt::Key_Escape) {
        hide_add_tag();
    }
    // Left unaccepted, so the parent widget receives the key as well.
    event->ignore();
}

// ---- Renaming, recolouring and deleting tags ------------------------------

void TagSidebar::show_notice(const QString& text) {
    tag_notice->setText(text);
    // An empty text hides the line; successful changes pass one to clear an earlier error.
    tag_notice->setVisible(!text.isEmpty());
}

QMenu* TagSidebar::tag_menu() const { return tag_menu_; }

void TagSidebar::show_tag_menu(const QPoint& pos) {
    const int row = tag_list->indexAt(pos).row();
    // indexAt gives -1 below the last row, so this turns away both empty space and "All Clips",
    // which cannot be renamed or deleted.
    if (row <= 0 || row >= static_cast<int>(tag_ids.size())) return;
    if (tag_menu_) tag_menu_->close();
    // The actions hold the id, not the row: a reload or a deletion may move the rows while the
    // menu is open.
    const int64_t id = tag_ids[row];
    const Tag& tag = tags_[row - 1];

    QMenu* menu = dark_menu(this);
    menu->setObjectName(QStringLiteral("tag_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Rename"), this, [this, id] { ask_to_rename_tag(id); });
    QMenu* colours = menu->addMenu(QStringLiteral("Colour ▸"));
    colours->setObjectName(QStringLiteral("colour_menu"));
    for (size_t i = 0; i < SWATCH_COLORS.size(); ++i) {
        const QString color = QString::fromLatin1(SWATCH_COLORS[i]);
        QAction* swatch = colours->addAction(swatch_icon(QColor(color)), QString::fromLatin1(SWATCH_NAMES[i]), this,
                                             [this, id, color] { recolor_tag(id, color); });
        swatch->setData(color);
        swatch->setCheckable(true);
        // Ignores case, so a colour stored as "#AABBCC" still ticks a swatch written "#aabbcc".
        swatch->setChecked(color.compare(QString::fromStdString(tag.color), Qt::CaseInsensitive) == 0);
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), this, [this, id] { ask_to_delete_tag(id); });
    tag_menu_ = menu;
    menu->popup(tag_list->viewport()->mapToGlobal(pos));
}

void TagSidebar::ask_to_rename_tag(int64_t tag_id) {
    const int row = row_of_tag(tag_id);
    if (row < 0) return;
    ask_for_name(this, QStringLiteral("Rename tag"), QString::fromStdString(tags_[row - 1].name),
                 [this, tag_id](const QString& name, NameAnswer answer) {
                     // The colour as it stands when the name is saved, should it change meanwhile.
                     const int at = row_of_tag(tag_id);
                     // The dialog is answered on this path too, so that it can show why the rename
                     // did not happen.
                     if (at < 0) return answer(Status::failure("The tag was deleted meanwhile."));
                     update_tag_later(tag_id, TagPayload{name.toStdString(), tags_[at - 1].color},
                                      [answer](const Result<Tag>& stored) {
                                          answer(stored ? Status{} : Status::failure("Error: " + stored.error()));
                                      });
                 });
}

void TagSidebar::recolor_tag(int64_t tag_id, const QString& color) {
    const int row = row_of_tag(tag_id);
    if (row < 0) return;
    // An update sends name and colour together, so the current name goes along unchanged. Success
    // needs nothing here, as update_tag_later has already refreshed the row.
    update_tag_later(tag_id, TagPayload{tags_[row - 1].name, color.toStdString()}, [this](const Result<Tag>& stored) {
        if (stored) return;
        print_line("Error changing tag: " + stored.error());
        show_notice(QStringLiteral("Error: ") + QString::fromStdString(stored.error()));
    });
}

// Shared by renaming and recolouring. On success the row is updated and tag_changed emitted before
// done runs; on failure the row keeps its old look and done reports the error in its own way.
void TagSidebar::update_tag_later(int64_t tag_id, TagPayload payload, std::function<void(const Result<Tag>&)> done) {
    run_in_order(
        this, [client = client_, tag_id, payload = std::move(payload)] { return client.update_tag(tag_id, payload); },
        [this, done = std::move(done)](const Result<Tag>& stored) {
            if (stored) {
                show_notice(QString());
                update_tag(*stored);
                emit tag_changed(*stored);
            }
            done(stored);
        });
}

void TagSidebar::ask_to_delete_tag(int64_t tag_id) {
    const int row = row_of_tag(tag_id);
    if (row < 0) return;
    // The question names how many clips carry the tag: it opens once that is read.
    run_in_background(
        this, [client = client_, tag_id] { return client.count_tag_clips(tag_id); },
        [this, tag_id](Result<int64_t> count) {
            const int at = row_of_tag(tag_id);
            if (at < 0) return;  // deleted meanwhile: nothing left to ask about
            // A failed count does not block the deletion: the question still opens and gives the
            // error in place of the number.
            const QString carrying = count ? clips_carrying(*count)
                                           : QStringLiteral("How many clips carry it could not be read: ") +
                                                 QString::fromStdString(count.error());
            ask_to_delete(this, QStringLiteral("Delete tag"),
                          QStringLiteral("Delete the tag %1?\n%2").arg(quoted_name(tags_[at - 1].name), carrying),
                          [this, tag_id] { delete_tag(tag_id); });
        });
}

void TagSidebar::delete_tag(int64_t tag_id) {
    run_in_order(
        this, [client = client_, tag_id] { return client.delete_tag(tag_id); },
        [this, tag_id](const Status& deleted) {
            if (!deleted) {
                print_line("Error deleting tag: " + deleted.error());
                show_notice(QStringLiteral("Error: ") + QString::fromStdString(deleted.error()));
                return;
            }
            show_notice(QString());
            // The row goes only after the service has confirmed. If it is already gone, remove_tag
            // does nothing, and tag_removed is still emitted.
            remove_tag(tag_id);
            emit tag_removed(tag_id);
        });
}

void TagSidebar::add_tag(const tessarin::Tag& tag) {
    // A new tag can arrive twice, from its save and from its event; the second arrival changes
    // nothing.
    if (row_of_tag(tag.id) >= 0) return;
    append_tag_row(tag);
    if (!filter_text_.isEmpty()) filter_tags(filter_text_);
}

void TagSidebar::update_tag(const tessarin::Tag& tag) {
    const int row = row_of_tag(tag.id);
    if (row < 0) return;
    tags_[row - 1] = tag;
    show_tag_row(row, tag);
    // A new name may start or stop matching the search text, so the row's visibility is worked out
    // again.
    if (!filter_text_.isEmpty()) filter_tags(filter_text_);
}

void TagSidebar::remove_tag(int64_t tag_id) {
    const int row = row_of_tag(tag_id);
    if (row < 0) return;
    if (drop_row_ == row) drop_row_ = -1;
    // Read before the row is taken out, because QListWidget then picks a new current row by
    // itself.
    const int current = tag_list->currentRow();
    if (filter_tag_id == tag_id) filter_tag_id.reset();
    // takeItem hands the item over to the caller, who has to delete it.
    delete tag_list->takeItem(row);
    tag_ids.erase(tag_ids.begin() + row);
    tags_.erase(tags_.begin() + (row - 1));

    // Rows below move up; the removed one's place goes to "All Clips" during a
    // triage (no deleted tag is offered) and to the filter's row otherwise.
    const auto shifted = [row](int r) { return r > row ? r - 1 : r; };
    if (active_tag_row == row) {
        if (pending_clip) {
            active_tag_row = 0;
            tag_list->setCurrentRow(0);
        } else {
            show_filter_row();
        }
    } else {
        // With row 2 removed, an active row 3 becomes 2 and row 1 stays. If the highlight stood on
        // the removed row, it joins the active one.
        active_tag_row = shifted(active_tag_row);
        tag_list->setCurrentRow(current == row ? active_tag_row : shifted(current));
    }
}

// ---- A clip card dropped on a tag row -------------------------------------

void TagSidebar::mark_drop_row(int row) {
    // Drag moves arrive in quick succession, so nothing is repainted while the pointer stays on
    // one row.
    if (row == drop_row_) return;
    // Clearing the role, rather than setting a colour, gives the row back its style-sheet
    // background. The upper bound covers a list that became shorter since the row was marked.
    if (drop_row_ > 0 && drop_row_ < tag_list->count()) tag_list->item(drop_row_)->setData(Qt::BackgroundRole, {});
    drop_row_ = row;
    if (row > 0) tag_list->item(row)->setBackground(palette::color(palette::accent_fill));
}

bool TagSidebar::handle_drag(QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const int row = tag_list->indexAt(drag->position().toPoint()).row();
        // Other drags are left to the viewport's usual handling.
        if (!drag->mimeData()->hasFormat(QString::fromLatin1(CLIP_ID_MIME_TYPE))) return false;
        // Entering is taken anywhere on the list, so that moves over it follow;
        // only a tag row takes the drop.
        mark_drop_row(row > 0 ? row : -1);
        // A move over "All Clips" or empty space is ignored, which shows that a drop there does
        // nothing, yet the drag goes on and a later move onto a tag is accepted.
        if (row > 0)
            drag->acceptProposedAction();
        else if (event->type() == QEvent::DragMove)
            drag->ignore();
        else
            drag->acceptProposedAction();
        return true;
    }
    case QEvent::DragLeave: mark_drop_row(-1); return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const int row = tag_list->indexAt(drop->position().toPoint()).row();
        mark_drop_row(-1);
        bool ok = false;
        const qint64 clip_id = drop->mimeData()->data(QString::fromLatin1(CLIP_ID_MIME_TYPE)).toLongLong(&ok);
        // The id travels as decimal text, so "42" gives 42. Data that is missing or not a number
        // leaves ok false, and the drop is refused like one outside the tag rows.
        if (!ok || row <= 0 || row >= static_cast<int>(tag_ids.size())) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        // Only announces the drop; no clip or row is changed here, and a pending triage is left as
        // it is.
        emit clip_dropped(clip_id, tag_ids[row]);
        return true;
    }
    default: return false;
    }
}

}  // namespace tessarin::gui
