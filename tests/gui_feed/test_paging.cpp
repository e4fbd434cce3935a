// The feed and the inbox read page by page on a pool thread, against the real
// service: further pages as the view nears an end, pages of an overtaken load
// dropped, the detail panel's long texts, and the Diff view's cap.

#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/busy_indicator.h"
#include "gui/clip_card.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "gui/detail_panel.h"
#include "gui/diff_format.h"
#include "gui/long_text.h"
#include "support/fake_http.h"
#include "support/test_service.h"

using nlohmann::json;
using tessarin::Clip;
using tessarin::gui::ClipCard;
using tessarin::gui::ClipFeed;
using tessarin::gui::ClipListView;
using tessarin::gui::DetailPanel;
using tessarin::testing::FakeHttp;

namespace {

constexpr int TAGGED = 450;
constexpr int UNTAGGED = 250;

// "2024-01-01T00:00:00" plus `n` minutes: one clip per minute, in id order.
std::string minute(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-01-%02dT%02d:%02d:00", 1 + n / 1440, (n / 60) % 24, n % 60);
    return text;
}

json clip_json(int64_t id, const std::string& title) {
    return {{"id", id},          {"title", title},   {"content", "c"},
            {"content_type", "text"}, {"source", nullptr}, {"notes", nullptr},
            {"tags", json::array({{{"id", 1}, {"name", "work"}, {"color", "#3fb950"}}})},
            {"created_at", "2024-05-10T12:00:00"}};
}

// Rows are listed in the order the view shows, each once.
std::vector<int64_t> ids_of(const ClipListView* view) {
    std::vector<int64_t> ids;
    for (int r = 0; r < view->row_count(); ++r) ids.push_back(view->clip_at(r).id);
    return ids;
}

bool made_later(const Clip& a, const Clip& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

}  // namespace

class PagingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::TestService> service_;

private slots:
    void initTestCase() {
        service_ = std::make_unique<tessarin::testing::TestService>();
        json clips = json::array();
        for (int i = 0; i < TAGGED + UNTAGGED; ++i) {
            json c = {{"uid", "u" + std::to_string(i)},
                      {"title", "clip " + std::to_string(i)},
                      {"content", std::string(600, 'x') + " " + std::to_string(i)},
                      {"created_at", minute(i)}};
            // Filed and waiting clips alternate in time, so both lists interleave.
            if (i % 2 == 0 || i >= 2 * UNTAGGED) c["tags"] = json::array({{{"name", "work"}, {"color", "#3fb950"}}});
            clips.push_back(c);
        }
        const json doc = {{"format", "tessarin-export"}, {"version", 1}, {"tags", json::array()}, {"clips", clips}};
        auto answer = service_->client().request("POST", "/import", doc.dump(), tessarin::Millis(30000));
        QVERIFY(answer.ok() && answer->status == 200);
    }
    void cleanupTestCase() { service_.reset(); }

