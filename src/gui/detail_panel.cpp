/*
 * Shows one clip in four tabs (content, version history, changes, details with notes) and writes
 * edited notes and restored versions back. show_clip() puts the passed record on screen at once,
 * then starts two background reads, one for the whole clip and one for its versions. Each such
 * read takes a number from a generation counter, and its answer is dropped when a newer number has
 * been taken meanwhile. Typed notes wait in drafts_, keyed by clip id, until a write succeeds or
 * the clip is forgotten. Saving notes and restoring a version call the client directly instead of
 * through a background job.
 */
#include "gui/detail_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/console.h"
#include "gui/background.h"
#include "gui/busy_indicator.h"
#include "gui/long_text.h"
#include "gui/clipboard.h"
#include "gui/diff_format.h"
#include "gui/elided_label.h"
#include "gui/scroll_bar_look.h"
#include "gui/utils.h"

namespace tessarin::gui {

namespace {

const QString EM_DASH = QStringLiteral("—");

// The style sheets here are function-local statics: built on the first call, then handed out by
// reference, so repeated calls build no new string.
const QString& tabs_style() {
    static const QString s = QStringLiteral(
        "QTabWidget::pane { border: none; background: #0d1117; }"
        "QTabBar::tab { background: transparent; color: #8b949e; padding: 8px 16px;"
        " border: none; border-bottom: 2px solid transparent; }"
        "QTabBar::tab:selected { color: #e6edf3; border-bottom: 2px solid #4f8ef7; }"
        "QTabBar::tab:hover { color: #e6edf3; }");
    return s;
}

const QString& caption_style() {
    static const QString s = QStringLiteral("color: #8b949e; font-size: 11px; font-weight: bold; border: none;");
    return s;
}

const QString& value_style() {
    static const QString s = QStringLiteral("color: #e6edf3; font-size: 12px; border: none;");
    return s;
}

const QString& content_view_style() {
    static const QString s = QStringLiteral(
        "QPlainTextEdit { background: #161b22; color: #e6edf3; border: 1px solid #21262d;"
        " border-radius: 6px; padding: 10px; font-family: monospace; font-size: 13px; }") + scroll_bar_rules();
    return s;
}

const QString& version_view_style() {
    static const QString s = QStringLiteral(
        "QTextEdit, QPlainTextEdit { background: #161b22; color: #e6edf3; border: 1px solid #21262d;"
        " border-radius: 6px; padding: 10px; font-family: monospace; font-size: 12px; }") + scroll_bar_rules();
    return s;
}

const QString& notes_style() {
    static const QString s = QStringLiteral(
        "QTextEdit { background: #161b22; color: #e6edf3; border: 1px solid #21262d;"
        " border-radius: 6px; padding: 8px; font-size: 12px; }"
        "QTextEdit:focus { border-color: #4f8ef7; }") + scroll_bar_rules();
    return s;
}

// Results reuse one label for both outcomes, so callers set this style again with each message;
// otherwise a success after a failure would stay red.
const QString& indicator_style(bool ok = true) {
    static const QString success = QStringLiteral("color: #3fb950; font-size: 11px; border: none;");
    static const QString failure = QStringLiteral("color: #f85149; font-size: 11px; border: none;");
    return ok ? success : failure;
}

// A result line under a pane: wraps, and never widens the pane.
ElidedLabel* result_label(QWidget* parent) {
    auto* label = new ElidedLabel(parent);
    label->setWordWrap(true);
    label->setStyleSheet(indicator_style());
    label->hide();
    return label;
}

// A failure written into a text view, in the error colour.
void show_failure_text(QPlainTextEdit* view, const QString& text) {
    // The text has to be in place first: the colour is merged into the characters that exist at
    // that moment. Only the foreground is set, so font and size stay as the view's style sheet
    // gives them.
    view->setPlainText(text);
    QTextCursor cursor(view->document());
    cursor.select(QTextCursor::Document);
    QTextCharFormat red;
    red.setForeground(QColor(0xf8, 0x51, 0x49));
    cursor.mergeCharFormat(red);
}

const QString& list_style() {
    static const QString s = QStringLiteral(
        "QListWidget { background: #161b22; border: 1px solid #21262d; border-radius: 6px;"
        " outline: none; font-size: 11px; }"
        "QListWidget::item { padding: 6px 10px; color: #e6edf3; border: none; }"
        "QListWidget::item:selected { background: #21262d; color: #4f8ef7; }"
        "QListWidget::item:hover { background: #1c2128; }") + scroll_bar_rules();
    return s;
}

const QString& summary_style() {
    static const QString s = QStringLiteral("color: #8b949e; font-size: 11px;");
    return s;
}

// The accent buttons: "Restore this version", "Copy".
const QString& restore_btn_style() {
    static const QString s = QStringLiteral(
        "QPushButton { background: #1f3a6e; border: 1px solid #4f8ef7; border-radius: 6px;"
        " color: #4f8ef7; padding: 6px 12px; font-size: 12px; }"
        "QPushButton:hover { background: #4f8ef7; color: #ffffff; }"
        "QPushButton:disabled { background: transparent; border-color: #21262d; color: #8b949e; }");
    return s;
}

// Builds rich text, so name and colour are both escaped: a tag named "a<b" comes out as "a&lt;b",
// and a quote in the colour cannot end the style attribute. The two-argument arg() fills both
// places in one pass, so a "%2" inside a colour is not expanded again.
QString tag_list_html(const std::vector<Tag>& tags) {
    QStringList parts;
    for (const Tag& t : tags)
        parts << QStringLiteral("<span style=\"color: %1\">● %2</span>")
                     .arg(QString::fromStdString(t.color).toHtmlEscaped(),
                          QString::fromStdString(t.name).toHtmlEscaped());
    return parts.join(QStringLiteral("&nbsp;&nbsp; "));
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(caption_style());
    return label;
}

// Starts with the dash that also stands for a missing value, so the panel reads the same before
// the first clip as after forget_clip().
QLabel* value_label(QWidget* parent) {
    auto* label = new QLabel(EM_DASH, parent);
    label->setStyleSheet(value_style());
    return label;
}

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Makes row 0 current so that its handler runs, also when the list already
// made it current on its own.
template <class Show>
void select_first_row(QListWidget* list, Show show) {
    // setCurrentRow(0) emits nothing when row 0 is already current, so the handler is called
    // directly in that case. Otherwise the change signal runs it, and calling it here as well
    // would do the work twice.
    if (list->currentRow() == 0)
        show();
    else
        list->setCurrentRow(0);
}

// A version list's rows ("v3  2 hr ago"), made where the versions were read.
struct VersionRows {
    Result<std::vector<ClipVersion>> versions;
    // Row i describes versions[i], since the handlers use the list's row as an index into the
    // versions. After an error there are fewer rows than versions, and the caller shows the error
    // instead of the rows.
    QStringList rows;
    std::string error;  // a version whose age cannot be read
};

// Versions longer than this come cut in the list and are read whole when chosen.
constexpr size_t VERSION_LIST_CONTENT = LongText::PART_BYTES;

// Runs on a pool thread for load_versions(), so it works on values only and touches no widget. The
// ages are formatted here too, which leaves the interface thread just the finished strings to
// insert.
VersionRows read_versions(const Client& client, int64_t clip_id) {
    VersionRows out{client.list_versions(clip_id, VERSION_LIST_CONTENT), {}, {}};
    if (!out.versions) return out;
    for (const ClipVersion& v : *out.versions) {
        auto age = try_format_timestamp(v.created_at);
        if (!age) {
            // One unreadable age stops the loop and fails the whole load: load_versions() treats a
            // non-empty error like a failed read.
            out.error = age.error();
            break;
        }
        out.rows << QStringLiteral("v%1  %2").arg(v.version_number).arg(*age);
    }
    return out;
}

}  // namespace

DetailPanel::DetailPanel(Client client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    tabs = new QTabWidget(this);
    tabs->setStyleSheet(tabs_style());
    layout->addWidget(tabs);

    // The timers must exist before the tabs are built, because the build functions connect to
    // them. All three are single-shot, and start() on a running one begins its interval again, so
    // notes are saved one second after the last keystroke, not one second after the first.
    notes_timer = new QTimer(this);
    notes_timer->setSingleShot(true);
    notes_timer->setInterval(1000);
    fade_timer = new QTimer(this);
    fade_timer->setSingleShot(true);
    fade_timer->setInterval(2000);
    copy_fade_timer = new QTimer(this);
    copy_fade_timer->setSingleShot(true);
    copy_fade_timer->setInterval(2000);

    // The order fixes the tab indexes: show_clip() opens index 0, the content, for a new capture.
    // addTab() also takes ownership of the pages, which are created without a parent.
    tabs->addTab(build_content_tab(), QStringLiteral("Content"));
    tabs->addTab(build_history_tab(), QStringLiteral("History"));
    tabs->addTab(build_diff_tab(), QStringLiteral("Diff"));
    tabs->addTab(build_info_tab(), QStringLiteral("Info + Notes"));
    busy = new BusyIndicator(tabs);
    busy->setContentsMargins(0, 0, 12, 0);
    tabs->setCornerWidget(busy, Qt::TopRightCorner);
    // Connected only now, so the automatic selection of the first tab is not recorded.
    connect(tabs, &QTabWidget::currentChanged, this, &DetailPanel::_on_tab_changed);
}

QWidget* DetailPanel::build_content_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    content_view = new QPlainTextEdit(page);
    content_view->setReadOnly(true);
    content_view->setPlaceholderText(QStringLiteral("Select a clip to view its content..."));
    content_view->setStyleSheet(content_view_style());
    content_text_ = new LongText(content_view);
    layout->addWidget(content_view);

