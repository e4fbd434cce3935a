#include "gui/window.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "activation/activate.h"
#include "gui/clip_feed.h"
#include "gui/detail_panel.h"
#include "gui/palette.h"
#include "gui/picker.h"
#include "gui/recent_clips.h"
#include "gui/tag_sidebar.h"
#include "gui/update_check.h"
#include "gui/websocket.h"

namespace tessarin::gui {

namespace {

constexpr int UPDATE_CHECK_DELAY_MS = 5000;
// The listener's event loop answers quit() at once; the bound only guards
// against a thread that is stuck, which is then left to end with the process.
constexpr int LISTENER_STOP_WAIT_MS = 2000;
// A failed copy from the tray menu is said in the tray balloon.
constexpr int COPY_FAILED_MESSAGE_MS = 5000;
constexpr int IMPORT_RELOAD_DELAY_MS = 500;
// "Copied: … — press Ctrl+V to paste" when the picker could not paste.
constexpr int PICKER_NOTICE_MS = 5000;


const QString& top_bar_style() {
    // No selector: reaches the bar and every widget in it without a look of its own.
    static const QString style = palette::themed("background-color: @surface; border-bottom: 1px solid @line;");
    return style;
}

const QString& version_label_style() {
    static const QString style = palette::themed("color: @warning; font-size: 11px;");
    return style;
}

// The text fields in which Ctrl+A keeps its usual meaning: selects and answers
// true. A spin box's inner line edit is a QLineEdit too.
bool select_all_in(QWidget* w) {
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        line->selectAll();
        return true;
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
        spin->selectAll();
        return true;
    }
    if (auto* text = qobject_cast<QTextEdit*>(w); text && !text->isReadOnly()) {
        text->selectAll();
        return true;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w); plain && !plain->isReadOnly()) {
        plain->selectAll();
        return true;
    }
    return false;
}

}  // namespace

TessarinWindow::TessarinWindow(WindowOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("Tessarin"));
    setMinimumSize(1200, 700);

    search_mode = SearchMode::None;
    date_filter_active = false;

    setup_theme();
    setup_ui();
    setup_tray();
    setup_capture_feedback();

    connect(this, &TessarinWindow::update_available, this, &TessarinWindow::show_update_notification);
    if (options_.check_for_updates)
        QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this, &TessarinWindow::check_for_updates);
}

TessarinWindow::~TessarinWindow() {
    // The icon refers to the menu: remove it first.
    delete tray;
    tray = nullptr;
    delete tray_menu_;
    tray_menu_ = nullptr;
    delete picker;
    picker = nullptr;

    // The listener has no parent. It is asked to end and deleted once it has;
    // a thread that does not end in time is abandoned rather than destroyed
    // while it runs.
    if (ws_worker) {
        disconnect(ws_worker, nullptr, this, nullptr);
        ws_worker->quit();
        if (ws_worker->wait(QDeadlineTimer(LISTENER_STOP_WAIT_MS))) delete ws_worker;
        ws_worker = nullptr;
    }
}

void TessarinWindow::setup_theme() {
    QPalette p = palette();
    p.setColor(QPalette::Window, palette::color(palette::canvas));
    p.setColor(QPalette::WindowText, palette::color(palette::text));
    p.setColor(QPalette::Base, palette::color(palette::surface));
    p.setColor(QPalette::AlternateBase, palette::color(palette::hover));
    p.setColor(QPalette::Text, palette::color(palette::text));
    p.setColor(QPalette::Button, palette::color(palette::line));
    p.setColor(QPalette::ButtonText, palette::color(palette::text));
    p.setColor(QPalette::Highlight, palette::color(palette::accent));
    p.setColor(QPalette::HighlightedText, palette::color(palette::on_accent));
    setPalette(p);
}

