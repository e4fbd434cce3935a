#pragma once

// Texts that other threads want shown in the tray balloon: desktop
// notifications that no notification service took. post() is safe from any
// thread; delivery is queued to the window's thread. Texts posted before the
// window attaches wait for it. Outlives the window (the launcher keeps it for
// the life of the process).

#include <QObject>
#include <QString>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tessarin::gui {

class TrayMessages : public QObject {
    Q_OBJECT

public:
    static constexpr size_t MAX_WAITING = 4;
    using Message = std::pair<QString, int>;  // text, milliseconds shown

    // Any thread.
    void post(const QString& text, int shown_ms);
    // The window's thread, once its receiver is connected: from now on posts
    // are emitted; answers the texts that came before, oldest first.
    std::vector<Message> attach();

signals:
    void message_posted(const QString& text, int shown_ms);

private:
    std::mutex mutex_;
    bool attached_ = false;          // guarded by mutex_
    std::deque<Message> waiting_;    // guarded by mutex_
};

}  // namespace tessarin::gui
