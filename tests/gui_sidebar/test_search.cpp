#include "gui/window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QApplication>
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

using tessarin::Client;
using tessarin::gui::SearchMode;
using tessarin::gui::TessarinWindow;
using tessarin::gui::WindowOptions;

namespace {

constexpr int TAG_ID = 3;

// A stand-in for the service that records every request target and answers an
// empty list (one tag for /tags/). It runs on its own thread: the interface's
// requests block the thread that makes them.
class RecordingServer {
public:
    RecordingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            qFatal("recording server: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RecordingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.clear();
    }

    // The feed's loads (GET /clips/ with tagged_only), each query decoded and
    // without the tagged_only key that every one of them carries.
    QStringList feed_queries() {
        std::lock_guard<std::mutex> lock(mutex_);
        QStringList out;
        for (const QString& target : targets_) {
            if (!target.startsWith(QLatin1String("/clips/?"))) continue;
            QUrlQuery query(target.mid(8));
            if (query.queryItemValue(QStringLiteral("tagged_only")) != QLatin1String("true")) continue;
            query.removeQueryItem(QStringLiteral("tagged_only"));
            out << query.toString(QUrl::FullyDecoded);
        }
        return out;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string head = in.substr(0, head_end);
        size_t length = 0;
        const auto cl = QString::fromStdString(head).toLower().indexOf(QLatin1String("content-length:"));
        if (cl >= 0) length = std::stoul(head.substr(static_cast<size_t>(cl) + 15));
        while (in.size() < head_end + 4 + length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t a = line.find(' ');
        const size_t b = line.find(' ', a + 1);
        const std::string target = line.substr(a + 1, b - a - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_ << QString::fromStdString(target);
        }
        std::string body = "[]";
        if (target.rfind("/tags/", 0) == 0)
            body = "[{\"id\":" + std::to_string(TAG_ID) + ",\"name\":\"work\",\"color\":\"#3fb950\"}]";
        else if (target.rfind("/settings/", 0) == 0)
            body = "{}";
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    QStringList targets_;
};

QString day(int offset) { return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd")); }

QString dates(int from, int to) { return QStringLiteral("after=%1&before=%2").arg(day(from), day(to)); }

QStringList visible_rows(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (!list->item(i)->isHidden()) out << list->item(i)->text();
    return out;
}

}  // namespace

class TestSearch : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TessarinWindow> window;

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
            QTest::keyClicks(w.search_box, s.mid(5));
            QVERIFY(w.search_timer->isActive());
        } else if (s == QLatin1String("fire")) {
            QVERIFY2(w.search_timer->isActive(), "the debounce is not running");
            w.search_timer->stop();
            w.do_search();
        } else if (s == QLatin1String("idle")) {
            QVERIFY2(!w.search_timer->isActive(), "the debounce is running");
        } else if (s.startsWith(QLatin1String("tag:"))) {
            QListWidget* list = w.tag_sidebar->tag_list;
            const QRect rect = list->visualItemRect(list->item(s.mid(4).toInt()));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        } else if (s.startsWith(QLatin1String("from:"))) {
            w.from_date->setDate(QDate::currentDate().addDays(s.mid(5).toInt()));
        } else if (s.startsWith(QLatin1String("to:"))) {
            w.to_date->setDate(QDate::currentDate().addDays(s.mid(3).toInt()));
        } else if (s == QLatin1String("clear")) {
            auto* clear = w.date_row->findChild<QPushButton*>(QStringLiteral("clear_date_btn"));
            QVERIFY(clear);
            QTest::mouseClick(clear, Qt::LeftButton);
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + s));
        }
    }

