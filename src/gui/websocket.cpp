#include "gui/websocket.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace tessarin::gui {

namespace {

struct Decoded {
    enum Kind { Ignore, Drop, Created, Updated, Focus } kind = Ignore;
    std::optional<Clip> clip;
};

Decoded decode_event(const QByteArray& bytes) {
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return {Decoded::Drop, {}};
    const auto event = j.find("event");
    if (event == j.end() || !event->is_string()) return {};
    const auto& name = event->get_ref<const std::string&>();
    if (name == "focus_gui") return {Decoded::Focus, {}};
    const bool created = name == "clip_created";
    if (!created && name != "clip_updated") return {};
    const auto data = j.find("data");
    if (data == j.end() || !data->is_object()) return {Decoded::Drop, {}};
    auto clip = Clip::from_json(*data);
    if (!clip) return {Decoded::Drop, {}};
    return {created ? Decoded::Created : Decoded::Updated, std::move(*clip)};
}

}  // namespace

WebSocketWorker::WebSocketWorker(QUrl url) : url_(std::move(url)) {
    qRegisterMetaType<tessarin::Clip>();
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
    bool missed = false;  // an attempt failed or a connection was lost

    // One failure, one new attempt: Qt 6.4 reports a refused connection with
    // both error and disconnected, and the second finds socket already null.
    auto fail = [&] {
        if (!socket) return;
        QWebSocket* dropped = std::exchange(socket, nullptr);
        missed = true;
        handshake_timer.stop();
        dropped->disconnect();
        dropped->abort();
        dropped->deleteLater();
        retry_timer.start();
    };

    auto on_message = [&](const QByteArray& bytes) {
        Decoded d;
        try {
            d = decode_event(bytes);
        } catch (...) {
            d.kind = Decoded::Drop;
        }
        switch (d.kind) {
        case Decoded::Ignore: break;
        case Decoded::Drop: fail(); break;
        case Decoded::Created: emit clip_created(*d.clip); break;
        case Decoded::Updated: emit clip_updated(*d.clip); break;
        case Decoded::Focus: emit focus_requested(); break;
        }
    };

    auto open = [&] {
        socket = new QWebSocket();
        socket->setProxy(QNetworkProxy::NoProxy);
        QObject::connect(socket, &QWebSocket::connected, socket, [&] {
            handshake_timer.stop();
            if (missed) emit reconnected();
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
