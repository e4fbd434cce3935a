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
    explicit WebSocketWorker(QUrl url = QUrl(QStringLiteral("ws://localhost:8001/ws")));

signals:
    void clip_created(const tessarin::Clip& clip);
    void clip_updated(const tessarin::Clip& clip);
    void focus_requested();

protected:
    void run() override;

private:
    QUrl url_;
};

}  // namespace tessarin::gui
