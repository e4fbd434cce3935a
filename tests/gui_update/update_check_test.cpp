/*
 * Exercises the update check from version comparison to the desktop notification, without leaving
 * the machine. A small HTTP server on the test's own thread plays the release list, so a request
 * is answered only while the test runs its event loop, as the QTRY macros and qWait do. The
 * notification and browser commands are replaced by scripts, found through PATH, that write their
 * arguments to log files. The tests then read those logs: the expected lines prove a launch, and a
 * log that does not exist proves that none took place.
 */
#include "gui/update_check.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/window.h"
#include "support/test_service.h"

#include <memory>

using namespace tessarin;
using namespace tessarin::gui;

namespace {

// Plays the release list: answers every GET with one status and body, and
// keeps the requests it saw. With `hold` set it answers only on release().
class ReleaseServer : public QObject {
public:
    ReleaseServer() {
        // Port 0 lets the system pick a free port; url() reads the chosen one back, so servers of
        // different tests cannot collide.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, &ReleaseServer::accept);
    }

    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/releases").arg(server_.serverPort());
    }
    void set_answer(int status, QByteArray body) { status_ = status; body_ = std::move(body); }
    void set_hold(bool hold) { hold_ = hold; }
    void release() {
        // Cleared first, so a request that arrives after the release is answered at once instead
        // of being queued with nobody left to answer it.
        hold_ = false;
        // The list holds QPointers because a client may hang up while held: its socket is then
        // deleted and the entry reads as null.
        for (auto& s : waiting_)
            if (s) answer(s);
        waiting_.clear();
    }

    QList<QByteArray> requests;
    int closed = 0;

private:
    void accept() {
        // Drains the queue until it returns null, so connections that arrived together are all
        // taken.
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                // Counted here so that a test can wait for the end of an exchange, not merely for
                // the sending of the answer.
                ++closed;
                // The socket is still emitting its own signal, so it is deleted later, from the
                // event loop.
                s->deleteLater();
            });
        }
    }
    void read(QTcpSocket* s) {
        // A request may arrive in pieces, so each socket gathers its own bytes until the blank
        // line that ends the headers. A GET has no body, so nothing is awaited after it.
        QByteArray& buffer = buffers_[s];
        buffer += s->readAll();
        if (!buffer.contains("\r\n\r\n")) return;
        requests << buffer;
        // `buffer` refers into this hash and is invalid from here on; the request had to be stored
        // first.
        buffers_.remove(s);
        if (hold_)
            waiting_ << s;
        else
            answer(s);
    }
    void answer(QTcpSocket* s) {
        // Content-Length is taken from the body, so set_answer() accepts a body of any size. The
        // reason phrase is a constant X for every status.
        s->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status_) + " X\r\n" +
                 "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
        // Closes only after the pending bytes are written, so the answer is not cut short.
        s->disconnectFromHost();
    }

    QTcpServer server_;
    int status_ = 200;
    QByteArray body_ = "[]";
    bool hold_ = false;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<QPointer<QTcpSocket>> waiting_;
};

QStringList read_lines(const QString& path) {
    QFile f(path);
    // A missing file reads as no lines, which lets a test poll a log that its command has not
    // created yet.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    // Drops the empty piece after the final line break: "1\nurl\n" splits into three pieces and
    // gives two lines.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void compares_versions_data();
    void compares_versions();
    void check_data();
    void check();
    void check_without_connection_is_silent();
    void delivery_is_dropped_with_its_context();

    void window_emits_update_available();
    void window_destroyed_during_check();
    void notification_runs_notify_send_with_four_arguments();
    void notification_falls_back_to_balloon_without_notify_send();
    void pages_open_with_xdg_open();

private:
    std::unique_ptr<TessarinWindow> make_window(const QString& releases_url);
    QString write_version(const QByteArray& content);
    // PATH belongs to the whole process, so the choice lasts until the next switch; init() sets
    // the fake commands again before each test.
    void use_fake_commands() { qputenv("PATH", QFile::encodeName(fake_bin_)); }
    void use_no_commands() { qputenv("PATH", QFile::encodeName(empty_bin_)); }

    QTemporaryDir dir_;
    QString fake_bin_, empty_bin_, notify_log_, open_log_;
};

void UpdateCheckTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // The release list is played on loopback; a desktop proxy must not take it.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(v);
    fake_bin_ = dir_.filePath("bin");
    empty_bin_ = dir_.filePath("empty");
    notify_log_ = dir_.filePath("notify-send.log");
    open_log_ = dir_.filePath("xdg-open.log");
    QVERIFY(QDir().mkpath(fake_bin_));
    QVERIFY(QDir().mkpath(empty_bin_));
    // Each records its argument count, then one argument per line (only shell
    // built-ins: PATH holds nothing else).
    auto fake = [&](const QString& name, const QString& log) {
        QFile f(fake_bin_ + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The log is appended to, so several launches in one test add up in order. Only %1 is a
        // place marker for arg(); the %s is left for printf.
        f.write(QStringLiteral("#!/bin/sh\n"
                               "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '%1'\n")
                    .arg(log)
                    .toUtf8());
        f.close();
        // Without the execute permission a search of PATH would not accept the script as a
        // command.
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    fake("notify-send", notify_log_);
    fake("xdg-open", open_log_);
}

void UpdateCheckTest::init() {
    // Several tests take the mere existence of a log as proof of a launch, so none may remain from
    // the test before.
    QFile::remove(notify_log_);
    QFile::remove(open_log_);
    use_fake_commands();
}

QString UpdateCheckTest::write_version(const QByteArray& content) {
    // The counter gives each call a file of its own, so a version written earlier in the run is
    // never overwritten.
    static int n = 0;
    QString path = dir_.filePath(QStringLiteral("version-%1.txt").arg(++n));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

std::unique_ptr<TessarinWindow> UpdateCheckTest::make_window(const QString& releases_url) {
    const uint16_t dead = testing::dead_port();
    WindowOptions options;
    options.client = Client(dead);
    options.ws_url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(dead);
    // The installed version for the window tests: a served v1.5.0 counts as newer.
    options.version_file = write_version("1.4.0\n");
    options.releases_url = releases_url.toStdString();
    options.release_page_url = QStringLiteral("https://example.org/releases/latest");
    options.feedback_url = QStringLiteral("https://example.org/issues/new");
    // The tests call check_for_updates() themselves, once their spy or held server is in place.
    options.check_for_updates = false;
    return std::make_unique<TessarinWindow>(std::move(options));
}

void UpdateCheckTest::compares_versions_data() {
    QTest::addColumn<QString>("newest");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("announced");
    QTest::newRow("same") << "1.4.0" << "1.4.0" << false;
    QTest::newRow("newer patch") << "1.4.1" << "1.4.0" << true;
    QTest::newRow("older") << "1.3.9" << "1.4.0" << false;
    // Parts compare as numbers, 10 against 9; as text "1.10" would sort before "1.9".
    QTest::newRow("1.10 over 1.9") << "1.10" << "1.9" << true;
    QTest::newRow("1.9 under 1.10") << "1.9" << "1.10" << false;
    QTest::newRow("missing parts are 0") << "1.4" << "1.4.0" << false;
    QTest::newRow("extra part") << "1.4.0.1" << "1.4" << true;
    QTest::newRow("single number") << "2" << "1.99.99" << true;
    QTest::newRow("leading zeros") << "01.2" << "1.2" << false;
    // These parts have more digits than a 64-bit integer can hold and differ only in the last one,
    // so a conversion that clamps or overflows would lose the difference.
    QTest::newRow("beyond 64 bits") << "1.99999999999999999999999" << "1.99999999999999999999998" << true;
    QTest::newRow("pre-release of the installed release") << "1.4.0-rc1" << "1.4.0" << false;
    QTest::newRow("release over its pre-release") << "1.4.0" << "1.4.0-rc1" << true;
    QTest::newRow("older release than a pre-release") << "1.3.9" << "1.4.0-beta" << false;
    QTest::newRow("pre-release of a newer release") << "1.5.0-rc1" << "1.4.0" << true;
    QTest::newRow("rc.2 over rc.1") << "1.0.0-rc.2" << "1.0.0-rc.1" << true;
    QTest::newRow("rc.11 over rc.2, as numbers") << "1.0.0-rc.11" << "1.0.0-rc.2" << true;
    QTest::newRow("numbers before words") << "1.0.0-1" << "1.0.0-alpha" << false;
    QTest::newRow("words in ASCII order") << "1.0.0-beta" << "1.0.0-alpha" << true;
    QTest::newRow("more identifiers are newer") << "1.0.0-alpha.1" << "1.0.0-alpha" << true;
    QTest::newRow("build metadata is ignored") << "1.4.0+20240101" << "1.4.0" << false;
    QTest::newRow("same pre-release") << "2.0.0-rc1" << "2.0.0-rc1" << false;
    // The hyphen with nothing after it makes the text no version, so order no longer counts and
    // being different is enough.
    QTest::newRow("not a version: any difference") << "1.4.0-" << "1.4.0" << true;
    // Read as numbers, 4 against 50 would be older and stay silent; true shows that the text was
    // rejected as a version.
    QTest::newRow("line break is not a number") << "1.4\n" << "1.50" << true;
    QTest::newRow("empty installed") << "1.0" << "" << true;
    // The exception to "any difference": with no newest version there is nothing to announce.
    QTest::newRow("empty newest") << "" << "1.0" << false;
}

void UpdateCheckTest::compares_versions() {
    QFETCH(QString, newest);
    QFETCH(QString, installed);
    QFETCH(bool, announced);
    QCOMPARE(is_update(newest, installed), announced);
}

void UpdateCheckTest::check_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("version_file");  // null: no file
    QTest::addColumn<QString>("announced");        // null: nothing

    const QByteArray v140 = "1.4.0\n";
    // Null, not just empty: check() uses isNull() to tell "nothing announced" from an announced
    // text.
    const QString none;
    QTest::newRow("same version") << 200 << QByteArray(R"([{"tag_name":"v1.4.0"}])") << v140 << none;
    QTest::newRow("newer") << 200 << QByteArray(R"([{"tag_name":"v1.5.0"}])") << v140 << "1.5.0";
    QTest::newRow("older") << 200 << QByteArray(R"([{"tag_name":"v1.3.9"}])") << v140 << none;
    // Without its prefix the tag is empty, and an empty newest version is not announced.
    QTest::newRow("v alone") << 200 << QByteArray(R"([{"tag_name":"v"}])") << v140 << none;
    // Every leading v is dropped, not just one, which leaves 2 against 1.4.0.
    QTest::newRow("vv2") << 200 << QByteArray(R"([{"tag_name":"vv2"}])") << v140 << "2";
    // A capital V is not a prefix. The tag stays whole, is no version, and is announced because it
    // differs from 1.4.0.
    QTest::newRow("V1.4.0 compared as text") << 200 << QByteArray(R"([{"tag_name":"V1.4.0"}])") << v140 << "V1.4.0";
    QTest::newRow("1.10 over 1.9") << 200 << QByteArray(R"([{"tag_name":"v1.10"}])") << QByteArray("1.9") << "1.10";
    QTest::newRow("pre-release of the installed version") << 200 << QByteArray(R"([{"tag_name":"v0.1.0-rc1"}])") << QByteArray("0.1.0\n") << none;
    QTest::newRow("pre-release of the next version") << 200 << QByteArray(R"([{"tag_name":"v0.2.0-rc1"}])") << QByteArray("0.1.0\n") << "0.2.0-rc1";
    // The first entry decides even though a later one has a higher number.
    QTest::newRow("first entry only") << 200 << QByteArray(R"([{"tag_name":"v1.5.0"},{"tag_name":"v9"}])") << v140 << "1.5.0";
    // Untrimmed, the file's text would be no version and would be announced as a difference.
    QTest::newRow("trimmed file") << 200 << QByteArray(R"([{"tag_name":"v1.4.2"}])") << QByteArray(" 1.4.2 \n") << none;
    QTest::newRow("empty list") << 200 << QByteArray("[]") << v140 << none;
    // The body alone would announce 9.0, so silence here comes from the status.
    QTest::newRow("error status") << 500 << QByteArray(R"([{"tag_name":"v9.0"}])") << v140 << none;
    QTest::newRow("rate limited") << 403 << QByteArray(R"({"message":"API rate limit exceeded"})") << v140 << none;
    QTest::newRow("not JSON") << 200 << QByteArray("<html>v9.0</html>") << v140 << none;
    QTest::newRow("not an array") << 200 << QByteArray(R"({"tag_name":"v9.0"})") << v140 << none;
    QTest::newRow("not an array of objects") << 200 << QByteArray(R"(["v9.0"])") << v140 << none;
    QTest::newRow("tag_name not text") << 200 << QByteArray(R"([{"tag_name":9}])") << v140 << none;
    QTest::newRow("tag_name absent") << 200 << QByteArray(R"([{"name":"v9.0"}])") << v140 << none;
    QTest::newRow("version file not text") << 200 << QByteArray(R"([{"tag_name":"v9.0"}])") << QByteArray("1.\xff\xfe") << none;
    QTest::newRow("missing version file") << 200 << QByteArray(R"([{"tag_name":"v9.0"}])") << QByteArray() << none;
}

void UpdateCheckTest::check() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, version_file);
    QFETCH(QString, announced);

    ReleaseServer server;
    server.set_answer(status, body);
    const QString path = version_file.isNull() ? dir_.filePath("absent.txt") : write_version(version_file);

    QObject context;
    // The outer optional tells whether the callback ran, the inner one whether it brought a
    // version. One level could not tell "no update" from "no answer yet".
    std::optional<std::optional<QString>> outcome;
    start_update_check(&context, server.url().toStdString(), path,
                       [&](std::optional<QString> v) { outcome = v; });
    QTRY_VERIFY(outcome.has_value());
    QCOMPARE(outcome->has_value(), !announced.isNull());
    if (!announced.isNull()) QCOMPARE(**outcome, announced);

    // One GET with the product's agent, also when the file is missing: the
    // request comes before the file is read.
    QCOMPARE(server.requests.size(), 1);
    QVERIFY(server.requests[0].startsWith("GET /releases HTTP/1.1\r\n"));
    QVERIFY(server.requests[0].contains("\r\nUser-Agent: Tessarin\r\n"));
}

