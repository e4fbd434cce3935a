#include "gui/websocket.h"

#include "socket_owner/socket_owner.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <utility>

namespace tessarin::gui {

namespace {

struct Decoded {
    enum Kind { Ignore, Drop, Created, Updated, Focus, Imported, ClipDeleted, TagUpdated, TagDeleted };
    Decoded(Kind k = Ignore) : kind(k) {}
    Kind kind;
    std::optional<Clip> clip;
    std::optional<Tag> tag;
    int64_t id = 0;
};

// `data` of a deletion: an object with a positive integer `id`.
Decoded decode_deletion(const nlohmann::json& data, Decoded::Kind kind) {
    const auto id = data.find("id");
    if (id == data.end() || !id->is_number_integer() ||
        (id->is_number_unsigned() && id->get<uint64_t>() > INT64_MAX))
        return Decoded::Drop;
    Decoded d(kind);
    d.id = id->get<int64_t>();
    if (d.id <= 0) return Decoded::Drop;
    return d;
}

Decoded decode_event(const QByteArray& bytes) {
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Decoded::Drop;
    const auto event = j.find("event");
    if (event == j.end() || !event->is_string()) return {};
    const auto& name = event->get_ref<const std::string&>();
    if (name == "focus_gui") return Decoded::Focus;
    if (name == "clips_imported") return Decoded::Imported;
    static const std::map<std::string, Decoded::Kind, std::less<>> with_data = {
        {"clip_created", Decoded::Created}, {"clip_updated", Decoded::Updated},
        {"clip_deleted", Decoded::ClipDeleted}, {"tag_updated", Decoded::TagUpdated},
        {"tag_deleted", Decoded::TagDeleted}};
    const auto kind = with_data.find(name);
    if (kind == with_data.end()) return {};
    // Events that carry data drop the connection when it is missing or unreadable.
    const auto data = j.find("data");
    if (data == j.end() || !data->is_object()) return Decoded::Drop;
    Decoded d(kind->second);
    switch (d.kind) {
    case Decoded::ClipDeleted:
    case Decoded::TagDeleted: return decode_deletion(*data, d.kind);
    case Decoded::TagUpdated: {
        auto tag = Tag::from_json(*data);
        if (!tag) return Decoded::Drop;
        d.tag = std::move(*tag);
        return d;
    }
    default: {
        auto clip = Clip::from_json(*data);
        if (!clip) return Decoded::Drop;
        d.clip = std::move(*clip);
        return d;
    }
    }
}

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
        case Decoded::Imported: emit clips_imported(); break;
        case Decoded::ClipDeleted: emit clip_deleted(d.id); break;
        case Decoded::TagUpdated: emit tag_updated(*d.tag); break;
        case Decoded::TagDeleted: emit tag_deleted(d.id); break;
        }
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