    auto* row = new QHBoxLayout;
    copy_indicator = result_label(page);
    // Overrides the wrapping result_label() turns on: this result shares its row with the button
    // and stays on one line.
    copy_indicator->setWordWrap(false);
    copy_btn = new QPushButton(QStringLiteral("Copy"), page);
    copy_btn->setObjectName(QStringLiteral("copy_btn"));
    copy_btn->setStyleSheet(restore_btn_style());
    // Enabled by show_clip() and disabled again by forget_clip(), so the button is usable only
    // while a clip is shown.
    copy_btn->setEnabled(false);
    row->addWidget(copy_indicator, 1);
    row->addWidget(copy_btn);
    layout->addLayout(row);
    connect(copy_btn, &QPushButton::clicked, this, &DetailPanel::copy_content);
    connect(copy_fade_timer, &QTimer::timeout, copy_indicator, &QWidget::hide);
    return page;
}

// The frame both version tabs share: "VERSIONS" over a list in a 160 px column
// at the left, and the right column (returned) taking the rest.
QVBoxLayout* DetailPanel::build_version_frame(QWidget* page, QListWidget*& list) {
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto* left = new QVBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(4);
    left->addWidget(caption(QStringLiteral("VERSIONS"), page));
    // `list` is a reference to the caller's member pointer, so version_list or diff_version_list
    // is set by the time this function returns and the caller can connect to its signals.
    list = new QListWidget(page);
    list->setStyleSheet(list_style());
    left->addWidget(list);
    // A layout has no fixed width of its own, so the column is wrapped in a widget that can be
    // held at 160 px.
    auto* left_box = new QWidget(page);
    left_box->setFixedWidth(160);
    left_box->setLayout(left);
    layout->addWidget(left_box);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(4);
    layout->addLayout(right, 1);
    return right;
}