private slots:
    void initTestCase() {
        server = std::make_unique<RecordingServer>();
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
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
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
        QVERIFY(server->feed_queries().isEmpty());
    }

    void sequences_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("queries");
        const QString tag = QStringLiteral("tag_id=%1").arg(TAG_ID);

        QTest::newRow("typing before a mode searches nothing")
            << QStringList{"type:abc", "fire"} << QStringList{};
        QTest::newRow("one search per pause, whole text")
            << QStringList{"^S", "idle", "type:a", "type:b", "type:c", "fire", "idle"} << QStringList{"search=abc"};
        QTest::newRow("spaces trimmed")
            << QStringList{"^S", "type:  two words ", "fire"} << QStringList{"search=two words"};
        QTest::newRow("spaces alone: no search text")
            << QStringList{"^S", "type:   ", "fire"} << QStringList{""};
        QTest::newRow("clips to tags clears and filters locally")
            << QStringList{"^S", "type:abc", "fire", "^S", "fire", "type:zz", "fire"} << QStringList{"search=abc"};
        QTest::newRow("tags back to clips")
            << QStringList{"^S", "^S", "type:wo", "fire", "^S", "fire"} << QStringList{""};
        QTest::newRow("Ctrl+D in clips mode")
            << QStringList{"^S", "^D"} << QStringList{dates(-7, 0)};
        QTest::newRow("Ctrl+D with no mode")
            << QStringList{"^D", "type:abc", "fire"} << QStringList{};
        QTest::newRow("Ctrl+D twice")
            << QStringList{"^S", "type:x", "fire", "^D", "^D"}
            << QStringList{"search=x", "search=x&" + dates(-7, 0), "search=x"};
        QTest::newRow("date change searches at once")
            << QStringList{"^S", "^D", "from:-10", "idle", "to:-2"}
            << QStringList{dates(-7, 0), dates(-10, 0), dates(-10, -2)};
        QTest::newRow("date change with the filter off")
            << QStringList{"^S", "from:-10", "idle"} << QStringList{};
        QTest::newRow("From later than To, sent as chosen")
            << QStringList{"^S", "^D", "from:3"} << QStringList{dates(-7, 0), dates(3, 0)};
        QTest::newRow("Clear: last reload without dates")
            << QStringList{"^S", "^D", "from:-10", "to:-2", "clear"}
            << QStringList{dates(-7, 0), dates(-10, 0), dates(-10, -2), dates(-7, -2), dates(-7, 0), ""};
        QTest::newRow("Escape with no mode")
            << QStringList{"Esc"} << QStringList{""};
        QTest::newRow("Escape keeps the tag")
            << QStringList{"tag:1", "Esc"} << QStringList{tag, tag};
        QTest::newRow("Escape in clips mode with text and dates")
            << QStringList{"tag:1", "^S", "type:abc", "fire", "^D", "Esc", "fire"}
            << QStringList{tag, "search=abc&" + tag, "search=abc&" + dates(-7, 0) + "&" + tag, tag};
        QTest::newRow("Escape in tags mode")
            << QStringList{"^S", "^S", "type:zz", "fire", "Esc", "fire"} << QStringList{""};
        QTest::newRow("tag choice drops text and dates, next search has all")
            << QStringList{"^S", "^D", "type:abc", "fire", "tag:1", "type:d", "fire"}
            << QStringList{dates(-7, 0), "search=abc&" + dates(-7, 0), tag,
                           "search=abcd&" + dates(-7, 0) + "&" + tag};
    }

    void sequences() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, queries);
        for (const QString& s : steps) {
            step(s);
            if (QTest::currentTestFailed()) QFAIL(qPrintable(QStringLiteral("at step ") + s));
        }
        QCOMPARE(server->feed_queries(), queries);
    }

    void modes_and_looks() {
        TessarinWindow& w = *window;
        auto* sidebar = w.tag_sidebar;
        step("type:ab");  // no mode: the text stays and searches nothing
        step("^S");
        QCOMPARE(w.search_mode, SearchMode::Clips);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Search clips..."));
        QVERIFY(w.search_box->text().isEmpty());
        QVERIFY(w.search_box->hasFocus());
        QVERIFY(!sidebar->styleSheet().contains("#4f8ef7"));
        step("^S");
        QCOMPARE(w.search_mode, SearchMode::Tags);
        QCOMPARE(w.search_box->placeholderText(), QStringLiteral("Search tags..."));
        QVERIFY(sidebar->styleSheet().contains("#4f8ef7"));
        step("type:WOR");
        step("fire");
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
        QCOMPARE(visible_rows(sidebar->tag_list).size(), 2);
        // The date filter survives Escape.
        QVERIFY(w.date_filter_active);
        QVERIFY(!w.date_row->isHidden());
        step("clear");
        QVERIFY(!w.date_filter_active);
        QVERIFY(w.date_row->isHidden());
        QVERIFY(w.filter_indicator->isHidden());
        QVERIFY(!w.date_toggle_btn->styleSheet().contains("#1f3a6e"));
    }
};

QTEST_MAIN(TestSearch)
#include "test_search.moc"
