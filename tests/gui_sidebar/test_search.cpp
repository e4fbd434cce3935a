/*
 * Drives the main window with keys, typing and clicks against a recording HTTP server, then
 * compares the feed's requests with those each sequence should cause. A fresh window is built
 * before every test function and data row, and the request log is cleared afterwards, so loads
 * made at start-up do not count. step() turns a short text into one user action, and
 * feed_queries() reduces the log to the filter keys of the feed's loads. Background work runs
 * inline, which makes the order of the requests the order of the actions. The search delay is run
 * out by hand instead of being waited for.
 */
#include "gui/window.h"
#include "gui/background_mode.h"

#include <memory>
#include <string>

#include <QApplication>
#include <QCalendarWidget>
#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include "gui/clip_feed.h"
#include "gui/tag_sidebar.h"
#include "support/fake_http.h"

using tessarin::Client;
using tessarin::gui::SearchMode;
using tessarin::gui::TessarinWindow;
using tessarin::gui::WindowOptions;

namespace {

constexpr int TAG_ID = 3;

// The stand-in for the service: every request is recorded, lists answer empty
// and /tags/ holds one tag.
tessarin::testing::FakeHttp::Answer answer(const std::string&, const std::string& target) {
    // rfind with position 0 can match only at the start of the target, so it acts as a prefix
    // test. Settings are answered with an object and all other targets with an empty list.
    if (target.rfind("/tags/", 0) == 0)
        return {200, "[{\"id\":" + std::to_string(TAG_ID) + ",\"name\":\"work\",\"color\":\"#3fb950\"}]"};
    if (target.rfind("/settings/", 0) == 0) return {200, "{}"};
    return {200, "[]"};
}

// The feed's loads (GET /clips/ with tagged_only), each query decoded and
// without the tagged_only key that every one of them carries.
QStringList feed_queries(const tessarin::testing::FakeHttp& server) {
    // A load without any filter adds an empty string, which is not the same as no load at all: the
    // expected lists tell {""} from {}. The keys keep the order they were sent in, so the expected
    // texts must name search, after, before and tag_id in that order.
    QStringList out;
    for (const std::string& request : server.requests()) {
        const QString r = QString::fromStdString(request);
        if (!r.startsWith(QLatin1String("GET /clips/?"))) continue;
        // "GET /clips/?" has 12 characters, so the query starts at index 12.
        QUrlQuery query(r.mid(12));
        if (query.queryItemValue(QStringLiteral("tagged_only")) != QLatin1String("true")) continue;
        // The filter keys alone: how a page is asked for is the feed's own test.
        for (const char* key : {"tagged_only", "limit", "order", "content_limit", "cursor"})
            query.removeQueryItem(QString::fromLatin1(key));
        // Fully decoded, so a search for two words reads "search=two words" in the tables.
        out << query.toString(QUrl::FullyDecoded);
    }
    return out;
}

QString day(int offset) { return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd")); }

// dates(-7, 0) is the range from a week ago to today, the one a new window starts with.
QString dates(int from, int to) { return QStringLiteral("after=%1&before=%2").arg(day(from), day(to)); }

// Filtering hides rows without removing them, so a row's place in the list stays the same and only
// the hidden state tells what the user sees.
QStringList visible_rows(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (!list->item(i)->isHidden()) out << list->item(i)->text();
    return out;
}

}  // namespace

class TestSearch : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::FakeHttp> server;
    std::unique_ptr<QTemporaryDir> dir;
    // Declared after the server and the directory, so it is destroyed before them if cleanup() has
    // not already reset it.
    std::unique_ptr<TessarinWindow> window;

    // Falls back to the window when nothing has the focus, as can happen after Escape takes it
    // from the search box.
    QWidget* key_target() {
        QWidget* w = QApplication::focusWidget();
        return w ? w : window.get();
    }

