// The clip card: its lines, looks and click, and the rename against the real
// service (saved, blank, refused by the service, service down).

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_writes.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "backend_link/client.h"
#include "support/fake_http.h"
#include "support/test_service.h"

using tessarin::Clip;
using tessarin::Tag;
using tessarin::gui::ClipCard;

namespace {

// Builds a clip in memory only, without the service. The id is always 1, which click() checks in
// the signal it receives.
Clip make_clip(std::vector<Tag> tags = {}, std::string title = "A clip") {
    Clip c;
    c.id = 1;
    c.title = std::move(title);
    c.content = "content";
    c.content_type = "text";
    c.tags = std::move(tags);
    c.created_at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    return c;
}

// Style sheet colours reach the palette only once the widget is polished, so polishing is forced
// here. Without it a label not yet shown would report its default colour.
QColor text_color(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}

// The first row (Vertical) or column (Horizontal) of the picture holding a
// pixel of `color`, or -1.
int first_ink_at(const QImage& image, const QColor& color, Qt::Orientation along) {
    // The outer loop walks the asked direction, so the first hit is the smallest row or column.
    // The match is exact: edge pixels blended with the background do not count, only those drawn
    // fully in the colour.
    const bool rows = along == Qt::Vertical;
    const int lines = rows ? image.height() : image.width();
    const int span = rows ? image.width() : image.height();
    for (int i = 0; i < lines; ++i)
        for (int j = 0; j < span; ++j)
            if (image.pixelColor(rows ? j : i, rows ? i : j) == color) return i;
    // Callers must test for this before comparing with an upper limit, since -1 would pass a bare
    // "less than".
    return -1;
}

}  // namespace

// One service lives from initTestCase() to cleanupTestCase(), and only rename() talks to it,
// through stored_clip(). The other tests use clips from make_clip(), so they depend on no stored
// data. Slots ending in _data feed rows to the test of the same name.
class ClipCardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::TestService> service_;

    // A stored clip, tagged when a tag is given.
    Clip stored_clip(const std::string& text, std::optional<Tag> tag = std::nullopt) {
        // Only the text is given at creation, and rename() counts on the clip's title then being
        // that same text. A tag goes in by a second write, whose answer is the clip returned.
        const auto client = service_->client();
        auto created = client.create_clip(text);
        Clip clip = created.clip.value();
        if (tag) {
            auto updated = client.modify_clip(clip.id, [&](tessarin::ClipPayload& p) { p.tag_ids = {tag->id}; });
            clip = updated.clip.value();
        }
        return clip;
    }

