// The main window's frame: structure, theme, tray, shortcuts, visibility and the
// version label, against the real service.

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCalendarWidget>
#include <QListWidget>
#include <QDateEdit>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

#include "gui/background_mode.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "gui/detail_panel.h"
#include "gui/picker.h"
#include "gui/tag_sidebar.h"
#include "gui/websocket.h"
#include "gui/window.h"
#include "backend/service.h"
#include "support/test_service.h"

using tessarin::gui::SearchMode;
using tessarin::gui::TessarinWindow;
using tessarin::gui::WindowOptions;

// All tests share one service, but each builds its own window, so window state such as the search
// mode or the tray starts fresh every time. Clips and tags stored in the shared service do carry
// over.
class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::TestService> service_;
    QTemporaryDir dir_;

    // An empty path selects the version file written in initTestCase. The update check is switched
    // off, so that a window under test does not start one by itself.
    WindowOptions options(const QString& version_file = {}) {
        WindowOptions o;
        o.client = service_->client();
        o.version_file = version_file.isEmpty() ? dir_.filePath(QStringLiteral("version.txt")) : version_file;
        o.check_for_updates = false;
        return o;
    }

    // Searches the window's children at every depth and gives null when no shortcut has these
    // keys.
    static QShortcut* shortcut(TessarinWindow& w, const QKeySequence& keys) {
        for (auto* s : w.findChildren<QShortcut*>())
            if (s->key() == keys) return s;
        return nullptr;
    }

    // Window shortcuts fire only in the active window, so tests that press keys wait for
    // activation here first.
    static void show_active(TessarinWindow& w) {
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
    }

