/*
 * Drives a TagSidebar widget against a local test service with real mouse and key events, then
 * checks three things: the widget's public state, the signals it emitted, and what the service
 * stored. One service with three tags is shared by the whole run, and background work is made
 * inline, so results can be checked right after the event that caused them. Tests that need an
 * empty service or one they can leave stopped build their own. Tags created by one test stay for
 * the later ones, so the declaration order of the slots, which is the order Qt Test runs them in,
 * matters.
 */
#include "gui/background_mode.h"
#include "gui/tag_sidebar.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include "support/test_service.h"

using tessarin::Clip;
using tessarin::ClipPayload;
using tessarin::Client;
using tessarin::gui::TagSidebar;
using tessarin::testing::TestService;

namespace {

// The same colour as the "#4f8ef7" that outlined() searches for; it is also what a tag without a
// colour is drawn in.
const QColor ACCENT(0x4f, 0x8e, 0xf7);

// Standard output while it lives, for the failure lines.
class StdoutCapture {
public:
    // The file must be open before handle() gives a usable descriptor. The flush sends text
    // already buffered to the real output, which would otherwise end up in the file once the
    // descriptor is swapped.
    StdoutCapture() {
        file_.open();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    // Ends the capture: restore() flushes what stdio still holds into the file before it is read.
    // The duplicated descriptor shares the file's offset, which the writes have moved to the end,
    // hence the seek to 0. Anything printed after this call goes to the real output.
    QString text() {
        restore();
        file_.seek(0);
        return QString::fromUtf8(file_.readAll());
    }

private:
    // Runs at most once per capture. After text() has called it, saved_ is -1 and the destructor's
    // call returns at once, so the saved descriptor is not closed twice. The flush comes before
    // dup2, or the last buffered lines would go to the real output.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    // Duplicate of the original standard output, owned by this object; negative once it has been
    // put back.
    int saved_ = -1;
};

// Filtering hides items instead of removing them, so the texts are collected by the hidden flag,
// in row order.
QStringList visible_rows(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (!list->item(i)->isHidden()) out << list->item(i)->text();
    return out;
}

// Clicks the centre of the row as a user would. visualItemRect is in viewport coordinates, so the
// event goes to the viewport and not to the list itself. QVERIFY returns from this helper only: on
// a bad rectangle the test is marked failed, but the caller carries on.
void click_row(TagSidebar& sidebar, int row) {
    QListWidget* list = sidebar.tag_list;
    const QRect rect = list->visualItemRect(list->item(row));
    QVERIFY(rect.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// Reads the highlight from the style sheet text; the search is case-sensitive, so the sidebar has
// to write the colour in lower case.
bool outlined(const TagSidebar& sidebar) { return sidebar.styleSheet().contains(QStringLiteral("#4f8ef7")); }

// Signals of the sidebar as text: "S{id}", "D", "C{id}".
class SignalLog : public QObject {
public:
    // Records from construction on, so tests create it after their setup clicks, or clear log, to
    // see only the signals of the step under test. Passing this as context ends the connections
    // when the log is destroyed.
    explicit SignalLog(TagSidebar& s) {
        connect(&s, &TagSidebar::tag_selected, this, [this](int id) { log << QStringLiteral("S%1").arg(id); });
        connect(&s, &TagSidebar::tag_deselected, this, [this] { log << QStringLiteral("D"); });
        connect(&s, &TagSidebar::tag_confirmed, this, [this](int id) { log << QStringLiteral("C%1").arg(id); });
    }
    QStringList log;
};

}  // namespace

// Each slot may have a partner ending in _data whose rows run it once each. Qt Test calls
// initTestCase once before all of them and init before every single run.
class TestTagSidebar : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    Client client() const { return service->client(); }
    // Ids the service gave the three tags. In a new sidebar they are rows 1, 2 and 3, below "All
    // Clips" in row 0.
    int64_t alpha = 0, beta = 0, gamma = 0;

    // Mouse clicks need a laid-out, exposed window, hence the fixed size and the wait. It fails
    // with qFatal because QVERIFY expands to a plain return, which a function with a result cannot
    // use.
    std::unique_ptr<TagSidebar> make_sidebar() {
        auto s = std::make_unique<TagSidebar>(client());
        s->resize(220, 500);
        s->show();
        if (!QTest::qWaitForWindowExposed(s.get())) qFatal("sidebar not exposed");
        return s;
    }

    // Stores a clip in the shared service and returns the record as it was at that moment; later
    // changes in the service do not reach this copy.
    Clip capture(const std::string& text) {
        auto w = client().create_clip(text);
        if (!w.ok() || !w.clip) qFatal("capture failed: %s", w.error.c_str());
        return *w.clip;
    }

    // Asks the service again each time, so a test sees what was really filed and not what the
    // sidebar believes.
    std::vector<int64_t> stored_tags(int64_t clip_id) {
        auto c = client().get_clip(clip_id);
        if (!c) qFatal("clip %lld unreadable", static_cast<long long>(clip_id));
        return c->tag_ids();
    }

    std::optional<int64_t> last_tag() { return client().get_last_tag(); }

private slots:
    void initTestCase() {
        service = std::make_unique<TestService>();
        // Every answer lands before the call that asked returns.
        tessarin::gui::set_background_inline(true);
        // Posts a raw JSON body, which lets the third tag leave out its colour. A failed request
        // and an unparsable answer end in the same qFatal, since no test can run without these
        // ids.
        auto add = [&](const std::string& body) {
            auto j = client().request_json("POST", "/tags/", body, tessarin::INTERFACE_TIMEOUT);
            auto t = j ? tessarin::Tag::from_json(*j) : tessarin::Result<tessarin::Tag>::failure(j.error());
            if (!t) qFatal("tag: %s", t.error().c_str());
            return t->id;
        };
        alpha = add("{\"name\":\"alpha\",\"color\":\"#3fb950\"}");
        beta = add("{\"name\":\"Beta\",\"color\":\"#f85149\"}");
        gamma = add("{\"name\":\"gamma\"}");  // no colour: shown in the default one
    }

    // Clears the last-used tag, which a click or a confirm in the previous run may have stored; 0
    // reads back as no tag. Tags and clips are not reset.
    void init() { client().save_last_tag(0); }

    // With nothing answering on the port the constructor must still leave a usable sidebar: the
    // "All Clips" row, its id -1 in tag_ids, and a working form.
    void service_down_at_construction() {
        TagSidebar s(Client(tessarin::testing::dead_port()));
        QCOMPARE(s.tag_list->count(), 1);
        QCOMPARE(s.tag_list->item(0)->text(), QStringLiteral("All Clips"));
        QCOMPARE(s.tag_ids, std::vector<int64_t>{-1});
        QCOMPARE(s.tag_list->currentRow(), 0);
        QCOMPARE(s.active_tag_row, 0);
        QVERIFY(!outlined(s));
        QVERIFY(s.add_tag_form->isHidden());
        s.show_add_tag();
        // The proposed name counts from the listed rows: only "All Clips" gives "tag1", and three
        // tags below it give "tag4" in the next test. It is selected so that typing replaces it.
        QCOMPARE(s.tag_name_input->text(), QStringLiteral("tag1"));
        QCOMPARE(s.tag_name_input->selectedText(), QStringLiteral("tag1"));
        QVERIFY(!s.add_tag_form->isHidden());
        QVERIFY(s.add_btn->isHidden());
        QCOMPARE(s.selected_color, QStringLiteral("#4f8ef7"));
    }

    void rows_from_service() {
        TagSidebar s(client());
        QCOMPARE(visible_rows(s.tag_list),
                 (QStringList{"All Clips", "● alpha", "● Beta", "● gamma"}));
        // tag_ids runs parallel to the list rows: the id at index i belongs to row i, and -1
        // stands for "All Clips".
        QCOMPARE(s.tag_ids, (std::vector<int64_t>{-1, alpha, beta, gamma}));
        QCOMPARE(s.tag_list->item(1)->foreground().color(), QColor(0x3f, 0xb9, 0x50));
        QCOMPARE(s.tag_list->item(3)->foreground().color(), ACCENT);  // no colour given
        s.show_add_tag();
        QCOMPARE(s.tag_name_input->text(), QStringLiteral("tag4"));
    }

    // Signals are written with row numbers, which click_rule turns into ids. A second click on the
    // active tag clears the filter, while "All Clips" has nothing to clear and is selected again.
    void click_rule_data() {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QStringList>("emitted");  // S{row}: tag_selected of that row's id
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("saved_row");  // 0: no last-used tag stored
        QTest::newRow("All Clips twice") << QList<int>{0, 0} << QStringList{"S0", "S0"} << 0 << 0;
        // Clearing the filter returns to row 0 but leaves the last-used tag stored, so saved_row
        // stays 1.
        QTest::newRow("tag, same tag") << QList<int>{1, 1} << QStringList{"S1", "D"} << 0 << 1;
        QTest::newRow("tag three times") << QList<int>{1, 1, 1} << QStringList{"S1", "D", "S1"} << 1 << 1;
        QTest::newRow("tag, other tag") << QList<int>{1, 2} << QStringList{"S1", "S2"} << 2 << 2;
        // "All Clips" is not a tag to remember: the last-used tag is still that of row 2.
        QTest::newRow("tag, All Clips") << QList<int>{2, 0} << QStringList{"S2", "S0"} << 0 << 2;
        QTest::newRow("tag, All, same tag") << QList<int>{2, 0, 2} << QStringList{"S2", "S0", "S2"} << 2 << 2;
    }

    void click_rule() {
        QFETCH(QList<int>, clicks);
        QFETCH(QStringList, emitted);
        QFETCH(int, active);
        QFETCH(int, saved_row);
        auto s = make_sidebar();
        SignalLog log(*s);
        for (int row : clicks) click_row(*s, row);

        QStringList expected;
        // For example "S2" becomes "S" plus the id in tag_ids[2], and "S0" becomes "S-1"; "D"
        // carries no row and is kept as it is.
        for (const QString& sig : emitted)
            expected << (sig.startsWith('S') ? QStringLiteral("S%1").arg(s->tag_ids[sig.mid(1).toInt()]) : sig);
        QCOMPARE(log.log, expected);
        QCOMPARE(s->active_tag_row, active);
        QCOMPARE(s->tag_list->currentRow(), active);
        const auto saved = last_tag();
        QCOMPARE(saved.value_or(0), saved_row == 0 ? 0 : s->tag_ids[saved_row]);
    }

    // The filter matches the displayed text, bullet included, without regard to case. So "●"
    // leaves out "All Clips", and "● b" finds only "● Beta".
    void filtering_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("ALL") << "ALL" << QStringList{"All Clips"};
        QTest::newRow("bullet alone") << "●" << QStringList{"● alpha", "● Beta", "● gamma"};
        QTest::newRow("bullet and space, case") << "● b" << QStringList{"● Beta"};
        QTest::newRow("a everywhere") << "A" << QStringList{"All Clips", "● alpha", "● Beta", "● gamma"};
        QTest::newRow("no match") << "zzz" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{"All Clips", "● alpha", "● Beta", "● gamma"};
    }

