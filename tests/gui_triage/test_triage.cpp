// The capture triage, driven as the user meets it: a clip created over HTTP
// reaches the real window through the real event listener; Enter on the tag
// list, a typed name and Enter in the card's editor file it; the service's state
// and the panes are checked after every timed step.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "gui/detail_panel.h"
#include "gui/tag_sidebar.h"
#include "gui/websocket.h"
#include "gui/window.h"
#include "support/test_service.h"

using tessarin::Clip;
using tessarin::gui::ClipCard;
using tessarin::gui::ClipFeed;
using tessarin::gui::TessarinWindow;

namespace {

bool lit(const QWidget* w) { return w->styleSheet().contains(QStringLiteral("#4f8ef7")); }

int row_of_tag(tessarin::gui::TagSidebar* sidebar, int64_t tag_id) {
    for (size_t i = 0; i < sidebar->tag_ids.size(); ++i)
        if (sidebar->tag_ids[i] == tag_id) return static_cast<int>(i);
    return -1;
}

}  // namespace

// One service, one window, and the helpers every branch shares.
struct Triage {
    tessarin::testing::TestService service;
    tessarin::Client client = service.client();
    QTemporaryDir dir;
    int64_t work = 0, home = 0;
    std::unique_ptr<TessarinWindow> window;

    ClipFeed* feed() const { return window->clip_feed; }
    QListWidget* tags() const { return window->tag_sidebar->tag_list; }

    // Tags "work" and "home", a filed clip under each, and "work" as the last-used tag.
    void seed() {
        work = client.create_tag({"work", "#3fb950"})->id;
        home = client.create_tag({"home", "#d29922"})->id;
        for (int64_t tag : {work, home}) {
            auto c = client.create_clip("filed under " + std::to_string(tag));
            client.modify_clip(c.clip->id, [tag](tessarin::ClipPayload& p) { p.tag_ids = {tag}; });
        }
        client.save_last_tag(work);
    }

    // The window shown and active, its listener connected.
    bool open() {
        tessarin::gui::WindowOptions options;
        options.client = client;
        options.version_file = dir.filePath(QStringLiteral("version.txt"));
        options.check_for_updates = false;
        window = std::make_unique<TessarinWindow>(options);
        window->resize(1200, 800);
        window->show();
        // A focus request comes back as an event once the stream is up.
        QSignalSpy up(window->ws_worker, &tessarin::gui::WebSocketWorker::focus_requested);
        for (int i = 0; i < 100 && up.isEmpty(); ++i) {
            client.focus();
            up.wait(100);
        }
        if (up.isEmpty()) return false;
        // Let the window come forward, then activate it.
        QTest::qWait(200);
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }

    // A capture, followed until its card is highlighted in the inbox.
    Clip capture(const std::string& text) {
        Clip clip = *client.create_clip(text).clip;
        const bool shown = QTest::qWaitFor([&] {
            ClipCard* card = feed()->find_inbox_card(clip.id);
            return card && card->is_selected();
        });
        if (!shown) qWarning("the capture never showed highlighted in the inbox");
        return clip;
    }

    ClipCard* inbox_card(int64_t id) const { return feed()->find_inbox_card(id); }
};

class TriageTest : public QObject {
    Q_OBJECT

private slots:
    // Each write has landed when the action that asked for it returns; the
    // hung-service test runs them in the background.
    void initTestCase() { tessarin::gui::set_background_inline(true); }

