#pragma once

// Holds the backend's event stream on a thread of its own and turns each message
// into a signal, delivered queued to the receivers on the interface thread.

#include <QThread>
#include <QUrl>

#include "backend_link/records.h"
#include "gui/clip_meta.h"

namespace tessarin::gui {

class WebSocketWorker : public QThread {
    Q_OBJECT

public:
    static constexpr int RETRY_DELAY_MS = 3000;
    // A server that accepts the connection but never completes the opening
    // handshake counts as a failed attempt after this long.
    static constexpr int HANDSHAKE_TIMEOUT_MS = 5000;

    explicit WebSocketWorker(QUrl url = QUrl(QStringLiteral("ws://localhost:8001/ws")));

    const QUrl& url() const { return url_; }

signals:
    void clip_created(const tessarin::Clip& clip);
    void clip_updated(const tessarin::Clip& clip);
    void focus_requested();
    // Connected again after the stream was lost (or could not be opened):
    // events sent meanwhile never came.
    void reconnected();

protected:
    // Connects, listens and reconnects until quit() ends the thread's event loop.
    void run() override;

private:
    const QUrl url_;
};

}  // namespace tessarin::gui
