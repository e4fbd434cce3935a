// Copying, deleting and moving clips, and renaming, recolouring and deleting
// tags, in the real window against the real service: the keys, menus and
// dialogs a user meets, what the service stores afterwards, and how every pane
// follows (changes made here and changes announced by the event stream).

#include <QPlainTextEdit>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTextEdit>
#include <QTimer>

#include <memory>

#include <sqlite3.h>

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "gui/detail_panel.h"
#include "gui/recent_clips.h"
#include "gui/tag_sidebar.h"
#include "gui/websocket.h"
#include "gui/window.h"
#include "support/test_service.h"

using tessarin::Clip;
using tessarin::gui::ClipCard;
using tessarin::gui::ClipFeed;
using tessarin::gui::TagSidebar;
using tessarin::gui::TessarinWindow;

namespace {

// The open dialog of that object name, once it shows.
QDialog* wait_for_dialog(const char* name) {
    QDialog* found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name) && w->isVisible()) found = qobject_cast<QDialog*>(w);
        return found != nullptr;
    });
    return found;
}

QAction* action_named(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Where pictures of the menus and dialogs go, when asked for.
void keep_picture(QWidget* w, const char* name) {
    const QByteArray dir = qgetenv("TESSARIN_PICTURES");
    if (dir.isEmpty()) return;
    w->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name) + ".png"));
}

}  // namespace

struct Desk {
    tessarin::testing::TestService service;
    tessarin::Client client = service.client();
    QTemporaryDir dir;
    int64_t work = 0, home = 0;
    Clip filed_work, filed_home;
    std::unique_ptr<TessarinWindow> window;

    ClipFeed* feed() const { return window->clip_feed; }
    TagSidebar* sidebar() const { return window->tag_sidebar; }
    tessarin::gui::DetailPanel* detail() const { return window->detail_panel; }

    Clip filed(const std::string& text, std::vector<int64_t> tags) {
        auto c = client.create_clip(text);
        return *client.modify_clip(c.clip->id, [&](tessarin::ClipPayload& p) { p.tag_ids = tags; }).clip;
    }

    // Tags "work" and "home", a filed clip under each, "work" the last-used tag.
    void seed() {
        work = client.create_tag({"work", "#3fb950"})->id;
        home = client.create_tag({"home", "#d29922"})->id;
        filed_work = filed("under work", {work});
        filed_home = filed("under home and work", {home, work});
        client.save_last_tag(work);
    }

    bool open() {
        tessarin::gui::WindowOptions options;
        options.client = client;
        options.version_file = dir.filePath(QStringLiteral("version.txt"));
        options.check_for_updates = false;
        window = std::make_unique<TessarinWindow>(options);
        window->resize(1200, 800);
        window->show();
        // The listener is up once a tag change (the same name and colour: a
        // change of nothing) comes back. A focus request would do too, but
        // bringing the window forward re-creates it, after which the offscreen
        // platform does not always report it active again.
        QSignalSpy up(window->ws_worker, &tessarin::gui::WebSocketWorker::tag_updated);
        for (int i = 0; i < 100 && up.isEmpty(); ++i) {
            client.update_tag(work, {"work", "#3fb950"});
            up.wait(100);
        }
        if (up.isEmpty()) return false;
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }

