// The live event listener: real events from the real service, and the messages
// the service never sends, from a WebSocket server of the test's own.

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <vector>

#include "gui/websocket.h"
#include "support/test_service.h"

using tessarin::Clip;
using tessarin::gui::WebSocketWorker;

namespace {

// Collects the listener's signals on the main thread, noting the thread each ran on.
struct Receiver : QObject {
    // Created and updated clips share one list, so a test can check the order between the two
    // kinds.
    std::vector<std::pair<QString, int64_t>> events;  // name, clip id
    int focus = 0;
    QString last_token;
    int reconnects = 0;
    // Once set it stays set, so a single check at the end covers all the clip and focus signals
    // before it.
    bool off_main_thread = false;

    // Call this before start(), or early signals are missed. The receiver is the context of each
    // connection, so what the worker emits on its own thread is queued here and runs only while
    // the test turns the event loop.
    void attach(WebSocketWorker* w) {
        connect(w, &WebSocketWorker::clip_created, this, [this](const Clip& c) { note("created", c.id); });
        connect(w, &WebSocketWorker::clip_updated, this, [this](const Clip& c) { note("updated", c.id); });
        connect(w, &WebSocketWorker::focus_requested, this, [this](const QString& token) {
            // The first call names the thread running the lambda, and thread() the one this
            // receiver belongs to; they differ if delivery was direct.
            off_main_thread |= QThread::currentThread() != thread();
            last_token = token;
            ++focus;
        });
        connect(w, &WebSocketWorker::reconnected, this, [this] { ++reconnects; });
    }
    void note(const char* name, int64_t id) {
        off_main_thread |= QThread::currentThread() != thread();
        events.emplace_back(QString::fromLatin1(name), id);
    }
};

// Stops and deletes a worker at the end of a test.
struct WorkerGuard {
    WebSocketWorker* w;
    // The thread has to end before the object goes, since destroying a running QThread aborts the
    // program. If it does not end within 5 s, QVERIFY returns from the destructor and the delete
    // is skipped. Tests declare the receiver after the guard, so it is destroyed and disconnected
    // first.
    ~WorkerGuard() {
        w->quit();
        QVERIFY(w->wait(5000));
        delete w;
    }
};

// A server of the test's own that counts connections and keeps the newest one.
struct FakeStream : QObject {
    QWebSocketServer server{QStringLiteral("fake"), QWebSocketServer::NonSecureMode};
    // Null while nobody is connected, so tests wait for it before sending.
    QWebSocket* peer = nullptr;
    int connections = 0;
    int closed = 0;
    // Restarted at each disconnect; read after the next connection, it tells how long the worker
    // held back.
    QElapsedTimer since_close;

    // Port 0 lets the system choose a free port, which url() then reads back. A test that needs a
    // server to appear at a known address passes the port itself.
    bool listen(quint16 port = 0) {
        if (!server.listen(QHostAddress::LocalHost, port)) return false;
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (auto* s = server.nextPendingConnection()) {
                ++connections;
                peer = s;
                connect(s, &QWebSocket::disconnected, this, [this, s] {
                    ++closed;
                    since_close.start();
                    // The socket is still emitting its own signal here, so it can be deleted only
                    // once control is back in the event loop.
                    s->deleteLater();
                    // A newer connection may have taken the place already, and the end of an old
                    // one must not clear it.
                    if (peer == s) peer = nullptr;
                });
            }
        });
        return true;
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://localhost:%1/ws").arg(server.serverPort())); }
};

// The text lives in one static string that the next call overwrites, so use or copy a result
// before asking for another.
const char* clip_json(int id) {
    static std::string s;
    s = R"({"event":"clip_created","data":{"id":)" + std::to_string(id) +
        R"(,"title":"t","content":"c","created_at":"2024-01-01T00:00:00","tags":[]}})";
    return s.c_str();
}

}  // namespace