    void filtering() {
        QFETCH(QString, text);
        QFETCH(QStringList, shown);
        auto s = make_sidebar();
        click_row(*s, 1);  // a hidden row may stay active
        SignalLog log(*s);
        // Hides all rows but gamma first, so the second filter has to bring rows back as well as
        // hide them.
        s->filter_tags(QStringLiteral("gamma"));
        s->filter_tags(text);
        QCOMPARE(visible_rows(s->tag_list), shown);
        QCOMPARE(s->tag_list->count(), 4);
        QCOMPARE(s->active_tag_row, 1);
        QCOMPARE(s->tag_list->currentRow(), 1);
        QVERIFY(log.log.isEmpty());
        s->clear_filter();
        QCOMPARE(visible_rows(s->tag_list).size(), 4);
    }

    // The steps build on each other: the list goes from 4 rows to 5 with "work", stays at 5
    // through the failures, and reaches 6 with "other". Both tags remain in the shared service, so
    // tests that expect exactly three tags have to be declared above this one.
    void save_tag() {
        auto s = make_sidebar();
        SignalLog log(*s);
        auto* save_btn = s->findChild<QPushButton*>(QStringLiteral("save_btn"));
        QVERIFY(save_btn);
        const size_t tags_before = client().list_tags().items.size();

        // Blank: nothing sent, the form stays open.
        s->show_add_tag();
        s->tag_name_input->setText(QStringLiteral("   "));
        QTest::mouseClick(save_btn, Qt::LeftButton);
        QCOMPARE(client().list_tags().items.size(), tags_before);
        QVERIFY(!s->add_tag_form->isHidden());

        // Success with a chosen swatch.
        s->show_add_tag();
        // The outer spaces must be trimmed: the row and the stored tag are both checked against
        // plain "work".
        s->tag_name_input->setText(QStringLiteral("  work  "));
        QTest::mouseClick(s->swatch_buttons[2].first, Qt::LeftButton);
        QCOMPARE(s->selected_color, QStringLiteral("#f85149"));
        // Exactly one swatch may carry the white border, the one at index 2 that was just clicked.
        for (size_t i = 0; i < s->swatch_buttons.size(); ++i)
            QCOMPARE(s->swatch_buttons[i].first->styleSheet().contains("2px solid #ffffff"), i == 2);
        QTest::mouseClick(save_btn, Qt::LeftButton);
        // Rows 0 to 3 were there before, so the new tag is row 4, the last one.
        const int row = s->tag_list->count() - 1;
        QCOMPARE(row, 4);
        QCOMPARE(s->tag_list->item(row)->text(), QStringLiteral("● work"));
        QCOMPARE(s->tag_list->item(row)->foreground().color(), QColor(0xf8, 0x51, 0x49));
        const auto tags = client().list_tags().items;
        QCOMPARE(tags.back().name, std::string("work"));
        QCOMPARE(tags.back().color, std::string("#f85149"));
        QCOMPARE(s->tag_ids.back(), tags.back().id);
        // The feed still shows all clips: "All Clips" stays the highlighted row.
        QCOMPARE(s->active_tag_row, 0);
        QCOMPARE(s->tag_list->currentRow(), 0);
        QVERIFY(s->add_tag_form->isHidden());
        QVERIFY(!s->add_btn->isHidden());
        QVERIFY(log.log.isEmpty());
        QVERIFY(!last_tag());
        // A click on the new row filters by it (not a first click that clears).
        click_row(*s, row);
        QCOMPARE(log.log, QStringList{QStringLiteral("S%1").arg(tags.back().id)});
        log.log.clear();

        // Failure: the name exists. The error shows under the field, in the error
        // colour; the typed name stays, and saving again sends that name again.
        click_row(*s, 1);
        s->show_add_tag();
        // Opening the form again drops the swatch chosen for the previous tag and goes back to the
        // default colour.
        QCOMPARE(s->selected_color, QStringLiteral("#4f8ef7"));
        s->tag_name_input->setText(QStringLiteral("work"));
        QTest::mouseClick(save_btn, Qt::LeftButton);
        QCOMPARE(s->tag_name_input->text(), QStringLiteral("work"));
        const QString error = s->tag_error_label->text();
        QVERIFY2(error.startsWith(QStringLiteral("Error: HTTP 409: ")), qPrintable(error));
        QVERIFY(s->tag_error_label->isVisible());
        QCOMPARE(s->tag_error_label->palette().color(QPalette::WindowText), QColor(0xf8, 0x51, 0x49));
        QCOMPARE(s->tag_list->count(), 5);
        // The failed save leaves the filter on alpha, the row clicked just before the form was
        // opened.
        QCOMPARE(s->active_tag_row, 1);
        QVERIFY(!s->add_tag_form->isHidden());
        QTest::mouseClick(save_btn, Qt::LeftButton);
        QCOMPARE(s->tag_list->count(), 5);
        QCOMPARE(client().list_tags().items.size(), tags.size());
        QVERIFY(s->tag_error_label->text().startsWith(QStringLiteral("Error: HTTP 409: ")));

        // A long failure stays inside the sidebar rather than widening it.
        const int least = s->minimumSizeHint().width();
        s->tag_error_label->setText(error + QString(300, QLatin1Char('x')));
        QCOMPARE(s->minimumSizeHint().width(), least);
        // Layout happens later in the event loop, so the geometry is polled instead of read once.
        QTRY_VERIFY(s->tag_error_label->geometry().right() < s->add_tag_form->width());

        // A blank name says so; a good one clears the message.
        s->tag_name_input->setText(QStringLiteral("  "));
        QTest::mouseClick(save_btn, Qt::LeftButton);
        QCOMPARE(s->tag_error_label->text(), QStringLiteral("Enter a name"));
        s->tag_name_input->setText(QStringLiteral("other"));
        QTest::mouseClick(save_btn, Qt::LeftButton);
        QCOMPARE(s->tag_list->count(), 6);
        QVERIFY(s->tag_error_label->isHidden());
        QCOMPARE(s->active_tag_row, 1);  // still the feed's filter
    }