    ClipCard* feed_card(int64_t id) const {
        const int row = feed()->container->find_row(id);
        return row < 0 ? nullptr : feed()->container->card_for_row(row);
    }
    void click(ClipCard* card) const { QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 10)); }
    void write_content_silently(int64_t id, const std::string& text) const {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(service.db_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "UPDATE clips SET content = ? WHERE id = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, id);
        QCOMPARE(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    bool gone_from_service(int64_t id) const {
        auto r = client.request("GET", "/clips/" + std::to_string(id), std::nullopt, tessarin::Millis(3000));
        return r.ok() && r->status == 404;
    }
    // The capture's card shows highlighted in the inbox.
    Clip capture(const std::string& text) {
        Clip clip = *client.create_clip(text).clip;
        if (!QTest::qWaitFor([&] {
                ClipCard* card = feed()->find_inbox_card(clip.id);
                return card && card->is_selected();
            }))
            qWarning("the capture never showed highlighted in the inbox");
        return clip;
    }
};

class ManageTest : public QObject {
    Q_OBJECT

private slots:
    // Each write has landed when the action that asked for it returns; the
    // hung-service test runs them in the background.
    void initTestCase() { tessarin::gui::set_background_inline(true); }

    // Ctrl+C, a double click and the Content tab's button copy what the service
    // stores now, not the card's copy of the record.
    void copy_takes_the_stored_content() {
        Desk d;
        d.seed();
        QVERIFY(d.open());
        ClipCard* card = d.feed_card(d.filed_work.id);
        QVERIFY(card);
        // Changed behind the window's back (no event): the card's record is stale.
        d.write_content_silently(d.filed_work.id, "edited elsewhere");
        QCOMPARE(card->clip.content.str(), std::string("under work"));
        d.click(card);
        QApplication::clipboard()->clear();
        QVERIFY2(d.feed()->isAncestorOf(QApplication::focusWidget()), qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() + QStringLiteral(" ") + QApplication::focusWidget()->objectName() + QStringLiteral(" in ") + QApplication::focusWidget()->parentWidget()->metaObject()->className() : QStringLiteral("none")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("edited elsewhere"));
        QTRY_COMPARE(card->time_label->text(), QStringLiteral("Copied ✓"));
        QVERIFY(card->time_label->styleSheet().contains(QStringLiteral("#3fb950")));
        // It goes after its 2 s.
        QTRY_VERIFY_WITH_TIMEOUT(card->time_label->text() != QStringLiteral("Copied ✓"), 5000);

        ClipCard* other = d.feed_card(d.filed_home.id);
        QTest::mouseDClick(other, Qt::LeftButton, {}, QPoint(20, 10));
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("under home and work"));
        QTRY_COMPARE(other->time_label->text(), QStringLiteral("Copied ✓"));

        QApplication::clipboard()->clear();
        d.detail()->show_clip(d.filed_work);
        QVERIFY(d.detail()->copy_btn->isEnabled());
        QCOMPARE(d.detail()->copy_btn->text(), QStringLiteral("Copy"));
        d.detail()->copy_btn->click();
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("edited elsewhere"));
        QTRY_VERIFY(d.detail()->copy_indicator->isVisible());
        QCOMPARE(d.detail()->copy_indicator->text(), QStringLiteral("Copied ✓"));

        // A clip deleted meanwhile: the failure shows where the copy was asked for.
        d.client.delete_clip(d.filed_home.id);
        d.feed()->copy_clip(d.filed_home.id);
        // The read has answered and its answer has landed.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("edited elsewhere"));

        // Two copies asked at once: the later one is what the selections hold,
        // whichever read answers last.
        const Clip later = *d.client.create_clip("asked for later").clip;
        for (int round = 0; round < 5; ++round) {
            QApplication::clipboard()->clear();
            d.feed()->copy_clip(d.filed_work.id);
            d.detail()->show_clip(later);
            d.detail()->copy_content();
            QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
            QCoreApplication::processEvents();
            QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("asked for later"));
        }
    }

    // Delete on the clip the panel shows, with notes typed for it: after the
    // confirmation the clip is gone from the service, the feed and the panel,
    // and no "Not saved" stays for its notes.
    void delete_of_the_shown_clip() {
        Desk d;
        d.seed();
        QVERIFY(d.open());
        ClipCard* card = d.feed_card(d.filed_work.id);
        d.click(card);
        QCOMPARE(d.detail()->current_clip->id, d.filed_work.id);
        d.detail()->notes_edit->setPlainText(QStringLiteral("typed, not yet stored"));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d.feed(), Qt::Key_Delete);
        QDialog* ask = wait_for_dialog("delete_dialog");
        QVERIFY(ask);
        keep_picture(ask, "delete_clip_dialog");
        const QString text = ask->findChildren<QLabel*>().first()->text();
        QVERIFY2(text.contains(QStringLiteral("\u201cunder work\u201d")), qPrintable(text));
        // Cancel keeps everything.
        ask->findChild<QPushButton*>(QStringLiteral("cancel_btn"))->click();
        QVERIFY(!d.gone_from_service(d.filed_work.id));
        QVERIFY(d.feed()->container->find_row(d.filed_work.id) >= 0);

        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d.feed(), Qt::Key_Delete);
        ask = wait_for_dialog("delete_dialog");
        QVERIFY(ask);
        QSignalSpy events(d.window->ws_worker, &tessarin::gui::WebSocketWorker::clip_deleted);
        ask->findChild<QPushButton*>(QStringLiteral("danger_btn"))->click();
        QVERIFY(d.gone_from_service(d.filed_work.id));
        QCOMPARE(d.feed()->container->find_row(d.filed_work.id), -1);
        QVERIFY(d.feed()->container->find_row(d.filed_home.id) >= 0);
        QVERIFY(!d.detail()->current_clip);
        QVERIFY(d.detail()->content_view->toPlainText().isEmpty());
        QVERIFY(!d.detail()->copy_btn->isEnabled());
        QVERIFY(!d.detail()->notes_timer->isActive());
        QVERIFY(d.detail()->unsaved_label->isHidden());
        // Its own event comes back and changes nothing more.
        QVERIFY(events.count() || events.wait(5000));
        QVERIFY(d.feed()->container->find_row(d.filed_home.id) >= 0);
        QVERIFY(d.detail()->unsaved_label->isHidden());
    }

    // Notes that failed to save, then the clip deleted by another client: the
    // event clears the panel and drops the draft.
    void deletion_announced_by_the_service() {
        Desk d;
        d.seed();
        QVERIFY(d.open());
        d.click(d.feed_card(d.filed_home.id));
        d.detail()->notes_edit->setPlainText(QStringLiteral("lost with its clip"));
        d.client.delete_clip(d.filed_home.id);
        d.detail()->save_notes_now();  // the clip is gone: this save fails
        QVERIFY(!d.detail()->unsaved_label->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(!d.detail()->current_clip, 10000);
        QVERIFY(d.detail()->unsaved_label->isHidden());
        QCOMPARE(d.feed()->container->find_row(d.filed_home.id), -1);
        // An inbox clip deleted elsewhere leaves the inbox.
        const Clip loose = d.capture("loose capture");
        QVERIFY(d.feed()->find_inbox_card(loose.id));
        d.client.delete_clip(loose.id);
        QTRY_VERIFY_WITH_TIMEOUT(!d.feed()->find_inbox_card(loose.id), 10000);
        QVERIFY(!d.feed()->pending_clip_ids.count(loose.id));
        QVERIFY(!d.sidebar()->pending_clip);
    }

    // The card menu moves a clip: its first tag is replaced, the rest stay.
    void move_from_the_card_menu_and_by_a_drop() {
        Desk d;
        d.seed();
        const int64_t extra = d.client.create_tag({"extra", "#bc8cff"})->id;
        QVERIFY(d.open());
        ClipCard* card = d.feed_card(d.filed_home.id);
        QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(20, 10), card->mapToGlobal(QPoint(20, 10)));
        QApplication::sendEvent(card, &right);
        QMenu* menu = d.feed()->card_menu();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(action_named(menu, QStringLiteral("Copy")));
        QVERIFY(action_named(menu, QStringLiteral("Delete")));
        QMenu* move = menu->findChild<QMenu*>(QStringLiteral("move_menu"));
        QVERIFY(move);
        QCOMPARE(move->title(), QStringLiteral("Move to tag ▸"));
        keep_picture(menu, "card_menu");
        QStringList names;
        for (QAction* a : move->actions()) names << a->text();
        QCOMPARE(names, (QStringList{"work", "home", "extra"}));
        QVERIFY(!action_named(move, QStringLiteral("home"))->isEnabled());  // its first tag already
        action_named(move, QStringLiteral("extra"))->trigger();
        menu->close();
        auto stored = d.client.get_clip(d.filed_home.id);
        QCOMPARE(stored->tags.size(), size_t(2));
        QCOMPARE(stored->tags[0].id, extra);
        QCOMPARE(stored->tags[1].id, d.work);

        // A card dropped on a tag row.
        QListWidget* list = d.sidebar()->tag_list_widget();
        const int home_row = d.sidebar()->row_of_tag(d.home);
        const QPoint at = list->visualItemRect(list->item(home_row)).center();
        QMimeData data;
        data.setData(QString::fromLatin1(tessarin::gui::CLIP_ID_MIME_TYPE), QByteArray::number(qint64(d.filed_work.id)));
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &drop);
        QVERIFY(drop.isAccepted());
        stored = d.client.get_clip(d.filed_work.id);
        QCOMPARE(stored->tags.size(), size_t(1));
        QCOMPARE(stored->tags[0].id, d.home);
        // Dropped on "All Clips": nothing happens.
        QDropEvent nowhere(QPointF(list->visualItemRect(list->item(0)).center()), Qt::MoveAction, &data,
                           Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &nowhere);
        QCOMPARE(d.client.get_clip(d.filed_work.id)->tags[0].id, d.home);
    }

    // A tag row's menu renames and recolours; "All Clips" has none; cards follow.
    void rename_and_recolour_a_tag() {
        Desk d;
        d.seed();
        QVERIFY(d.open());
        QListWidget* list = d.sidebar()->tag_list_widget();
        d.sidebar()->show_tag_menu(list->visualItemRect(list->item(0)).center());
        QVERIFY(!d.sidebar()->tag_menu());
        const int row = d.sidebar()->row_of_tag(d.work);
        d.sidebar()->show_tag_menu(list->visualItemRect(list->item(row)).center());
        QMenu* menu = d.sidebar()->tag_menu();
        QVERIFY(menu);
        QStringList entries;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) entries << a->text();
        QCOMPARE(entries, (QStringList{"Rename", "Colour ▸", "Delete"}));
        QMenu* colours = menu->findChild<QMenu*>(QStringLiteral("colour_menu"));
        QCOMPARE(colours->actions().size(), 6);
        keep_picture(menu, "tag_menu");
        action_named(menu, QStringLiteral("Rename"))->trigger();
        menu->close();
        QDialog* ask = wait_for_dialog("name_dialog");
        QVERIFY(ask);
        auto* field = ask->findChild<QLineEdit*>(QStringLiteral("name_input"));
        QCOMPARE(field->text(), QStringLiteral("work"));
        // Another tag's name is refused in the dialog, which stays open.
        field->setText(QStringLiteral("HOME"));
        ask->findChild<QPushButton*>(QStringLiteral("accept_btn"))->click();
        auto* error = ask->findChild<QLabel*>(QStringLiteral("dialog_error"));
        QVERIFY(error->isVisible());
        QVERIFY2(error->text().contains(QStringLiteral("409")), qPrintable(error->text()));
        keep_picture(ask, "rename_dialog_refused");
        field->setText(QStringLiteral("Office"));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(!ask->isVisible() || ask->result() == QDialog::Accepted);
        QCOMPARE(d.client.list_tags().items.at(0).name, "Office");
        QCOMPARE(list->item(row)->text(), QStringLiteral("● Office"));
        QVERIFY(d.feed_card(d.filed_work.id)->tag_label->text().contains(QStringLiteral("Office")));

        d.sidebar()->recolor_tag(d.work, QStringLiteral("#f85149"));
        QCOMPARE(d.client.list_tags().items.at(0).color, "#f85149");
        QVERIFY(d.feed_card(d.filed_work.id)->tag_label->styleSheet().contains(QStringLiteral("#f85149")));

        // A rename by another client reaches the sidebar and the cards by its event.
        d.client.update_tag(d.home, {"House", "#d29922"});
        QTRY_COMPARE_WITH_TIMEOUT(list->item(d.sidebar()->row_of_tag(d.home))->text(), QStringLiteral("● House"), 10000);
        QTRY_VERIFY(d.feed_card(d.filed_home.id)->tag_label->text().contains(QStringLiteral("House")));

        // A tag made by another client gets its row at once, and only one.
        const int64_t made = d.client.create_tag({"Elsewhere", "#bc8cff"})->id;
        QTRY_VERIFY_WITH_TIMEOUT(d.sidebar()->row_of_tag(made) > 0, 10000);
        QCOMPARE(list->item(d.sidebar()->row_of_tag(made))->text(), QStringLiteral("● Elsewhere"));
        QTest::qWait(200);
        QCOMPARE(list->count(), 4);  // All Clips, Office, House, Elsewhere
    }

    // Deleting the last-used tag during a triage, and the tag the feed is filtered by.
    void delete_of_the_last_used_and_the_filtering_tag() {
        Desk d;
        d.seed();
        QVERIFY(d.open());
        const Clip first = d.capture("first capture");
        QCOMPARE(d.sidebar()->tag_list_widget()->currentRow(), d.sidebar()->row_of_tag(d.work));
        d.sidebar()->ask_to_delete_tag(d.work);
        QDialog* ask = wait_for_dialog("delete_dialog");
        QVERIFY(ask);
        keep_picture(ask, "delete_tag_dialog");
        const QString text = ask->findChildren<QLabel*>().first()->text();
        QVERIFY2(text.contains(QStringLiteral("\u201cwork\u201d")) && text.contains(QStringLiteral("2 clips")),
                 qPrintable(text));
        ask->findChild<QPushButton*>(QStringLiteral("danger_btn"))->click();
        QCOMPARE(d.client.get_last_tag(), std::nullopt);
        QCOMPARE(d.sidebar()->row_of_tag(d.work), -1);
        // The triage under way offers no tag now, and Enter files nothing under a deleted one.
        QCOMPARE(d.sidebar()->tag_list_widget()->currentRow(), 0);
        // The clip filed only under it is untagged again: it leaves the feed for the inbox.
        QCOMPARE(d.feed()->container->find_row(d.filed_work.id), -1);
        QTRY_VERIFY(d.feed()->find_inbox_card(d.filed_work.id));
        QCOMPARE(d.feed()->container->find_row(d.filed_home.id) >= 0, true);
        QVERIFY(!d.feed_card(d.filed_home.id)->tag_label->text().contains(QStringLiteral("work")));
        QVERIFY(d.feed()->find_inbox_card(first.id));

        // The next capture is offered no tag either.
        d.window->tag_sidebar->end_triage();
        d.feed()->end_triage();
        const Clip second = d.capture("second capture");
        QCOMPARE(d.sidebar()->pending_clip->id, second.id);
        QCOMPARE(d.sidebar()->tag_list_widget()->currentRow(), 0);
        d.sidebar()->end_triage();
        d.feed()->end_triage();

        // The feed filtered by "home", which another client deletes.
        d.sidebar()->on_tag_clicked(d.sidebar()->tag_list_widget()->item(d.sidebar()->row_of_tag(d.home)));
        QCOMPARE(d.feed()->filter().tag_id, std::optional<int64_t>(d.home));
        QVERIFY(d.client.delete_tag(d.home).ok());
        QTRY_COMPARE_WITH_TIMEOUT(d.sidebar()->row_of_tag(d.home), -1, 10000);
        QCOMPARE(d.feed()->filter().tag_id, std::nullopt);
        QCOMPARE(d.sidebar()->active_tag_row, 0);
        QCOMPARE(d.sidebar()->filter_tag_id, std::nullopt);
    }

    // The tray's "Recent clips": the ten newest by title, kept current by the
    // event stream; choosing one copies it without showing the window.
    void recent_clips_in_the_tray() {
        Desk d;
        d.seed();
        for (int i = 0; i < 10; ++i) d.client.create_clip("clip number " + std::to_string(i));
        const Clip long_one = *d.client.create_clip("A title & more, far longer than forty characters, cut").clip;
        QVERIFY(d.open());
        d.window->hide();
        QMenu* tray_menu = d.window->tray->contextMenu();
        QMenu* recent = tray_menu->actions()[1]->menu();
        QCOMPARE(recent->title(), QStringLiteral("Recent clips"));
        const auto entries = [&] {
            QStringList texts;
            for (QAction* a : recent->actions()) texts << a->text();
            return texts;
        };
        QCOMPARE(entries().size(), 10);
        QCOMPARE(entries().first(), QStringLiteral("A title && more, far longer than forty ch…"));
        QCOMPARE(recent->actions().first()->data().toLongLong(), long_one.id);
        QCOMPARE(entries()[1], QStringLiteral("clip number 9"));
        QCOMPARE(entries().last(), QStringLiteral("clip number 1"));
        keep_picture(recent, "recent_clips_menu");

        // A new clip comes first, a deleted one goes, a renamed one follows.
        const Clip fresh = *d.client.create_clip("fresh capture").clip;
        QTRY_COMPARE_WITH_TIMEOUT(entries().first(), QStringLiteral("fresh capture"), 10000);
        QCOMPARE(entries().last(), QStringLiteral("clip number 2"));
        d.client.delete_clip(long_one.id);
        QTRY_VERIFY_WITH_TIMEOUT(!entries().contains(QStringLiteral("A title && more, far longer than forty ch…")), 10000);
        QCOMPARE(entries().last(), QStringLiteral("clip number 1"));
        d.client.modify_clip(fresh.id, [](tessarin::ClipPayload& p) { p.title = "renamed"; });
        QTRY_COMPARE_WITH_TIMEOUT(entries().first(), QStringLiteral("renamed"), 10000);

        QApplication::clipboard()->clear();
        recent->actions()[1]->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clip number 9"));
        QVERIFY(!d.window->isVisible());
    }

    void recent_clips_entries_and_the_wayland_route() {
        QCOMPARE(tessarin::gui::RecentClips::entry_text("  two\nlines  "), QStringLiteral("two lines"));
        QCOMPARE(tessarin::gui::RecentClips::entry_text(std::string(40, 'x')), QString(40, 'x'));
        // Forty characters, not bytes or UTF-16 units.
        QString emoji;
        for (int i = 0; i < 41; ++i) emoji += QString::fromUtf8("\xf0\x9f\x93\x8b");
        QCOMPARE(tessarin::gui::RecentClips::entry_text(emoji.toStdString()),
                 emoji.left(80) + QChar(0x2026));

        tessarin::testing::TestService service;
        tessarin::gui::RecentClips empty(service.client(), {});
        QCOMPARE(empty.menu()->actions().size(), 1);
        QCOMPARE(empty.menu()->actions()[0]->text(), QStringLiteral("No clips yet"));
        QVERIFY(!empty.menu()->actions()[0]->isEnabled());
        tessarin::gui::RecentClips unreachable(tessarin::Client(tessarin::testing::dead_port()), {});
        QCOMPARE(unreachable.menu()->actions()[0]->text(), QStringLiteral("Could not load clips"));

        // Under Wayland both selections are set by wl-copy, the text on its standard input.
        const Clip clip = *service.client().create_clip("line one\nline two\n").clip;
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> inputs;
        tessarin::gui::UnfocusedCopy route{true, [&](const std::vector<std::string>& argv, const std::string& input) {
                                               runs.push_back(argv);
                                               inputs.push_back(input);
                                               return tessarin::Status();
                                           }};
        tessarin::gui::RecentClips recent(service.client(), route);
        QSignalSpy copied(&recent, &tessarin::gui::RecentClips::copied);
        recent.menu()->actions()[0]->trigger();
        QCOMPARE(runs, (std::vector<std::vector<std::string>>{{"wl-copy", "--type", "text/plain"},
                                                            {"wl-copy", "--primary", "--type", "text/plain"}}));
        QCOMPARE(inputs, (std::vector<std::string>{"line one\nline two\n", "line one\nline two\n"}));
        QCOMPARE(copied.count(), 1);
        QCOMPARE(copied[0][1].toBool(), true);
        // A tool that fails is reported.
        route.run = [](const std::vector<std::string>&, const std::string&) {
            return tessarin::Status::failure("wl-copy did not finish");
        };
        tessarin::gui::RecentClips failing(service.client(), route);
        QSignalSpy failed(&failing, &tessarin::gui::RecentClips::copied);
        failing.copy(clip.id);
        QCOMPARE(failed[0][1].toBool(), false);
        QCOMPARE(failed[0][2].toString(), QStringLiteral("wl-copy did not finish"));
    }
};

QTEST_MAIN(ManageTest)
#include "manage_test.moc"
