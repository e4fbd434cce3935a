// Every action of the interface against a service that accepts connections and
// never answers: the call returns to the event loop at once (its failure is not
// yet shown when it returns) and the failure shows where the action was once
// the request's time-out has passed. A regression to a call that waits for the
// service on the interface thread shows its failure before returning.

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>
#include <optional>

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_feed.h"
#include "gui/clip_list_view.h"
#include "gui/detail_panel.h"
#include "gui/elided_label.h"
#include "gui/recent_clips.h"
#include "gui/tag_sidebar.h"
#include "support/fake_http.h"
#include "support/hung_service.h"
#include "support/test_service.h"

namespace gui = tessarin::gui;
using tessarin::testing::HungService;
using tessarin::testing::TestService;

namespace {

// The request's time-out and some room: every failure has shown by then.
constexpr int FAILURE_SHOWN_MS = 15000;

// A label (or an ElidedLabel, the panel's result lines) named `name` that shows `text`.
bool label_shows(QWidget* root, const char* name, const QString& text) {
    QWidget* w = root->findChild<QWidget*>(QString::fromLatin1(name));
    if (!w || w->isHidden()) return false;
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().startsWith(text);
    if (auto* elided = qobject_cast<gui::ElidedLabel*>(w)) return elided->text().startsWith(text);
    return false;
}

}  // namespace

class HungServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    std::unique_ptr<HungService> hung;
    int64_t tag_id = 0;
    tessarin::Clip filed, loose, versioned;

    // `act` returns at once (`shown` is false right after it) and `shown`
    // becomes true once the request has timed out.
    static void returns_then_fails(const char* what, const std::function<void()>& act,
                                   const std::function<bool()>& shown) {
        act();
        QVERIFY2(!shown(), what);
        QTRY_VERIFY2_WITH_TIMEOUT(shown(), what, FAILURE_SHOWN_MS);
    }

    // The panes are built and loaded against the live service; then it hangs on the same port.
    void hang() {
        const uint16_t port = service->port();
        service->stop();
        hung = std::make_unique<HungService>(port);
        QVERIFY(hung->listening());
        gui::set_background_inline(false);
    }