    void capture_shows_and_preselects() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        t.feed()->set_feed_highlighted(true);
        const Clip clip = t.capture("first capture");
        ClipCard* card = t.inbox_card(clip.id);
        QVERIFY(card);
        QCOMPARE(t.feed()->selected_widget(), card);
        QVERIFY(t.feed()->pending_clip_ids.count(clip.id));
        QVERIFY(lit(t.feed()->inbox_frame));
        QVERIFY(!lit(t.feed()->scroll));
        QVERIFY(lit(t.window->tag_sidebar));
        QCOMPARE(t.window->tag_sidebar->pending_clip->id, clip.id);
        const int work_row = row_of_tag(t.window->tag_sidebar, t.work);
        QCOMPARE(t.tags()->currentRow(), work_row);
        QCOMPARE(t.window->tag_sidebar->active_tag_row, work_row);
        QCOMPARE(t.window->focusWidget(), t.tags());
        QScrollBar* bar = t.feed()->inbox_scroll->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Capture, Enter on the tag list, then a name (or none): each branch of the flow.
    void flow_data() {
        QTest::addColumn<QString>("before");     // what happens before Enter
        QTest::addColumn<QString>("name");       // typed into the editor; "-" when no editor is expected
        QTest::addColumn<bool>("rename_fails");  // the service is down when the name is saved
        QTest::addColumn<QString>("title");      // the stored title at the end
        QTest::addColumn<bool>("selected_in_feed");
        QTest::newRow("filed under the last-used tag") << "" << "Meeting notes" << false << "Meeting notes" << true;
        QTest::newRow("blank name keeps the title") << "" << "   " << false << "captured text" << true;
        QTest::newRow("All Clips confirmed") << "all clips" << "-" << false << "captured text" << false;
        QTest::newRow("feed filtered by another tag") << "filter home" << "Elsewhere" << false << "Elsewhere" << false;
        QTest::newRow("failing rename, then retried") << "" << "Retried" << true << "Retried" << true;
    }
    void flow() {
        QFETCH(QString, before);
        QFETCH(QString, name);
        QFETCH(bool, rename_fails);
        QFETCH(QString, title);
        QFETCH(bool, selected_in_feed);

        Triage t;
        t.seed();
        QVERIFY(t.open());
        auto* sidebar = t.window->tag_sidebar;
        if (before == "filter home") {
            // The user filtered the feed by "home" earlier; "work" stays the last-used tag.
            const int row = row_of_tag(sidebar, t.home);
            QTest::mouseClick(t.tags()->viewport(), Qt::LeftButton, {},
                              t.tags()->visualItemRect(t.tags()->item(row)).center());
            QCOMPARE(t.feed()->filter().tag_id, std::optional<int64_t>(t.home));
            t.client.save_last_tag(t.work);
        }
        if (before == "all clips") t.client.save_last_tag(0);

        const Clip clip = t.capture("captured text");
        QVERIFY(t.inbox_card(clip.id));
        QCOMPARE(t.window->focusWidget(), t.tags());
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QVERIFY(!sidebar->pending_clip);
        QVERIFY(!lit(sidebar));

        if (name == "-") {
            // Filed under no tag: the card refreshes and stays; no editor.
            QTRY_VERIFY(!t.feed()->pending_clip_ids.count(clip.id));
            ClipCard* card = t.inbox_card(clip.id);
            QVERIFY(card);
            QCOMPARE(card->tag_label->text(), QStringLiteral("● Untagged"));
            QVERIFY(!card->is_selected());
            QTest::qWait(300);
            QVERIFY(!card->name_edit);
            QCOMPARE(t.feed()->inbox_frame->height(), 130);
            QVERIFY(lit(t.feed()->inbox_frame));
            QVERIFY(t.client.get_clip(clip.id)->tags.empty());
            return;
        }

        // The update tags the card, and 100 ms later its editor opens with the focus.
        QTRY_VERIFY(t.inbox_card(clip.id) && t.inbox_card(clip.id)->name_edit);
        ClipCard* card = t.inbox_card(clip.id);
        QCOMPARE(card->tag_label->text(), QStringLiteral("● work"));
        QVERIFY(!t.feed()->pending_clip_ids.count(clip.id));
        QCOMPARE(t.feed()->inbox_frame->height(), 180);
        QCOMPARE(t.window->focusWidget(), card->name_edit);
        QCOMPARE(card->name_edit->selectedText(), QStringLiteral("captured text"));
        QCOMPARE(t.client.get_clip(clip.id)->tags.at(0).id, t.work);
        QCOMPARE(*t.client.get_last_tag(), t.work);

        QTest::keyClicks(card->name_edit, name);
        if (rename_fails) {
            t.service.stop();
            QTest::keyClick(card->name_edit, Qt::Key_Return);
            QVERIFY(card->name_edit);
            QCOMPARE(t.feed()->inbox_frame->height(), 180);
            QTest::qWait(600);
            QCOMPARE(t.inbox_card(clip.id), card);
            t.service.restart();
        }
        QTest::keyClick(card->name_edit, Qt::Key_Return);
        QCOMPARE(t.feed()->inbox_frame->height(), 130);  // at once
        QVERIFY(!card->name_edit);

        // 300 ms: both lists reload, the clip has left the inbox, the feed is outlined.
        QTRY_VERIFY(!t.inbox_card(clip.id));
        QVERIFY(lit(t.feed()->scroll));
        QVERIFY(!lit(t.feed()->inbox_frame));
        const int row = t.feed()->container->find_row(clip.id);
        QCOMPARE(row >= 0, selected_in_feed);
        if (selected_in_feed) {
            // 200 ms more: its card is selected and in view; the detail panel is not told.
            QTRY_COMPARE(t.feed()->selected_card.feed_row, row);
            QVERIFY(t.feed()->container->row_selected(row));
            ClipCard* filed = t.feed()->container->card_for_row(row);
            QVERIFY(filed);
            QCOMPARE(filed->styleSheet(), ClipCard::selected_look());
            const QRect in_view = t.feed()->scroll->viewport()->rect();
            QVERIFY(in_view.contains(QRect(filed->mapTo(t.feed()->scroll->viewport(), QPoint(0, 0)), filed->size())));
        } else {
            QTest::qWait(400);
            QVERIFY(t.feed()->selected_card.empty());
        }
        QVERIFY(!t.window->detail_panel->current_clip);
        const auto stored = t.client.get_clip(clip.id);
        QCOMPARE(QString::fromStdString(stored->title), title);
        QCOMPARE(stored->tags.at(0).id, t.work);
    }

