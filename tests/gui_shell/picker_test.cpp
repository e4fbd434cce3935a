// The picker's keys against the real service, offscreen: filtering, moving,
// choosing by Enter, Shift+Enter and Ctrl+n, Escape, opening again, and a
// desktop without a way to paste. The paste itself is a stand-in that counts
// chords; the end-to-end test sends real ones.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gui/background_mode.h"
#include "gui/picker.h"
#include "inject/paste.h"
#include "support/test_service.h"

using tessarin::gui::Picker;

namespace {

// Counts Shift+Insert chords alone, so a picker that sent some other chord would leave the count
// at 0 and fail the Enter case. The result it returns is default-constructed for every chord, and
// the Enter test expects no notice after it.
class CountingInjector : public tessarin::inject::Injector {
public:
    // Atomic, so a paste made on another thread is counted without a data race.
    std::atomic<int> pastes{0};
    std::string_view kind() const override { return "counting"; }
    tessarin::inject::PasteResult paste(tessarin::inject::Chord chord) override {
        if (chord == tessarin::inject::Chord::shift_insert) ++pastes;
        return {};
    }
};

}  // namespace

// The service and its clips live through all the test functions, which Qt Test runs in the order
// of declaration. filters_and_moves expects the clips in order of creation, so it has to run
// before the test that chooses clips and thereby moves them to the front.
class PickerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tessarin::testing::TestService> service_;
    // Indexes 0 to 11 are the notes, 12 is "Alpha report" and 13 is "alphabet soup"; the expected
    // ids below lean on these positions.
    std::vector<int64_t> ids_;  // oldest first

    tessarin::Client client() const { return service_->client(); }

    // Takes two writes, because create_clip is given the content alone and the title is set by
    // changing the stored clip. Returns 0 when the clip could not be created.
    int64_t add(const std::string& title, const std::string& content) {
        auto w = client().create_clip(content);
        if (!w.clip) return 0;
        client().modify_clip(w.clip->id, [&](tessarin::ClipPayload& p) { p.title = title; });
        return w.clip->id;
    }
    // The clip the empty query puts first: the one used last.
    int64_t first_pick() const {
        // Asks for one row only. A failed request and an empty answer both give 0.
        auto r = client().pick("", 1);
        return r.ok() && !r->empty() ? r->front().id : 0;
    }
    // Sends keys to the search field and never to the list, so the arrow, page and Enter tests
    // also cover the picker passing keys on from the field.
    static void type(Picker& p, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(p.search_field(), static_cast<Qt::Key>(key), mods);
    }