QWidget* DetailPanel::build_history_tab() {
    auto* page = new QWidget;
    auto* right = build_version_frame(page, version_list);
    right->addWidget(caption(QStringLiteral("CONTENT"), page));
    version_content = new QPlainTextEdit(page);
    version_content->setReadOnly(true);
    version_content->setStyleSheet(version_view_style());
    version_text_view_ = new LongText(version_content);
    right->addWidget(version_content);
    // A diff summary can be long: three lines at most, so CONTENT keeps the room.
    version_summary = new ElidedLabel(page);
    version_summary->setWordWrap(true);
    version_summary->set_max_lines(3);
    version_summary->setStyleSheet(summary_style());
    right->addWidget(version_summary);
    restore_btn = new QPushButton(QStringLiteral("Restore this version"), page);
    restore_btn->setStyleSheet(restore_btn_style());
    // Stays hidden until on_version_selected() gets a row other than 0.
    restore_btn->hide();
    right->addWidget(restore_btn);
    restore_indicator = result_label(page);
    right->addWidget(restore_indicator);

    // The signal also reports row -1 when no row is current, for example once the list is cleared;
    // the handlers return on it.
    connect(version_list, &QListWidget::currentRowChanged, this, &DetailPanel::on_version_selected);
    connect(restore_btn, &QPushButton::clicked, this, &DetailPanel::restore_version);
    return page;
}

