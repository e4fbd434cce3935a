// The clip pane: the query each load sends, order, the error label, the inbox's
// printed failure, selection and outlines; and that the feed, which keeps cards
// only for the rows in view, behaves as if every clip had its card.

#include "gui/clip_feed.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include <nlohmann/json.hpp>

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_list_view.h"
#include "support/fake_http.h"
#include "support/test_service.h"

using nlohmann::json;
using tessarin::Clip;
using tessarin::gui::ClipCard;
using tessarin::gui::ClipFeed;
using tessarin::testing::FakeHttp;

namespace {

// Checks the clip pane by building a real ClipFeed for each test and reading back its rows,
// labels, style sheets and signals. Tests take their data from one of two sources: a shared test
// service filled once in initTestCase, or a FakeHttp that serves JSON built by clip_json through
// the lists handler. Constructing a feed already loads both lists, and loads run inline, so a test
// can check rows or requests straight after the constructor or a call. Expected rows come from
// tagged_ and untagged_, or from the ids a test wrote into its own JSON.
json clip_json(int64_t id, const std::string& title, bool tagged = true) {
    json tags = json::array();
    if (tagged) tags.push_back({{"id", 1}, {"name", "work"}, {"color", "#3fb950"}});
    return {{"id", id},        {"title", title},   {"content", "c"},  {"content_type", "text"},
            {"source", nullptr}, {"notes", nullptr}, {"tags", tags}, {"created_at", "2024-05-10T12:00:00"}};
}

// Serves a fixed feed and inbox, and counts requests.
FakeHttp::Handler lists(json feed, json inbox = json::array()) {
    // The handler looks only at untagged_only in the target. Search text, tag, dates and the limit
    // are ignored, so a list longer than a page comes back whole in one answer. The lists are
    // captured by value, so the handler can outlive the caller's json.
    return [feed, inbox](const std::string&, const std::string& target) {
        if (target.find("untagged_only") != std::string::npos) return FakeHttp::Answer{200, inbox.dump()};
        return FakeHttp::Answer{200, feed.dump()};
    };
}


QString scroll_look(ClipFeed& feed) { return feed.scroll->styleSheet(); }
// The outline is recognised by its accent colour in the scroll area's style sheet. The outline of
// the whole pane uses the same colour but sits on the feed's own style sheet, so set_highlighted
// on the pane does not count here.
bool feed_lit(ClipFeed& feed) { return scroll_look(feed).contains(QStringLiteral("#4f8ef7")); }
bool inbox_lit(ClipFeed& feed) { return feed.inbox_frame->styleSheet().contains(QStringLiteral("#4f8ef7")); }

// Widgets released with deleteLater are destroyed only when their DeferredDelete event is
// delivered, and processEvents alone may leave those events waiting. They are therefore sent by
// name first, and the remaining events run afterwards.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

}  // namespace

// Each private slot is one test, run in order of declaration after initTestCase. The service is
// shared and nothing writes to it after the setup; a test that added or changed a clip there would
// upset the counts of 5 and 2 and the stored order for those after it.
class ClipFeedTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::TestService> service_;
    // The index here is the expected row number in the feed: row 3 must show the id of tagged_[3].
    std::vector<Clip> tagged_;  // as the service lists them
    std::vector<Clip> untagged_;

