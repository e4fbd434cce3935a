#pragma once

// The tray menu's "Recent clips": the ten newest clips by title, newest first.
// Choosing one copies it without opening the window (see clipboard.h: a
// Wayland session copies through wl-copy, since a client without focus cannot
// set the selection there). The list is read as one page of ten records
// without their contents, and read again shortly after each event that may
// change it. Interface thread only; reads and copies run in the background.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "backend_link/client.h"
#include "gui/background_mode.h"
#include "gui/clipboard.h"

class QMenu;
class QTimer;

namespace tessarin::gui {

class RecentClips : public QObject {
    Q_OBJECT

public:
    static constexpr int COUNT = 10;
    static constexpr int TITLE_CHARS = 40;
    // Events come in bursts (a capture is created, then filed and named): one read for each burst.
    static constexpr int REFRESH_DELAY_MS = 250;

    RecentClips(Client client, UnfocusedCopy route, QObject* parent = nullptr);
    ~RecentClips() override;

    // "Recent clips", with one entry per clip (its id in the action's data), or
    // one disabled line: "No clips yet", or "Could not load clips".
    QMenu* menu() const { return menu_; }

    // A title as its entry shows it: on one line, cut at 40 characters ("…" after a cut).
    static QString entry_text(const std::string& title);

public slots:
    // Reads the ten newest clips now.
    void reload();
    // Reads them once the current burst of events is over.
    void refresh_soon();
    void copy(qint64 clip_id);

signals:
    // After a choice: the copy's outcome, for the tray to show when it failed.
    void copied(qint64 clip_id, bool ok, const QString& error);

private:
    void land(Result<ClipPage> page);

    Client client_;
    UnfocusedCopy route_;
    Generation reads_;  // one per reload: only the newest list lands
    std::map<qint64, std::optional<std::string>> types_;  // the listed clips' content types
    QMenu* menu_ = nullptr;  // no parent: owned here, and the tray menu's palette
    QTimer* refresh_timer_ = nullptr;
};

}  // namespace tessarin::gui