    // One step of a sequence:
    //   ^S ^D Esc      the keys, sent to whichever widget has the focus
    //   type:TEXT      typed into the search box
    //   fire           the debounce runs out (it must be running)
    //   idle           the debounce is not running
    //   tag:ROW        a click on that sidebar row
    //   from:N to:N    the From / To field set to today plus N days
    //   clear          the date row's "Clear"
    void step(const QString& s) {
        TessarinWindow& w = *window;
        if (s == QLatin1String("^S")) {
            QTest::keyClick(key_target(), Qt::Key_S, Qt::ControlModifier);
        } else if (s == QLatin1String("^D")) {
            QTest::keyClick(key_target(), Qt::Key_D, Qt::ControlModifier);
        } else if (s == QLatin1String("Esc")) {
            QTest::keyClick(key_target(), Qt::Key_Escape);
        } else if (s.startsWith(QLatin1String("type:"))) {
            // Typing goes to the search box even when it lacks the focus, and adds to the text
            // already there. The delay must start in every mode, also when there is nothing to
            // search.
            QTest::keyClicks(w.search_box, s.mid(5));
            QVERIFY(w.search_timer->isActive());
        } else if (s == QLatin1String("fire")) {
            QVERIFY2(w.search_timer->isActive(), "the debounce is not running");
            // Stopped before the search is run by hand, or the timer would later fire as well and
            // search a second time.
            w.search_timer->stop();
            w.do_search();
        } else if (s == QLatin1String("idle")) {
            QVERIFY2(!w.search_timer->isActive(), "the debounce is running");
        } else if (s.startsWith(QLatin1String("tag:"))) {
            QListWidget* list = w.tag_sidebar->tag_list;
            const QRect rect = list->visualItemRect(list->item(s.mid(4).toInt()));
            // A list receives its mouse events on the viewport, and the item's rectangle is given
            // in the viewport's coordinates.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        } else if (s.startsWith(QLatin1String("from:"))) {
            w.from_date->setDate(QDate::currentDate().addDays(s.mid(5).toInt()));
        } else if (s.startsWith(QLatin1String("to:"))) {
            w.to_date->setDate(QDate::currentDate().addDays(s.mid(3).toInt()));
        } else if (s == QLatin1String("clear")) {
            // Found by its object name, so renaming the button breaks this step.
            auto* clear = w.date_row->findChild<QPushButton*>(QStringLiteral("clear_date_btn"));
            QVERIFY(clear);
            QTest::mouseClick(clear, Qt::LeftButton);
        } else {
            // A misspelt step in the table fails the test instead of being skipped.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + s));
        }
    }

private slots:
    void initTestCase() {
        // Each load is sent before the call returns, so the order of the queries is the order of the calls.
        tessarin::gui::set_background_inline(true);
        server = std::make_unique<tessarin::testing::FakeHttp>(answer);
        dir = std::make_unique<QTemporaryDir>();
    }

    void init() {
        WindowOptions options;
        options.client = Client(server->port());
        options.version_file = dir->filePath(QStringLiteral("version.txt"));
        options.check_for_updates = false;
        window = std::make_unique<TessarinWindow>(std::move(options));
        window->show();
        window->activateWindow();
        // The key steps rely on window shortcuts, which need an active window.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // Must come last, after the loads that building and showing the window cause.
        server->clear();
    }

    void cleanup() { window.reset(); }

    void construction() {
        TessarinWindow& w = *window;
        QCOMPARE(w.search_mode, SearchMode::None);
        QVERIFY(!w.date_filter_active);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Press Ctrl+S to search..."));
        QCOMPARE(w.search_box->width(), 400);
        QCOMPARE(w.date_toggle_btn->text(), QStringLiteral("Date"));
        QCOMPARE(w.date_toggle_btn->size(), QSize(48, 32));
        QCOMPARE(w.date_toggle_btn->toolTip(), QStringLiteral("Toggle date filter (Ctrl+D)"));
        QCOMPARE(w.filter_indicator->text(), QStringLiteral("* Date filter active"));
        QVERIFY(w.filter_indicator->isHidden());
        QVERIFY(w.date_row->isHidden());
        QCOMPARE(w.from_date->date(), QDate::currentDate().addDays(-7));
        QCOMPARE(w.to_date->date(), QDate::currentDate());
        QVERIFY(w.from_date->calendarPopup());
        QStringList labels;
        for (auto* l : w.date_row->findChildren<QLabel*>()) labels << l->text();
        QCOMPARE(labels, (QStringList{"From:", "To:"}));
        QVERIFY(w.search_timer->isSingleShot());
        QCOMPARE(w.search_timer->interval(), 300);
        QVERIFY(!w.search_timer->isActive());
        // The log was cleared after start-up, so this shows that an idle window sends no further
        // loads.
        QVERIFY(feed_queries(*server).isEmpty());
    }