private slots:
    void initTestCase() {
        // Loads land before the call returns; the background path has tests of its own.
        tessarin::gui::set_background_inline(true);
        service_ = std::make_unique<tessarin::testing::TestService>();
        const auto client = service_->client();
        auto tag = client.create_tag({"work", "#3fb950"});
        QVERIFY(tag.ok());
        // A clip is created without tags and becomes a feed clip only when the modify call gives
        // it the tag id; until then it would be listed as untagged.
        for (int i = 0; i < 5; ++i) {
            auto c = client.create_clip("tagged " + std::to_string(i));
            client.modify_clip(c.clip->id, [&](tessarin::ClipPayload& p) { p.tag_ids = {tag->id}; });
        }
        // These two never get a tag, which is what puts them in the inbox.
        for (int i = 0; i < 2; ++i) client.create_clip("inbox " + std::to_string(i));
        tessarin::ClipQuery q;
        q.tagged_only = true;
        tagged_ = client.list_clips(q).items;
        tessarin::ClipQuery u;
        u.untagged_only = true;
        untagged_ = client.list_clips(u).items;
        // Later tests index both lists directly, up to tagged_[4] and untagged_[1]. A failure here
        // ends the setup, and Qt Test then skips the tests instead of letting them read past the
        // end.
        QCOMPARE(tagged_.size(), size_t(5));
        QCOMPARE(untagged_.size(), size_t(2));
    }
    void cleanupTestCase() { service_.reset(); }

    void structure() {
        ClipFeed feed(service_->client());
        QCOMPARE(feed.inbox_header->text(), QStringLiteral("Inbox"));
        QCOMPARE(feed.clips_header->text(), QStringLiteral("Clips"));
        QCOMPARE(feed.inbox_header->contentsMargins(), QMargins(12, 10, 12, 4));
        QCOMPARE(feed.inbox_frame->height(), 130);
        QCOMPARE(feed.inbox_frame->minimumHeight(), 130);
        QVERIFY(feed.inbox_scroll->widgetResizable());
        QVERIFY(feed.scroll->widgetResizable());
        QCOMPARE(feed.scroll->widget(), feed.container);
        QCOMPARE(feed.inbox_scroll->widget(), feed.inbox_container);
        // Stretch factors belong to box layouts, while layout() returns a plain QLayout, hence the
        // cast. The factor of 1 lets the feed take spare height.
        auto* pane = static_cast<QVBoxLayout*>(feed.layout());
        QCOMPARE(pane->stretch(pane->indexOf(feed.scroll)), 1);
        QVERIFY(!feed.filter().tag_id);
        QVERIFY(feed.selected_card.empty());
        QVERIFY(!feed_lit(feed));
        QVERIFY(!inbox_lit(feed));
        // The pane paints its own outline (a QWidget subclass does not unless told).
        QVERIFY(feed.testAttribute(Qt::WA_StyledBackground));
        feed.set_highlighted(true);
        // Both states draw a border of 2px, one coloured and one transparent, so switching the
        // highlight does not move the contents.
        QCOMPARE(feed.styleSheet(), QStringLiteral("border: 2px solid #4f8ef7; border-radius: 4px;"));
        feed.set_highlighted(false);
        QCOMPARE(feed.styleSheet(), QStringLiteral("border: 2px solid transparent; border-radius: 4px;"));
        // Placed in a window as the window places it, the border shows beside the headers.
        QWidget window;
        // addWidget gives the new feed to the window as its parent, so it is destroyed together
        // with the window at the end of the test.
        auto* placed = new ClipFeed(service_->client());
        (new QVBoxLayout(&window))->addWidget(placed);
        window.resize(300, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The point has x 0 in the pane, which falls inside the 2px border, and the height of the
        // middle of the Clips header. mapTo turns it into window coordinates because the grabbed
        // image shows the whole window.
        const QPoint edge = placed->mapTo(&window, QPoint(0, placed->clips_header->geometry().center().y()));
        QVERIFY(window.grab().toImage().pixelColor(edge).name() != QStringLiteral("#4f8ef7"));
        placed->set_highlighted(true);
        QCOMPARE(window.grab().toImage().pixelColor(edge).name(), QStringLiteral("#4f8ef7"));
    }

    void order_as_the_service_answers() {
        ClipFeed feed(service_->client());
        // row_count covers the whole list, whether or not a row has a card widget at the moment.
        QCOMPARE(feed.container->row_count(), 5);
        for (int i = 0; i < 5; ++i) QCOMPARE(feed.container->clip_at(i).id, tagged_[i].id);
        const auto inbox = feed.inbox_cards();
        QCOMPARE(inbox.size(), size_t(2));
        QCOMPARE(inbox[0]->clip.id, untagged_[0].id);
        QCOMPARE(inbox[1]->clip.id, untagged_[1].id);
        QVERIFY(!feed.container->error_label());
    }

    void query_each_call_sends() {
        FakeHttp http(lists(json::array()));
        ClipFeed feed(tessarin::Client(http.port()));
        // Each load asks for the first page, newest first, with short contents.
        const std::string page = "&limit=200&order=newest&content_limit=256";
        // The constructor sends exactly two requests, the feed first and the inbox second.
        // Comparing the whole vector also catches an extra or repeated load.
        QCOMPARE(http.requests(), (std::vector<std::string>{"GET /clips/?tagged_only=true" + page,
                                                            "GET /clips/?untagged_only=true" + page}));
        // One call on the feed, the target it must request last (without the shared page suffix),
        // and the tag id the filter must report afterwards.
        struct Step {
            std::function<void(ClipFeed&)> call;
            std::string target;
            std::optional<int64_t> current;
        };
        // The steps run on one feed and build on each other, so their order matters. After
        // set_tag(3), search("x") still sends tag_id=3, and a null search drops the text but keeps
        // the tag. load_clips replaces the filter: the second step sends none of the first one's
        // text or dates. Tag 0 is kept as 0 yet sends no tag_id, while -1 is stored as no tag. In
        // the first target é becomes %C3%A9, its two UTF-8 bytes.
        const std::vector<Step> steps = {
            {[](ClipFeed& f) { f.load_clips(QStringLiteral("a b&c/é"), QStringLiteral("2024-01-01"),
                                            QStringLiteral("2024-02-01"), 5); },
             "/clips/?tagged_only=true&search=a%20b%26c%2F%C3%A9&after=2024-01-01&before=2024-02-01&tag_id=5",
             5},
            {[](ClipFeed& f) { f.load_clips(QString(), QString(), QString(), 0); }, "/clips/?tagged_only=true",
             0},
            {[](ClipFeed& f) { f.load_clips(std::nullopt, std::nullopt, std::nullopt, -1); },
             "/clips/?tagged_only=true", std::nullopt},
            {[](ClipFeed& f) { f.set_tag(3); }, "/clips/?tagged_only=true&tag_id=3", 3},
            {[](ClipFeed& f) { f.search(QStringLiteral("x")); }, "/clips/?tagged_only=true&search=x&tag_id=3", 3},
            {[](ClipFeed& f) { f.search(QString()); }, "/clips/?tagged_only=true&tag_id=3", 3},
            {[](ClipFeed& f) { f.search(); }, "/clips/?tagged_only=true&tag_id=3", 3},
            {[](ClipFeed& f) { f.set_tag(0); }, "/clips/?tagged_only=true", 0},
            {[](ClipFeed& f) { f.set_tag(-1); }, "/clips/?tagged_only=true", std::nullopt},
            {[](ClipFeed& f) { f.set_tag(8); f.clear_tag(); }, "/clips/?tagged_only=true", std::nullopt},
            {[](ClipFeed& f) { f.load_inbox(); }, "/clips/?untagged_only=true", std::nullopt},
        };
        for (const auto& step : steps) {
            http.clear();
            step.call(feed);
            // The last request is the one compared because a step may send several: set_tag(8)
            // followed by clear_tag loads twice, and only the second load shows the final filter.
            QCOMPARE(http.requests().back(), "GET " + step.target + page);
            QCOMPARE(feed.filter().tag_id, step.current);
        }
    }

    // Qt Test pairs this slot with the test of the same name through the _data suffix and runs
    // that test once per row. The second column is text the error label must contain.
    void error_label_after_the_valid_clips_data() {
        QTest::addColumn<QString>("broken");  // what is wrong with the third entry
        QTest::addColumn<QString>("reason");
        QTest::newRow("no created_at") << "created_at" << "created_at";
        QTest::newRow("unreadable created_at") << "time" << "not a time";
        QTest::newRow("not a record") << "record" << "not an object";
    }
    void error_label_after_the_valid_clips() {
        QFETCH(QString, broken);
        QFETCH(QString, reason);
        json third = clip_json(3, "third");
        if (broken == "created_at") third.erase("created_at");
        if (broken == "time") third["created_at"] = "not a time";
        if (broken == "record") third = 42;
        // The fourth clip is valid and still must not appear. Reading stops at the first bad
        // entry, so two rows are expected, not three.
        FakeHttp http(lists(json::array({clip_json(1, "first"), clip_json(2, "second"), third, clip_json(4, "fourth")})));
        ClipFeed feed(tessarin::Client(http.port()));
        feed.resize(400, 600);
        feed.show();
        QCOMPARE(feed.container->row_count(), 2);
        QLabel* error = feed.container->error_label();
        QVERIFY(error);
        QVERIFY(error->text().startsWith(QStringLiteral("Could not load clips:\n")));
        QVERIFY2(error->text().contains(reason), qPrintable(error->text()));
        QCOMPARE(error->styleSheet(), QStringLiteral("color: #f85149; padding: 12px; border: none;"));
        // Both rectangles are in the container's coordinates. Row 1 is the last valid row, so the
        // label has to start below it.
        QVERIFY(error->geometry().top() > feed.container->row_rect(1).bottom());
        QVERIFY(error->isVisible());
    }

    void service_down_at_construction() {
        // Capturing has to begin before the feed exists, because the inbox failure is printed
        // during construction.
        tessarin::testing::StdoutCapture out;
        ClipFeed feed(tessarin::Client(tessarin::testing::dead_port()));
        const std::string printed = out.text();
        // Standard output is given back before the checks, so that a failing check can report
        // there instead of into the capture.
        out.restore();
        QCOMPARE(feed.container->row_count(), 0);
        QVERIFY(feed.container->error_label());
        // The label is a fixed heading and one line of reason. The reason's wording is left open;
        // it must only be present and hold no line break of its own.
        const QStringList lines = feed.container->error_label()->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("Could not load clips:"));
        QVERIFY(!lines[1].isEmpty());
        QVERIFY(feed.inbox_cards().empty());
        QCOMPARE(feed.inbox_container->row_count(), 0);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        QVERIFY2(printed.rfind("Inbox load error: ", 0) == 0, printed.c_str());
    }

    void inbox_failure_keeps_the_cards_so_far() {
        json bad = clip_json(9, "bad", false);
        // Without its title the second inbox clip cannot be read. The one before it stays as a
        // row, and the failure goes to standard output, whereas a feed failure goes to a label in
        // the pane.
        bad.erase("title");
        FakeHttp http(lists(json::array(), json::array({clip_json(8, "good", false), bad})));
        tessarin::testing::StdoutCapture out;
        ClipFeed feed(tessarin::Client(http.port()));
        const std::string printed = out.text();
        out.restore();
        QCOMPARE(feed.inbox_container->row_count(), 1);
        QCOMPARE(printed, std::string("Inbox load error: clip lacks required member 'title'\n"));
        QVERIFY(!feed.container->error_label());
    }

    void selection_and_outlines() {
        ClipFeed feed(service_->client());
        // card_for_row gives a widget only for rows that have a card, so the pane must be shown
        // and tall enough for the rows clicked below.
        feed.resize(400, 700);
        feed.show();
        QSignalSpy selected(&feed, &ClipFeed::clip_selected);
        auto* view = feed.container;

        // A feed click selects that card, outlines the feed and passes the clip on.
        feed.set_inbox_highlighted(true);
        // A press without a release is enough to select. The inbox outline was switched on just
        // before, so the checks below also show that the click takes it away.
        QTest::mousePress(view->card_for_row(1), Qt::LeftButton);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0][0].value<Clip>().id, tagged_[1].id);
        QVERIFY(view->row_selected(1));
        QCOMPARE(view->card_for_row(1)->styleSheet(), ClipCard::selected_look());
        QCOMPARE(feed.selected_card.feed_row, 1);
        QCOMPARE(feed.selected_widget(), view->card_for_row(1));
        QVERIFY(feed_lit(feed));
        QVERIFY(!inbox_lit(feed));

        // The same card again: still selected, emitted again.
        QTest::mousePress(view->card_for_row(1), Qt::RightButton);
        QCOMPARE(selected.size(), 2);
        QVERIFY(view->row_selected(1));

        // Another card: the first returns to the normal look.
        QTest::mousePress(view->card_for_row(3), Qt::LeftButton);
        QVERIFY(!view->row_selected(1));
        QVERIFY(view->row_selected(3));

        // An inbox click passes the clip on and changes no look.
        ClipCard* inbox_card = feed.inbox_cards()[0];
        QTest::mousePress(inbox_card, Qt::LeftButton);
        // Two presses on row 1, one on row 3 and this one make four: the inbox reports through the
        // same signal as the feed.
        QCOMPARE(selected.size(), 4);
        QCOMPARE(selected[3][0].value<Clip>().id, untagged_[0].id);
        QVERIFY(view->row_selected(3));
        QCOMPARE(inbox_card->styleSheet(), ClipCard::normal_look());
        QVERIFY(feed_lit(feed));

        // An inbox reload forgets the selection but leaves the look; a later click
        // on another card therefore leaves two cards looking selected.
        feed.load_inbox();
        QVERIFY(feed.selected_card.empty());
        QVERIFY(view->row_selected(3));
        QTest::mousePress(view->card_for_row(0), Qt::LeftButton);
        QVERIFY(view->row_selected(0));
        QVERIFY(view->row_selected(3));

        // A feed reload removes every card, the selected ones included.
        QPointer<ClipCard> old = view->card_for_row(0);
        feed.load_clips();
        QVERIFY(feed.selected_card.empty());
        // The QPointer turns null only when the card is really destroyed, so a deletion that is
        // still posted has to run before the check.
        settle();
        QVERIFY(!old);
        for (int r = 0; r < view->row_count(); ++r) QVERIFY(!view->row_selected(r));
        QVERIFY(feed_lit(feed));  // a reload leaves the outlines
    }

    // Scroll bars in the palette: a #161b22 track and a #21262d handle.
    void scroll_bars_in_the_palette() {
        json feed_list = json::array(), inbox_list = json::array();
        // Forty feed clips and ten inbox clips are more than either area can show at this size, so
        // both need a vertical bar.
        for (int i = 1; i <= 40; ++i) feed_list.push_back(clip_json(i, "feed " + std::to_string(i)));
        for (int i = 41; i <= 50; ++i) inbox_list.push_back(clip_json(i, "inbox " + std::to_string(i), false));
        FakeHttp http(lists(feed_list, inbox_list));
        ClipFeed feed(tessarin::Client(http.port()));
        feed.resize(400, 600);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
        for (QScrollArea* area : {feed.scroll, feed.inbox_scroll}) {
            QScrollBar* bar = area->verticalScrollBar();
            // The bar appears only after the layout has found the content too tall, which may take
            // further turns of the event loop.
            QTRY_VERIFY(bar->isVisible());
            const QImage image = bar->grab().toImage();
            // Pixels are read on the middle line of the bar. With the list at its start the handle
            // touches the top, so a point near the bottom edge shows bare track.
            const int x = image.width() / 2;
            QCOMPARE(image.pixelColor(x, 6), QColor(0x21, 0x26, 0x2d));                   // the handle, at the top
            QCOMPARE(image.pixelColor(x, image.height() - 3), QColor(0x16, 0x1b, 0x22));  // the track
            QVERIFY(area->styleSheet().contains(QStringLiteral("QScrollBar::handle:hover { background: #8b949e; }")));
        }
    }

    // A name without break points never widens the inbox: every card keeps the
    // list's width and its age in view.
    void long_name_keeps_the_inbox_width() {
        // The long name is served to both lists: the feed's copy is checked for shortening, the
        // inbox's copy for keeping the width.
        FakeHttp http(lists(json::array({clip_json(1, std::string(300, 'W'))}),
                            json::array({clip_json(2, "short", false), clip_json(3, std::string(300, 'W'), false)})));
        ClipFeed feed(tessarin::Client(http.port()));
        feed.resize(400, 600);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
        const int room = feed.inbox_scroll->viewport()->width();
        QTRY_COMPARE(feed.inbox_container->width(), room);
        for (ClipCard* card : feed.inbox_cards()) {
            QVERIFY(card->width() <= room);
            // right() is the last pixel inside the label, so being less than the card's width
            // means that the age is not cut off at the edge.
            QVERIFY(card->time_label->geometry().right() < card->width());
        }
        QVERIFY(!feed.inbox_scroll->horizontalScrollBar()->isVisible());
        ClipCard* feed_card = feed.container->card_for_row(0);
        QVERIFY(feed_card);
        // U+2026 is the ellipsis: a name that cannot fit ends in it instead of pushing the card
        // wider.
        QVERIFY(feed_card->name_label->shown_text().endsWith(QChar(0x2026)));
        QVERIFY(feed_card->geometry().right() < feed.scroll->viewport()->width());
    }

    void two_cards_of_one_clip_select_the_first() {
        FakeHttp http(lists(json::array({clip_json(1, "one"), clip_json(7, "seven"), clip_json(7, "seven again")})));
        ClipFeed feed(tessarin::Client(http.port()));
        feed.resize(400, 600);
        feed.show();
        // The press is on row 2, but the selection is looked up by clip id, and rows 1 and 2 both
        // hold id 7. The first match wins, so row 1 gets the look and the selection.
        QTest::mousePress(feed.container->card_for_row(2), Qt::LeftButton);
        QVERIFY(feed.container->row_selected(1));
        QVERIFY(!feed.container->row_selected(2));
        QCOMPARE(feed.selected_card.feed_row, 1);
    }

    // Many clips of varying name lengths: only rows near the view have cards,
    // and every row behaves as if its card existed.
    void rows_without_cards_behave_as_cards() {
        json many = json::array();
        // Row r holds id r + 1. Each seventh clip, starting with row 0, has a name of 200 letters,
        // so row heights differ and a position cannot be had by multiplying one height by the row
        // number.
        for (int i = 0; i < 2000; ++i)
            many.push_back(clip_json(i + 1, i % 7 == 0 ? std::string(200, 'm') + " " + std::to_string(i)
                                                       : "clip " + std::to_string(i)));
        FakeHttp http(lists(many));
        ClipFeed feed(tessarin::Client(http.port()));
        feed.resize(400, 700);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
        auto* view = feed.container;
        // The fake answers with the whole list despite the page limit, so all 2000 rows are there
        // without any scrolling.
        QCOMPARE(view->row_count(), 2000);
        QVERIFY(view->bound_cards().size() < 40);
        QSignalSpy selected(&feed, &ClipFeed::clip_selected);

        // Placed cards follow one another without overlap, each as tall as it needs.
        auto check_placement = [view] {
            // -1 marks the first card, which has no neighbour above to compare with. The loop
            // relies on bound_cards listing cards from top to bottom. A failed check leaves only
            // this lambda; the test is marked failed but goes on.
            int previous_bottom = -1;
            for (ClipCard* card : view->bound_cards()) {
                const int row = view->row_of_card(card);
                QCOMPARE(card->clip.id, view->clip_at(row).id);
                QCOMPARE(card->geometry(), view->row_rect(row));
                QVERIFY2(card->height() == card->heightForWidth(card->width()),
                         qPrintable(QStringLiteral("row %1 h %2 hfw %3 sel %4").arg(row).arg(card->height()).arg(card->heightForWidth(card->width())).arg(card->is_selected())));
                // bottom() is the last pixel inside a card, so the next free line is one further,
                // and then comes the gap of 6. A card ending at 49 puts the next one at 56.
                if (previous_bottom >= 0) QCOMPARE(card->y(), previous_bottom + 1 + 6);
                previous_bottom = card->geometry().bottom();
            }
        };
        check_placement();
        QVERIFY(view->row_rect(0).height() > view->row_rect(1).height());  // a long name wraps

        // Select row 0, scroll far away: the recycled widget does not carry the look.
        QTest::mousePress(view->card_for_row(0), Qt::LeftButton);
        QPointer<ClipCard> first_card = view->card_for_row(0);
        view->ensure_row_visible(1500);
        // Row 0 has lost its widget although it is the selected row, so its selection must be
        // remembered apart from the card.
        QVERIFY(!view->card_for_row(0));
        ClipCard* far = view->card_for_row(1500);
        QVERIFY(far);
        // A strip one pixel wide, from the scroll position down to the height of the viewport, in
        // the container's coordinates. With the card cut to the same width, contains compares
        // vertical extent only: the whole card must be in view, not just part of it.
        const QRect visible(0, feed.scroll->verticalScrollBar()->value(), 1, feed.scroll->viewport()->height());
        QVERIFY(visible.contains(QRect(0, far->y(), 1, far->height())));
        check_placement();
        // The selected row is far outside the view, so a selected look on any card here would have
        // come along with a reused widget.
        for (ClipCard* card : view->bound_cards()) QCOMPARE(card->styleSheet(), ClipCard::normal_look());

        // A click deep in the list carries that row's record.
        QTest::mousePress(far, Qt::MiddleButton);
        // Ids start at 1 and rows at 0, so row 1500 carries id 1501.
        QCOMPARE(selected.last()[0].value<Clip>().id, int64_t(1501));
        QCOMPARE(feed.selected_card.feed_row, 1500);
        // Row 0 has no card at this moment. Its look is changed in the row's own state, and the
        // card it gets on scrolling back must follow that.
        QVERIFY(!view->row_selected(0));

        // Back to the top: row 0 shows the normal look, row 1500 keeps the selected one.
        feed.scroll->verticalScrollBar()->setValue(0);
        QVERIFY(!view->row_selected(0));
        QCOMPARE(view->card_for_row(0)->styleSheet(), ClipCard::normal_look());
        view->ensure_row_visible(1500);
        QCOMPARE(view->card_for_row(1500)->styleSheet(), ClipCard::selected_look());
        // The selection is held as a row number, so selected_widget finds whichever card serves
        // row 1500 now.
        QCOMPARE(feed.selected_widget(), view->card_for_row(1500));

        // The end of the list: the last card sits above the bottom margin.
        QScrollBar* bar = feed.scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
        check_placement();
        ClipCard* last = view->card_for_row(1999);
        QVERIFY(last);
        // bottom() is the last pixel inside the card, hence the extra 1. In a view 1000 high, a
        // last card ending at 991 leaves the 8 pixels of margin.
        QCOMPARE(view->height() - last->geometry().bottom() - 1, 8);
        QCOMPARE(view->bound_cards().size() < 40, true);
        Q_UNUSED(first_card);
    }
};

// QTEST_MAIN supplies a main that creates the application object, which must exist before any
// widget, and then runs the slots. The moc include below it is needed because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_MAIN(ClipFeedTest)
#include "test_clip_feed.moc"