QWidget* DetailPanel::build_diff_tab() {
    auto* page = new QWidget;
    auto* right = build_version_frame(page, diff_version_list);
    right->addWidget(caption(QStringLiteral("CHANGES"), page));
    diff_view = new QTextEdit(page);
    diff_view->setReadOnly(true);
    diff_view->setStyleSheet(version_view_style());
    right->addWidget(diff_view);

    connect(diff_version_list, &QListWidget::currentRowChanged, this, &DetailPanel::on_diff_version_selected);
    return page;
}

QWidget* DetailPanel::build_info_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    source_value = value_label(page);
    type_value = value_label(page);
    created_value = value_label(page);
    tags_value = value_label(page);
    tags_value->setObjectName(QStringLiteral("tags_value"));
    tags_value->setWordWrap(true);
    notes_edit = new QTextEdit(page);
    notes_edit->setPlaceholderText(QStringLiteral("Add a note..."));
    notes_edit->setMaximumHeight(120);
    notes_edit->setStyleSheet(notes_style());
    save_indicator = result_label(page);
    // Separate from save_indicator, which reports on the shown clip: this label tells whether a
    // draft of any clip, shown or not, has failed to save.
    unsaved_label = new QLabel(QStringLiteral("Not saved"), page);
    unsaved_label->setObjectName(QStringLiteral("unsaved_label"));
    unsaved_label->setStyleSheet(indicator_style(false));
    unsaved_label->hide();

    layout->addWidget(caption(QStringLiteral("SOURCE"), page));
    layout->addWidget(source_value);
    layout->addWidget(caption(QStringLiteral("TYPE"), page));
    layout->addWidget(type_value);
    layout->addWidget(caption(QStringLiteral("CREATED"), page));
    layout->addWidget(created_value);
    layout->addWidget(caption(QStringLiteral("TAGS"), page));
    layout->addWidget(tags_value);
    auto* notes_header = new QHBoxLayout;
    notes_header->addWidget(caption(QStringLiteral("NOTES"), page));
    notes_header->addStretch();
    notes_header->addWidget(unsaved_label);
    layout->addLayout(notes_header);
    layout->addWidget(notes_edit);
    layout->addWidget(save_indicator);
    layout->addStretch();

    connect(notes_edit, &QTextEdit::textChanged, this, &DetailPanel::on_notes_edited);
    connect(notes_timer, &QTimer::timeout, this, &DetailPanel::autosave_notes);
    connect(fade_timer, &QTimer::timeout, save_indicator, &QWidget::hide);
    return page;
}