private slots:
    void initTestCase() {
        service_ = std::make_unique<tessarin::testing::TestService>();
        // Each write has landed when the action that asked for it returns.
        tessarin::gui::set_background_inline(true);
        QVERIFY(dir_.isValid());
        QFile f(dir_.filePath(QStringLiteral("version.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0.1.0\n");
    }
    void cleanupTestCase() { service_.reset(); }

    void structure() {
        TessarinWindow w(options());
        QCOMPARE(w.windowTitle(), QStringLiteral("Tessarin"));
        QCOMPARE(w.minimumSize(), QSize(1200, 700));
        QVERIFY(!w.isVisible());
        QCOMPARE(w.search_mode, SearchMode::None);
        QVERIFY(!w.date_filter_active);
        // The event stream runs from construction, while the window is still hidden. That is what
        // lets a focus request from a second start reach a window nobody has shown yet.
        QVERIFY(w.ws_worker && w.ws_worker->isRunning());
        // Having no parent keeps the worker out of Qt's deletion of child objects, so destroying
        // the window does not delete it by that path.
        QVERIFY(!w.ws_worker->parent());
        // The address is built from the port of the client in the options, so the stream and the
        // requests reach the same service.
        QCOMPARE(w.ws_worker->url(), QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(service_->port())));

        // The theme sits on the window, not on the application.
        const struct { QPalette::ColorRole role; const char* color; } roles[] = {
            {QPalette::Window, "#0d1117"},    {QPalette::WindowText, "#e6edf3"},
            {QPalette::Base, "#161b22"},      {QPalette::AlternateBase, "#1c2128"},
            {QPalette::Text, "#e6edf3"},      {QPalette::Button, "#21262d"},
            {QPalette::ButtonText, "#e6edf3"}, {QPalette::Highlight, "#4f8ef7"},
            {QPalette::HighlightedText, "#ffffff"},
        };
        for (const auto& r : roles) {
            QCOMPARE(w.palette().color(r.role).name(), QString::fromLatin1(r.color));
        }
        // Dialogs and menus outside the window keep the desktop's colours; tray() relies on this
        // for its menu.
        QVERIFY(QApplication::palette().color(QPalette::Window).name() != QStringLiteral("#0d1117"));

        auto* central = w.centralWidget()->layout();
        QCOMPARE(central->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(central->spacing(), 0);
        QCOMPARE(central->count(), 2);
        QCOMPARE(central->itemAt(0)->widget(), w.top_bar);

        // Equal minimum and maximum heights pin the bar at 48 pixels however tall the window gets.
        QCOMPARE(w.top_bar->minimumHeight(), 48);
        QCOMPARE(w.top_bar->maximumHeight(), 48);
        QVERIFY(w.top_bar->styleSheet().contains(QStringLiteral("background-color: #161b22")));
        QVERIFY(w.top_bar->styleSheet().contains(QStringLiteral("border-bottom: 1px solid #21262d")));
        auto* top = w.top_bar->layout();
        QCOMPARE(top->contentsMargins(), QMargins(8, 8, 8, 8));
        QCOMPARE(top->spacing(), 6);
        // Search box, date toggle, indicator, date row, version label, stretch.
        QCOMPARE(top->count(), 6);
        QCOMPARE(top->itemAt(0)->widget(), w.search_box);
        QCOMPARE(top->itemAt(1)->widget(), w.date_toggle_btn);
        QCOMPARE(top->itemAt(2)->widget(), w.filter_indicator);
        QCOMPARE(top->itemAt(3)->widget(), w.date_row);
        QCOMPARE(top->itemAt(4)->widget(), w.version_label);
        // The stretch comes last and is a spacer, not a widget. It takes the spare width, which
        // keeps the controls together on the left.
        QVERIFY(top->itemAt(5)->spacerItem());
        QVERIFY(w.version_label->styleSheet().contains(QStringLiteral("#d29922")));
        QVERIFY(w.version_label->styleSheet().contains(QStringLiteral("font-size: 11px")));

        auto* splitter = qobject_cast<QSplitter*>(central->itemAt(1)->widget());
        QVERIFY(splitter);
        QCOMPARE(splitter->orientation(), Qt::Horizontal);
        QCOMPARE(splitter->count(), 3);
        // The meta-object gives the class name with its namespaces, so a plain QWidget put in a
        // pane's place would fail here.
        const char* names[] = {"tessarin::gui::TagSidebar", "tessarin::gui::ClipFeed", "tessarin::gui::DetailPanel"};
        for (int i = 0; i < 3; ++i) QCOMPARE(splitter->widget(i)->metaObject()->className(), names[i]);
        QCOMPARE(splitter->widget(0), static_cast<QWidget*>(w.tag_sidebar));
        QCOMPARE(splitter->widget(1), static_cast<QWidget*>(w.clip_feed));
        QCOMPARE(splitter->widget(2), static_cast<QWidget*>(w.detail_panel));

        // Shown at its minimum width the splitter shares the width out 180:400:380.
        w.show();
        // The splitter hands out its real sizes only when it is laid out, so they are read after
        // the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QList<int> sizes = splitter->sizes();
        // The sum leaves out the splitter's handles. The shares are 180/960 = 0.1875, 400/960 =
        // 0.417 and 380/960 = 0.396. The tolerance of 0.01 is about 12 pixels at a width of 1200,
        // enough to absorb rounding to whole pixels.
        const double total = sizes[0] + sizes[1] + sizes[2];
        QVERIFY2(std::abs(sizes[0] / total - 180.0 / 960) < 0.01, qPrintable(QString::number(sizes[0])));
        QVERIFY2(std::abs(sizes[1] / total - 400.0 / 960) < 0.01, qPrintable(QString::number(sizes[1])));
        QVERIFY2(std::abs(sizes[2] / total - 380.0 / 960) < 0.01, qPrintable(QString::number(sizes[2])));
        // A size below the minimum is raised to 1200 by 700, not taken as asked.
        w.resize(800, 500);
        QCOMPARE(w.size(), QSize(1200, 700));
    }

    void tray() {
        TessarinWindow w(options());
        QVERIFY(w.tray);
        QCOMPARE(w.tray->parent(), &w);
        QCOMPARE(w.tray->toolTip(), QStringLiteral("Tessarin"));
        QVERIFY(!w.tray->icon().isNull());
        QMenu* menu = w.tray->contextMenu();
        QVERIFY(menu);
        // A child menu would inherit the window's dark palette. Without a parent it takes the
        // application's, which the next comparison confirms.
        QVERIFY(!menu->parent());
        QCOMPARE(menu->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Window));
        QStringList entries;
        for (auto* a : menu->actions()) entries << a->text();
        // The order matters beyond looks: the tests trigger entries by position, 0 for
        // "Show/Hide", 2 for the picker and the last one for "Quit".
        QCOMPARE(entries, (QStringList{"Show/Hide", "Recent clips", "Pick a clip…", "Send Feedback", "Check for Updates", "Quit"}));
        QVERIFY(menu->actions()[1]->menu());

        // "Show/Hide" toggles.
        menu->actions()[0]->trigger();
        QVERIFY(w.isVisible());
        menu->actions()[0]->trigger();
        QVERIFY(!w.isVisible());
        // "Pick a clip…" opens the picker, a window of its own.
        QVERIFY(w.picker && !w.picker->isVisible());
        menu->actions()[2]->trigger();
        QVERIFY(w.picker->isVisible());
        // Picking a clip must not bring the main window up with it.
        QVERIFY(!w.isVisible());
        w.picker->hide();

        // Only a plain click toggles.
        for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                            QSystemTrayIcon::Context, QSystemTrayIcon::Unknown}) {
            // The slot is called directly, so the test needs no desktop that really shows a tray
            // icon.
            w.on_tray_activated(reason);
            QVERIFY(!w.isVisible());
        }
        w.on_tray_activated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());
        // A minimised window counts as shown: the click hides it.
        w.showMinimized();
        // Qt reports a minimised window as visible. A toggle that looks at visibility alone
        // therefore hides it, and the next click has to undo the minimised state as well as show
        // it.
        QVERIFY(w.isVisible());
        w.on_tray_activated(QSystemTrayIcon::Trigger);
        QVERIFY(!w.isVisible());
        w.on_tray_activated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());
        QVERIFY(!w.isMinimized());  // shown, not shown minimised again
        // Activation comes back from the window system as an event, so it is polled for and not
        // checked once.
        QTRY_VERIFY(w.isActiveWindow());
    }

    // Shown, restored, raised and active, and never made anew: the native
    // window and the flags stay those it had.
    void bring_to_front() {
        TessarinWindow w(options());
        QVERIFY(!w.isVisible());
        // Asking for the id creates the native window before it is first shown. Changing the flags
        // of a widget can make Qt replace that window, so both the id and the flags are noted now
        // and compared at the end.
        const WId id = w.winId();
        const Qt::WindowFlags flags = w.windowFlags();
        w.bring_to_front();
        QVERIFY(w.isVisible());
        QTRY_VERIFY(w.isActiveWindow());
        // Again while shown, with a token: still shown.
        w.bring_to_front(QStringLiteral("tessarin-test_TIME5"));
        QVERIFY(w.isVisible());
        // A minimised window comes up restored.
        w.showMinimized();
        w.bring_to_front();
        QVERIFY(w.isVisible());
        QVERIFY(!w.isMinimized());
        QCOMPARE(w.winId(), id);
        QCOMPARE(w.windowFlags(), flags);
    }

    // The request goes from the client to the service, over the event stream to the window's
    // worker, and ends in the window coming forward. The retry macro evaluates the whole
    // parenthesised expression on each try: send the request, wait 100 ms, then yield whether the
    // window is visible. A request sent before the stream is connected is thus simply followed by
    // another.
    void focus_event_brings_window_forward() {
        TessarinWindow w(options());
        QVERIFY(!w.isVisible());
        const WId id = w.winId();
        // The listener may still be connecting: ask until it hears.
        QTRY_VERIFY_WITH_TIMEOUT((service_->client().focus(tessarin::FOCUS_TIMEOUT, "second-start_TIME9"),
                                  QTest::qWait(100), w.isVisible()),
                                 15000);
        QTRY_VERIFY(w.isActiveWindow());
        QCOMPARE(w.winId(), id);
    }

    void shortcuts() {
        TessarinWindow w(options());
        auto* ctrl_s = shortcut(w, QKeySequence(QStringLiteral("Ctrl+S")));
        auto* ctrl_d = shortcut(w, QKeySequence(QStringLiteral("Ctrl+D")));
        auto* escape = shortcut(w, QKeySequence(Qt::Key_Escape));
        auto* ctrl_a = shortcut(w, QKeySequence(QStringLiteral("Ctrl+A")));
        QVERIFY(ctrl_s && ctrl_d && escape && ctrl_a);
        for (auto* s : {ctrl_s, ctrl_d, escape, ctrl_a}) {
            QCOMPARE(s->parent(), &w);
            // With this context a shortcut works from whichever child has the focus, as long as
            // the window is active. The steps below press the keys in the tag list, the search box
            // and a date field.
            QCOMPARE(s->context(), Qt::WindowShortcut);
        }
        show_active(w);

        // Focus outside any text field.
        w.tag_sidebar->tag_list->setFocus();
        // The list must really hold the focus, or the Ctrl+S below would not show that the
        // shortcut works outside text fields.
        QTRY_COMPARE(QApplication::focusWidget(), w.tag_sidebar->tag_list);
        QTest::keyClick(w.tag_sidebar->tag_list, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(w.search_mode, SearchMode::Clips);
        QCOMPARE(QApplication::focusWidget(), w.search_box);

        // Typing into the search box, then Escape from inside it.
        QTest::keyClicks(w.search_box, QStringLiteral("abc"));
        QCOMPARE(w.search_box->text(), QStringLiteral("abc"));
        // In a text field Ctrl+A keeps its usual meaning and selects the text; the add-tag form
        // must stay closed.
        QTest::keyClick(w.search_box, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(w.search_box->selectedText(), QStringLiteral("abc"));
        QVERIFY(!w.tag_sidebar->add_tag_form->isVisible());
        QTest::keyClick(w.search_box, Qt::Key_Escape);
        QCOMPARE(w.search_mode, SearchMode::None);
        QVERIFY(w.search_box->text().isEmpty());

        // Ctrl+D from the search box, then Ctrl+A in a date field selects its text.
        w.search_box->setFocus();
        QTest::keyClick(w.search_box, Qt::Key_D, Qt::ControlModifier);
        QVERIFY(w.date_filter_active);
        QVERIFY(w.date_row->isVisible());
        w.from_date->setFocus();
        QTRY_VERIFY(w.from_date->hasFocus());
        // Keys go to the widget that actually has the focus, without assuming whether that is the
        // date field or the line edit inside it.
        QWidget* date_focus = QApplication::focusWidget();
        QTest::keyClick(date_focus, Qt::Key_A, Qt::ControlModifier);
        // QDateEdit does not expose its selection, so it is read from the line edit it contains.
        auto* date_line = w.from_date->findChild<QLineEdit*>();
        QVERIFY(date_line);
        QCOMPARE(date_line->selectedText(), w.from_date->text());
        QVERIFY(!w.tag_sidebar->add_tag_form->isVisible());
        // Ctrl+D must also work from inside the date row, where it hides the very field that has
        // the focus.
        QTest::keyClick(date_focus, Qt::Key_D, Qt::ControlModifier);
        QVERIFY(!w.date_filter_active);

        // Elsewhere Ctrl+A opens the add-tag form.
        w.tag_sidebar->tag_list->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w.tag_sidebar->tag_list);
        // The form being visible would not show how often the shortcut fired; the spy pins it to
        // exactly once.
        QSignalSpy ctrl_a_spy(ctrl_a, &QShortcut::activated);
        QTest::keyClick(w.tag_sidebar->tag_list, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(ctrl_a_spy.count(), 1);
        QVERIFY(w.tag_sidebar->add_tag_form->isVisible());
    }

    void version_label_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("label");
        // Surrounding white space is trimmed, so the file's " 1.4.2" and line break become
        // "1.4.2".
        QTest::newRow("padded") << QByteArray(" 1.4.2\n") << true << QStringLiteral("β 1.4.2");
        QTest::newRow("missing") << QByteArray() << false << QStringLiteral("β unknown");
        // An empty file is not the same as a missing one: the label keeps its prefix with nothing
        // after it, where a missing file gives "unknown".
        QTest::newRow("empty") << QByteArray() << true << QStringLiteral("β ");
        // The bytes start with 0xff, which is never valid in UTF-8. The length is given because
        // the zero byte would otherwise end the array early.
        QTest::newRow("not text") << QByteArray("\xff\xfe\x00\x31", 4) << true << QStringLiteral("β unknown");
    }
    void version_label() {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        QFETCH(QString, label);
        // A directory of its own for each row, so the "missing" row finds no file left by another.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("version.txt"));
        if (exists) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        TessarinWindow w(options(path));
        QCOMPARE(w.version_label->text(), label);
        // The prefix is two characters, the letter and a space, so mid(2) turns "β 1.4.2" into
        // "1.4.2" and "β " into an empty string.
        QCOMPARE(w.installed_version(), label.mid(2));
    }

    void version_file_of_build_tree() {
        // The test runs from the build tree's bin directory, so the build's copy is used.
        const QString path = tessarin::gui::version_file_path();
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // A version file that cannot be read gives the text "unknown", which is not empty, so both
        // checks are needed to show that a real version was read.
        QVERIFY(!tessarin::gui::read_version_file(path).isEmpty());
        QVERIFY(tessarin::gui::read_version_file(path) != QStringLiteral("unknown"));
    }

    void closing_quits_and_removes_tray() {
        TessarinWindow w(options());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The zero timer fires once exec() is running, so the close happens inside the event loop
        // that it has to end. The ten-second timer turns a hang into exit code 1, which fails the
        // comparison with 0.
        QTimer::singleShot(0, &w, [&] { w.close(); });
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        // The icon must be gone while the window object still exists, not merely disappear when
        // the window is destroyed.
        QVERIFY(!w.tray->isVisible());
    }

    void quit_from_tray_menu() {
        TessarinWindow w(options());
        // The last entry is "Quit", as tray() checks. It is triggered from inside the event loop
        // for the same reason as the close above.
        QTimer::singleShot(0, &w, [&] { w.tray->contextMenu()->actions().last()->trigger(); });
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!w.tray->isVisible());
    }

    // Notes typed less than a second before Quit (menu or window close) are
    // stored before the event loop ends.
    void quit_saves_pending_notes_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("tray menu Quit") << false;
        QTest::newRow("window closed") << true;
    }
    void quit_saves_pending_notes() {
        QFETCH(bool, close);
        const auto client = service_->client();
        const tessarin::Clip clip = *client.create_clip(close ? "closed" : "quit").clip;
        TessarinWindow w(options());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.detail_panel->show_clip(clip);
        QTest::keyClicks(w.detail_panel->notes_edit, QStringLiteral("last words"));
        // A running timer proves the notes are not stored yet. Without this check the test could
        // pass on an ordinary delayed save and say nothing about quitting.
        QVERIFY(w.detail_panel->notes_timer->isActive());
        QTimer::singleShot(0, &w, [&] {
            if (close) w.close();
            else w.tray->contextMenu()->actions().last()->trigger();
        });
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        // Reads the clip back from the service, so the text must have been stored and not just
        // kept in the panel.
        QCOMPARE(client.get_clip(clip.id)->notes, std::optional<std::string>("last words"));
    }

    // After the service comes back, the event stream's reconnection reloads the
    // tag list, the inbox and the feed, and stores the notes typed meanwhile.
    void reconnect_reloads_what_the_window_shows() {
        // This test stops and restarts its service, so it uses one of its own and leaves the
        // shared one running for the others.
        tessarin::testing::TestService own;
        const auto client = own.client();
        const int64_t work = client.create_tag({"work", "#3fb950"})->id;
        const tessarin::Clip noted = *client.create_clip("noted").clip;
        WindowOptions o = options();
        // Replaced before the window is built, because the window's requests and its event stream
        // both follow this client.
        o.client = client;
        TessarinWindow w(o);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Focus requests serve as a probe: once the worker hears one, the stream is known to be
        // connected. Stopping the service earlier would make the later connection the first one
        // and not a reconnection.
        QSignalSpy connected(w.ws_worker, &tessarin::gui::WebSocketWorker::focus_requested);
        QTRY_VERIFY_WITH_TIMEOUT((client.focus(), QTest::qWait(50), !connected.isEmpty()), 10000);
        QSignalSpy reconnected(w.ws_worker, &tessarin::gui::WebSocketWorker::reconnected);
        QVERIFY(reconnected.isEmpty());
        // Filtered by "work" while the service is away: the feed cannot load.
        QTest::mouseClick(w.tag_sidebar->tag_list->viewport(), Qt::LeftButton, {},
                          w.tag_sidebar->tag_list->visualItemRect(w.tag_sidebar->tag_list->item(1)).center());
        w.detail_panel->show_clip(noted);
        own.stop();
        // With the service gone this load fails, which puts up the error label that the
        // reconnection has to take away again.
        w.clip_feed->reload();
        QTRY_VERIFY(w.clip_feed->container->error_label());
        w.detail_panel->notes_edit->setPlainText(QStringLiteral("typed offline"));
        // Saves at once instead of waiting for the timer. The save fails too, and the label tells
        // the user that the notes are still unsaved.
        w.detail_panel->save_notes_now();
        QVERIFY(!w.detail_panel->unsaved_label->isHidden());

        // Meanwhile another program stores a tag and clips in the same database.
        {
            // Opens the same database file through a second service. Port 0 lets the system choose
            // a free port, and the client below asks for the one it got. The window is not
            // connected to this service, so it hears nothing of these changes.
            tessarin::backend::Service other({own.db_path(), "127.0.0.1", 0});
            std::string error;
            QVERIFY2(other.open(&error), error.c_str());
            other.start();
            const tessarin::Client c(other.port());
            const int64_t home = c.create_tag({"home", "#d29922"})->id;
            const tessarin::Clip filed = *c.create_clip("filed meanwhile").clip;
            // Tagged "work", so this clip belongs in the filtered feed. The next one gets no tag
            // and belongs in the inbox.
            c.modify_clip(filed.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {work}; });
            c.create_clip("waiting meanwhile");
            (void)home;
            // Stopped before the first service returns, so the two do not serve the database at
            // the same time.
            other.stop();
        }
        own.restart();
        QTRY_VERIFY_WITH_TIMEOUT(!reconnected.isEmpty(), 10000);
        QTRY_VERIFY(!w.clip_feed->container->error_label());
        // Only "filed meanwhile" carries the tag, hence one row.
        QCOMPARE(w.clip_feed->container->row_count(), 1);  // still filtered by "work"
        QCOMPARE(w.clip_feed->filter().tag_id, std::optional<int64_t>(work));
        // One row above the tags plus "work" and "home" makes three.
        QCOMPARE(w.tag_sidebar->tag_list->count(), 3);
        QCOMPARE(w.tag_sidebar->tag_list->currentRow(), 1);
        // The two clips without a tag are "noted" and "waiting meanwhile"; the filed one is not
        // among them.
        QCOMPARE(w.clip_feed->inbox_cards().size(), size_t(2));
        // Nobody asked for a second save: the reconnection alone stored the text whose first save
        // failed.
        QCOMPARE(client.get_clip(noted.id)->notes, std::optional<std::string>("typed offline"));
        QVERIFY(w.detail_panel->unsaved_label->isHidden());
    }

    void date_calendar_readable() {
        // The pop-up sits inside the top bar and takes its dark background; the
        // days and the weekday header must not be drawn dark on dark.
        TessarinWindow w(options());
        show_active(w);
        w.toggle_date_filter();
        for (auto* field : {w.from_date, w.to_date}) {
            // The calendar's top-level window is the pop-up itself. Showing it directly avoids
            // having to click the field's arrow.
            QWidget* popup = field->calendarWidget()->window();
            popup->show();
            auto* view = field->calendarWidget()->findChild<QAbstractItemView*>();
            QVERIFY(view);
            // Polled, because the colours from a style sheet reach the view only once it has been
            // styled for showing.
            QTRY_COMPARE(view->palette().color(QPalette::Text).name(), QStringLiteral("#e6edf3"));
            QCOMPARE(view->palette().color(QPalette::AlternateBase).name(), QStringLiteral("#1c2128"));
            popup->hide();
        }
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
