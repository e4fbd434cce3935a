// The interface helpers: the age text against a fixed "now", and the last-used
// tag through the real service and a dead port.

#include "gui/utils.h"

#include <QTest>

#include "support/test_service.h"

using tessarin::gui::format_timestamp;
using tessarin::gui::TimestampError;

// QTest runs a slot ending in `_data` first and then the slot of the same name once for each row
// it made. The last-tag cases have no rows and set up their own client, so no case depends on
// another.
class UtilsTest : public QObject {
    Q_OBJECT

private slots:
    void age_text_data() {
        QTest::addColumn<QString>("created_at");
        QTest::addColumn<QString>("text");
        // now = 2024-05-10T12:00:00Z
        QTest::newRow("59.9 s") << "2024-05-10T11:59:00.100" << "just now";
        // An age of -300 s is below the one-minute limit too, so a clock that runs ahead gives no
        // negative text.
        QTest::newRow("5 min in the future") << "2024-05-10T12:05:00" << "just now";
        QTest::newRow("exactly 60 s") << "2024-05-10T11:59:00" << "1 min ago";
        QTest::newRow("3599 s") << "2024-05-10T11:00:01" << "59 min ago";
        QTest::newRow("exactly 3600 s") << "2024-05-10T11:00:00" << "1 hr ago";
        QTest::newRow("86399 s") << "2024-05-09T12:00:01" << "23 hr ago";
        QTest::newRow("exactly 86400 s") << "2024-05-09T12:00:00" << "1 days ago";
        // 90000 s divided by 86400 rounds down to 1, and the plural stays even for one day.
        QTest::newRow("25 h") << "2024-05-09T11:00:00" << "1 days ago";
        QTest::newRow("400 days") << "2023-04-06T12:00:00" << "400 days ago";
        QTest::newRow("10000 days, no separators") << "1996-12-23T12:00:00" << "10000 days ago";
        // The offset is dropped, not applied: 11:00+02:00 reads as 11:00 UTC.
        QTest::newRow("offset +02:00") << "2024-05-10T11:00:00+02:00" << "1 hr ago";
        // Applying the offset would give 16:00 UTC, a future time that reads "just now".
        QTest::newRow("offset -0500") << "2024-05-10T11:00:00-0500" << "1 hr ago";
        // The fraction counts here: 11:30:00.123456 is about 1799.88 s before noon, which rounds
        // down to 29 min, while 11:30:00 exactly would give 30.
        QTest::newRow("trailing Z, fraction dropped") << "2024-05-10T11:30:00.123456Z" << "29 min ago";
        QTest::newRow("a date alone is midnight") << "2024-05-10" << "12 hr ago";
        QTest::newRow("blank separator, no seconds") << "2024-05-10 10:59" << "1 hr ago";
    }
    void age_text() {
        QFETCH(QString, created_at);
        QFETCH(QString, text);
        const QDateTime now(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC);
        QCOMPARE(format_timestamp(created_at.toStdString(), now), text);
    }

    void unreadable_text_is_an_error_data() {
        QTest::addColumn<QString>("created_at");
        // The whole text must be a real date and time: a bare point without digits or a trailing
        // blank is enough to refuse it.
        for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30", "2024-05-10T24:00:00",
                                "2024-05-10T12:00:00.",
                                "2024-05-10T12:00:00 ", "10/05/2024"})
            QTest::newRow(bad) << QString::fromLatin1(bad);
    }
    void unreadable_text_is_an_error() {
        QFETCH(QString, created_at);
        // Both entry points must refuse the same text, one by throwing and the other through its
        // result.
        QVERIFY_THROWS_EXCEPTION(TimestampError, format_timestamp(created_at.toStdString()));
        QVERIFY(!tessarin::gui::try_format_timestamp(created_at.toStdString()).ok());
    }

    void last_tag_through_the_service() {
        tessarin::testing::TestService service;
        const auto client = service.client();
        QCOMPARE(tessarin::gui::get_last_tag(client), std::nullopt);
        tessarin::gui::save_last_tag(client, 7);
        QCOMPARE(tessarin::gui::get_last_tag(client), std::optional<int64_t>(7));
    }

    void last_tag_with_the_service_down() {
        const tessarin::Client client(tessarin::testing::dead_port());
        // A service that is down reads the same as a tag never saved, so callers cannot tell the
        // two apart.
        QCOMPARE(tessarin::gui::get_last_tag(client), std::nullopt);
        tessarin::gui::save_last_tag(client, 7);  // silent
    }
};

QTEST_GUILESS_MAIN(UtilsTest)
#include "test_utils.moc"