void DetailPanel::show_clip(const tessarin::Clip& clip) {
    // Text typed for the previous clip in its last second belongs to that clip.
    if (notes_timer->isActive()) {
        // The save must happen before current_clip is replaced below, since save_drafts() reports
        // its result for whichever clip is current. If it fails, the draft stays in drafts_ and is
        // tried again with the next save.
        notes_timer->stop();
        autosave_notes();
    }
    // A result shown so far concerns the previous clip.
    fade_timer->stop();
    save_indicator->hide();

    const bool new_capture = clip.new_capture;
    current_clip = clip;
    // Taking a number here makes a clip read still under way for the previous clip outdated, so
    // its answer cannot land on this one.
    const uint64_t number = shown_.next();
    // A list's record may hold the start of the content only: the whole text
    // comes with the clip read below.
    content_text_->show(clip.content);
    source_value->setText(clip.source && !clip.source->empty() ? qstr(*clip.source) : EM_DASH);
    type_value->setText(clip.content_type ? qstr(*clip.content_type).toUpper() : EM_DASH);
    const auto age = try_format_timestamp(clip.created_at);
    created_value->setText(age ? *age : EM_DASH);
    show_tags();
    copy_btn->setEnabled(true);
    copy_fade_timer->stop();
    copy_indicator->hide();

    // Notes not yet stored show again instead of the stored ones.
    const auto draft = drafts_.find(clip.id);
    // setPlainText() emits textChanged, which on_notes_edited() would take for typing: without the
    // block, merely showing a clip would create a draft and start the save timer.
    notes_edit->blockSignals(true);
    notes_edit->setPlainText(draft != drafts_.end() ? draft->second.text
                             : clip.notes          ? qstr(*clip.notes)
                                                   : QString());
    notes_edit->blockSignals(false);
    // The message was hidden above as the previous clip's; a failed draft of this clip brings its
    // own back, so returning to the clip shows that its notes are still unsaved.
    if (draft != drafts_.end() && draft->second.failed) show_save_result(QStringLiteral("Save failed"), false);

    // A new capture opens on the content, other clips on the tab last used. If this switches the
    // tab, _on_tab_changed() records it, so after a new capture has moved the panel from tab 3 to
    // tab 0, the next clip opens on tab 0 too.
    tabs->setCurrentIndex(new_capture ? 0 : _last_tab);

    // Ends the protection of a restore message that belongs to the previous clip, so the version
    // load started below hides it when it lands.
    restore_reload_ = false;
    busy->begin();
    // The job gets its own copies of the client and the id, because it runs on another thread
    // while current_clip may already be changing here.
    run_in_background(
        this, [client = client_, id = clip.id] { return client.get_clip(id); },
        [this, number](Result<Clip> fresh) {
            // Comes before the check for an outdated answer: every begin() needs its end(), also
            // when the answer is dropped.
            busy->end();
            if (!shown_.is_current(number)) return;  // another clip is shown now
            land_clip(std::move(fresh));
        });
    load_versions(clip.id);
}

void DetailPanel::land_clip(Result<Clip> fresh) {
    // A failed refresh, or an answer without id, keeps the passed record.
    if (!fresh || !current_clip || fresh->id != current_clip->id) return;
    // Compared before the move below overwrites the old record. A record holding only the start of
    // a long text differs from the whole one and is shown again; equal text is left alone in the
    // view.
    const bool content_changed = fresh->content.str() != current_clip->content.str();
    current_clip = std::move(*fresh);
    if (content_changed) content_text_->show(current_clip->content);
    show_tags();
    // Notes being typed stay; otherwise the stored ones show.
    if (!drafts_.count(current_clip->id)) {
        // A draft exists from the first keystroke until its save succeeds, so its absence means
        // the editor holds nothing unsaved and can be overwritten.
        const auto& notes = current_clip->notes;
        notes_edit->blockSignals(true);
        notes_edit->setPlainText(notes ? qstr(*notes) : QString());
        notes_edit->blockSignals(false);
    }
}

void DetailPanel::_on_tab_changed(int index) { _last_tab = index; }

void DetailPanel::on_notes_edited() {
    // Only the text is replaced. A draft that failed before keeps its flag while typing goes on,
    // so "Not saved" stays visible until a write succeeds.
    if (current_clip) drafts_[current_clip->id].text = notes_edit->toPlainText();
    notes_timer->start();
}

void DetailPanel::autosave_notes() { save_drafts(); }

void DetailPanel::save_notes_now() {
    // Without the stop, the pending timer would run a second save soon after this one.
    notes_timer->stop();
    save_drafts();
}

void DetailPanel::retry_drafts() { save_drafts(); }

