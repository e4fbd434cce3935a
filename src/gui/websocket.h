#pragma once

// Holds the backend's event stream on a thread of its own and turns each message
// into a signal, delivered queued to the receivers on the interface thread. It
// listens only to a service of our own user (the socket table tells).

#include <QThread>
#include <QUrl>

#include "contract/records.h"
#include "gui/clip_meta.h"

namespace tessarin::gui {

class WebSocketWorker : public QThread {
    Q_OBJECT

public:
    static constexpr int RETRY_DELAY_MS = 3000;
    // A server that accepts the connection but never completes the opening
    // handshake counts as a failed attempt after this long.
    static constexpr int HANDSHAKE_TIMEOUT_MS = 5000;

    // The address the service binds: "localhost" may also name [::1], where
    // any local user can listen.
    explicit WebSocketWorker(QUrl url = QUrl(QStringLiteral("ws://127.0.0.1:8001/ws")));

    const QUrl& url() const { return url_; }

signals:
    void clip_created(const tessarin::Clip& clip);
    void clip_updated(const tessarin::Clip& clip);
    // Empty: the request came without an activation token.
    void focus_requested(const QString& activation_token);
    // `tessarin pick` asks for the picker; the token as for focus_requested.
    void pick_requested(const QString& activation_token);
    // Clips arrived in bulk (an import): reload rather than triage each one.
    void clips_imported();
    void clip_deleted(qint64 id);
    // A tag renamed or recoloured; the clips that carry it are not announced one by one.
    void tag_created(const tessarin::Tag& tag);
    void tag_updated(const tessarin::Tag& tag);
    // A tag deleted; the clips that carried it keep their other tags.
    void tag_deleted(qint64 id);
    // Connected again after a failure (events may have been missed meanwhile).
    void reconnected();

protected:
    // Connects, listens and reconnects until quit() ends the thread's event loop.
    void run() override;

private:
    const QUrl url_;
};

}  // namespace tessarin::gui