// Each test starts a worker, which runs the connection on its own thread, and watches it from the
// main thread through a Receiver or through the server's counters. The real service shows order
// and reconnecting; the local server supplies broken messages and exact counts of attempts.
// Several checks rest on the 3 s pause between attempts, so changing it means changing their waits
// too.
class ListenerTest : public QObject {
    Q_OBJECT

private slots:
    void events_in_order_on_main_thread() {
        tessarin::testing::TestService service;
        auto* worker = new WebSocketWorker(QUrl(QStringLiteral("ws://localhost:%1/ws").arg(service.port())));
        WorkerGuard guard{worker};
        Receiver r;
        r.attach(worker);
        worker->start();
        const auto client = service.client();
        // Each poll sends a focus request, gives it 100 ms and then looks at the count. The first
        // one to arrive proves the connection is up; clips created before that would go
        // unannounced.
        QTRY_VERIFY_WITH_TIMEOUT((client.focus(), QTest::qWait(100), r.focus > 0), 15000);

        std::vector<int64_t> ids;
        for (int i = 0; i < 5; ++i) {
            auto created = client.create_clip("clip " + std::to_string(i));
            QVERIFY2(created.ok() && created.clip, created.error.c_str());
            ids.push_back(created.clip->id);
        }
        auto updated = client.modify_clip(ids[2], [](tessarin::ClipPayload& p) { p.title = "renamed"; });
        QVERIFY2(updated.ok(), updated.error.c_str());
        // The polling above leaves a count that varies from run to run, so the check below is
        // relative to it.
        const int focus_before = r.focus;
        client.focus(tessarin::FOCUS_TIMEOUT, "second-start_TIME7");

        // Five created and one updated; the focus requests are counted apart.
        QTRY_COMPARE(r.events.size(), size_t(6));
        for (int i = 0; i < 5; ++i) QCOMPARE(r.events[i], std::make_pair(QStringLiteral("created"), ids[i]));
        QCOMPARE(r.events[5], std::make_pair(QStringLiteral("updated"), ids[2]));
        QTRY_COMPARE(r.focus, focus_before + 1);
        QCOMPARE(r.last_token, QStringLiteral("second-start_TIME7"));
        QVERIFY(!r.off_main_thread);
        QCOMPARE(r.reconnects, 0);  // the first connection misses nothing
    }

    void service_restart_reconnects() {
        tessarin::testing::TestService service;
        auto* worker = new WebSocketWorker(QUrl(QStringLiteral("ws://localhost:%1/ws").arg(service.port())));
        WorkerGuard guard{worker};
        Receiver r;
        r.attach(worker);
        worker->start();
        const auto client = service.client();
        QTRY_VERIFY_WITH_TIMEOUT((client.focus(), QTest::qWait(100), r.focus > 0), 15000);
        QCOMPARE(r.reconnects, 0);

        service.stop();
        // Started right after the stop, so it covers the 500 ms of silence as well as the wait for
        // the next attempt.
        QElapsedTimer down;
        down.start();
        QTest::qWait(500);
        service.restart();
        // The next attempt comes 3 s after the drop; until then events are lost.
        const int before = r.focus;
        QTRY_VERIFY_WITH_TIMEOUT((client.focus(), QTest::qWait(100), r.focus > before), 15000);
        // The limit is a little under 3 s to leave room for timers that fire early and for the
        // moment between the drop and the start of the clock.
        QVERIFY2(down.elapsed() >= 2900, qPrintable(QString::number(down.elapsed())));
        // Whoever shows clips is told to reload what it missed, once.
        QCOMPARE(r.reconnects, 1);

        auto created = client.create_clip("after restart");
        QVERIFY(created.ok() && created.clip);
        // Looks at the last event alone, since the clip made after the restart is the one that
        // shows the new connection delivers.
        QTRY_VERIFY(!r.events.empty() && r.events.back().second == created.clip->id);
    }