    void feed_pages_as_the_view_nears_its_end() {
        ClipFeed feed(service_->client());
        feed.resize(400, 700);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
        QTRY_VERIFY(!feed.loading());
        ClipListView* view = feed.container;
        // The first page only, newest first, with short contents.
        QCOMPARE(view->row_count(), ClipFeed::PAGE_SIZE);
        QVERIFY(feed.feed_has_more());
        QVERIFY(view->clip_at(0).content_cut);
        QVERIFY(view->clip_at(0).content.str().size() <= ClipFeed::PREVIEW_BYTES);
        QCOMPARE(view->clip_at(0).title, std::string("clip ") + std::to_string(TAGGED + UNTAGGED - 1));

        // Scrolling down fetches the rest, page by page.
        QScrollBar* bar = feed.scroll->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT((bar->setValue(bar->maximum()), !feed.feed_has_more() && !feed.loading()), 20000);
        QCOMPARE(view->row_count(), TAGGED);
        const std::vector<int64_t> ids = ids_of(view);
        QCOMPARE(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
        for (int r = 1; r < view->row_count(); ++r) QVERIFY(made_later(view->clip_at(r - 1), view->clip_at(r)));
        QVERIFY(!view->error_label());
    }

    void inbox_pages_up_like_a_chat() {
        ClipFeed feed(service_->client());
        feed.resize(400, 700);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
        QTRY_VERIFY(!feed.loading());
        ClipListView* view = feed.inbox_container;
        // The newest page, shown oldest at the top, the newest clip last.
        QCOMPARE(view->row_count(), ClipFeed::PAGE_SIZE);
        QVERIFY(feed.inbox_has_more());
        for (int r = 1; r < view->row_count(); ++r) QVERIFY(made_later(view->clip_at(r), view->clip_at(r - 1)));
        const int64_t newest = view->clip_at(view->row_count() - 1).id;

        // At the end, as a capture leaves it; then up to the top for older ones.
        QScrollBar* bar = feed.inbox_scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
        QVERIFY(!feed.loading());
        QTRY_VERIFY_WITH_TIMEOUT((bar->setValue(0), !feed.inbox_has_more() && !feed.loading()), 20000);
        QCOMPARE(view->row_count(), UNTAGGED);
        QCOMPARE(view->clip_at(view->row_count() - 1).id, newest);
        for (int r = 1; r < view->row_count(); ++r) QVERIFY(made_later(view->clip_at(r), view->clip_at(r - 1)));
    }

    // The first row in view stays where it is when older rows come in above it.
    void rows_added_above_keep_the_view_still() {
        QScrollArea area;
        area.setWidgetResizable(true);
        area.resize(300, 200);
        auto& view = *new ClipListView(0, 4);  // the area owns it
        view.attach(&area);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        std::vector<ClipListView::Row> rows;
        for (int i = 0; i < 30; ++i) {
            Clip c;
            c.id = 100 + i;
            c.title = "row " + std::to_string(i);
            c.created_at = minute(i);
            rows.push_back({c, QStringLiteral("just now"), false, std::nullopt});
        }
        view.reset(rows);
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum() / 2);
        view.relayout();
        QVERIFY(view.bound_cards().size() > 4);
        const int row = view.row_of_card(view.bound_cards()[3]);
        const int y_before = view.card_for_row(row)->mapTo(&area, QPoint(0, 0)).y();
        std::vector<ClipListView::Row> older;
        for (int i = 0; i < 10; ++i) {
            Clip c;
            c.id = 10 + i;
            c.title = "older " + std::to_string(i);
            c.created_at = "2023-12-31T00:00:00";
            older.push_back({c, QStringLiteral("just now"), false, std::nullopt});
        }
        view.prepend_rows(older);
        QCOMPARE(view.row_count(), 40);
        ClipCard* same = view.card_for_row(row + 10);
        QVERIFY(same);
        QCOMPARE(same->clip.id, int64_t(100 + row));
        QCOMPARE(same->mapTo(&area, QPoint(0, 0)).y(), y_before);
    }