void DetailPanel::save_drafts() {
    // The ids are collected first because the loop below erases from drafts_. The shown clip goes
    // first, so a failure on another clip cannot keep its notes from being tried.
    std::vector<int64_t> order;
    if (current_clip && drafts_.count(current_clip->id)) order.push_back(current_clip->id);
    for (const auto& [id, draft] : drafts_)
        if (!current_clip || id != current_clip->id) order.push_back(id);

    for (const int64_t id : order) {
        const bool shown = current_clip && current_clip->id == id;
        Draft& draft = drafts_[id];
        const std::string text = draft.text.toStdString();
        // Read-modify-write: only the notes change, whatever else was stored meanwhile.
        WriteResult result = client_.modify_clip(id, [&](ClipPayload& p) { p.notes = text; });
        // The first failure ends the round; the remaining drafts keep their text and flags for the
        // next one. With the order 7, 3, 9 and a failure at 3, clip 7 is saved and erased, 3 is
        // marked failed, and 9 is not tried.
        if (!result.ok()) {
            draft.failed = true;
            if (shown) show_save_result(QStringLiteral("Save failed"), false);
            break;
        }
        // From here on the reference `draft` is dangling; the code below uses the copied `text`
        // instead.
        drafts_.erase(id);
        if (!shown) continue;
        if (result.clip)
            current_clip = std::move(*result.clip);
        else
            current_clip->notes = text;
        show_tags();
        show_save_result(QStringLiteral("Saved ✓"), true);
    }
    update_unsaved_label();
}

void DetailPanel::update_unsaved_label() {
    // Counts only drafts whose write has failed. Text still waiting for its timer does not turn
    // the label on.
    const bool unsaved = std::any_of(drafts_.begin(), drafts_.end(), [](const auto& d) { return d.second.failed; });
    unsaved_label->setVisible(unsaved);
}

void DetailPanel::show_save_result(const QString& text, bool ok) {
    save_indicator->setStyleSheet(indicator_style(ok));
    save_indicator->setText(text);
    save_indicator->show();
    // A confirmation fades; a failure stays until a save succeeds.
    if (ok)
        fade_timer->start();
    else
        fade_timer->stop();
}

void DetailPanel::clear_version_views() {
    diff_view->clear();
    restore_btn->hide();
    // While the lists reload after a restore, its confirmation has to survive this call; at other
    // times an old result goes with the views.
    if (!restore_reload_) restore_indicator->hide();
}

void DetailPanel::load_versions(int64_t clip_id) {
    // The texts are emptied at once, so the previous clip's versions are not read as this one's
    // while the load runs. The diff list keeps its rows until the answer lands, but with _versions
    // empty a click there fails the range check and does nothing.
    version_list->clear();
    version_text_view_->show(SharedText());
    version_summary->setText(QString());
    version_summary->setToolTip(QString());
    _versions.clear();
    // Also drops a single version still being read, whose text would otherwise appear in the
    // emptied view.
    version_text_.next();
    // Kept apart from current_clip so that show_version_content() asks for versions of the very
    // clip this list was loaded for.
    versions_clip_id_ = clip_id;

    const uint64_t number = versions_.next();
    busy->begin();
    run_in_background(
        this, [client = client_, clip_id] { return read_versions(client, clip_id); },
        [this, number](VersionRows loaded) {
            busy->end();
            if (!versions_.is_current(number)) return;  // another clip, or a newer load
            // The confirmation of a restore outlives this landing's choice of row 0 only.
            struct EndRestoreReload {
                // A reference to the member, cleared on every way out from here, early returns
                // included. An outdated answer has already returned above and leaves the flag to
                // the newer load.
                bool& flag;
                ~EndRestoreReload() { flag = false; }
            } end_reload{restore_reload_};
            // The failure is a flag of its own: an empty description must not
            // pass for a loaded list.
            const bool failed = !loaded.versions || !loaded.error.empty();
            if (failed) {
                // When the versions themselves were read, the failure is an age that could not be
                // formatted, and its text is in loaded.error.
                const std::string error = loaded.versions ? loaded.error : loaded.versions.error();
                version_text_view_->forget();
                show_failure_text(version_content, QStringLiteral("Could not load versions:\n") + qstr(error));
                diff_version_list->clear();
                clear_version_views();
                return;
            }
            // Set before the rows are added: a row becoming current runs a handler that indexes
            // _versions, which must already match the new rows.
            _versions = std::move(*loaded.versions);
            version_list->addItems(loaded.rows);
            diff_version_list->clear();
            diff_version_list->addItems(loaded.rows);
            if (_versions.empty()) {
                clear_version_views();
                return;
            }
            select_first_row(version_list, [this] { on_version_selected(0); });
            select_first_row(diff_version_list, [this] { on_diff_version_selected(0); });
        });
}