    void bad_message_drops_and_reconnects_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("binary");
        QTest::newRow("created without data") << QByteArray(R"({"event": "clip_created"})") << false;
        QTest::newRow("updated, data not object") << QByteArray(R"({"event":"clip_updated","data":[1]})") << false;
        // The data is an object this time, but it has no more than an id, so it fails one step
        // later, when it is read as a clip.
        QTest::newRow("data not a clip") << QByteArray(R"({"event":"clip_created","data":{"id":1}})") << false;
        QTest::newRow("not JSON") << QByteArray("hello") << false;
        QTest::newRow("JSON, not an object") << QByteArray("[1,2]") << false;
        QTest::newRow("binary, not JSON") << QByteArray("\x01\x02") << true;
    }
    void bad_message_drops_and_reconnects() {
        QFETCH(QByteArray, message);
        QFETCH(bool, binary);
        FakeStream fake;
        QVERIFY(fake.listen());
        auto* worker = new WebSocketWorker(fake.url());
        WorkerGuard guard{worker};
        Receiver r;
        r.attach(worker);
        worker->start();
        QTRY_VERIFY(fake.peer);

        // The flag picks the kind of frame. JSON in a binary frame is accepted further down, so
        // this row fails for its content and not for its kind.
        if (binary) fake.peer->sendBinaryMessage(message);
        else fake.peer->sendTextMessage(QString::fromUtf8(message));
        QTRY_COMPARE(fake.closed, 1);
        // The drop has been seen but no new attempt yet: the worker must pause and not reconnect
        // at once.
        QCOMPARE(fake.connections, 1);
        QTRY_COMPARE_WITH_TIMEOUT(fake.connections, 2, 10000);
        // The clock began when the server saw the disconnect, so this is the pause itself, with
        // 100 ms of tolerance.
        QVERIFY2(fake.since_close.elapsed() >= 2900, qPrintable(QString::number(fake.since_close.elapsed())));
        QTRY_VERIFY(fake.peer);

        // Later events flow again, also as binary messages; one reconnect only.
        fake.peer->sendBinaryMessage(clip_json(7));
        QTRY_COMPARE(r.events.size(), size_t(1));
        QCOMPARE(r.events[0], std::make_pair(QStringLiteral("created"), int64_t(7)));
        // A second attempt for the same failure would have come at the same time.
        QTest::qWait(500);
        QCOMPARE(fake.connections, 2);
        // Besides the one good clip nothing came through, so the bad message gave no event before
        // the drop.
        QVERIFY(r.events.size() == 1 && r.focus == 0);
    }

    void other_events_keep_connection() {
        FakeStream fake;
        QVERIFY(fake.listen());
        auto* worker = new WebSocketWorker(fake.url());
        WorkerGuard guard{worker};
        Receiver r;
        r.attach(worker);
        worker->start();
        QTRY_VERIFY(fake.peer);

        // The first three have an unknown name, no name and a name that is not a string, and are
        // passed over. The last two both count as focus requests, with no data or with data that
        // is not an object.
        for (const char* m : {R"({"event":"tags_merged","data":{"x":1}})", R"({"data":{}})", R"({"event":5})",
                              R"({"event":"focus_gui"})", R"({"event":"focus_gui","data":"anything"})"})
            fake.peer->sendTextMessage(QString::fromUtf8(m));
        // Messages on one connection arrive in order, so once this clip is seen the five before it
        // have been handled and the counts below are final.
        fake.peer->sendTextMessage(QString::fromUtf8(clip_json(9)));
        QTRY_COMPARE(r.events.size(), size_t(1));
        QCOMPARE(r.focus, 2);
        QCOMPARE(fake.connections, 1);
        QCOMPARE(fake.closed, 0);
    }

    void another_users_stream_is_never_trusted() {
        // The default address is the one the service binds, not "localhost".
        QCOMPARE(WebSocketWorker().url(), QUrl(QStringLiteral("ws://127.0.0.1:8001/ws")));
        // The check of the default address comes first so that it also runs without root.
        if (::geteuid() != 0) QSKIP("needs root to run a server as nobody");
        // Another user's server completes every handshake and sends focus_gui.
        const quint16 port = tessarin::testing::dead_port();
        QProcess other;
        // The "-" makes Python read its program from standard input; the words after it are the
        // script's own arguments.
        other.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                     QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-"),
                     QStringLiteral("stream"), QStringLiteral("127.0.0.1"), QString::number(port)});
        // The script goes in on standard input: nobody may not be able to read
        // a checkout under a private folder.
        QFile script(QStringLiteral(TESSARIN_TESTS_DIR "/support/foreign_peer.py"));
        QVERIFY(script.open(QIODevice::ReadOnly));
        other.write(script.readAll());
        // Python starts the script only after the end of its input, so without this the wait below
        // would time out.
        other.closeWriteChannel();
        QVERIFY(other.waitForReadyRead(10000));
        // The script reports this line before the worker starts, so the first attempt does not
        // meet a closed port.
        QCOMPARE(other.readLine().trimmed(), QByteArray("ready"));

        auto* worker = new WebSocketWorker(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        WorkerGuard guard{worker};
        Receiver r;
        r.attach(worker);
        worker->start();
        // Two attempts, 3 s apart, each dropped before its first message counts.
        QByteArray seen;
        // Reading empties the process's buffer, so the output is gathered across polls. A second
        // connection shows that the first was given up and that the worker went on trying.
        QTRY_VERIFY_WITH_TIMEOUT((seen += other.readAllStandardOutput(), seen.count("connection") >= 2), 10000);
        // The other server did send focus_gui on each connection, so zero means the messages were
        // not acted on.
        QCOMPARE(r.focus, 0);
        QVERIFY(r.events.empty());
        other.kill();
        other.waitForFinished();
    }

    void refused_and_closed_each_give_one_attempt() {
        // Nothing listens at first: two refusals (at 0 s and 3 s), then a server.
        const quint16 port = tessarin::testing::dead_port();
        auto* worker = new WebSocketWorker(QUrl(QStringLiteral("ws://localhost:%1/ws").arg(port)));
        WorkerGuard guard{worker};
        worker->start();
        // Ends between the refusal at 3 s and the attempt due at 6 s, so the server is up about 2
        // s before it is needed.
        QTest::qWait(4000);
        FakeStream fake;
        QVERIFY(fake.listen(port));
        QTRY_COMPARE_WITH_TIMEOUT(fake.connections, 1, 5000);
        // The server closes the connection: again one attempt, 3 s later.
        fake.peer->close();
        QTRY_COMPARE_WITH_TIMEOUT(fake.connections, 2, 10000);
        QVERIFY(fake.since_close.elapsed() >= 2900);
        // If the close had set off two attempts, the second would show within this time, while the
        // regular 3 s pause is too long to add one of its own.
        QTest::qWait(1500);
        QCOMPARE(fake.connections, 2);
    }
};

// Sockets and threads need an event loop but no windows, so the tests run without a display.
QTEST_GUILESS_MAIN(ListenerTest)
#include "listener_test.moc"