private slots:
    void initTestCase() {
        service_ = std::make_unique<tessarin::testing::TestService>();
        // rename() checks the outcome right after the key press, without waiting, so the write and
        // its answer must be finished by then.
        tessarin::gui::set_background_inline(true);
    }
    void cleanupTestCase() { service_.reset(); }

    void tag_line_data() {
        QTest::addColumn<Clip>("clip");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");
        QTest::newRow("two tags: the first alone")
            << make_clip({Tag{1, "work", "#3fb950"}, Tag{2, "home", "#f85149"}}) << "● work" << "#3fb950";
        // An empty colour is not the same as no tag: the name still shows, and only the colour
        // falls back.
        QTest::newRow("empty colour") << make_clip({Tag{1, "work", ""}}) << "● work" << "#4f8ef7";
        QTest::newRow("no tags") << make_clip() << "● Untagged" << "#8b949e";
    }
    void tag_line() {
        QFETCH(Clip, clip);
        QFETCH(QString, text);
        QFETCH(QString, color);
        ClipCard card(clip, QStringLiteral("just now"));
        QCOMPARE(card.tag_label->text(), text);
        QCOMPARE(text_color(card.tag_label).name(), color);
        // pixelSize() gives -1 for a font set in points, so this pins the unit as well as the
        // size.
        QCOMPARE(card.tag_label->font().pixelSize(), 10);
        QVERIFY(card.tag_label->font().bold());
    }

    void lines_and_looks() {
        // Far too long for the card, with a tail that later shows whether the label still holds
        // the whole title.
        Clip clip = make_clip({}, std::string(300, 'w') + " end");
        // Built 59 s after the clip: "just now", and it stays so.
        clip.created_at = "2024-05-10T11:59:01";
        // The current time is passed in, so the age does not depend on the clock: 11:59:01 to
        // 12:00:00 is 59 s. The clip's time carries no zone mark and must be read as UTC to give
        // that.
        auto built = ClipCard::create(clip, nullptr,
                                      QDateTime(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC));
        QVERIFY(built.ok());
        // Created without a parent, so the test has to own the card.
        std::unique_ptr<ClipCard> card(*built);
        QCOMPARE(card->time_label->text(), QStringLiteral("just now"));
        QCOMPARE(text_color(card->time_label).name(), QStringLiteral("#8b949e"));
        QCOMPARE(card->time_label->font().pixelSize(), 10);
        QCOMPARE(text_color(card->name_label).name(), QStringLiteral("#e6edf3"));
        QCOMPARE(card->name_label->font().pixelSize(), 12);
        QVERIFY(card->name_label->wordWrap());
        QCOMPARE(card->name_label->maximumHeight(), 40);
        QCOMPARE(card->cursor().shape(), Qt::PointingHandCursor);

        // One frame rule on the card; the labels, being frames, draw its border too.
        QCOMPARE(card->styleSheet(), ClipCard::normal_look());
        QVERIFY(ClipCard::normal_look().contains(QStringLiteral("QFrame:hover { border-color: #4f8ef7; }")));
        // Shown first, so that the style sheet is applied to the card and its labels before their
        // frame widths are read.
        card->show();
        QCOMPARE(card->frameWidth(), 1);
        QCOMPARE(card->name_label->frameWidth(), 1);
        card->resize(300, card->heightForWidth(300));
        QVERIFY(card->name_label->height() <= 40);
        card->set_selected(true);
        QCOMPARE(card->styleSheet(), ClipCard::selected_look());
        QCOMPARE(card->frameWidth(), 2);
        QCOMPARE(card->tag_label->frameWidth(), 2);

        // A refresh redraws the tag line, returns to the normal look and keeps the name.
        card->clip.title = "renamed elsewhere";
        card->clip.tags = {Tag{4, "new", "#d29922"}};
        card->update_display();
        // The card was still selected here. A refresh drops that look, so whoever refreshes a
        // selected card has to select it again.
        QCOMPARE(card->styleSheet(), ClipCard::normal_look());
        QCOMPARE(card->tag_label->text(), QStringLiteral("● new"));
        QCOMPARE(text_color(card->tag_label).name(), QStringLiteral("#d29922"));
        // "renamed elsewhere" lacks this ending, so the check fails if update_display() copies the
        // clip's title into the label.
        QVERIFY(card->name_label->text().endsWith(QStringLiteral(" end")));
    }

    // A name with line breaks shows from its first line, cut at the bottom; a
    // word too long for the card is cut with an ellipsis and never widens it.
    void long_names_fit_the_card() {
        Clip clip = make_clip({Tag{1, "a-tag-name-without-any-break-that-goes-on-and-on", "#3fb950"}},
                              "first line\nsecond line\nthird line\nfourth line\nfifth line");
        ClipCard card(clip, QStringLiteral("2 days ago"));
        // Text centred vertically would overflow at both ends and lose its first line; aligned to
        // the top, it loses only the last ones.
        QVERIFY(card.name_label->alignment() & Qt::AlignTop);
        card.resize(260, card.heightForWidth(260));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QVERIFY(card.name_label->height() <= 40);
        // The first line's ink starts at the label's top, not above it.
        const int first_ink = first_ink_at(card.name_label->grab().toImage(), QColor(0xe6, 0xed, 0xf3), Qt::Vertical);
        QVERIFY2(first_ink >= 0 && first_ink < card.name_label->fontMetrics().height(),
                 qPrintable(QString::number(first_ink)));

        // With no space to wrap at, this word would force the card wide if the label asked for its
        // full width.
        clip.title = std::string(200, 'W');
        ClipCard wide(clip, QStringLiteral("2 days ago"));
        QVERIFY(wide.minimumSizeHint().width() < 200);
        wide.resize(260, wide.heightForWidth(260));
        wide.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wide));
        QVERIFY(wide.name_label->shown_text().endsWith(QChar(0x2026)));
        // The ellipsis belongs to what is drawn; text() keeps the full title.
        QCOMPARE(wide.name_label->text(), QString::fromStdString(clip.title));
        // right() is the last column inside the rectangle, so in a card 260 wide the label may
        // reach column 259.
        QVERIFY(wide.name_label->geometry().right() < wide.width());
        QVERIFY(wide.tag_label->shown_text().endsWith(QChar(0x2026)));
        // The age stays in view at the right.
        QVERIFY(wide.time_label->isVisible());
        QVERIFY(wide.time_label->geometry().right() < wide.width());
        QVERIFY(wide.time_label->geometry().left() > wide.tag_label->geometry().left());
    }

    // While renaming, the top row keeps its height: no tall empty label boxes.
    void rename_keeps_the_top_row() {
        ClipCard card(make_clip({Tag{1, "work", "#3fb950"}}), QStringLiteral("just now"));
        card.resize(300, card.heightForWidth(300));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        const int tag_height = card.tag_label->height();
        card.activate_rename();
        // The new height may arrive only through the event loop, so this waits for it before the
        // row is measured.
        QTRY_COMPARE(card.height(), 80);
        QCOMPARE(card.tag_label->height(), tag_height);
        QCOMPARE(card.time_label->height(), tag_height);
        // Keeps the editor close under the top row: with the tag's bottom at 30, its top may be at
        // most 41.
        QVERIFY(card.name_edit->geometry().top() < card.tag_label->geometry().bottom() + 12);
    }

    // A right-to-left tag name keeps the bullet at the left, as the sidebar has it.
    void right_to_left_tag_keeps_bullet_side() {
        ClipCard card(make_clip({Tag{1, "עבודה", "#3fb950"}}), QStringLiteral("just now"));
        card.resize(400, card.heightForWidth(400));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Direction is taken from the first strongly directional character, and the bullet is not
        // one. Before a Hebrew name, something left-to-right must therefore precede the bullet,
        // which is why the next check uses endsWith() and not equality.
        QVERIFY(!card.tag_label->text().isRightToLeft());
        QVERIFY(card.tag_label->text().endsWith(QStringLiteral("● עבודה")));
        // Drawn from the left: the bullet, in the tag's colour, comes first.
        const int leftmost = first_ink_at(card.tag_label->grab().toImage(), QColor(0x3f, 0xb9, 0x50), Qt::Horizontal);
        QVERIFY2(leftmost >= 0 && leftmost < 8, qPrintable(QString::number(leftmost)));
    }

    void unreadable_age_builds_no_card() {
        Clip clip = make_clip();
        clip.created_at = "not a time";
        // A time that cannot be parsed gives a failed result instead of a card with a made-up age.
        QVERIFY(!ClipCard::create(clip).ok());
    }

    void click_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("left") << Qt::LeftButton;
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }
    void click() {
        QFETCH(Qt::MouseButton, button);
        ClipCard card(make_clip(), QStringLiteral("just now"));
        card.resize(300, 80);
        card.show();
        QSignalSpy clicked(&card, &ClipCard::clicked);
        QTest::mousePress(card.name_label, button);  // a label passes the press to its card
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked[0][0].value<Clip>().id, 1);
        // A click only emits the signal; the card does not select itself.
        QCOMPARE(card.styleSheet(), ClipCard::normal_look());

        card.activate_rename();
        QTest::mousePress(card.name_edit, button);
        // The count stays at the one click from before: a press inside the open editor is not a
        // click on the card.
        QCOMPARE(clicked.size(), 1);
    }

    // Each rename path: what is typed, which key ends it, and what follows.
    void rename_data() {
        // An empty "stored" sends the row to the failure checks in rename(). The blank row is not
        // a failure: it expects rename_saved with the old title.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("service");  // "live", "unknown clip", "down"
        QTest::addColumn<QString>("stored");   // the title the service holds after, or empty
        QTest::newRow("saved, trimmed, Return") << "  Filed name  " << int(Qt::Key_Return) << "live" << "Filed name";
        QTest::newRow("keypad Enter") << "Keypad" << int(Qt::Key_Enter) << "live" << "Keypad";
        QTest::newRow("blank keeps the title") << "   " << int(Qt::Key_Return) << "live" << "original";
        QTest::newRow("refused by the service") << "Lost" << int(Qt::Key_Return) << "unknown clip" << "";
        QTest::newRow("service down") << "Lost" << int(Qt::Key_Return) << "down" << "";
    }
    void rename() {
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(QString, service);
        QFETCH(QString, stored);

        Clip clip = stored_clip("original");
        const auto client = service_->client();
        // A note saved elsewhere after the card took its copy must survive the rename.
        client.modify_clip(clip.id, [](tessarin::ClipPayload& p) { p.notes = "kept"; });
        // Kept apart from `client`, which must stay connected to read the stored clip back.
        tessarin::Client card_client = client;
        // Changed only in the local copy the card receives, so the service is asked for an id it
        // does not hold.
        if (service == "unknown clip") clip.id = 999999;
        if (service == "down") card_client = tessarin::Client(tessarin::testing::dead_port());

        ClipCard card(clip, QStringLiteral("just now"));
        // The card's owner stores the name it submits and answers it.
        connect(&card, &ClipCard::rename_submitted, &card, [&](qint64 id, const QString& title) {
            // The card submits the name and leaves its editor open until rename_answered() is
            // called. An ok status closes it; a failure keeps it open with the typed text.
            tessarin::gui::store_title(&card, card_client, id, title, [&card](const tessarin::WriteResult& stored) {
                card.rename_answered(stored.ok() ? tessarin::Status() : tessarin::Status::failure(stored.error));
            });
        });
        card.show();
        QSignalSpy saved(&card, &ClipCard::rename_saved);
        card.activate_rename();
        QLineEdit* edit = card.name_edit;
        QVERIFY(edit);
        QVERIFY(card.name_label->isHidden());
        QCOMPARE(edit->text(), QStringLiteral("original"));
        // The whole title starts selected, so typing replaces it.
        QCOMPARE(edit->selectedText(), QStringLiteral("original"));
        QCOMPARE(card.minimumHeight(), 80);
        edit->setText(typed);
        card.activate_rename();  // already open: nothing changes
        QCOMPARE(card.name_edit, edit);
        QCOMPARE(edit->text(), typed);

        // Captures only what the submit prints. It is restored before the checks so that their own
        // messages reach the real output.
        tessarin::testing::StdoutCapture out;
        QTest::keyClick(edit, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        const std::string printed = out.text();
        out.restore();

        if (!stored.isEmpty()) {
            QCOMPARE(saved.size(), 1);
            QCOMPARE(saved[0][0].value<qint64>(), clip.id);
            QVERIFY(!card.name_edit);
            QVERIFY(!card.name_label->isHidden());
            QCOMPARE(card.name_label->text(), stored);
            QCOMPARE(QString::fromStdString(card.clip.title), stored);
            QCOMPARE(card.minimumHeight(), 80);
            // The card lets go of the editor at once, but the object must outlive its own key
            // event and is deleted later by the event loop. The guard has to be set while the
            // editor still exists.
            QPointer<QLineEdit> gone(edit);
            QTRY_VERIFY(!gone);
            auto now_stored = client.get_clip(clip.id);
            QCOMPARE(QString::fromStdString(now_stored->title), stored);
            // The card's copy of the clip predates the note, so writing that whole copy back would
            // erase it.
            QCOMPARE(now_stored->notes.value_or(""), std::string("kept"));
            QCOMPARE(printed, std::string());
        } else {
            QCOMPARE(saved.size(), 0);
            QCOMPARE(card.name_edit, edit);
            QCOMPARE(edit->text(), typed);
            QVERIFY(card.name_label->isHidden());
            QCOMPARE(card.clip.title, std::string("original"));
            // rfind() from position 0 matches only at the start, so nothing may be printed ahead
            // of the message.
            QVERIFY2(printed.rfind("Error saving name: ", 0) == 0, printed.c_str());
            // Only a service that answers has a status to report; the dead port gives none.
            if (service == "unknown clip") QVERIFY2(printed.find("HTTP 404") != std::string::npos, printed.c_str());
        }
    }
};

// Widgets need the QApplication this main creates. The moc include must follow the class, as
// Q_OBJECT is used in a source file.
QTEST_MAIN(ClipCardTest)
#include "test_clip_card.moc"
