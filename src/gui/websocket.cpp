#include "gui/websocket.h"

#include "contract/events.h"
#include "socket_owner/socket_owner.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

namespace tessarin::gui {

namespace {

// The contract's events as this thread's signals.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool serves_our_user(const QWebSocket& socket) {
    const socket_owner::Connection c{socket.localAddress().toString().toStdString(), socket.localPort(),
                                     socket.peerAddress().toString().toStdString(), socket.peerPort()};
    return socket_owner::check_remote(c, std::chrono::milliseconds(WebSocketWorker::HANDSHAKE_TIMEOUT_MS))
        .is_ours();
}

}  // namespace

WebSocketWorker::WebSocketWorker(QUrl url) : url_(std::move(url)) {
    qRegisterMetaType<tessarin::Clip>();
    qRegisterMetaType<tessarin::Tag>();
}

void WebSocketWorker::run() {
    // Everything below lives on this thread and is driven by its event loop.
    QTimer retry_timer;
    retry_timer.setSingleShot(true);
    retry_timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
    retry_timer.setInterval(RETRY_DELAY_MS);

    QTimer handshake_timer;
    handshake_timer.setSingleShot(true);
    handshake_timer.setInterval(HANDSHAKE_TIMEOUT_MS);

    // The current attempt; null while pausing before the next one. Each attempt
    // gets a fresh socket, so late signals of a dropped one cannot reach us.
    QWebSocket* socket = nullptr;
    // Set by every failure, reported and cleared by the next connection.
    bool failed = false;

    // One failure, one new attempt: Qt 6.4 reports a refused connection with
    // both error and disconnected, and the second finds socket already null.
    auto fail = [&] {
        if (!socket) return;
        QWebSocket* dropped = std::exchange(socket, nullptr);
        failed = true;
        handshake_timer.stop();
        dropped->disconnect();
        dropped->abort();
        dropped->deleteLater();
        retry_timer.start();
    };

    auto on_message = [&](const QByteArray& bytes) {
        const DecodedEvent d = decode_event(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        if (d.drop) {
            fail();
            return;
        }
        if (!d.event) return;
        std::visit(Overloaded{
                       [&](const ClipCreated& e) { emit clip_created(e.clip); },
                       [&](const ClipUpdated& e) { emit clip_updated(e.clip); },
                       [&](const ClipDeleted& e) { emit clip_deleted(e.id); },
                       [&](const TagCreated& e) { emit tag_created(e.tag); },
                       [&](const TagUpdated& e) { emit tag_updated(e.tag); },
                       [&](const TagDeleted& e) { emit tag_deleted(e.id); },
                       [&](const FocusRequested& e) { emit focus_requested(QString::fromStdString(e.activation_token)); },
                       [&](const ClipsImported&) { emit clips_imported(); },
                       [&](const ClipUsed&) {},
                       [&](const PickRequested& e) { emit pick_requested(QString::fromStdString(e.activation_token)); },
                   },
                   *d.event);
    };

    auto open = [&] {
        socket = new QWebSocket();
        socket->setProxy(QNetworkProxy::NoProxy);
        // Runs before any message of this connection is handled: a stream that
        // another user's program serves is a failed attempt, never a source of events.
        QObject::connect(socket, &QWebSocket::connected, socket, [&] {
            handshake_timer.stop();
            if (!serves_our_user(*socket)) {
                fail();
                return;
            }
            if (std::exchange(failed, false)) emit reconnected();
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [&](const QString& text) { on_message(text.toUtf8()); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, on_message);
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                         [&](QAbstractSocket::SocketError) { fail(); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, fail);
        handshake_timer.start();
        socket->open(url_);
    };

    QObject::connect(&retry_timer, &QTimer::timeout, &retry_timer, open);
    QObject::connect(&handshake_timer, &QTimer::timeout, &handshake_timer, fail);

    open();
    exec();

    if (socket) {
        socket->disconnect();
        delete socket;
    }
}

}  // namespace tessarin::gui
