// The tray's account of captures: the tool tip names the last capture as the
// service announces it, and texts for the balloon come in from other threads.

#include <QApplication>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <thread>

#include "gui/tray_messages.h"
#include "gui/websocket.h"
#include "gui/window.h"
#include "support/test_service.h"

using tessarin::gui::capture_tooltip;
using tessarin::gui::TessarinWindow;
using tessarin::gui::TrayMessages;

namespace {

// Writes the stamp as UTC without a zone mark. The "000" after the milliseconds is literal and
// pads the fraction to six digits: 250 ms becomes ".250000". The default source counts as a
// capture; a test passes another one to get a clip that does not.
tessarin::Clip clip_at(const std::string& title, const QDateTime& utc, const char* source = "hotkey") {
    tessarin::Clip clip;
    clip.title = title;
    clip.source = source;
    clip.created_at = utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000")).toStdString();
    return clip;
}

}  // namespace

// The tool tip is checked first as plain text from a clip and a given "now", then on a real window
// fed by a running service. The message cases follow the two states of TrayMessages: before
// attach() a post waits in a bounded queue, and afterwards it goes out as the message_posted
// signal.
class CaptureFeedbackTest : public QObject {
    Q_OBJECT

private slots:
    void tooltip_text_data() {
        // Noon: a minute earlier is the same day.
        const QDateTime now(QDate::currentDate(), QTime(12, 0));
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("created_at");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QDateTime>("now");
        const QDateTime earlier = now.addSecs(-60);
        // The stamp goes in as UTC while the expected text is formatted from the local time, so
        // the row also checks the conversion. The empty title is unused; clip_at serves here just
        // to write the stamp.
        QTest::newRow("today") << "Notes from the call" << QString::fromStdString(clip_at("", earlier).created_at)
                               << "Tessarin\nLast capture at " + earlier.toString(QStringLiteral("HH:mm")) +
                                      ": Notes from the call" << now;
        // Three days back is another date, so the expected text carries the day as well as the
        // time.
        const QDateTime before = now.addDays(-3);
        QTest::newRow("another day") << "x" << QString::fromStdString(clip_at("", before).created_at)
                                     << "Tessarin\nLast capture at " +
                                            before.toString(QStringLiteral("yyyy-MM-dd HH:mm")) + ": x" << now;
        // The line break and the two blanks after it become a single blank, which keeps the title
        // on one line.
        QTest::newRow("lines on one") << "first line\n  second" << QString::fromStdString(clip_at("", earlier).created_at)
                                      << "Tessarin\nLast capture at " + earlier.toString(QStringLiteral("HH:mm")) +
                                             ": first line second" << now;
        QTest::newRow("unreadable stamp: now") << "y" << "yesterday"
                                               << "Tessarin\nLast capture at " + now.toString(QStringLiteral("HH:mm")) +
                                                      ": y" << now;
    }
    void tooltip_text() {
        QFETCH(QString, title);
        QFETCH(QString, created_at);
        QFETCH(QString, expected);
        // "now" travels with the row because the expected text was built from it; reading the
        // clock again could give another minute or day.
        QFETCH(QDateTime, now);
        tessarin::Clip clip;
        clip.title = title.toStdString();
        clip.created_at = created_at.toStdString();
        QCOMPARE(capture_tooltip(clip, now), expected);
    }