void UpdateCheckTest::check_without_connection_is_silent() {
    const QString url = QStringLiteral("http://127.0.0.1:%1/releases").arg(testing::dead_port());
    // An empty result is also what "no update" looks like, so a failed connection gives the caller
    // nothing to report.
    QVERIFY(!find_update(url.toStdString(), write_version("1.0")));
}

void UpdateCheckTest::delivery_is_dropped_with_its_context() {
    ReleaseServer server;
    server.set_answer(200, R"([{"tag_name":"v2.0"}])");
    server.set_hold(true);
    auto context = std::make_unique<QObject>();
    bool delivered = false;
    start_update_check(context.get(), server.url().toStdString(), write_version("1.0"),
                       [&](std::optional<QString>) { delivered = true; });
    // Waits until the request has reached the server, so the context is destroyed in the middle of
    // a check and not before it started.
    QTRY_COMPARE(server.requests.size(), 1);
    context.reset();
    server.release();
    // The closed connection shows that the exchange is over; only then does the wait below say
    // anything about a late delivery.
    QTRY_COMPARE(server.closed, 1);
    QTest::qWait(200);  // let a wrongly posted delivery arrive
    QVERIFY(!delivered);
}

void UpdateCheckTest::window_emits_update_available() {
    ReleaseServer server;
    server.set_answer(200, R"([{"tag_name":"v1.5.0"}])");
    auto window = make_window(server.url());
    QSignalSpy spy(window.get(), &TessarinWindow::update_available);
    window->check_for_updates();  // returns before the answer: the server answers on this thread
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("1.5.0"));
    // The window announces it through its own connection.
    QTRY_VERIFY(read_lines(notify_log_).contains(QStringLiteral("Version 1.5.0 is available.")));
}

