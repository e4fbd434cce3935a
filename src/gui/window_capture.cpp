#include "gui/window.h"

#include <QDateTime>
#include <QSystemTrayIcon>

#include "gui/tray_messages.h"
#include "gui/utils.h"
#include "gui/websocket.h"

namespace tessarin::gui {

QString capture_tooltip(const tessarin::Clip& clip, const QDateTime& now) {
    // The service stamps a clip when it stores it; an unreadable stamp means just now.
    const QDateTime at = parse_timestamp(clip.created_at).value_or(now).toLocalTime();
    const QString time = at.date() == now.toLocalTime().date() ? at.toString(QStringLiteral("HH:mm"))
                                                               : at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral("Tessarin\nLast capture at %1: %2").arg(time, QString::fromStdString(clip.title).simplified());
}

// Every capture reaches the service, whether by the hot key or by `tessarin
// capture` from another process; its event is what all of them have in common.
void TessarinWindow::setup_capture_feedback() {
    connect(ws_worker, &WebSocketWorker::clip_created, this, &TessarinWindow::note_capture);
    if (TrayMessages* messages = options_.tray_messages) {
        connect(messages, &TrayMessages::message_posted, this, &TessarinWindow::show_tray_message);
        for (const auto& [text, shown_ms] : messages->attach()) show_tray_message(text, shown_ms);
    }
}

void TessarinWindow::note_capture(const tessarin::Clip& clip) {
    if (tray && clip.source == "hotkey") tray->setToolTip(capture_tooltip(clip, QDateTime::currentDateTime()));
}

void TessarinWindow::show_tray_message(const QString& text, int shown_ms) {
    if (tray) tray->showMessage(QStringLiteral("Tessarin"), text, QSystemTrayIcon::Information, shown_ms);
}

}  // namespace tessarin::gui
