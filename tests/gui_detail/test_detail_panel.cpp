/*
 * Runs the detail panel against a service that the tests start, stop and restart, and checks both
 * what the widgets show and what the service holds afterwards. A test captures its own clips
 * through a Client, builds its own panel, hands it a clip with show_clip() and then types, picks
 * versions or restores. All tests share one service, so clips pile up in it and no test may count
 * on an empty store. Background work is switched to run inline before the first panel is made,
 * which is why results are checked right after a call. Pending saves are mostly fired by hand
 * instead of waiting for the timer.
 */
#include "gui/detail_panel.h"

#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "support/test_service.h"

using tessarin::Clip;
using tessarin::ClipPayload;
using tessarin::ClipVersion;
using tessarin::Client;
using tessarin::gui::DetailPanel;
using tessarin::testing::TestService;

namespace {

const QString EM_DASH = QStringLiteral("—");
// These two are also the text colours of removed and added lines in diff_lines_coloured, written
// there as #f85149 and #3fb950.
const QColor ERROR_RED(0xf8, 0x51, 0x49);
const QColor SUCCESS_GREEN(0x3f, 0xb9, 0x50);

QColor text_color(QWidget* w) {
    // A widget that was not shown yet may not have its style applied; polishing it first makes the
    // palette carry the colour a user would see.
    w->ensurePolished();
    return w->palette().color(QPalette::WindowText);
}

// The clip as the service holds it now, raw, so that null and "" differ.
nlohmann::json stored(const Client& client, int64_t id) {
    // A failed request gives a null JSON value, and looking up a key in that gives null as well.
    auto j = client.request_json("GET", "/clips/" + std::to_string(id), std::nullopt, std::chrono::seconds(3));
    return j ? *j : nlohmann::json();
}

// Runs a pending save at once instead of waiting for the timer.
void fire_autosave(DetailPanel& panel) {
    // The edit before this call must have started the timer. QVERIFY returns from this helper and
    // not from the test, so after a failure here the test runs on, already marked as failed.
    QVERIFY(panel.notes_timer->isActive());
    // Stopped first, or the timeout would send a second save once the event loop runs.
    panel.notes_timer->stop();
    panel.autosave_notes();
}

QStringList rows(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

// QtTest runs the private slots in the order they are declared, apart from the set-up and clean-up
// slots and the _data ones, which supply rows. The functions above the slots are helpers and are
// not run as tests.
class TestDetailPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    Client client() const { return service->client(); }

    Clip capture(const std::string& text) {
        auto w = client().create_clip(text);
        // QVERIFY returns without a value and so does not fit a function that returns a Clip;
        // qFatal ends the whole run instead.
        if (!w.ok()) qFatal("capture failed: %s", w.error.c_str());
        // A write can succeed without carrying the clip. It is then looked up among the untagged
        // clips, and the last one listed is taken as the new one, so this relies on the list
        // ending with the latest.
        if (w.clip) return *w.clip;
        tessarin::ClipQuery inbox;
        inbox.untagged_only = true;
        auto list = client().list_clips(inbox);
        if (list.items.empty()) qFatal("captured clip not listed");
        return list.items.back();
    }

    // A clip with versions 1..3 whose contents are "one", "two", "three".
    Clip three_versions() {
        // The capture makes version 1, and each change of content adds one more.
        Clip c = capture("one");
        for (const char* content : {"two", "three"}) {
            auto w = client().modify_clip(c.id, [&](ClipPayload& p) { p.content = content; });
            if (!w.ok()) qFatal("update failed: %s", w.error.c_str());
        }
        // Read again because c still holds the content "one".
        return *client().get_clip(c.id);
    }

private slots:
    void initTestCase() {
        // Reads land before the call returns; the background path has tests of its own.
        tessarin::gui::set_background_inline(true);
        service = std::make_unique<TestService>();
    }
    void cleanupTestCase() { service.reset(); }
    // A test that stops the service leaves it running for the next one.
    void cleanup() {
        // This runs after a failed test too. A check that returned between stop() and restart()
        // would otherwise leave the tests after it without a service.
        if (!client().health()) service->restart();
    }

    void starts_empty() {
        DetailPanel panel(client());
        QCOMPARE(panel.tabs->count(), 4);
        const QStringList titles = {"Content", "History", "Diff", "Info + Notes"};
        for (int i = 0; i < 4; ++i) QCOMPARE(panel.tabs->tabText(i), titles[i]);
        QCOMPARE(panel.tabs->currentIndex(), 0);
        QCOMPARE(panel._last_tab, 0);
        QVERIFY(!panel.current_clip);
        QCOMPARE(panel.source_value->text(), EM_DASH);
        QCOMPARE(panel.type_value->text(), EM_DASH);
        QCOMPARE(panel.created_value->text(), EM_DASH);
        // isHidden() tells whether the widget itself was hidden. The panel is not shown here, so
        // isVisible() would be false for every widget and prove nothing.
        QVERIFY(panel.save_indicator->isHidden());
        QVERIFY(panel.restore_btn->isHidden());
        QVERIFY(panel.restore_indicator->isHidden());
        QVERIFY(panel.notes_timer->isSingleShot());
        // A save waits for a second without typing, and its confirmation goes away after two. The
        // debounce test relies on both values.
        QCOMPARE(panel.notes_timer->interval(), 1000);
        QVERIFY(panel.fade_timer->isSingleShot());
        QCOMPARE(panel.fade_timer->interval(), 2000);
        // A save before any clip is shown sends nothing and shows nothing.
        panel.autosave_notes();
        QVERIFY(panel.save_indicator->isHidden());
    }

    // A null source and an empty one both show the dash. The source appears as it is, while the
    // type is put in capitals: "Code" becomes "CODE".
    void show_clip_fills_views_data() {
        QTest::addColumn<std::optional<std::string>>("source");
        QTest::addColumn<std::optional<std::string>>("type");
        QTest::addColumn<QString>("source_text");
        QTest::addColumn<QString>("type_text");
        QTest::newRow("captured") << std::optional<std::string>("hotkey") << std::optional<std::string>("text")
                                  << "hotkey" << "TEXT";
        QTest::newRow("null source") << std::optional<std::string>() << std::optional<std::string>("text")
                                     << EM_DASH << "TEXT";
        QTest::newRow("empty source") << std::optional<std::string>("") << std::optional<std::string>("Code")
                                      << EM_DASH << "CODE";
        QTest::newRow("no type") << std::optional<std::string>("web") << std::optional<std::string>()
                                 << "web" << EM_DASH;
    }

    void show_clip_fills_views() {
        QFETCH(std::optional<std::string>, source);
        QFETCH(std::optional<std::string>, type);
        QFETCH(QString, source_text);
        QFETCH(QString, type_text);

        // real is read before the note is stored, and the passed copy has its notes cleared, so
        // the note can reach the editor only through the panel's own read of the clip.
        Clip real = capture("some content");
        auto w = client().modify_clip(real.id, [](ClipPayload& p) { p.notes = "stored note"; });
        QVERIFY(w.ok());

        // The passed record supplies the info; the refresh supplies the notes.
        Clip passed = real;
        passed.source = source;
        passed.content_type = type;
        passed.notes = std::nullopt;
        DetailPanel panel(client());
        panel.show_clip(passed);
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("some content"));
        QCOMPARE(panel.source_value->text(), source_text);
        QCOMPARE(panel.type_value->text(), type_text);
        QVERIFY(!panel.created_value->text().isEmpty());
        QVERIFY(panel.created_value->text() != EM_DASH);
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("stored note"));
        // The refreshed notes must land in the panel's record too, not just in the editor.
        QCOMPARE(panel.current_clip->notes, std::optional<std::string>("stored note"));
        // Showing changed the editor's text but started no save.
        QVERIFY(!panel.notes_timer->isActive());
    }

    void failed_refresh_keeps_passed_record_data() {
        QTest::addColumn<bool>("service_down");
        QTest::newRow("unknown clip, error answer without id") << false;
        QTest::newRow("service down") << true;
    }

    void failed_refresh_keeps_passed_record() {
        QFETCH(bool, service_down);
        Clip passed = capture("kept");
        // No clip has this id, so the service answers with an error. In the other row nothing
        // answers at all, and both must leave the passed record on show.
        passed.id = 987654;
        passed.notes = "passed note";
        // A client for a dead port stands in for a stopped service, so the shared one keeps
        // running.
        DetailPanel panel(service_down ? Client(tessarin::testing::dead_port()) : client());
        panel.show_clip(passed);
        QCOMPARE(panel.current_clip->id, int64_t{987654});
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("kept"));
        QCOMPARE(panel.source_value->text(), QStringLiteral("hotkey"));
        QCOMPARE(panel.type_value->text(), QStringLiteral("TEXT"));
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("passed note"));
        QVERIFY(!panel.notes_timer->isActive());
        QVERIFY(panel.version_content->toPlainText().startsWith("Could not load versions:\n"));

        // An edit then fails to save and keeps the user's text; the failure
        // stays, in the error colour.
        panel.notes_edit->setPlainText("edited");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Save failed"));
        QVERIFY(!panel.save_indicator->isHidden());
        // A running fade timer would hide the failure after two seconds, as it does a
        // confirmation.
        QVERIFY(!panel.fade_timer->isActive());
        QCOMPARE(text_color(panel.save_indicator), ERROR_RED);
        QVERIFY(!panel.unsaved_label->isHidden());
        // The record keeps the last notes known to be stored, while the editor and the draft hold
        // the new text.
        QCOMPARE(panel.current_clip->notes, std::optional<std::string>("passed note"));
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("edited"));
    }

    // Notes typed while the service is away are kept per clip, shown again with
    // their clip, never sent to another one, and stored once it is back.
    void drafts_survive_failures_and_clip_changes() {
        Clip a = capture("draft a");
        Clip b = capture("draft b");
        DetailPanel panel(client());
        panel.resize(380, 600);
        // The isVisible() checks below need the panel on screen and the Info + Notes tab in front,
        // because widgets on a page that is not in front do not count as visible.
        panel.show();
        panel.tabs->setCurrentIndex(3);
        panel.show_clip(a);

        service->stop();
        QTest::keyClicks(panel.notes_edit, "typed for a");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Save failed"));
        QVERIFY(panel.unsaved_label->isVisible());
        QCOMPARE(panel.unsaved_label->text(), QStringLiteral("Not saved"));
        QCOMPARE(text_color(panel.unsaved_label), ERROR_RED);

        // Another clip: its own notes, no result of a's save under it.
        panel.show_clip(b);
        QVERIFY(panel.notes_edit->toPlainText().isEmpty());
        QVERIFY(panel.save_indicator->isHidden());
        // The label stands for any draft still waiting, so a's failure keeps it on show under b.
        // The save indicator belongs to one clip and is hidden.
        QVERIFY(panel.unsaved_label->isVisible());
        QTest::keyClicks(panel.notes_edit, "typed for b");
        fire_autosave(panel);

        // Back to a: the draft, not the stored notes, and its failure.
        panel.show_clip(a);
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("typed for a"));
        // A failure is remembered with its clip and comes back with it; a confirmation does not,
        // as confirmation_only_under_its_clip shows.
        QVERIFY(panel.save_indicator->isVisible());
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Save failed"));
        QCOMPARE(panel.drafts().size(), size_t{2});

        // The panel goes on using the Client it was built with, so the restarted service has to
        // answer at the same place and still hold both clips.
        service->restart();
        panel.retry_drafts();
        QCOMPARE(stored(client(), a.id)["notes"], "typed for a");
        QCOMPARE(stored(client(), b.id)["notes"], "typed for b");
        QVERIFY(panel.drafts().empty());
        QVERIFY(panel.unsaved_label->isHidden());
        // a is the clip on show, so its own result appears here, even though b's draft was sent by
        // the same call.
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Saved ✓"));
        QCOMPARE(text_color(panel.save_indicator), SUCCESS_GREEN);
        QVERIFY(panel.fade_timer->isActive());
        QCOMPARE(panel.current_clip->notes, std::optional<std::string>("typed for a"));
        panel.show_clip(b);
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("typed for b"));
    }

    // A draft left by a failure goes out with the next edit, of any clip.
    void next_edit_retries_other_drafts() {
        Clip a = capture("retry a");
        Clip b = capture("retry b");
        DetailPanel panel(client());
        panel.show_clip(a);
        service->stop();
        panel.notes_edit->setPlainText("a, offline");
        fire_autosave(panel);
        service->restart();
        panel.show_clip(b);
        panel.notes_edit->setPlainText("b, online");
        // Nothing in this test calls retry_drafts(), so a's draft must have gone out by the time
        // this save returns.
        fire_autosave(panel);
        QCOMPARE(stored(client(), a.id)["notes"], "a, offline");
        QCOMPARE(stored(client(), b.id)["notes"], "b, online");
        QVERIFY(panel.unsaved_label->isHidden());
    }

    // The save of the previous clip's last edit confirms nothing under the next.
    void confirmation_only_under_its_clip() {
        Clip a = capture("confirm a");
        Clip b = capture("confirm b");
        DetailPanel panel(client());
        panel.show_clip(a);
        QTest::keyClicks(panel.notes_edit, "quick");
        // Changing the clip stores the pending edit at once, without the timer. The confirmation
        // then has no place to appear, since b is already on show.
        panel.show_clip(b);
        QCOMPARE(stored(client(), a.id)["notes"], "quick");
        QVERIFY(panel.save_indicator->isHidden());
        panel.show_clip(a);
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("quick"));
        QVERIFY(panel.save_indicator->isHidden());
    }

    // A failure text wraps within the pane and never widens it.
    void long_failure_wraps() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.resize(380, 600);
        panel.show();
        panel.tabs->setCurrentIndex(1);
        panel.show_clip(c);
        // Row 1 is v2. An older version has to be chosen before there is anything to restore.
        panel.version_list->setCurrentRow(1);
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Measured before the failure text appears. A label that did not wrap would raise this
        // minimum and push the pane wider than 380.
        const int least = panel.minimumSizeHint().width();
        service->stop();
        panel.restore_version();
        service->restart();
        QCOMPARE(text_color(panel.restore_indicator), ERROR_RED);
        // Retried because the layout gives the label its place and size only when the event loop
        // runs.
        QTRY_VERIFY(panel.restore_indicator->isVisible());
        QCOMPARE(panel.minimumSizeHint().width(), least);
        QCOMPARE(panel.width(), 380);
        const QRect in_panel(panel.restore_indicator->mapTo(&panel, QPoint(0, 0)), panel.restore_indicator->size());
        QVERIFY(panel.rect().contains(in_panel));
        // Taller than one line of text plus 2 pixels means that the text took a second line.
        QVERIFY(panel.restore_indicator->height() > panel.restore_indicator->fontMetrics().height() + 2);
        // The failed version load is written in the error colour too.
        service->stop();
        panel.load_versions(c.id);
        service->restart();
        // A cursor's charFormat() describes the character before it, so it is moved one step to
        // read the format of the first character.
        QTextCursor cursor(panel.version_content->document());
        cursor.movePosition(QTextCursor::NextCharacter);
        QCOMPARE(cursor.charFormat().foreground().color(), ERROR_RED);
        // The error colour must not stick to the view: text loaded after a failure is written in
        // another colour.
        panel.load_versions(c.id);
        cursor = QTextCursor(panel.version_content->document());
        cursor.movePosition(QTextCursor::NextCharacter);
        QVERIFY(cursor.charFormat().foreground().color() != ERROR_RED);
    }

    // A long change summary takes three lines at most, the whole of it in a tool tip.
    void long_summary_capped() {
        Clip c = capture("line 0");
        std::string content;
        // Forty new lines make a summary far longer than the three lines it may take.
        for (int i = 0; i < 40; ++i) content += "changed line number " + std::to_string(i) + "\n";
        QVERIFY(client().modify_clip(c.id, [&](ClipPayload& p) { p.content = content; }).ok());
        DetailPanel panel(client());
        panel.resize(420, 600);
        panel.show();
        panel.tabs->setCurrentIndex(1);
        panel.show_clip(c);
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // text() keeps the whole summary, while shown_text() is what fits: two line breaks make
        // three lines, the last ending in an ellipsis.
        const QString whole = panel.version_summary->text();
        QVERIFY(whole.count(QLatin1Char('\n')) > 10);
        QCOMPARE(panel.version_summary->toolTip(), whole);
        const QString shown = panel.version_summary->shown_text();
        QCOMPARE(shown.count(QLatin1Char('\n')), 2);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        const int line = panel.version_summary->fontMetrics().lineSpacing();
        // Three lines and 4 pixels to spare: with a line spacing of 17 the limit is 55. It is
        // retried until the layout has settled.
        QTRY_VERIFY(panel.version_summary->height() <= 3 * line + 4);
        // The room saved by the cap must go to the version's content.
        QVERIFY(panel.version_content->height() > 8 * line);
    }

    void show_sends_no_put() {
        Clip c = capture("untouched");
        const auto before = stored(client(), c.id);
        DetailPanel panel(client());
        panel.show_clip(c);
        // Shown twice, because the second call replaces text that is already in the editor, and
        // that must not count as an edit either.
        panel.show_clip(c);
        QTest::qWait(50);
        // The wait is far shorter than the save delay. It is the idle timer that shows no save is
        // still to come.
        QVERIFY(!panel.notes_timer->isActive());
        // The whole record is compared, so a write that touched any field the service returns
        // would show.
        QCOMPARE(stored(client(), c.id), before);
        QCOMPARE(client().list_versions(c.id)->size(), size_t{1});
    }

    void debounce_one_save_per_pause() {
        Clip c = capture("debounce");
        DetailPanel panel(client());
        panel.show_clip(c);
        panel.tabs->setCurrentIndex(3);
        QTest::keyClicks(panel.notes_edit, "abc");
        QVERIFY(panel.notes_timer->isActive());
        // Up to 400 ms of the second may go by while typing on a slow machine.
        QVERIFY(panel.notes_timer->remainingTime() > 600);

        // Most of the second gone, with wide room for a busy machine: a fixed
        // 900 ms sleep would race the timer.
        QTRY_VERIFY_WITH_TIMEOUT(panel.notes_timer->remainingTime() < 400, 5000);
        // remainingTime() is -1 once the timer has stopped, which would also satisfy the wait
        // above, so it is checked that the timer still runs.
        QVERIFY(panel.notes_timer->isActive());
        QVERIFY(stored(client(), c.id)["notes"].is_null());  // nothing sent yet
        QTest::keyClicks(panel.notes_edit, "d");
        // From under 400 to over 600: the fourth key started the full delay again rather than
        // letting the old one run out.
        QVERIFY(panel.notes_timer->remainingTime() > 600);  // moved to 1000 ms after the fourth

        // The timer fires once and the save runs inline in its slot, so when the timer is seen
        // idle the result is already there.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.notes_timer->isActive(), 5000);
        QCOMPARE(stored(client(), c.id)["notes"], "abcd");
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Saved ✓"));
        QVERIFY(!panel.save_indicator->isHidden());
        QCOMPARE(panel.current_clip->notes, std::optional<std::string>("abcd"));
        QVERIFY(panel.fade_timer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(panel.save_indicator->isHidden(), 5000);
    }

    void save_outcomes() {
        Clip c = capture("save me");
        DetailPanel panel(client());
        panel.show_clip(c);

        // Clearing the notes sends empty text, not null.
        panel.notes_edit->setPlainText("first");
        fire_autosave(panel);
        QCOMPARE(stored(client(), c.id)["notes"], "first");
        panel.notes_edit->clear();
        fire_autosave(panel);
        QCOMPARE(stored(client(), c.id)["notes"], "");
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Saved ✓"));

        // An error status is a failure: the clip is gone from the service's view.
        panel.current_clip->id = 987655;
        panel.notes_edit->setPlainText("lost?");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Save failed"));
        // The failed text must not enter the record, which still has the empty notes of the last
        // good save.
        QCOMPARE(panel.current_clip->notes, std::optional<std::string>(""));
        // Put back so that the saves below go to the real clip again.
        panel.current_clip->id = c.id;

        // Service down: failure, the editor keeps the text; the next edit tries again.
        service->stop();
        panel.notes_edit->setPlainText("offline");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Save failed"));
        QCOMPARE(panel.notes_edit->toPlainText(), QStringLiteral("offline"));
        service->restart();
        panel.notes_edit->setPlainText("online");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Saved ✓"));
        // The later text is what gets stored; the failed "offline" must not overwrite it.
        QCOMPARE(stored(client(), c.id)["notes"], "online");
    }

    void tab_memory_and_new_capture() {
        Clip a = capture("a");
        Clip b = capture("b");
        DetailPanel panel(client());
        panel.tabs->setCurrentIndex(3);
        // An ordinary clip leaves the tab alone, so someone reading notes can step through clips
        // without losing the place.
        panel.show_clip(a);
        QCOMPARE(panel.tabs->currentIndex(), 3);
        panel.show_clip(b);
        QCOMPARE(panel.tabs->currentIndex(), 3);

        panel.tabs->setCurrentIndex(1);
        Clip fresh = b;
        // A new capture brings the Content tab to the front. It also replaces the remembered tab,
        // so showing a afterwards stays on 0 and does not go back to History.
        fresh.new_capture = true;
        panel.show_clip(fresh);
        QCOMPARE(panel.tabs->currentIndex(), 0);
        QCOMPARE(panel._last_tab, 0);
        panel.show_clip(a);
        QCOMPARE(panel.tabs->currentIndex(), 0);
    }

    void versions_listed_latest_first() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.show_clip(c);
        // A row reads "v", the number, two spaces and then some text.
        const QRegularExpression row_text(QStringLiteral("^v([0-9]+)  \\S"));
        for (const QListWidget* list : {panel.version_list, panel.diff_version_list}) {
            const QStringList texts = rows(list);
            QCOMPARE(texts.size(), 3);
            for (int i = 0; i < 3; ++i) {
                auto m = row_text.match(texts[i]);
                QVERIFY2(m.hasMatch(), qPrintable(texts[i]));
                // Rows 0, 1 and 2 hold versions 3, 2 and 1.
                QCOMPARE(m.captured(1).toInt(), 3 - i);
            }
            QCOMPARE(list->currentRow(), 0);
        }
        QCOMPARE(panel.version_content->toPlainText(), QStringLiteral("three"));
        QVERIFY(panel.version_summary->text().startsWith("Change: "));
        QVERIFY(panel.version_summary->text() != QStringLiteral("Change: Initial capture"));
        // Row 0 is the current version, so there is nothing to restore.
        QVERIFY(panel.restore_btn->isHidden());
        QVERIFY(!panel.diff_view->toPlainText().isEmpty());

        // The first version: its content, "Initial capture" and the button; in
        // Diff only the grey notice. The lists move independently.
        panel.version_list->setCurrentRow(2);
        QCOMPARE(panel.version_content->toPlainText(), QStringLiteral("one"));
        QCOMPARE(panel.version_summary->text(), QStringLiteral("Change: Initial capture"));
        QVERIFY(!panel.restore_btn->isHidden());
        QCOMPARE(panel.diff_version_list->currentRow(), 0);
        panel.diff_version_list->setCurrentRow(2);
        QCOMPARE(panel.diff_view->toPlainText(), QStringLiteral("Initial capture — no diff available."));
        QTextCursor cursor(panel.diff_view->document());
        cursor.movePosition(QTextCursor::NextCharacter);
        QCOMPARE(cursor.charFormat().foreground().color(), QColor("#8b949e"));
        panel.version_list->setCurrentRow(0);
        QVERIFY(panel.restore_btn->isHidden());

        // A version without a summary.
        ClipVersion bare;
        bare.version_number = 9;
        bare.created_at = "2024-01-01T00:00:00";
        bare.content = "bare";
        // Added to the panel's versions but not to the lists, which end at row 2. That is why the
        // two slots are called directly with index 3.
        panel._versions.push_back(bare);
        panel.on_version_selected(3);
        QCOMPARE(panel.version_summary->text(), QStringLiteral("Change: —"));
        panel.on_diff_version_selected(3);
        QVERIFY(panel.diff_view->document()->isEmpty());
        // Rows outside the versions are ignored.
        panel.on_version_selected(-1);
        panel.on_version_selected(4);
        QCOMPARE(panel.version_content->toPlainText(), QStringLiteral("bare"));
    }

    void diff_lines_coloured() {
        DetailPanel panel(client());
        ClipVersion v;
        v.version_number = 2;
        v.created_at = "2024-01-01T00:00:00";
        v.content = "x";
        // The two header lines start with the same signs as removed and added lines, so "---" and
        // "+++" have to be recognised before a single "-" or "+", or they would turn red and
        // green.
        v.change_summary = "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n ctx\n";
        panel._versions = {v};
        panel.on_diff_version_selected(0);

        const struct {
            const char* text;
            const char* fg;
            const char* bg;
        } expected[] = {
            {"--- a", "#8b949e", "#0d1117"},       {"+++ b", "#8b949e", "#0d1117"},
            {"@@ -1 +1 @@", "#4f8ef7", "#0d1117"}, {"-old", "#f85149", "#2a0d0d"},
            {"+new", "#3fb950", "#0d2a15"},        {" ctx", "#8b949e", "#0d1117"},
        };
        // The pointer is used again after later selections, so the view has to refill this
        // document and not swap it for another.
        QTextDocument* doc = panel.diff_view->document();
        // Six lines, each followed by a line break: a seventh, empty block.
        QCOMPARE(doc->blockCount(), 7);
        QTextBlock block = doc->begin();
        for (const auto& e : expected) {
            QCOMPARE(block.text(), QString::fromUtf8(e.text));
            // A fragment is a run of characters with one format. Going through all of them shows
            // that the colours cover the whole line and not just its first sign.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                QCOMPARE(f.foreground().color(), QColor(e.fg));
                QCOMPARE(f.background().color(), QColor(e.bg));
            }
            block = block.next();
        }
        QVERIFY(block.isValid());
        QVERIFY(block.text().isEmpty());
        QVERIFY(!block.next().isValid());

        // Right-to-left text keeps its marker at the line's start.
        panel._versions[0].change_summary = QStringLiteral("-שלום עולם\n+עולם חדש\n").toStdString();
        panel.diff_view->resize(400, 200);
        panel.on_diff_version_selected(0);
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            // Checked on the empty last block too, before it is skipped: the direction is set on
            // every block.
            QCOMPARE(b.blockFormat().layoutDirection(), Qt::LeftToRight);
            if (b.text().isEmpty()) continue;
            // Left to themselves these lines would read right to left (their
            // first strong character is Hebrew) and start at the right edge.
            QVERIFY(b.text().isRightToLeft());
            // isRightToLeft() looks at the letters alone, while textDirection() is the direction
            // the block is laid out in. The two must differ here.
            QCOMPARE(b.textDirection(), Qt::LeftToRight);
        }

        // Without a final line break the result is the same.
        panel._versions[0].change_summary = "+only";
        panel.on_diff_version_selected(0);
        // One line of text and the empty block after it, just as if the summary had ended in a
        // line break.
        QCOMPARE(doc->blockCount(), 2);
        QCOMPARE(doc->begin().text(), QStringLiteral("+only"));
    }

    void restore_end_to_end() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.show_clip(c);
        panel.version_list->setCurrentRow(1);
        QVERIFY(!panel.restore_btn->isHidden());
        // Clicked rather than called, so the button's connection is tested as well.
        QTest::mouseClick(panel.restore_btn, Qt::LeftButton);

        auto versions = client().list_versions(c.id);
        QVERIFY(versions.ok());
        // Restoring drops nothing: v2's content is stored again as a new version 4, and v3 stays
        // in the history.
        QCOMPARE(versions->size(), size_t{4});
        QCOMPARE(versions->front().version_number, int64_t{4});
        QCOMPARE(versions->front().content.str(), std::string("two"));
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("two"));
        QCOMPARE(panel.current_clip->content.str(), std::string("two"));
        // The confirmation outlives the reload.
        QCOMPARE(panel.restore_indicator->text(), QStringLiteral("Restored from v2 ✓"));
        QVERIFY(!panel.restore_indicator->isHidden());
        QVERIFY(panel.restore_btn->isHidden());
        QCOMPARE(panel.version_list->count(), 4);
        QCOMPARE(panel.diff_version_list->count(), 4);
        QCOMPARE(panel.version_list->currentRow(), 0);
        QCOMPARE(panel.diff_version_list->currentRow(), 0);
        QVERIFY(rows(panel.version_list).front().startsWith("v4  "));
        // Any other choice takes the confirmation away. With four versions, row 2 is now v2.
        panel.version_list->setCurrentRow(2);
        QVERIFY(panel.restore_indicator->isHidden());
    }

    void service_down_for_versions_and_restore() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.show_clip(c);
        panel.version_list->setCurrentRow(1);

        service->stop();
        QTest::mouseClick(panel.restore_btn, Qt::LeftButton);
        QVERIFY(panel.restore_indicator->text().startsWith("Restore failed: "));
        // Something must follow the prefix: the user has to see a reason.
        QVERIFY(panel.restore_indicator->text().size() > QStringLiteral("Restore failed: ").size());
        QVERIFY(!panel.restore_indicator->isHidden());
        // After a failure the button, the chosen row and the content stay as they were, so the
        // restore can simply be tried again.
        QVERIFY(!panel.restore_btn->isHidden());
        QCOMPARE(panel.version_list->currentRow(), 1);
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("three"));
        QCOMPARE(panel.current_clip->content.str(), std::string("three"));

        // Loading: the description on the next line, nothing of the old clip left.
        panel.load_versions(c.id);
        const QString text = panel.version_content->toPlainText();
        QVERIFY(text.startsWith("Could not load versions:\n"));
        QVERIFY(text.size() > QStringLiteral("Could not load versions:\n").size());
        QCOMPARE(panel.version_list->count(), 0);
        QCOMPARE(panel.diff_version_list->count(), 0);
        // The versions must go together with the rows, or a row number could later pick a version
        // of the old list.
        QVERIFY(panel._versions.empty());
        QVERIFY(panel.diff_view->document()->isEmpty());
        QVERIFY(panel.restore_btn->isHidden());
        QVERIFY(panel.restore_indicator->isHidden());
        service->restart();
    }

    void restore_error_status_is_failure() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.show_clip(c);
        panel.version_list->setCurrentRow(2);
        panel.current_clip->id = 987656;  // as if deleted meanwhile
        panel.restore_version();
        // A status such as 404 is an answer from the service, yet it has to be reported as a
        // failure just like no answer at all.
        QVERIFY2(panel.restore_indicator->text().startsWith("Restore failed: HTTP 404"),
                 qPrintable(panel.restore_indicator->text()));
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("three"));
        QCOMPARE(panel.version_list->count(), 3);
        QVERIFY(!panel.restore_btn->isHidden());
        // Asked for by its real id: the failed restore added no version to the clip.
        QCOMPARE(client().list_versions(c.id)->size(), size_t{3});
    }

    void pending_notes_saved_to_previous_clip() {
        Clip a = capture("clip a");
        Clip b = capture("clip b");
        DetailPanel panel(client());
        panel.show_clip(a);
        QTest::keyClicks(panel.notes_edit, "for a");
        QVERIFY(panel.notes_timer->isActive());
        // The pending text has to be sent under a's id before the panel takes b as its current
        // clip; in the other order the note would end up on b.
        panel.show_clip(b);
        QVERIFY(!panel.notes_timer->isActive());
        QCOMPARE(stored(client(), a.id)["notes"], "for a");
        QVERIFY(stored(client(), b.id)["notes"].is_null());
        QCOMPARE(panel.current_clip->id, b.id);
        QVERIFY(panel.notes_edit->toPlainText().isEmpty());
        // Longer than the 1000 ms save delay, so a timer left running would have fired by now.
        QTest::qWait(1100);  // no late save lands on b
        QVERIFY(stored(client(), b.id)["notes"].is_null());
    }

    void writes_keep_changes_stored_meanwhile() {
        Clip c = three_versions();
        DetailPanel panel(client());
        panel.show_clip(c);

        // Renamed behind the panel's back: its record still has the old title. A save that sent
        // the panel's whole copy would undo the new one.
        auto renamed = client().modify_clip(c.id, [](ClipPayload& p) { p.title = "Renamed"; });
        QVERIFY(renamed.ok());
        panel.notes_edit->setPlainText("note after rename");
        fire_autosave(panel);
        QCOMPARE(panel.save_indicator->text(), QStringLiteral("Saved ✓"));
        auto s = stored(client(), c.id);
        QCOMPARE(s["title"], "Renamed");
        QCOMPARE(s["notes"], "note after rename");

        panel.version_list->setCurrentRow(1);
        // A restore changes the content alone. The title and notes stored since v2 was made must
        // stay.
        panel.restore_version();
        s = stored(client(), c.id);
        QCOMPARE(s["title"], "Renamed");
        QCOMPARE(s["notes"], "note after rename");
        QCOMPARE(s["content"], "two");
    }
};

// The .moc include that follows has to stay: the Q_OBJECT class is defined in a .cpp file, and its
// generated code is built in through that line.
QTEST_MAIN(TestDetailPanel)
#include "test_detail_panel.moc"