void UpdateCheckTest::window_destroyed_during_check() {
    ReleaseServer server;
    server.set_answer(200, R"([{"tag_name":"v1.5.0"}])");
    server.set_hold(true);
    auto window = make_window(server.url());
    window->check_for_updates();
    QTRY_COMPARE(server.requests.size(), 1);
    // The window goes while its request is still held, so the answer released next finds no window
    // to announce it.
    window.reset();
    server.release();
    QTRY_COMPARE(server.closed, 1);
    QTest::qWait(200);
    QVERIFY(!QFile::exists(notify_log_));
}

void UpdateCheckTest::notification_runs_notify_send_with_four_arguments() {
    auto window = make_window(QString());
    window->show_update_notification(QStringLiteral("1.5.0"));
    // Six lines for four arguments: the count comes first, and the second argument fills two
    // lines.
    const QStringList expected{
        "4",
        "Tessarin Update Available",
        "Version 1.5.0 is available.",  // the second argument's line break
        "Right-click tray icon to update.",
        "--icon=software-update-available",
        "--urgency=critical",
    };
    // The command runs detached, so the log is polled until all its lines are there.
    QTRY_COMPARE(read_lines(notify_log_), expected);
}

void UpdateCheckTest::notification_falls_back_to_balloon_without_notify_send() {
    // Must come before the announcement, since the command is looked up in PATH at launch.
    use_no_commands();
    QStringList balloon;
    announce_update(QStringLiteral("1.5.0"), start_detached,
                    [&](const QString& title, const QString& text) { balloon << title << text; });
    // Compared without waiting: the balloon callback has already run when announce_update()
    // returns. The line break of the notification is a space here.
    QCOMPARE(balloon, QStringList({"Tessarin Update Available",
                                   "Version 1.5.0 is available. Right-click tray icon to update."}));

    // The window's path to its tray icon (none under a desktop without a tray host).
    auto window = make_window(QString());
    window->show_update_notification(QStringLiteral("1.5.0"));

    // With notify-send present the balloon stays away.
    use_fake_commands();
    // The callback appends, so the first balloon's texts must go before the list can show that no
    // second one came.
    balloon.clear();
    announce_update(QStringLiteral("1.5.0"), start_detached,
                    [&](const QString& title, const QString& text) { balloon << title << text; });
    QVERIFY(balloon.isEmpty());
    QTRY_VERIFY(QFile::exists(notify_log_));
}

void UpdateCheckTest::pages_open_with_xdg_open() {
    auto window = make_window(QString());
    window->open_update_page();
    QTRY_COMPARE(read_lines(open_log_), QStringList({"1", "https://example.org/releases/latest"}));
    // Opened only after the first launch is in the log: the two commands run on their own and
    // could otherwise write in either order.
    window->open_feedback_page();
    QTRY_COMPARE(read_lines(open_log_), QStringList({"1", "https://example.org/releases/latest", "1",
                                                     "https://example.org/issues/new"}));
    // Gives a stray notification time to write its log before its absence is checked.
    QTest::qWait(100);
    QVERIFY(!QFile::exists(notify_log_));  // opening the page never runs the check
}

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