void TessarinWindow::setup_ui() {
    auto* central = new QWidget(this);
    auto* central_layout = new QVBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    setCentralWidget(central);

    const QUrl ws_url = options_.ws_url.isEmpty()
        ? QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(options_.client.port()))
        : QUrl(options_.ws_url);
    ws_worker = new WebSocketWorker(ws_url);
    connect(ws_worker, &WebSocketWorker::clip_created, this, &TessarinWindow::on_clip_created);
    connect(ws_worker, &WebSocketWorker::clip_updated, this, &TessarinWindow::on_clip_updated);
    connect(ws_worker, &WebSocketWorker::focus_requested, this, &TessarinWindow::bring_to_front);
    // No parent: a window of its own, never tied to the main window's showing.
    picker = new Picker(options_.client, options_.paste_injector ? options_.paste_injector : session_injector());
    picker->createWinId();
    connect(ws_worker, &WebSocketWorker::pick_requested, this, &TessarinWindow::open_picker);
    connect(picker, &Picker::notice, this, [this](const QString& text) { show_tray_message(text, PICKER_NOTICE_MS); });
    connect(ws_worker, &WebSocketWorker::clips_imported, this, &TessarinWindow::on_clips_imported);
    capture_gate_ = new QTimer(this);
    capture_gate_->setObjectName(QStringLiteral("capture_gate"));
    capture_gate_->setSingleShot(true);
    connect(capture_gate_, &QTimer::timeout, this, &TessarinWindow::_drain_captures);
    import_reload_timer = new QTimer(this);
    import_reload_timer->setObjectName(QStringLiteral("import_reload_timer"));
    import_reload_timer->setSingleShot(true);
    import_reload_timer->setInterval(IMPORT_RELOAD_DELAY_MS);
    connect(import_reload_timer, &QTimer::timeout, this, &TessarinWindow::_reload_shown);
    connect(ws_worker, &WebSocketWorker::reconnected, this, &TessarinWindow::on_stream_reconnected);
    connect(ws_worker, &WebSocketWorker::clip_deleted, this, &TessarinWindow::on_clip_deleted);
    connect(ws_worker, &WebSocketWorker::tag_updated, this, &TessarinWindow::on_tag_updated);
    connect(ws_worker, &WebSocketWorker::tag_deleted, this, &TessarinWindow::on_tag_deleted);
    ws_worker->start();

    top_bar = new QWidget(central);

    top_bar->setObjectName(QStringLiteral("top_bar"));
    top_bar->setAttribute(Qt::WA_StyledBackground, true);
    top_bar->setFixedHeight(48);
    top_bar->setStyleSheet(top_bar_style());
    auto* top_layout = new QHBoxLayout(top_bar);
    top_layout->setContentsMargins(8, 8, 8, 8);
    top_layout->setSpacing(6);
    build_search_widgets(top_layout);

    installed_version_ = read_version_file(options_.version_file.isEmpty() ? version_file_path()
                                                                           : options_.version_file);
    version_label = new QLabel(QStringLiteral("β ") + installed_version_, top_bar);
    version_label->setObjectName(QStringLiteral("version_label"));
    version_label->setStyleSheet(version_label_style());
    top_layout->addWidget(version_label);
    top_layout->addStretch(1);
    central_layout->addWidget(top_bar);

    setup_search_timer();

    auto* splitter = new QSplitter(Qt::Horizontal, central);
    tag_sidebar = new TagSidebar(options_.client, nullptr);
    splitter->addWidget(tag_sidebar);
    clip_feed = new ClipFeed(options_.client, nullptr);
    splitter->addWidget(clip_feed);
    detail_panel = new DetailPanel(options_.client, nullptr);
    splitter->addWidget(detail_panel);
    splitter->setSizes({180, 400, 380});

    connect(clip_feed, &ClipFeed::clip_selected, detail_panel, &DetailPanel::show_clip);
    connect(clip_feed, &ClipFeed::rename_finished, this, &TessarinWindow::on_rename_finished);
    connect(tag_sidebar, &TagSidebar::tag_selected, this, &TessarinWindow::on_tag_selected);
    connect(tag_sidebar, &TagSidebar::tag_deselected, this, &TessarinWindow::on_tag_deselected);
    // Renaming after a confirmation starts from the clip-updated event instead.
    // What a pane did itself is applied at once, then again (harmlessly) when
    // its event comes back.
    connect(clip_feed, &ClipFeed::clip_deleted, this, &TessarinWindow::on_clip_deleted);
    connect(clip_feed, &ClipFeed::clip_moved, this, &TessarinWindow::on_clip_moved);
    connect(tag_sidebar, &TagSidebar::tag_changed, this, &TessarinWindow::on_tag_updated);
    connect(ws_worker, &WebSocketWorker::tag_created, tag_sidebar, &TagSidebar::add_tag);
    connect(tag_sidebar, &TagSidebar::tag_removed, this, &TessarinWindow::on_tag_deleted);
    connect(tag_sidebar, &TagSidebar::clip_dropped, clip_feed,
            [this](qint64 clip_id, qint64 tag_id) { clip_feed->move_clip(clip_id, tag_id); });
    clip_feed->tag_source = [this] { return tag_sidebar->tags(); };
    // The panel's copy of the shown clip is not refreshed by updates, but the
    // tags it lists follow them (a move by a drag or from another client).
    connect(ws_worker, &WebSocketWorker::clip_updated, detail_panel, &DetailPanel::apply_clip_tags);

    central_layout->addWidget(splitter, 1);

    // The picker's key reaches this window when it is active (the agent hands it on).
    connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")), this), &QShortcut::activated, this,
            [this] { open_picker(); });
    connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+S")), this), &QShortcut::activated, this,
            &TessarinWindow::cycle_search_mode);
    connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+D")), this), &QShortcut::activated, this,
            &TessarinWindow::toggle_date_filter);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &TessarinWindow::clear_search);
    connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+A")), this), &QShortcut::activated, this,
            &TessarinWindow::on_select_all_shortcut);
}