private slots:
    void initTestCase() {
        service_ = std::make_unique<tessarin::testing::TestService>();
        // With background work run inline, rows and stored uses can be compared right after a key
        // press, without waiting.
        tessarin::gui::set_background_inline(true);
        for (int i = 0; i < 12; ++i) ids_.push_back(add("note " + std::to_string(i), "text of note " + std::to_string(i)));
        ids_.push_back(add("Alpha report", "quarterly numbers\nsecond line"));
        ids_.push_back(add("alphabet soup", "letters"));
    }
    void cleanupTestCase() { service_.reset(); }

    void filters_and_moves() {
        Picker p(client(), std::make_shared<CountingInjector>());
        p.open();
        QVERIFY(p.isVisible());
        QVERIFY(p.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(p.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(p.size(), QSize(Picker::WIDTH, Picker::HEIGHT));
        QCOMPARE(p.shown_ids().size(), ids_.size());
        QCOMPARE(p.shown_ids().front(), ids_.back());  // newest first
        QCOMPARE(p.rows()->currentRow(), 0);

        QTest::keyClicks(p.search_field(), QStringLiteral("alph"));
        // Case is ignored and both titles match "alph". The newer clip comes first, hence index 13
        // before 12.
        QCOMPARE(p.shown_ids(), (std::vector<int64_t>{ids_[13], ids_[12]}));
        p.search_field()->clear();
        QCOMPARE(p.shown_ids().size(), ids_.size());

        const int last = static_cast<int>(ids_.size()) - 1;
        // Each move starts from the row the one before it left. With 14 clips the last row is 13:
        // Down there stays at 13 and Up at 0 stays at 0, so the list does not wrap. A row of -1
        // means "somewhere past row 1", since the length of a page depends on how many rows fit.
        const struct {
            int key;
            int row;
        } moves[] = {
            {Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}, {Qt::Key_End, last}, {Qt::Key_Down, last},
            {Qt::Key_Home, 0}, {Qt::Key_Up, 0},   {Qt::Key_PageDown, -1}, {Qt::Key_PageUp, 0},
        };
        for (const auto& m : moves) {
            type(p, m.key);
            if (m.row >= 0) QCOMPARE(p.rows()->currentRow(), m.row);
            else QVERIFY(p.rows()->currentRow() > 1);
        }
        // Opening again while open moves one row down.
        p.open();
        // PageUp left the selection on row 0, so one more open() gives row 1.
        QCOMPARE(p.rows()->currentRow(), 1);
        QVERIFY(p.isVisible());
        // A new opening starts empty, at the top.
        QTest::keyClicks(p.search_field(), QStringLiteral("soup"));
        // The picker has to be hidden first: open() on a visible picker moves the selection
        // instead of starting afresh.
        p.hide();
        p.open();
        QCOMPARE(p.search_field()->text(), QString());
        QCOMPARE(p.rows()->currentRow(), 0);
    }

    void escape_changes_nothing() {
        auto injector = std::make_shared<CountingInjector>();
        Picker p(client(), injector);
        // A known text on the clipboard makes an unwanted copy show up in the comparison below.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        const int64_t first = first_pick();
        p.open();
        // Moves off the first row, so that a use wrongly recorded by Escape would put a different
        // clip first.
        type(p, Qt::Key_Down);
        type(p, Qt::Key_Escape);
        QVERIFY(!p.isVisible());
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(injector->pastes.load(), 0);
        QCOMPARE(first_pick(), first);
    }

    void enter_pastes_and_shift_enter_copies() {
        auto injector = std::make_shared<CountingInjector>();
        Picker p(client(), injector);
        QSignalSpy chosen(&p, &Picker::chosen);
        QSignalSpy notices(&p, &Picker::notice);

        // The pastes column is a running total over the cases: Enter makes it 1, Shift+Enter
        // leaves it at 1 and Ctrl+3 makes it 2. The order of the rows matters too. Choosing note
        // 11, already the newest note, leaves the notes in the order 11, 10, 9, so the third row
        // is note 9.
        const struct {
            QString typed;
            int key;
            Qt::KeyboardModifiers mods;
            int64_t id;
            QString content;
            int pastes;
        } cases[] = {
            {QStringLiteral("alpha r"), Qt::Key_Return, Qt::NoModifier, ids_[12], QStringLiteral("quarterly numbers\nsecond line"), 1},
            {QStringLiteral("note"), Qt::Key_Enter, Qt::ShiftModifier, ids_[11], QStringLiteral("text of note 11"), 1},
            // Ctrl+3: the third row, here the third newest note.
            {QStringLiteral("note"), Qt::Key_3, Qt::ControlModifier, ids_[9], QStringLiteral("text of note 9"), 2},
        };
        for (const auto& c : cases) {
            p.open();
            QTest::keyClicks(p.search_field(), c.typed);
            type(p, c.key, c.mods);
            QVERIFY(!p.isVisible());
            QCOMPARE(QApplication::clipboard()->text(), c.content);
            // Takes the newest emission off the spy, so each case reads its own and not one left
            // from an earlier pass.
            QCOMPARE(chosen.takeLast().at(0).toLongLong(), c.id);
            QCOMPARE(injector->pastes.load(), c.pastes);
            // The use is recorded: the empty query puts it first.
            QCOMPARE(first_pick(), c.id);
        }
        QCOMPARE(notices.count(), 0);
        // Ctrl+n past the last row chooses nothing.
        p.open();
        // "soup" leaves a single row, so Ctrl+9 points past the end and the picker must stay open.
        QTest::keyClicks(p.search_field(), QStringLiteral("soup"));
        type(p, Qt::Key_9, Qt::ControlModifier);
        QVERIFY(p.isVisible());
    }

    void without_a_way_to_paste_it_copies_and_says_so() {
        Picker p(client(), tessarin::inject::make_unavailable_injector("no way here"));
        QSignalSpy notices(&p, &Picker::notice);
        QSignalSpy done(&p, &Picker::paste_done);
        p.open();
        QTest::keyClicks(p.search_field(), QStringLiteral("soup"));
        // Plain Enter, the key that would paste if there were a way to. The clip still reaches the
        // clipboard, the notice names it by its title, and paste_done reports false.
        type(p, Qt::Key_Return);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("letters"));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("Copied: alphabet soup — press Ctrl+V to paste"));
        QCOMPARE(done.at(0).at(0).toBool(), false);
    }
};

QTEST_MAIN(PickerTest)
#include "picker_test.moc"