private slots:
    void init() {
        service = std::make_unique<TestService>();
        auto client = service->client();
        tag_id = client.create_tag({"work", "#3fb950"})->id;
        filed = *client.create_clip("filed clip").clip;
        filed = *client.modify_clip(filed.id, [this](tessarin::ClipPayload& p) { p.tag_ids = {tag_id}; }).clip;
        loose = *client.create_clip("loose clip").clip;
        versioned = *client.create_clip("one").clip;
        client.modify_clip(versioned.id, [](tessarin::ClipPayload& p) { p.content = "two"; });
        gui::set_background_inline(true);
    }
    void cleanup() {
        // Writes still queued for the hung service end before the next test.
        gui::set_background_inline(false);
        hung.reset();
        service.reset();
    }

    void sidebar() {
        gui::TagSidebar sidebar(service->client());
        sidebar.resize(240, 500);
        sidebar.show();
        hang();

        // Listing the tags: the rows stay as they are.
        sidebar.reload_tags();
        QCOMPARE(sidebar.tags().size(), size_t(1));

        sidebar.show_add_tag();
        sidebar.findChild<QLineEdit*>(QStringLiteral("tag_name_input"))->setText(QStringLiteral("new"));
        returns_then_fails("create a tag", [&] { sidebar.save_tag(); },
                           [&] { return label_shows(&sidebar, "tag_error_label", QStringLiteral("Error: ")); });
        returns_then_fails("recolour a tag", [&] { sidebar.recolor_tag(tag_id, QStringLiteral("#f85149")); },
                           [&] { return label_shows(&sidebar, "tag_notice", QStringLiteral("Error: ")); });
        sidebar.findChild<QLabel*>(QStringLiteral("tag_notice"))->hide();
        returns_then_fails("delete a tag", [&] { sidebar.delete_tag(tag_id); },
                           [&] { return label_shows(&sidebar, "tag_notice", QStringLiteral("Error: ")); });
        // The question waits for the count; it asks without it once that fails.
        returns_then_fails("ask to delete a tag", [&] { sidebar.ask_to_delete_tag(tag_id); }, [&] {
            auto* dialog = sidebar.findChild<QDialog*>(QStringLiteral("delete_dialog"));
            return dialog && dialog->findChildren<QLabel*>().first()->text().contains(
                                 QStringLiteral("could not be read"));
        });
        sidebar.findChild<QDialog*>(QStringLiteral("delete_dialog"))->reject();

        // Filing a capture (with the last-used tag read first): the capture stays pending.
        tessarin::testing::StdoutCapture out;
        sidebar.set_pending_clip(loose);
        returns_then_fails("file a capture", [&] { sidebar.confirm_tag(); },
                           [&] { return out.text().find("Error confirming tag: ") != std::string::npos; });
        QVERIFY(sidebar.pending_clip);
    }

    void feed() {
        gui::ClipFeed feed(service->client());
        feed.resize(400, 600);
        feed.show();
        hang();
        const auto card_says = [&](int64_t id, const QString& text) {
            return [&feed, id, text] {
                for (gui::ClipCard* card : feed.inbox_cards())
                    if (card->clip.id == id && label_shows(card, "time_label", text)) return true;
                gui::ClipCard* card = feed.selected_widget();
                return card && card->clip.id == id && label_shows(card, "time_label", text);
            };
        };
        returns_then_fails("copy a clip", [&] { feed.copy_clip(loose.id); },
                           card_says(loose.id, QStringLiteral("Copy failed")));
        returns_then_fails("delete a clip", [&] { feed.delete_clip(loose.id); },
                           card_says(loose.id, QStringLiteral("Delete failed")));
        returns_then_fails("move a clip", [&] { feed.move_clip(loose.id, tag_id); },
                           card_says(loose.id, QStringLiteral("Move failed")));

        // "Move to tag" without the sidebar's list reads the tags: the menu opens at once.
        feed.tag_source = nullptr;
        returns_then_fails("open a card's menu", [&] { feed.show_card_menu(loose, QPoint(10, 10)); }, [&] {
            QMenu* move = feed.card_menu() ? feed.card_menu()->findChild<QMenu*>(QStringLiteral("move_menu")) : nullptr;
            return move && !move->actions().isEmpty() && move->actions().first()->text() == QStringLiteral("No tags yet");
        });
        feed.card_menu()->close();

        // A rename: the editor keeps the typed name for another try.
        gui::ClipCard* card = feed.find_inbox_card(loose.id);
        QVERIFY(card);
        card->activate_rename();
        auto* edit = card->findChild<QLineEdit*>(QStringLiteral("name_edit"));
        edit->setText(QStringLiteral("new name"));
        tessarin::testing::StdoutCapture out;
        returns_then_fails("rename a clip", [&] { QTest::keyClick(edit, Qt::Key_Return); },
                           [&] { return out.text().find("Error saving name: ") != std::string::npos; });
        QCOMPARE(edit->text(), QStringLiteral("new name"));
        QVERIFY(!edit->isReadOnly());
    }

    void detail_panel() {
        gui::DetailPanel panel(service->client());
        panel.resize(500, 600);
        panel.show();
        panel.show_clip(versioned);
        QTRY_COMPARE(panel.findChild<QListWidget*>(QStringLiteral("version_list"))->count(), 2);
        hang();

        auto* notes = panel.findChild<QTextEdit*>(QStringLiteral("notes_edit"));
        notes->setPlainText(QStringLiteral("typed"));
        returns_then_fails("save notes", [&] { panel.save_notes_now(); },
                           [&] { return label_shows(&panel, "save_indicator", QStringLiteral("Save failed")); });
        panel.findChild<QListWidget*>(QStringLiteral("version_list"))->setCurrentRow(1);
        returns_then_fails("restore a version", [&] { panel.restore_version(); },
                           [&] { return label_shows(&panel, "restore_indicator", QStringLiteral("Restore failed: ")); });
        returns_then_fails("copy the shown clip", [&] { panel.copy_content(); },
                           [&] { return label_shows(&panel, "copy_indicator", QStringLiteral("Copy failed: ")); });
        // Showing a clip reads it and its versions: the panel shows what it was given meanwhile.
        returns_then_fails("show a clip", [&] { panel.show_clip(filed); }, [&] {
            return panel.findChild<QPlainTextEdit*>(QStringLiteral("version_content"))
                ->toPlainText()
                .startsWith(QStringLiteral("Could not load versions:"));
        });
    }

    void recent_clips() {
        gui::RecentClips recent(service->client(), {});
        QCOMPARE(recent.menu()->actions().size(), 3);
        hang();
        returns_then_fails("read the recent clips", [&] { recent.reload(); }, [&] {
            return recent.menu()->actions().size() == 1 &&
                   recent.menu()->actions()[0]->text() == QStringLiteral("Could not load clips");
        });
        QSignalSpy copied(&recent, &gui::RecentClips::copied);
        returns_then_fails("copy a recent clip", [&] { recent.copy(loose.id); }, [&] { return copied.size() == 1; });
        QCOMPARE(copied[0][1].toBool(), false);
    }
};

QTEST_MAIN(HungServiceTest)
#include "hung_service_test.moc"