    // Any capture the service stores, from the hot key or from `tessarin capture`.
    void tooltip_follows_the_service() {
        tessarin::testing::TestService service;
        QTemporaryDir dir;
        tessarin::gui::WindowOptions options;
        options.client = service.client();
        // The folder is declared before the window, so it is still there while the window lives
        // and is removed after it.
        options.version_file = dir.filePath(QStringLiteral("version.txt"));
        options.check_for_updates = false;
        TessarinWindow w(options);
        QCOMPARE(w.tray->toolTip(), QStringLiteral("Tessarin"));
        QSignalSpy up(w.ws_worker, &tessarin::gui::WebSocketWorker::focus_requested);
        // An event sent before the listener has connected is lost, so focus requests are repeated
        // until one arrives, for up to 100 rounds of 100 ms. Creating the clip earlier could leave
        // the tool tip unchanged for good.
        for (int i = 0; i < 100 && up.isEmpty(); ++i) {
            service.client().focus();
            up.wait(100);
        }
        QVERIFY(!up.isEmpty());

        auto stored = service.client().create_clip("captured text\nwith a second line");
        QVERIFY(stored.ok());
        // The announcement arrives through the event loop after create_clip has returned, so the
        // comparison is retried. It works from the stored clip, whose stamp the service has set.
        QTRY_COMPARE(w.tray->toolTip(), capture_tooltip(*stored.clip, QDateTime::currentDateTime()));
        QVERIFY(w.tray->toolTip().endsWith(QStringLiteral(": captured text with a second line")));

        // A clip that came from elsewhere is no capture.
        const QString before = w.tray->toolTip();
        // This is a direct call on the window's thread, so the tool tip can be compared at once,
        // without waiting for an event.
        w.note_capture(clip_at("imported", QDateTime::currentDateTime(), "import"));
        QCOMPARE(w.tray->toolTip(), before);
    }

    void messages_wait_for_the_window_then_arrive_on_its_thread() {
        TrayMessages messages;
        // Joining the thread before attach() makes the order certain: all the posts find no window
        // attached. One post more than fits is made, so with room for four, "early 1" is dropped
        // and "early 2" to "early 5" remain.
        std::thread([&] {
            for (size_t i = 1; i <= TrayMessages::MAX_WAITING + 1; ++i)
                messages.post(QStringLiteral("early %1").arg(i), static_cast<int>(i));
        }).join();
        const auto earlier = messages.attach();
        QCOMPARE(earlier.size(), TrayMessages::MAX_WAITING);
        QCOMPARE(earlier.front().first, QStringLiteral("early 2"));  // the oldest gave way
        QCOMPARE(earlier.back().first, QStringLiteral("early 5"));

        QObject receiver;
        QThread* delivered_on = nullptr;
        QString text;
        int shown_ms = 0;
        // The receiver lives on the main thread and is the context of the connection, so a post
        // from another thread is queued and the lambda runs here. That is why it may write to
        // these locals without a lock.
        connect(&messages, &TrayMessages::message_posted, &receiver, [&](const QString& t, int ms) {
            delivered_on = QThread::currentThread();
            text = t;
            shown_ms = ms;
        });
        std::thread([&] { messages.post(QStringLiteral("Failed to send clip: refused"), 10000); }).join();
        // The posting thread has already ended, but the text arrives only when this wait runs the
        // event loop.
        QTRY_COMPARE(text, QStringLiteral("Failed to send clip: refused"));
        QCOMPARE(shown_ms, 10000);
        QCOMPARE(delivered_on, QThread::currentThread());
        // A message sent as a signal must not be kept in the queue as well, or it would be shown
        // twice.
        QVERIFY(messages.attach().empty());
    }

    void window_takes_what_came_before_it() {
        tessarin::testing::TestService service;
        QTemporaryDir dir;
        // Declared before the window, which gets a pointer to it through the options, so it
        // outlives the window.
        TrayMessages messages;
        messages.post(QStringLiteral("Hot-key listener failed to start: Ctrl+Enter is already taken by another program"),
                      10000);
        tessarin::gui::WindowOptions options;
        options.client = service.client();
        options.version_file = dir.filePath(QStringLiteral("version.txt"));
        options.check_for_updates = false;
        options.tray_messages = &messages;
        TessarinWindow w(options);
        QVERIFY(messages.attach().empty());  // the window showed it already
        QSignalSpy posted(&messages, &TrayMessages::message_posted);
        messages.post(QStringLiteral("Captured: x"), 2000);
        // The post and the spy are on the same thread, so the signal is counted before post()
        // returns and no wait is needed.
        QCOMPARE(posted.count(), 1);
    }
};

QTEST_MAIN(CaptureFeedbackTest)
#include "capture_feedback_test.moc"