    // Each row pairs the steps with every feed load they should cause, in order. An empty list
    // means no load, and an empty string a load without filters.
    void sequences_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("queries");
        const QString tag = QStringLiteral("tag_id=%1").arg(TAG_ID);

        // The delay runs even with no mode chosen, so "fire" is allowed here; the search that
        // follows simply sends nothing.
        QTest::newRow("typing before a mode searches nothing")
            << QStringList{"type:abc", "fire"} << QStringList{};
        QTest::newRow("one search per pause, whole text")
            << QStringList{"^S", "idle", "type:a", "type:b", "type:c", "fire", "idle"} << QStringList{"search=abc"};
        QTest::newRow("spaces trimmed")
            << QStringList{"^S", "type:  two words ", "fire"} << QStringList{"search=two words"};
        // The text trims to nothing, so the load leaves out the search key instead of sending it
        // empty.
        QTest::newRow("spaces alone: no search text")
            << QStringList{"^S", "type:   ", "fire"} << QStringList{""};
        // The second Ctrl+S clears the box, and that change starts the delay again, which is why
        // "fire" can follow it. In tags mode the text filters the sidebar only, so "zz" reaches no
        // request.
        QTest::newRow("clips to tags clears and filters locally")
            << QStringList{"^S", "type:abc", "fire", "^S", "fire", "type:zz", "fire"} << QStringList{"search=abc"};
        // "wo" filters the sidebar without a request. Going back to clips empties the box, and the
        // delayed search then makes the one load, without text.
        QTest::newRow("tags back to clips")
            << QStringList{"^S", "^S", "type:wo", "fire", "^S", "fire"} << QStringList{""};
        QTest::newRow("Ctrl+D in clips mode")
            << QStringList{"^S", "^D"} << QStringList{dates(-7, 0)};
        // The range is sent as soon as the filter goes on. The text typed afterwards adds nothing,
        // since no mode is active.
        QTest::newRow("Ctrl+D with no mode applies the range at once")
            << QStringList{"^D", "type:abc", "fire"} << QStringList{dates(-7, 0)};
        // Entering a mode with an empty box changes no text, so no delay starts and nothing is
        // loaded again.
        QTest::newRow("Ctrl+D, then Ctrl+S keeps the range")
            << QStringList{"^D", "^S", "idle"} << QStringList{dates(-7, 0)};
        // The date filter belongs to the feed, so it loads even while the box searches tags.
        // Switching it off gives the last load, without dates.
        QTest::newRow("range kept in tags mode, switched off there")
            << QStringList{"^S", "^S", "^D", "from:-3", "^D"}
            << QStringList{dates(-7, 0), dates(-3, 0), ""};
        QTest::newRow("Ctrl+D twice")
            << QStringList{"^S", "type:x", "fire", "^D", "^D"}
            << QStringList{"search=x", "search=x&" + dates(-7, 0), "search=x"};
        // Dates bypass the delay: each change loads at once and leaves the timer stopped.
        QTest::newRow("date change searches at once")
            << QStringList{"^S", "^D", "from:-10", "idle", "to:-2"}
            << QStringList{dates(-7, 0), dates(-10, 0), dates(-10, -2)};
        QTest::newRow("date change with the filter off")
            << QStringList{"^S", "from:-10", "idle"} << QStringList{};
        // The two dates are neither swapped nor corrected, so a range that runs backwards is sent
        // as it stands.
        QTest::newRow("From later than To, sent as chosen")
            << QStringList{"^S", "^D", "from:3"} << QStringList{dates(-7, 0), dates(3, 0)};
        // Clear puts the fields back one at a time while the filter is still on, and each change
        // loads. From going from -10 to -7 gives (-7, -2), To going from -2 to 0 gives (-7, 0),
        // and switching the filter off gives the last load without dates.
        QTest::newRow("Clear: last reload without dates")
            << QStringList{"^S", "^D", "from:-10", "to:-2", "clear"}
            << QStringList{dates(-7, 0), dates(-10, 0), dates(-10, -2), dates(-7, -2), dates(-7, 0), ""};
        QTest::newRow("Escape with no mode")
            << QStringList{"Esc"} << QStringList{""};
        QTest::newRow("Escape keeps the tag")
            << QStringList{"tag:1", "Esc"} << QStringList{tag, tag};
        // Escape drops the text but neither the dates nor the tag. Emptying the box starts the
        // delay, and the final "fire" shows that it adds no further load.
        QTest::newRow("Escape in clips mode with text and dates keeps the dates")
            << QStringList{"tag:1", "^S", "type:abc", "fire", "^D", "Esc", "fire"}
            << QStringList{tag, "search=abc&" + tag, "search=abc&" + dates(-7, 0) + "&" + tag,
                           dates(-7, 0) + "&" + tag};
        QTest::newRow("Escape in tags mode")
            << QStringList{"^S", "^S", "type:zz", "fire", "Esc", "fire"} << QStringList{""};
        // "d" is added to the text still in the box, so the last search is for "abcd" and not for
        // "d".
        QTest::newRow("tag choice keeps text and dates")
            << QStringList{"^S", "^D", "type:abc", "fire", "tag:1", "type:d", "fire"}
            << QStringList{dates(-7, 0), "search=abc&" + dates(-7, 0), "search=abc&" + dates(-7, 0) + "&" + tag,
                           "search=abcd&" + dates(-7, 0) + "&" + tag};
        // A second click on the chosen tag takes the choice back; the text and the range stay in
        // force.
        QTest::newRow("tag cleared keeps text and dates")
            << QStringList{"tag:1", "^S", "type:abc", "fire", "^D", "tag:1"}
            << QStringList{tag, "search=abc&" + tag, "search=abc&" + dates(-7, 0) + "&" + tag,
                           "search=abc&" + dates(-7, 0)};
    }

    void sequences() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, queries);
        for (const QString& s : steps) {
            step(s);
            // A failed check inside step() returns only from step(). Without this test the loop
            // would run on, and the report would not name the step that failed.
            if (QTest::currentTestFailed()) QFAIL(qPrintable(QStringLiteral("at step ") + s));
        }
        QCOMPARE(feed_queries(*server), queries);
        // "* Date filter active" shows exactly while the shown feed carries the range.
        const bool dated = !queries.isEmpty() && queries.last().contains(QStringLiteral("after="));
        // The expectation comes from the last query: after "Clear" it has no "after=", so the
        // indicator must be hidden. A sequence without loads counts as undated.
        QCOMPARE(!window->filter_indicator->isHidden(), dated);
    }

    // A live update that reloads the feed keeps the search, the range and the tag.
    void reloads_keep_the_filters() {
        // Puts all three filters in force before the log is cleared, so only the loads caused by
        // the two live events are compared.
        for (const char* s : {"tag:1", "^S", "type:abc", "fire", "^D"}) step(QString::fromUtf8(s));
        server->clear();
        tessarin::Clip elsewhere;
        // In neither list, under the feed's tag: with a search in force the
        // service judges whether it belongs, so the feed's first page is read again.
        elsewhere.id = 4242;
        elsewhere.title = "t";
        elsewhere.tags.push_back(tessarin::Tag{TAG_ID, "tag", "#4f8ef7"});
        elsewhere.created_at = "2024-01-01T00:00:00";
        window->on_clip_updated(elsewhere);
        // Each of the two calls causes exactly one load, so the full filter is expected twice.
        window->on_stream_reconnected();
        const QString all = "search=abc&" + dates(-7, 0) + QStringLiteral("&tag_id=%1").arg(TAG_ID);
        QCOMPARE(feed_queries(*server), (QStringList{all, all}));
    }

    // The date fields show a drop-down arrow, and the calendar pop-up has a frame.
    void date_fields_arrow_and_calendar_frame() {
        TessarinWindow& w = *window;
        step("^D");
        QTRY_VERIFY(w.from_date->isVisible());
        const QImage field = w.from_date->grab().toImage();
        const QColor muted(0x8b, 0x94, 0x9e);
        int arrow = 0;
        // Only the last 18 columns are searched, where the arrow is drawn. The comparison yields 0
        // or 1, so the sum counts pixels of exactly this grey.
        for (int x = field.width() - 18; x < field.width(); ++x)
            for (int y = 0; y < field.height(); ++y) arrow += field.pixelColor(x, y) == muted;
        // Asking for 15 of the 25 leaves room for pixels that come out in a slightly different
        // shade.
        QVERIFY2(arrow >= 15, qPrintable(QString::number(arrow)));  // the 25 pixels of the arrow

        QCalendarWidget* calendar = w.from_date->calendarWidget();
        // The calendar has not been shown, so it gets its preferred size here before it is drawn
        // into an image.
        calendar->resize(calendar->sizeHint());
        const QImage popup = calendar->grab().toImage();
        const QColor border(0x21, 0x26, 0x2d);
        // One pixel halfway along the left, right and bottom edges is enough to show the frame on
        // each of them.
        QCOMPARE(popup.pixelColor(0, popup.height() / 2), border);
        QCOMPARE(popup.pixelColor(popup.width() - 1, popup.height() / 2), border);
        QCOMPARE(popup.pixelColor(popup.width() / 2, popup.height() - 1), border);
    }

    void modes_and_looks() {
        TessarinWindow& w = *window;
        auto* sidebar = w.tag_sidebar;
        step("type:ab");  // no mode: the text stays and searches nothing
        step("^S");
        QCOMPARE(w.search_mode, SearchMode::Clips);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Search clips..."));
        // Entering a mode empties the box, so the "ab" typed before does not turn into a search.
        QVERIFY(w.search_box->text().isEmpty());
        QVERIFY(w.search_box->hasFocus());
        // The sidebar has the blue accent only while the box searches tags, to show where the
        // typing takes effect.
        QVERIFY(!sidebar->styleSheet().contains("#4f8ef7"));
        step("^S");
        QCOMPARE(w.search_mode, SearchMode::Tags);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Search tags..."));
        QVERIFY(sidebar->styleSheet().contains("#4f8ef7"));
        step("type:WOR");
        step("fire");
        // "WOR" matches "work" whatever the case, and the row above the tag is hidden along with
        // anything else that does not match.
        QCOMPARE(visible_rows(sidebar->tag_list), QStringList{"● work"});
        step("^D");
        QVERIFY(w.date_filter_active);
        QVERIFY(!w.date_row->isHidden());
        QVERIFY(!w.filter_indicator->isHidden());
        QVERIFY(w.date_toggle_btn->styleSheet().contains("#1f3a6e"));
        step("Esc");
        QCOMPARE(w.search_mode, SearchMode::None);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Press Ctrl+S to search..."));
        QVERIFY(!w.search_box->hasFocus());
        QVERIFY(!sidebar->styleSheet().contains("#4f8ef7"));
        // Escape also undoes the local filter: the tag and the row above it are both visible
        // again.
        QCOMPARE(visible_rows(sidebar->tag_list).size(), 2);
        // The date filter survives Escape.
        QVERIFY(w.date_filter_active);
        QVERIFY(!w.date_row->isHidden());
        // Clear does more than empty the range: it switches the filter off, hides its row and the
        // indicator, and takes the highlight from the button.
        step("clear");
        QVERIFY(!w.date_filter_active);
        QVERIFY(w.date_row->isHidden());
        QVERIFY(w.filter_indicator->isHidden());
        QVERIFY(!w.date_toggle_btn->styleSheet().contains("#1f3a6e"));
    }
};

QTEST_MAIN(TestSearch)
#include "test_search.moc"
