// The window against a service that accepts connections and never answers: it
// is built and loaded against the real service, which then stops and leaves its
// port to a listener that never answers. Each line read on standard input names
// one action, which runs on the interface thread; bench/gui/hung_actions.sh
// measures how long the window then leaves _NET_WM_PING unanswered.
//   gui_hung_bench    (prints the window's X id once it is shown)

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "gui/background_mode.h"
#include "gui/clip_card.h"
#include "gui/clip_feed.h"
#include "gui/detail_panel.h"
#include "gui/recent_clips.h"
#include "gui/tag_sidebar.h"
#include "gui/window.h"
#include "support/hung_service.h"
#include "support/test_service.h"
#include "bench_help.h"

using namespace tessarin;

// Prepares clips and a window against a live service, swaps that service for the silent one on the
// same port, then runs named actions until standard input ends. The input notifier and the window
// share one event loop, so an action that waits for an answer also holds up the window's replies
// to pings, which is the delay being measured. The actions capture the locals of this function by
// reference, which is sound because exec() returns before they go.
int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "gui_hung_bench (no arguments; run by bench/gui/hung_actions.sh)")) return 0;
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Only the end of standard input should end the run, not a window or dialog that closes.
    app.setQuitOnLastWindowClosed(false);

    auto service = std::make_unique<testing::TestService>();
    const Client client = service->client();
    const int64_t tag = client.create_tag({"work", "#3fb950"})->id;
    Clip filed = *client.create_clip("filed clip").clip;
    filed = *client.modify_clip(filed.id, [tag](ClipPayload& p) { p.tag_ids = {tag}; }).clip;
    // This copy keeps the content from before the change below, unlike filed, which is replaced by
    // the modified clip. The change gives the clip an earlier version for "version restored" to go
    // back to.
    const Clip loose = *client.create_clip("loose clip").clip;
    client.modify_clip(loose.id, [](ClipPayload& p) { p.content = "loose clip, changed"; });

    gui::WindowOptions options;
    options.client = client;
    options.check_for_updates = false;
    gui::TessarinWindow window(options);
    window.move(0, 0);
    window.resize(1200, 700);
    window.show();
    // Loaded against the live service first.
    QTest::qWait(1500);
    // Must happen while the service still answers: the notes and version actions work on what the
    // panel has already loaded.
    window.detail_panel->show_clip(loose);
    QTest::qWait(500);
    // The window's client keeps this port, so the silent listener has to take over the same one,
    // and can do so only after stop() has released it.
    const uint16_t port = service->port();
    service->stop();
    testing::HungService hung(port);
    // Without a listener, connections would be refused at once and the delays would say nothing
    // about a service that hangs.
    if (!hung.listening()) return 1;

    gui::TagSidebar* sidebar = window.tag_sidebar;
    gui::ClipFeed* feed = window.clip_feed;
    gui::DetailPanel* panel = window.detail_panel;
    const std::map<std::string, std::function<void()>> actions = {
        {"tag list", [&] { sidebar->reload_tags(); }},
        {"tag created", [&] {
             sidebar->show_add_tag();
             sidebar->save_tag();
         }},
        {"tag recoloured", [&] { sidebar->recolor_tag(tag, QStringLiteral("#f85149")); }},
        {"tag delete asked", [&] { sidebar->ask_to_delete_tag(tag); }},
        {"tag deleted", [&] {
             // Closes dialogs still open under the sidebar, as "tag delete asked" may leave one,
             // so that the deletion runs without them.
             for (auto* d : sidebar->findChildren<QDialog*>()) d->reject();
             sidebar->delete_tag(tag);
         }},
        {"capture filed", [&] {
             sidebar->set_pending_clip(loose);
             sidebar->confirm_tag();
         }},
        {"clip renamed", [&] {
             // The card may be missing, for instance once the clip has been moved or deleted; the
             // action then does nothing.
             if (gui::ClipCard* card = feed->find_inbox_card(loose.id)) {
                 card->activate_rename();
                 card->save_name();
             }
         }},
        {"clip copied", [&] { feed->copy_clip(loose.id); }},
        {"clip deleted", [&] { feed->delete_clip(loose.id); }},
        {"clip moved", [&] { feed->move_clip(loose.id, tag); }},
        {"move menu", [&] {
             feed->tag_source = nullptr;
             feed->show_card_menu(loose, QPoint(400, 300));
         }},
        {"notes saved", [&] {
             panel->findChild<QTextEdit*>(QStringLiteral("notes_edit"))->setPlainText(QStringLiteral("typed"));
             panel->save_notes_now();
         }},
        {"version restored", [&] {
             // restore_version takes no argument, so the row is selected first; row 1 is the
             // second in the list.
             panel->findChild<QListWidget*>(QStringLiteral("version_list"))->setCurrentRow(1);
             panel->restore_version();
         }},
        {"clip shown", [&] { panel->show_clip(filed); }},
        {"recent clips", [&] { window.recent_clips->reload(); }},
        {"recent copy", [&] { window.recent_clips->copy(loose.id); }},
    };

    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    // Output to a pipe is buffered, so without the flush a script waiting for the id would not get
    // it. By now the silent listener is in place.
    std::fflush(stdout);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        // One line is taken per activation, and the end of the input leaves the event loop.
        if (!std::getline(std::cin, line)) return QApplication::quit();
        // The line must equal a key exactly. An unknown name is reported and the loop goes on.
        const auto action = actions.find(line);
        if (action == actions.end()) {
            std::fprintf(stderr, "unknown action: %s\n", line.c_str());
            return;
        }
        action->second();
    });
    return app.exec();
}