void DetailPanel::on_version_selected(int row) {
    // Rejects -1 (no current row) and rows that outlive their versions, such as those left in a
    // list while _versions is empty.
    if (row < 0 || row >= static_cast<int>(_versions.size())) return;
    const ClipVersion& v = _versions[static_cast<size_t>(row)];
    show_version_content(row);
    const bool has_summary = v.change_summary && !v.change_summary->empty();
    const QString summary = QStringLiteral("Change: ") + (has_summary ? qstr(*v.change_summary) : EM_DASH);
    version_summary->setText(summary);
    // The label shows three lines at most; the tooltip holds the whole summary.
    version_summary->setToolTip(summary);
    // Row 0 is the one version that offers no restore.
    restore_btn->setVisible(row != 0);
    if (!restore_reload_) restore_indicator->hide();
}

// Expects a row already checked by on_version_selected(); it indexes _versions without a test of
// its own.
void DetailPanel::show_version_content(int row) {
    const ClipVersion& v = _versions[static_cast<size_t>(row)];
    // Taken even when the content is complete and nothing is read. If a long version is still
    // loading and a short one is chosen, the late answer would otherwise replace the short text.
    const uint64_t number = version_text_.next();
    if (!v.content_cut) {
        version_text_view_->show(v.content);
        return;
    }
    // The list holds its start only: the whole version is read first.
    version_text_view_->show(SharedText());
    busy->begin();
    // Clip id and version number are captured by value: _versions may be cleared or replaced
    // before the job runs.
    run_in_background(
        this, [client = client_, clip_id = versions_clip_id_, n = v.version_number] { return client.get_version(clip_id, n); },
        [this, number](Result<ClipVersion> whole) {
            busy->end();
            if (!version_text_.is_current(number)) return;  // another row, or another clip
            if (!whole) {
                version_text_view_->forget();
                show_failure_text(version_content, QStringLiteral("Could not load this version:\n") + qstr(whole.error()));
                return;
            }
            version_text_view_->show(whole->content);
        });
}

void DetailPanel::on_diff_version_selected(int row) {
    if (row < 0 || row >= static_cast<int>(_versions.size())) return;
    const ClipVersion& v = _versions[static_cast<size_t>(row)];
    // A version without a summary is passed on as an empty head, so the view is rewritten in that
    // case too and does not keep the previous row's changes.
    const SummaryHead head = v.change_summary ? summary_head(*v.change_summary) : SummaryHead{};
    write_change_summary(diff_view->document(), head.text, head.more_lines);
}

void DetailPanel::restore_version() {
    if (!current_clip) return;
    const int row = version_list->currentRow();
    if (row < 0 || row >= static_cast<int>(_versions.size())) return;
    // A copy, so that putting the whole content into it below leaves the list's own entry as it
    // was loaded.
    ClipVersion version = _versions[static_cast<size_t>(row)];
    // The list holds the start of a long version only: the whole one is read
    // first, as part of the write.
    if (version.content_cut) {
        // Runs on this thread and must succeed before anything is written: storing the cut text
        // would replace the clip's content with only its beginning.
        auto whole = client_.get_version(current_clip->id, version.version_number);
        if (!whole) {
            restore_indicator->setStyleSheet(indicator_style(false));
            restore_indicator->setText(QStringLiteral("Restore failed: ") + qstr(whole.error()));
            restore_indicator->show();
            return;
        }
        version = std::move(*whole);
    }

    // Read-modify-write: only the content changes, so a rename, a tag or notes
    // stored since the clip was shown are kept.
    WriteResult result = client_.modify_clip(
        current_clip->id, [&](ClipPayload& p) { p.content = version.content.str(); });
    // On failure the clip, the lists and the restore button stay as they are, so the same row can
    // be tried again.
    if (!result.ok()) {
        restore_indicator->setStyleSheet(indicator_style(false));
        restore_indicator->setText(QStringLiteral("Restore failed: ") + qstr(result.error));
        restore_indicator->show();
        return;
    }

    // The record returned by the write is preferred, as it carries whatever else was stored
    // meanwhile. Without one, only the content known to have been written is updated.
    if (result.clip)
        current_clip = std::move(*result.clip);
    else
        current_clip->content = version.content;
    content_text_->show(current_clip->content);
    restore_indicator->setStyleSheet(indicator_style(true));
    restore_indicator->setText(QStringLiteral("Restored from v%1 ✓").arg(version.version_number));
    restore_indicator->show();
    restore_btn->hide();

    // Until the reloaded lists land: their choice of row 0 keeps the confirmation.
    restore_reload_ = true;
    // A restore changes the clip's history, so both lists are read again. Row 0 is then selected,
    // which also shows the matching content and summary.
    load_versions(current_clip->id);
}