void TessarinWindow::on_select_all_shortcut() {
    // Text fields normally claim Ctrl+A before the shortcut sees it; this covers
    // the fields that do not.
    if (select_all_in(QApplication::focusWidget())) return;
    tag_sidebar->show_add_tag();
}

void TessarinWindow::setup_tray() {
    tray = new QSystemTrayIcon(QIcon::fromTheme(QStringLiteral(TESSARIN_APP_ID), app_icon()), this);
    tray->setToolTip(QStringLiteral("Tessarin"));

    tray_menu_ = new QMenu();
    connect(tray_menu_->addAction(QStringLiteral("Show/Hide")), &QAction::triggered, this,
            &TessarinWindow::toggle_window);
    recent_clips = new RecentClips(options_.client, UnfocusedCopy::for_session(), this);
    tray_menu_->addMenu(recent_clips->menu());
    connect(tray_menu_->addAction(QStringLiteral("Pick a clip…")), &QAction::triggered, this,
            [this] { open_picker(); });
    // Every event that may change which clips are newest, or their titles.
    connect(ws_worker, &WebSocketWorker::clips_imported, recent_clips, &RecentClips::refresh_soon);
    connect(ws_worker, &WebSocketWorker::reconnected, recent_clips, &RecentClips::refresh_soon);
    connect(ws_worker, &WebSocketWorker::clip_created, recent_clips, &RecentClips::refresh_soon);
    connect(ws_worker, &WebSocketWorker::clip_updated, recent_clips, &RecentClips::refresh_soon);
    connect(ws_worker, &WebSocketWorker::clip_deleted, recent_clips, &RecentClips::refresh_soon);
    connect(clip_feed, &ClipFeed::clip_deleted, recent_clips, &RecentClips::refresh_soon);
    connect(recent_clips, &RecentClips::copied, this, [this](qint64, bool ok, const QString& error) {
        if (!ok) show_tray_message(QStringLiteral("Copy failed: ") + error, COPY_FAILED_MESSAGE_MS);
    });
    connect(tray_menu_->addAction(QStringLiteral("Send Feedback")), &QAction::triggered, this,
            &TessarinWindow::open_feedback_page);
    connect(tray_menu_->addAction(QStringLiteral("Check for Updates")), &QAction::triggered, this,
            &TessarinWindow::open_update_page);
    connect(tray_menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this,
            &TessarinWindow::quit_app);
    tray->setContextMenu(tray_menu_);

    connect(tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { on_tray_activated(reason); });
    tray->show();
}