    // Updates that are not part of a triage: which list refreshes, which reloads.
    void updates_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("in the inbox, not pending") << "inbox";
        QTest::newRow("in the feed") << "feed";
        QTest::newRow("in neither list") << "neither";
    }
    void updates() {
        QFETCH(QString, where);
        Triage t;
        t.seed();
        const Clip waiting = *t.client.create_clip("waiting in the inbox").clip;
        const Clip elsewhere = *t.client.create_clip("tagged home").clip;
        t.client.modify_clip(elsewhere.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {t.home}; });
        QVERIFY(t.open());
        t.feed()->set_tag(t.work);  // the feed lists "work" only
        QTRY_VERIFY(!t.feed()->loading());

        QPointer<ClipCard> inbox_card = t.inbox_card(waiting.id);
        QVERIFY(inbox_card);
        const int rows = t.feed()->container->row_count();
        QCOMPARE(rows, 1);
        QPointer<ClipCard> feed_card = t.feed()->container->card_for_row(0);
        const int64_t feed_id = t.feed()->container->clip_at(0).id;

        if (where == "inbox") {
            // Filed from elsewhere: it leaves the inbox, no rename starts, and the
            // feed (filtered by another tag) does not list it.
            t.client.modify_clip(waiting.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {t.home}; });
            QTRY_VERIFY(!t.inbox_card(waiting.id));
            QTest::qWait(300);
            QVERIFY(!t.feed()->renaming_card());
            QCOMPARE(t.feed()->inbox_frame->height(), 130);
        } else if (where == "feed") {
            t.client.modify_clip(feed_id, [&](tessarin::ClipPayload& p) { p.tag_ids = {t.home, t.work}; });
            QTRY_COMPARE(feed_card->tag_label->text(), QStringLiteral("● home"));
            QCOMPARE(t.feed()->container->clip_at(0).tags.size(), size_t(2));
            QVERIFY(inbox_card);
        } else {
            t.client.modify_clip(elsewhere.id, [](tessarin::ClipPayload& p) { p.notes = "noted"; });
            // A clip the feed's filter does not admit: neither list changes.
            QTest::qWait(300);
            QVERIFY(inbox_card);
            QVERIFY(feed_card);
            QVERIFY(t.inbox_card(waiting.id));
            QCOMPARE(t.feed()->container->row_count(), 1);
            QCOMPARE(t.feed()->filter().tag_id, std::optional<int64_t>(t.work));
        }
        QCOMPARE(t.feed()->container->row_count(), rows);
    }

    void two_captures_before_a_confirmation() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        const Clip older = t.capture("older capture");
        const Clip newer = t.capture("newer capture");
        QVERIFY(t.feed()->pending_clip_ids.count(older.id));
        QVERIFY(t.feed()->pending_clip_ids.count(newer.id));
        QCOMPARE(t.window->tag_sidebar->pending_clip->id, newer.id);
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QTRY_VERIFY(t.inbox_card(newer.id) && t.inbox_card(newer.id)->name_edit);
        QVERIFY(t.client.get_clip(older.id)->tags.empty());
        QCOMPARE(t.client.get_clip(newer.id)->tags.at(0).id, t.work);
        ClipCard* old_card = t.inbox_card(older.id);
        QCOMPARE(old_card->tag_label->text(), QStringLiteral("● Untagged"));
        QVERIFY(!old_card->name_edit);
        QVERIFY(t.feed()->pending_clip_ids.count(older.id));
    }

    // The open rename survives a new capture: same card, same editor, the typed
    // text kept and the keyboard still in it. The capture shows in the inbox
    // and gets the triage once the name is saved.
    void capture_while_a_rename_is_open() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        const Clip first = t.capture("first capture");
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QTRY_VERIFY(t.inbox_card(first.id) && t.inbox_card(first.id)->name_edit);
        QPointer<ClipCard> renaming = t.inbox_card(first.id);
        QTest::keyClicks(renaming->name_edit, QStringLiteral("Half"));

        const Clip second = *t.client.create_clip("second capture").clip;
        QTRY_VERIFY(t.inbox_card(second.id));
        QVERIFY(renaming);
        QCOMPARE(t.inbox_card(first.id), renaming.data());
        QVERIFY(renaming->name_edit);
        QCOMPARE(t.feed()->inbox_frame->height(), 180);
        QCOMPARE(t.feed()->inbox_cards().back()->clip.id, second.id);  // the new capture stays last
        QVERIFY(!t.window->tag_sidebar->pending_clip);
        QCOMPARE(t.window->focusWidget(), renaming->name_edit);
        QTest::qWait(300);  // past the steps a triage would take
        QVERIFY(!t.inbox_card(second.id)->is_selected());
        QCOMPARE(t.window->focusWidget(), renaming->name_edit);

        // The rest of the name goes where it belongs, and Enter files the first clip.
        QTest::keyClicks(t.window->focusWidget(), QStringLiteral(" typed"));
        QTest::keyClick(t.window->focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!t.inbox_card(first.id));
        QCOMPARE(QString::fromStdString(t.client.get_clip(first.id)->title), QStringLiteral("Half typed"));
        QVERIFY(t.client.get_clip(second.id)->tags.empty());

        // Now the waiting capture's triage: held, highlighted, the tag list focused.
        QTRY_VERIFY(t.window->tag_sidebar->pending_clip);
        QCOMPARE(t.window->tag_sidebar->pending_clip->id, second.id);
        QTRY_VERIFY(t.inbox_card(second.id) && t.inbox_card(second.id)->is_selected());
        QCOMPARE(t.window->focusWidget(), t.tags());
        QVERIFY(lit(t.window->tag_sidebar));
        QTRY_VERIFY(!t.feed()->selected_card.empty());
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QTRY_COMPARE(t.client.get_clip(second.id)->tags.size(), size_t(1));
    }

    // Escape ends the triage: the clip stays untagged, a later Enter files
    // nothing, no card keeps the selected look, and the highlighted row is the
    // feed's filter again.
    void escape_ends_the_triage() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        const Clip clip = t.capture("given up");
        QTest::keyClick(t.tags(), Qt::Key_Escape);
        QVERIFY(!t.window->tag_sidebar->pending_clip);
        QVERIFY(t.feed()->pending_clip_ids.empty());
        QVERIFY(!t.inbox_card(clip.id)->is_selected());
        QVERIFY(!lit(t.window->tag_sidebar));
        QVERIFY(!lit(t.feed()->inbox_frame));
        QCOMPARE(t.tags()->currentRow(), 0);
        t.tags()->setFocus();
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QTest::qWait(300);
        QVERIFY(t.client.get_clip(clip.id)->tags.empty());
        QVERIFY(!t.inbox_card(clip.id)->name_edit);
    }

    // Two captures in quick succession: only the newest takes the selected look.
    void quick_captures_select_only_the_newest() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        const Clip older = *t.client.create_clip("quick one").clip;
        const Clip newer = *t.client.create_clip("quick two").clip;
        QTRY_VERIFY(t.inbox_card(newer.id) && t.inbox_card(newer.id)->is_selected());
        QTest::qWait(300);  // past the older capture's highlight step
        int selected = 0;
        for (ClipCard* card : t.feed()->inbox_cards()) selected += card->is_selected();
        QCOMPARE(selected, 1);
        QVERIFY(!t.inbox_card(older.id)->is_selected());
    }

    // Captures back to back from another program: whatever the gate gathered,
    // the window ends as after one capture, the newest, with its row shown.
    void burst_ends_on_the_newest() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        constexpr int BURST = 300;
        std::atomic<int64_t> newest{0};
        std::thread writer([&, client = t.service.client()] {
            for (int i = 0; i < BURST; ++i) newest = client.create_clip("burst " + std::to_string(i)).clip->id;
        });
        // The interface thread waits meanwhile: the events pile up as behind a slow frame.
        writer.join();
        QTRY_VERIFY_WITH_TIMEOUT(t.window->tag_sidebar->pending_clip && t.window->tag_sidebar->pending_clip->id == newest, 20000);
        QTRY_VERIFY(t.inbox_card(newest) && t.inbox_card(newest)->is_selected());
        QTest::qWait(400);  // past every step of the captures before it
        int selected = 0;
        for (ClipCard* card : t.feed()->inbox_cards()) selected += card->is_selected();
        QCOMPARE(selected, 1);
        QVERIFY(t.inbox_card(newest)->is_selected());
        QVERIFY(lit(t.window->tag_sidebar));
    }

    // First run: no tag yet. Enter opens the add-tag form, saving it files the
    // clip under the new tag, and the flow goes on to the name.
    void first_run_makes_a_tag() {
        Triage t;  // nothing seeded
        QVERIFY(t.open());
        auto* hint = t.feed()->inbox_container->findChild<QLabel*>(QStringLiteral("inbox_hint"));
        QVERIFY(hint && !hint->isHidden());
        QCOMPARE(hint->text(), QStringLiteral("Select text anywhere and press Ctrl+Enter to capture it"));
        QVERIFY(t.feed()->container->hint_label());
        QCOMPARE(t.feed()->container->hint_label()->text(), QStringLiteral("Filed clips appear here"));
        QCOMPARE(hint->palette().color(QPalette::WindowText), QColor(0x8b, 0x94, 0x9e));

        const Clip clip = t.capture("very first");
        auto* sidebar = t.window->tag_sidebar;
        QTest::keyClick(t.tags(), Qt::Key_Return);
        QVERIFY(!sidebar->add_tag_form->isHidden());
        QCOMPARE(t.window->focusWidget(), sidebar->tag_name_input);
        QTest::keyClicks(sidebar->tag_name_input, QStringLiteral("Reading"));
        // The field holds "tag1" selected: typing replaced it.
        QCOMPARE(sidebar->tag_name_input->text(), QStringLiteral("Reading"));
        QTest::keyClick(sidebar->tag_name_input, Qt::Key_Return);
        QCOMPARE(t.client.get_clip(clip.id)->tags.at(0).name, std::string("Reading"));
        QTRY_VERIFY(t.inbox_card(clip.id) && t.inbox_card(clip.id)->name_edit);
        QCOMPARE(t.window->focusWidget(), t.inbox_card(clip.id)->name_edit);
        QTest::keyClicks(t.inbox_card(clip.id)->name_edit, QStringLiteral("First clip"));
        QTest::keyClick(t.inbox_card(clip.id)->name_edit, Qt::Key_Return);
        QTRY_VERIFY(t.feed()->container->find_row(clip.id) >= 0);
        QVERIFY(!t.feed()->container->hint_label());
        QTRY_VERIFY(t.feed()->inbox_container->findChild<QLabel*>(QStringLiteral("inbox_hint")));
    }

    // Live events change the one row they concern, in the real window with the
    // real service: nothing is read again.
    void live_updates_change_one_row() {
        Triage t;
        t.seed();
        std::vector<int64_t> filed;
        for (int i = 0; i < 3; ++i) {
            const Clip c = *t.client.create_clip("work clip " + std::to_string(i)).clip;
            t.client.modify_clip(c.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {t.work}; });
            filed.push_back(c.id);
        }
        const Clip waiting = *t.client.create_clip("waiting").clip;
        QVERIFY(t.open());
        t.feed()->set_tag(t.work);
        QTRY_VERIFY(!t.feed()->loading());
        tessarin::gui::ClipListView* feed = t.feed()->container;
        tessarin::gui::ClipListView* inbox = t.feed()->inbox_container;
        QCOMPARE(feed->row_count(), 4);
        QCOMPARE(inbox->row_count(), 1);
        QSignalSpy reads(t.feed(), &ClipFeed::list_loaded);

        // Updated: the row takes the record.
        t.client.modify_clip(filed[0], [](tessarin::ClipPayload& p) { p.notes = "noted"; });
        QTRY_COMPARE(feed->clip_at(feed->find_row(filed[0])).notes, std::optional<std::string>("noted"));

        // Created: a row at the end of the inbox.
        const Clip fresh = *t.client.create_clip("fresh capture").clip;
        QTRY_COMPARE(inbox->row_count(), 2);
        QCOMPARE(inbox->clip_at(1).id, fresh.id);

        // Filed elsewhere under the feed's tag: out of the inbox, into the feed at its place (the newest first).
        t.client.modify_clip(waiting.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {t.work}; });
        QTRY_COMPARE(inbox->row_count(), 1);
        QTRY_COMPARE(feed->row_count(), 5);
        QCOMPARE(feed->clip_at(0).id, waiting.id);

        // Moved to another tag: out of the feed filtered by "work".
        t.client.modify_clip(filed[1], [&](tessarin::ClipPayload& p) { p.tag_ids = {t.home}; });
        QTRY_COMPARE(feed->find_row(filed[1]), -1);
        QCOMPARE(feed->row_count(), 4);

        // Deleted: its row goes.
        QVERIFY(t.client.delete_clip(filed[2]).ok());
        QTRY_COMPARE(feed->find_row(filed[2]), -1);
        QCOMPARE(feed->row_count(), 3);
        QCOMPARE(inbox->row_count(), 1);
        QCOMPARE(reads.size(), 0);
    }

    // Imported clips are not captures: the window reloads its tags, inbox and
    // feed once, and no triage starts.
    void import_reloads_without_triage() {
        Triage t;
        t.seed();
        QVERIFY(t.open());
        QSignalSpy imported(t.window->ws_worker, &tessarin::gui::WebSocketWorker::clips_imported);
        const std::string document = R"({"format":"tessarin-export","version":1,"tags":[],"clips":[
{"uid":"u-filed","title":"Imported filed","content":"a","created_at":"2024-01-02T03:04:05",
 "tags":[{"name":"Imported tag","color":"#bc8cff"}]},
{"uid":"u-inbox","title":"Imported inbox","content":"b","created_at":"2024-01-02T03:04:06"}]})";
        // Two pieces, as the command sends a large import: one reload after both.
        for (const char* part : {"[0]", "[1]"}) {
            nlohmann::json doc = nlohmann::json::parse(document);
            doc["clips"] = nlohmann::json::array({nlohmann::json::parse(document)["clips"][part[1] - '0']});
            auto answer = t.client.request("POST", "/import", doc.dump(), tessarin::Millis(5000));
            QVERIFY(answer.ok() && answer->status == 200);
        }
        QTRY_COMPARE(imported.size(), 2);

        QTRY_VERIFY(t.feed()->inbox_cards().size() == 1);
        QCOMPARE(QString::fromStdString(t.feed()->inbox_cards()[0]->clip.title), QStringLiteral("Imported inbox"));
        QCOMPARE(t.feed()->container->row_count(), 3);
        QCOMPARE(QString::fromStdString(t.feed()->container->clip_at(2).title), QStringLiteral("Imported filed"));
        QListWidget* tags = t.tags();
        QCOMPARE(tags->count(), 4);
        QCOMPARE(tags->item(3)->text(), QStringLiteral("● Imported tag"));
        QCOMPARE(tags->item(3)->foreground().color(), QColor(QStringLiteral("#bc8cff")));
        QVERIFY(!t.window->tag_sidebar->pending_clip);
        QVERIFY(t.feed()->pending_clip_ids.empty());
        QVERIFY(!lit(t.window->tag_sidebar));
    }
};

QTEST_MAIN(TriageTest)
#include "test_triage.moc"