void DetailPanel::show_tags() {
    if (!current_clip || current_clip->tags.empty()) {
        // Set explicitly because the label is reused: it may still be in rich text mode from a
        // clip that had tags.
        tags_value->setTextFormat(Qt::PlainText);
        tags_value->setText(EM_DASH);
        return;
    }
    // Names are the user's text: escaped, never read as markup.
    tags_value->setTextFormat(Qt::RichText);
    tags_value->setText(tag_list_html(current_clip->tags));
}

void DetailPanel::copy_content() {
    if (!current_clip) return;
    const int64_t id = current_clip->id;
    copy_clip_later(this, client_, id, [this, id](const Status& copied) {
        if (!copied) print_line("Error copying clip: " + copied.error());
        // The confirmation belongs under its clip.
        if (!current_clip || current_clip->id != id) return;
        copy_indicator->setStyleSheet(indicator_style(copied.ok()));
        copy_indicator->setText(copied ? QStringLiteral("Copied ✓")
                                       : QStringLiteral("Copy failed: ") + qstr(copied.error()));
        copy_indicator->show();
        copy_fade_timer->start();
    });
}

void DetailPanel::forget_clip(int64_t clip_id) {
    // Notes typed for it have no clip to go to; "Not saved" must not stay for them.
    drafts_.erase(clip_id);
    update_unsaved_label();
    if (!current_clip || current_clip->id != clip_id) return;

    notes_timer->stop();
    fade_timer->stop();
    copy_fade_timer->stop();
    current_clip.reset();
    // What is still on its way for it has nowhere to go.
    shown_.next();
    versions_.next();
    version_text_.next();
    content_text_->show(SharedText());
    for (QLabel* value : {source_value, type_value, created_value}) value->setText(EM_DASH);
    show_tags();
    // clear() emits textChanged as well, which would start the notes timer again right after it
    // was stopped above.
    notes_edit->blockSignals(true);
    notes_edit->clear();
    notes_edit->blockSignals(false);
    save_indicator->hide();
    copy_indicator->hide();
    copy_btn->setEnabled(false);
    // Emptied before the lists, so a row signal sent while they are cleared finds no version to
    // show.
    _versions.clear();
    version_list->clear();
    diff_version_list->clear();
    version_text_view_->show(SharedText());
    version_summary->setText(QString());
    version_summary->setToolTip(QString());
    clear_version_views();
    // Needed besides clear_version_views(), which leaves this label alone while a restore's reload
    // is pending. That reload's answer is now dropped, so it would not hide the label either.
    restore_indicator->hide();
}

void DetailPanel::apply_tag_update(const tessarin::Tag& tag) {
    if (!current_clip) return;
    bool changed = false;
    for (Tag& t : current_clip->tags) {
        if (t.id != tag.id) continue;
        // Changes only the record held in memory, where the tag is found by id, so a new name or
        // colour shows without reading the clip again. The label is rebuilt only if the clip
        // carries the tag.
        t = tag;
        changed = true;
    }
    if (changed) show_tags();
}

void DetailPanel::apply_clip_tags(const tessarin::Clip& clip) {
    if (!current_clip || current_clip->id != clip.id) return;
    // Takes over the tags alone, so content and notes on screen, including text being typed, are
    // not disturbed by the rest of the passed record.
    current_clip->tags = clip.tags;
    show_tags();
}

void DetailPanel::apply_tag_deletion(int64_t tag_id) {
    if (!current_clip) return;
    // std::erase_if returns how many tags were removed; with 0 the clip did not carry the tag and
    // the label stays as it is.
    if (std::erase_if(current_clip->tags, [tag_id](const Tag& t) { return t.id == tag_id; }) > 0) show_tags();
}

}  // namespace tessarin::gui