    // A load overtaken by a newer one shows nothing of its answer, even when
    // that answer comes last.
    void overtaken_page_dropped() {
        FakeHttp http(
            [](const std::string&, const std::string& target) {
                if (target.find("search=old") != std::string::npos) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    return FakeHttp::Answer{200, json{{"clips", json::array({clip_json(1, "old")})}, {"next", nullptr}}.dump()};
                }
                if (target.find("search=new") != std::string::npos)
                    return FakeHttp::Answer{200, json{{"clips", json::array({clip_json(2, "new")})}, {"next", nullptr}}.dump()};
                return FakeHttp::Answer{200, json{{"clips", json::array()}, {"next", nullptr}}.dump()};
            },
            true);
        ClipFeed feed(tessarin::Client(http.port()));
        QTRY_VERIFY(!feed.loading());
        QSignalSpy landed(&feed, &ClipFeed::list_loaded);
        feed.search(QStringLiteral("old"));
        feed.search(QStringLiteral("new"));
        QTRY_COMPARE(feed.busy->pending(), 0);
        QCOMPARE(landed.size(), 1);
        QCOMPARE(feed.container->row_count(), 1);
        QCOMPARE(feed.container->clip_at(0).id, int64_t(2));
        QTest::qWait(100);
        QCOMPARE(feed.container->clip_at(0).id, int64_t(2));
    }

    // A card's record holds the start of the content; the panel reads the whole
    // clip and shows all of it. A long clip shown first and overtaken by a short
    // one leaves the short one on show.
    void panel_shows_the_whole_clip_and_drops_an_overtaken_one() {
        const auto client = service_->client();
        std::string long_text;
        while (long_text.size() < 3 * 1024 * 1024) long_text += "a line of a long clip, with some words\n";
        const Clip big = *client.create_clip(long_text).clip;
        const Clip small = *client.create_clip("short clip").clip;
        tessarin::ClipQuery q;
        q.untagged_only = true;
        q.limit = 10;
        q.order = tessarin::ClipQuery::Order::newest;
        q.content_limit = ClipFeed::PREVIEW_BYTES;
        auto page = client.list_clips_page(q);
        QVERIFY(page.ok());
        const auto cut = std::find_if(page->clips.begin(), page->clips.end(), [&](const Clip& c) { return c.id == big.id; });
        QVERIFY(cut != page->clips.end() && cut->content_cut);

        DetailPanel panel(client);
        panel.resize(500, 600);
        panel.show();
        panel.show_clip(*cut);
        QTRY_COMPARE(panel.busy->pending(), 0);
        QVERIFY(!panel.current_clip->content_cut);
        QCOMPARE(panel.current_clip->content.str().size(), long_text.size());
        // The view lays out the first part; scrolling down brings the rest.
        QTextDocument* shown = panel.content_view->document();
        QVERIFY(shown->characterCount() < 2 * static_cast<int>(tessarin::gui::LongText::PART_BYTES));
        QScrollBar* bar = panel.content_view->verticalScrollBar();
        const int whole = static_cast<int>(long_text.size()) + 1;  // and the closing paragraph mark
        for (int i = 0; i < 200 && shown->characterCount() < whole; ++i) {
            bar->setValue(bar->maximum());
            QTest::qWait(5);
        }
        QCOMPARE(shown->characterCount(), whole);
        QCOMPARE(panel.content_view->toPlainText(), QString::fromStdString(long_text).chopped(1) + QStringLiteral("\n"));

        panel.show_clip(*cut);
        panel.show_clip(small);
        QTRY_COMPARE(panel.busy->pending(), 0);
        QCOMPARE(panel.content_view->toPlainText(), QStringLiteral("short clip"));
        QCOMPARE(panel.current_clip->id, small.id);
        client.delete_clip(big.id);
        client.delete_clip(small.id);
    }

    // A huge diff: the view lays out the cap and says what it left out.
    void diff_view_caps_what_it_lays_out() {
        std::string summary = "--- a\n+++ b\n@@ -1,5000 +1,5000 @@\n";
        for (int i = 0; i < 5000; ++i) summary += "+added line " + std::to_string(i) + "\n";
        const auto head = tessarin::gui::summary_head(summary);
        QTextDocument doc;
        tessarin::gui::write_change_summary(&doc, head.text, head.more_lines);
        // The capped lines, then the notice, then the closing empty block.
        QCOMPARE(doc.blockCount(), tessarin::gui::DIFF_MAX_LINES + 1);
        const QString last = doc.lastBlock().text();
        QCOMPARE(last, QStringLiteral("… %1 more lines not shown").arg(5003 - tessarin::gui::DIFF_MAX_LINES));
        // A short diff is laid out whole, without a notice.
        QTextDocument small;
        const auto whole = tessarin::gui::summary_head("@@ -1 +1 @@\n-a\n+b\n");
        QCOMPARE(whole.more_lines, 0);
        tessarin::gui::write_change_summary(&small, whole.text, whole.more_lines);
        QVERIFY(!small.toPlainText().contains(QStringLiteral("not shown")));
    }
};

QTEST_MAIN(PagingTest)
#include "test_paging.moc"