void TessarinWindow::on_tray_activated(int reason) {
    if (reason == QSystemTrayIcon::Trigger) toggle_window();
}

void TessarinWindow::toggle_window() {
    if (isVisible()) {
        hide();
        return;
    }
    // Qt hands over the click without its X server time: the request goes
    // with the current time.
    activation::bring_forward(this);
}

void TessarinWindow::bring_to_front(const QString& activation_token) {
    activation::bring_forward(this, {activation_token.toStdString(), std::nullopt});
}

void TessarinWindow::open_picker(const QString& activation_token) {
    picker->open({activation_token.toStdString(), std::nullopt});
}

void TessarinWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    quit_app();
}

void TessarinWindow::quit_app() {
    // Notes typed in the last second are stored before the event loop ends.
    detail_panel->save_notes_now();
    if (tray) tray->hide();
    QApplication::quit();
}

void TessarinWindow::on_stream_reconnected() {
    _reload_shown();
    detail_panel->retry_drafts();
}

void TessarinWindow::_reload_shown() {
    tag_sidebar->reload_tags();
    clip_feed->reload();
    clip_feed->load_inbox();
    // The reload rebuilt the cards: the capture waiting for its tag keeps its look.
    if (tag_sidebar->pending_clip) clip_feed->_highlight_pending_card(tag_sidebar->pending_clip->id);
}

QString read_version_file(const QString& path) {
    return read_installed_version(path).value_or(QStringLiteral("unknown"));
}

QString version_file_path() {
    std::error_code ec;
    const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return {};
    // From bin/ (an install or the build tree), else from the program's folder under libexec.
    const std::filesystem::path from_bin = exe_dir / TESSARIN_VERSION_DIR_FROM_BIN / "version.txt";
    const std::filesystem::path from_libexec = exe_dir / TESSARIN_VERSION_DIR_FROM_LIBEXEC / "version.txt";
    const auto& path = std::filesystem::exists(from_bin, ec) ? from_bin : from_libexec;
    return QString::fromStdString(path.lexically_normal().string());
}

QIcon app_icon() {
    // The same shapes as data/io.github.tessarin.Tessarin.svg on its 64 px grid.
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 64.0, size / 64.0);
        const QColor dark = palette::color(palette::canvas), accent = palette::color(palette::accent),
                     text = palette::color(palette::text);

        p.setPen(Qt::NoPen);
        p.setBrush(dark);
        p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(accent, 4));
        p.drawRoundedRect(QRectF(12, 12, 30, 40), 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(20, 8, 14, 8), 2, 2);

        p.setPen(QPen(text, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(19, 25), QPointF(35, 25));
        p.drawLine(QPointF(19, 33), QPointF(29, 33));

        QPainterPath tag;
        tag.moveTo(32, 38);
        tag.lineTo(46, 38);
        tag.lineTo(54, 46);
        tag.lineTo(46, 54);
        tag.lineTo(32, 54);
        tag.closeSubpath();
        p.setPen(QPen(dark, 2, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        p.setBrush(accent);
        p.drawPath(tag);
        p.setPen(Qt::NoPen);
        p.setBrush(dark);
        p.drawEllipse(QPointF(37.5, 46), 2.5, 2.5);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace tessarin::gui