    // The keypad key has its own key code and modifier, and Ctrl is held in the last row; all
    // three must act alike.
    void enter_on_list_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier);
    }

    void enter_on_list() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        auto s = make_sidebar();
        SignalLog log(*s);
        // The list view's own reaction to Enter would show up here. A count of 0 means the key was
        // handled before the view acted on it.
        QSignalSpy activated(s->tag_list, &QListWidget::activated);
        click_row(*s, 2);
        log.log.clear();

        // Nothing pending: the key is consumed and does nothing.
        QTest::keyClick(s->tag_list, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(activated.count(), 0);
        QVERIFY(log.log.isEmpty());

        const Clip clip = capture("enter on list");
        // The click on row 2 stored beta as the last-used tag. The outline is switched on
        // separately by set_highlighted, and a successful confirm has to remove it.
        s->set_pending_clip(clip);  // last-used tag is row 2's: preselected
        s->set_highlighted(true);
        QTest::keyClick(s->tag_list, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(activated.count(), 0);
        QCOMPARE(stored_tags(clip.id), std::vector<int64_t>{beta});
        QCOMPARE(log.log, QStringList{QStringLiteral("C%1").arg(beta)});
        QVERIFY(!s->pending_clip);
        QVERIFY(!outlined(*s));
    }

    // During a triage the list's current row and active_tag_row part ways: arrow keys move only
    // the current row, here from 1 to 3, and Enter files under that one. The feed's filter stays
    // on row 1 and no tag_selected is sent.
    void enter_after_arrow_keys() {
        auto s = make_sidebar();
        click_row(*s, 1);
        const Clip clip = capture("arrow keys");
        s->set_pending_clip(clip);
        QCOMPARE(s->active_tag_row, 1);
        SignalLog log(*s);
        s->tag_list->setFocus();
        QTest::keyClick(s->tag_list, Qt::Key_Down);
        QTest::keyClick(s->tag_list, Qt::Key_Down);
        QCOMPARE(s->tag_list->currentRow(), 3);
        QCOMPARE(s->active_tag_row, 1);
        QTest::keyClick(s->tag_list, Qt::Key_Return);
        QCOMPARE(stored_tags(clip.id), std::vector<int64_t>{gamma});
        QCOMPARE(log.log, QStringList{QStringLiteral("C%1").arg(gamma)});  // no tag_selected
        QCOMPARE(last_tag(), std::optional<int64_t>(gamma));
        // The triage is over: the row of the feed's filter is highlighted again.
        QCOMPARE(s->active_tag_row, 1);
        QCOMPARE(s->tag_list->currentRow(), 1);
    }

    // The highlighted row is the feed's filter once a triage is over, whether
    // it ended filed or given up.
    void filter_row_after_triage_data() {
        QTest::addColumn<QList<int>>("clicks");  // before the capture
        QTest::addColumn<bool>("confirm");       // Enter, or the triage given up
        QTest::addColumn<int>("row");
        QTest::newRow("all clips, filed") << QList<int>{} << true << 0;
        QTest::newRow("all clips, given up") << QList<int>{} << false << 0;
        QTest::newRow("filtered, filed") << QList<int>{2} << true << 2;
        // The second click on row 2 clears the filter, so the triage must return to "All Clips".
        QTest::newRow("filter cleared, filed") << QList<int>{2, 2} << true << 0;
        QTest::newRow("filtered, given up") << QList<int>{1} << false << 1;
    }
    void filter_row_after_triage() {
        QFETCH(QList<int>, clicks);
        QFETCH(bool, confirm);
        QFETCH(int, row);
        auto s = make_sidebar();
        for (int r : clicks) click_row(*s, r);
        // Replaces whatever the clicks stored, so the triage always offers row 3. No data row
        // expects 3 at the end, so a highlight left behind by the triage would be noticed.
        client().save_last_tag(gamma);
        const Clip clip = capture("triage");
        s->set_pending_clip(clip);
        s->set_highlighted(true);
        QCOMPARE(s->tag_list->currentRow(), 3);  // the triage offers the last-used tag
        SignalLog log(*s);
        if (confirm) {
            QTest::keyClick(s->tag_list, Qt::Key_Return);
            QCOMPARE(stored_tags(clip.id), std::vector<int64_t>{gamma});
        } else {
            // Giving up must drop the clip without filing it and without any signal.
            s->end_triage();
            QVERIFY(stored_tags(clip.id).empty());
            QVERIFY(log.log.isEmpty());
            // A later Enter files nothing.
            QTest::keyClick(s->tag_list, Qt::Key_Return);
            QVERIFY(stored_tags(clip.id).empty());
        }
        QVERIFY(!s->pending_clip);
        QVERIFY(!outlined(*s));
        QCOMPARE(s->tag_list->currentRow(), row);
        QCOMPARE(s->active_tag_row, row);
        // The first click on the highlighted tag row clears the filter it stands for.
        if (row != 0) {
            log.log.clear();
            click_row(*s, row);
            QCOMPARE(log.log, QStringList{"D"});
        }
    }

    // First run: without a tag, Enter in the triage opens the form, and saving
    // it files the clip under the new tag.
    void first_tag_files_the_pending_clip_data() {
        QTest::addColumn<bool>("by_enter");  // Enter in the name field, or "Save"
        QTest::newRow("Enter") << true;
        QTest::newRow("Save") << false;
    }
    // Uses its own service because the shared one already has tags. It is declared before the
    // sidebar and so outlives it.
    void first_tag_files_the_pending_clip() {
        QFETCH(bool, by_enter);
        TestService empty;
        TagSidebar s(empty.client());
        s.resize(220, 500);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        const Clip clip = *empty.client().create_clip("first capture").clip;
        s.set_pending_clip(clip);
        s.set_highlighted(true);
        SignalLog log(s);
        s.tag_list->setFocus();
        QTest::keyClick(s.tag_list, Qt::Key_Return);
        QVERIFY(!s.add_tag_form->isHidden());
        // Enter only opened the form; the clip keeps waiting and has no tag yet.
        QVERIFY(s.pending_clip);
        QVERIFY(empty.client().get_clip(clip.id)->tags.empty());

        // A failing save files nothing under "All Clips".
        s.tag_name_input->setText(QStringLiteral("   "));
        QTest::keyClick(s.tag_name_input, Qt::Key_Return);
        QVERIFY(s.pending_clip);
        QCOMPARE(s.tag_error_label->text(), QStringLiteral("Enter a name"));
        QVERIFY(log.log.isEmpty());

        s.tag_name_input->setText(QStringLiteral("inbox zero"));
        if (by_enter)
            QTest::keyClick(s.tag_name_input, Qt::Key_Return);
        else
            QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("save_btn")), Qt::LeftButton);
        // "All Clips" and the new tag. One Enter or one click on "Save" has both created the tag
        // and filed the clip under it.
        QCOMPARE(s.tag_list->count(), 2);
        const int64_t id = s.tag_ids.back();
        QCOMPARE(empty.client().get_clip(clip.id)->tag_ids(), std::vector<int64_t>{id});
        QCOMPARE(log.log, QStringList{QStringLiteral("C%1").arg(id)});
        QVERIFY(!s.pending_clip);
        QVERIFY(s.add_tag_form->isHidden());
        QCOMPARE(empty.client().get_last_tag(), std::optional<int64_t>(id));
    }

    // Reading the tags again adds the new ones and keeps the chosen rows and the filter.
    void reload_keeps_choice_and_filter() {
        TestService own;
        const Client c = own.client();
        const int64_t one = c.create_tag({"one", "#3fb950"})->id;
        TagSidebar s(c);
        s.resize(220, 500);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        click_row(s, 1);
        // "t" occurs in "● two" but not in "● one" or "All Clips". The chosen row 1 is therefore
        // hidden, yet must still be the active one after the reload.
        s.filter_tags(QStringLiteral("t"));
        const int64_t two = c.create_tag({"two", "#d29922"})->id;
        SignalLog log(s);
        s.reload_tags();
        // The row of "two" was created behind the sidebar's back, so it can only come from the
        // reload.
        QCOMPARE(s.tag_ids, (std::vector<int64_t>{-1, one, two}));
        QCOMPARE(s.active_tag_row, 1);
        QCOMPARE(s.tag_list->currentRow(), 1);
        QCOMPARE(visible_rows(s.tag_list), QStringList{"● two"});
        QVERIFY(log.log.isEmpty());
        // The service away: the rows stay.
        own.stop();
        s.reload_tags();
        QCOMPARE(s.tag_list->count(), 3);
    }

    void enter_in_name_field_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("created");
        QTest::newRow("new tag") << "fresh" << true;
        QTest::newRow("blank") << "  " << false;
        QTest::newRow("existing name") << "alpha" << false;
    }

    // The name field asks for the save, then the key reaches the sidebar, which
    // files the clip under whatever row is active by then.
    void enter_in_name_field() {
        QFETCH(QString, name);
        QFETCH(bool, created);
        auto s = make_sidebar();
        click_row(*s, 2);
        const Clip clip = capture("name field");
        s->set_pending_clip(clip);
        s->show_add_tag();
        s->tag_name_input->setText(name);
        QTest::keyClick(s->tag_name_input, Qt::Key_Return);
        QVERIFY(!s->pending_clip);
        const int64_t expected = created ? s->tag_ids.back() : beta;
        QCOMPARE(s->active_tag_row, 2);  // the feed's filter once the clip is filed
        QCOMPARE(stored_tags(clip.id), std::vector<int64_t>{expected});
        // The form closes only if the tag was created.
        QCOMPARE(s->add_tag_form->isHidden(), created);
    }

    void escape_reaching_sidebar_closes_form() {
        auto s = make_sidebar();
        s->show_add_tag();
        // The key is sent to the name field, not to the sidebar, so it has to travel up from the
        // child.
        QTest::keyClick(s->tag_name_input, Qt::Key_Escape);
        QVERIFY(s->add_tag_form->isHidden());
        QVERIFY(!s->add_btn->isHidden());
    }

    void preselection_data() {
        QTest::addColumn<QString>("stored");  // "row3", a raw value, or "down"
        QTest::addColumn<int>("active");
        QTest::newRow("listed") << "row3" << 3;
        QTest::newRow("unlisted") << "987654" << 1;
        QTest::newRow("zero") << "0" << 1;
        QTest::newRow("unreadable") << "down" << 1;
    }

    // A usable last-used tag moves the selection to its row; without one it stays on the clicked
    // row 1. Preselecting must emit nothing, because the feed's filter has not changed.
    void preselection() {
        QFETCH(QString, stored);
        QFETCH(int, active);
        auto s = make_sidebar();
        click_row(*s, 1);
        SignalLog log(*s);
        if (stored == QLatin1String("row3")) client().save_last_tag(gamma);
        else if (stored != QLatin1String("down")) client().save_last_tag(stored.toLongLong());
        Clip clip;
        // A made-up id is enough, as the clip is never confirmed here.
        clip.id = 42;
        if (stored == QLatin1String("down")) service->stop();
        s->set_pending_clip(clip);
        // Restarted before the first check: a failing QCOMPARE returns at once and would leave the
        // service down for the following tests.
        if (stored == QLatin1String("down")) service->restart();
        QCOMPARE(s->active_tag_row, active);
        QCOMPARE(s->tag_list->currentRow(), active);
        QVERIFY(s->pending_clip);
        QVERIFY(log.log.isEmpty());
    }

    void confirm_keeps_later_edits() {
        auto s = make_sidebar();
        click_row(*s, 3);
        // The click stored gamma. Clearing it lets the last check show that confirming stores the
        // tag, while the selection stays on row 3.
        client().save_last_tag(0);
        const Clip clip = capture("confirm me");
        s->set_pending_clip(clip);
        s->set_highlighted(true);
        // Notes stored after the capture: the held record does not have them.
        auto w = client().modify_clip(clip.id, [](ClipPayload& p) { p.notes = "typed later"; });
        QVERIFY2(w.ok(), w.error.c_str());
        SignalLog log(*s);
        s->confirm_tag();
        const auto now = client().get_clip(clip.id);
        QVERIFY(now);
        QCOMPARE(now->tag_ids(), std::vector<int64_t>{gamma});
        QCOMPARE(now->notes, std::optional<std::string>("typed later"));
        QCOMPARE(now->title, clip.title);
        QCOMPARE(last_tag(), std::optional<int64_t>(gamma));
        QCOMPARE(log.log, QStringList{QStringLiteral("C%1").arg(gamma)});
        QVERIFY(!s->pending_clip);
        QVERIFY(!outlined(*s));
        s->confirm_tag();  // nothing pending: nothing happens
        QCOMPARE(log.log.size(), 1);
    }

    // Confirming on "All Clips" still ends the triage with tag_confirmed, carrying -1, but files
    // nothing and keeps the last-used tag. The click is needed because the triage has preselected
    // alpha.
    void confirm_under_all_clips() {
        auto s = make_sidebar();
        client().save_last_tag(alpha);
        const Clip clip = capture("all clips");
        s->set_pending_clip(clip);
        click_row(*s, 0);
        SignalLog log(*s);
        s->confirm_tag();
        QVERIFY(stored_tags(clip.id).empty());
        QCOMPARE(log.log, QStringList{"C-1"});
        QCOMPARE(last_tag(), std::optional<int64_t>(alpha));
    }

    void confirm_failures_keep_clip_pending_data() {
        QTest::addColumn<bool>("service_down");
        QTest::addColumn<QString>("line_start");
        QTest::newRow("service down") << true << "Error confirming tag: ";
        QTest::newRow("unknown clip") << false << "Error confirming tag: HTTP 404";
    }

    void confirm_failures_keep_clip_pending() {
        QFETCH(bool, service_down);
        QFETCH(QString, line_start);
        auto s = make_sidebar();
        click_row(*s, 1);
        // Cleared after the click so that a last tag found at the end could only come from the
        // failed confirm.
        client().save_last_tag(0);
        Clip clip = capture("failing");
        // The service knows no clip with this id, so the confirm gets an answer, but an HTTP 404.
        if (!service_down) clip.id = 987654;
        s->set_pending_clip(clip);
        s->set_highlighted(true);
        SignalLog log(*s);
        QString out;
        {
            StdoutCapture capture_out;
            if (service_down) service->stop();
            QTest::keyClick(s->tag_list, Qt::Key_Return);
            // Back up before any check can return early. The sidebar keeps its client, and the
            // retry below succeeds with it.
            if (service_down) service->restart();
            out = capture_out.text();
        }
        // One failed confirm prints exactly one line, and the clip, the outline and the silence of
        // the signals show that the triage is still open.
        QCOMPARE(out.count('\n'), 1);
        QVERIFY2(out.startsWith(line_start), qPrintable(out));
        QVERIFY(s->pending_clip);
        QVERIFY(outlined(*s));
        QVERIFY(log.log.isEmpty());
        QVERIFY(!last_tag());
        if (service_down) {
            // The next Enter tries again.
            QVERIFY(stored_tags(clip.id).empty());
            QTest::keyClick(s->tag_list, Qt::Key_Return);
            // The retry needs no new selection: row 1, alpha, is still the current one.
            QCOMPARE(stored_tags(clip.id), std::vector<int64_t>{alpha});
            QVERIFY(!s->pending_clip);
        }
    }

    // The outline frames the sidebar only: children keep their own borders and
    // the ones without a border get none.
    void outline_reaches_the_sidebar_only() {
        auto s = make_sidebar();
        s->show_add_tag();
        s->tag_list->setFocus();
        s->set_highlighted(true);
        // Lets pending style and layout events run before the widgets are drawn into images.
        QTest::qWait(20);
        const QImage whole = s->grab().toImage();
        // The pixel at the left edge, halfway down, lies on the border. The same spot is read in
        // each child below, where the accent colour would mean that the outline had been
        // inherited.
        QCOMPARE(whole.pixelColor(0, whole.height() / 2), ACCENT);
        const QImage list = s->tag_list->grab().toImage();
        QVERIFY(list.pixelColor(0, list.height() / 2) != ACCENT);
        const QImage form = s->add_tag_form->grab().toImage();
        QVERIFY(form.pixelColor(0, form.height() / 2) != ACCENT);
        const QImage input = s->tag_name_input->grab().toImage();
        // The field keeps the border colour of its own style.
        QCOMPARE(input.pixelColor(0, input.height() / 2), QColor(0x21, 0x26, 0x2d));
        s->set_highlighted(false);
        const QImage plain = s->grab().toImage();
        QVERIFY(plain.pixelColor(0, plain.height() / 2) != ACCENT);
    }
};

// Supplies main with a QApplication, which widgets need. The class with Q_OBJECT is declared in a
// .cpp, so its moc file has to be included after it.
QTEST_MAIN(TestTagSidebar)
#include "test_tag_sidebar.moc"
