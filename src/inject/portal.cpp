/*
 * Sends paste chords through the desktop portal's RemoteDesktop interface over D-Bus.
 * PortalInjector lets one caller in at a time, starts a BusThread at the first paste and hands the
 * work to the RemoteDesktop object living on that thread, whose event loop delivers the portal's
 * signals. RemoteDesktop opens a session when it has none, sends the keys, and closes the session
 * after an idle time. A restore token, held in memory and in a file, carries the user's consent
 * from one session to the next. A separate probe tells session_kind whether the portal is there at
 * all.
 */
#include "inject/paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "inject/chord_keys.h"

namespace tessarin::inject::portal {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
const QString REGISTRY = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr uint DEVICE_KEYBOARD = 1;
constexpr uint PERSIST_UNTIL_REVOKED = 2;
constexpr uint KEY_RELEASED = 0;
constexpr uint KEY_PRESSED = 1;

// A portal that the bus is still starting may take this long to answer; the
// answer to Start waits for the user, who gets two minutes.
constexpr int CALL_LIMIT_MS = 25000;
constexpr int START_LIMIT_MS = 120000;

// The text ends up as the reason in a PasteResult. Known error types get a plain sentence; others
// keep the D-Bus error name and message.
std::string describe(const QDBusError& e) {
    switch (e.type()) {
        case QDBusError::ServiceUnknown:
            return "no desktop portal is running";
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
        case QDBusError::UnknownObject:
            return "the desktop portal offers no remote desktop";
        case QDBusError::NoReply:
        case QDBusError::Timeout:
        case QDBusError::TimedOut:
            return "the desktop portal did not answer";
        default:
            return (e.name() + QStringLiteral(": ") + e.message()).toStdString();
    }
}

// These errors mean that the portal or its interface is absent, as opposed to a call that went
// wrong. open() uses this to choose between "unavailable" and "failed".
bool unknown_service(const QDBusError& e) {
    return e.type() == QDBusError::ServiceUnknown || e.type() == QDBusError::UnknownInterface ||
           e.type() == QDBusError::UnknownMethod || e.type() == QDBusError::UnknownObject;
}

// A file that is missing or unreadable gives an empty token, which callers treat as having none.
// Reading stops at the newline that write_token adds.
std::string read_token(const std::filesystem::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

// The token lets the next session start without asking: only its owner may
// read it, and it is replaced whole.
void write_token(const std::filesystem::path& file, const std::string& token) {
    if (file.empty()) return;
    std::error_code ec;
    // An empty token means the portal gave none for next time, so the stored one is removed
    // instead of being offered again.
    if (token.empty()) {
        std::filesystem::remove(file, ec);
        return;
    }
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    // The new token goes to a sibling file first, because a rename within one directory replaces
    // the old file in one step: a reader finds the old token or the new one, not half of one.
    const std::string temp = file.string() + ".new";
    // Mode 0600 creates the file for its owner alone, and O_NOFOLLOW makes the open fail if a
    // symbolic link stands at that name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // A short write counts as a failure. The temporary file is then removed and the earlier token
    // file stays in place; the caller is not told, and still has the new token in memory.
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

// Waits on the bus thread for one Request's Response.
class Answer : public QObject {
    Q_OBJECT

public:
    // Empty until the Response comes, which is how request() tells a timeout from an answer.
    std::optional<std::pair<uint, QVariantMap>> got;
    QEventLoop loop;

public slots:
    void on_response(const QDBusMessage& m) {
        // The slot may be connected on two paths, so the first Response wins.
        if (got) return;
        const QVariantList args = m.arguments();
        // A Response without both arguments is read as code 2, neither a yes nor a no from the
        // user.
        if (args.size() < 2) {
            got.emplace(2u, QVariantMap());
        } else {
            got.emplace(args[0].toUInt(), qdbus_cast<QVariantMap>(args[1]));
        }
        loop.quit();
    }
};

// The remote-desktop session and every call to the portal. Bus thread only.
class RemoteDesktop : public QObject {
    Q_OBJECT

public:
    // Registering happens here so that it precedes the other portal calls on this connection.
    RemoteDesktop(QDBusConnection bus, PortalOptions options) : bus_(std::move(bus)), options_(std::move(options)) {
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { close(); });
        register_app();
    }
    ~RemoteDesktop() override { close(); }

    // Reuses the open session or opens one, then sends the chord. A failure in a reused session
    // earns one retry in a new session; a failure in a session opened just now is returned as it
    // is, so a broken portal cannot cause a loop.
    PasteResult paste(Chord chord) {
        // Stopped first, so that the timer cannot close the session while open() is running an
        // event loop.
        idle_.stop();
        // A refusal holds for the life of this object: later pastes return at once and the user is
        // not asked again.
        if (refused_) return unavailable("remote control of the keyboard was refused");
        const bool fresh = session_.isEmpty();
        if (fresh) {
            if (PasteResult opened = open(); !opened) return opened;
        }
        PasteResult sent = send(chord);
        if (!sent && !fresh) {
            // The desktop may have ended the session before its Closed came.
            if (PasteResult opened = open(); !opened) return opened;
            sent = send(chord);
        }
        // Started after success alone, because send() has already closed the session when it
        // fails.
        if (sent) idle_.start(options_.idle_close);
        return sent;
    }

    // May be called at any time on the bus thread, also with no session open. session_ is cleared
    // and the Closed signal disconnected before the call, so the object already counts as closed
    // whatever the portal replies.
    void close() {
        idle_.stop();
        if (session_.isEmpty()) return;
        const QString session = session_;
        session_.clear();
        bus_.disconnect(SERVICE, session, SESSION, QStringLiteral("Closed"), this, SLOT(on_closed(QDBusMessage)));
        auto message = QDBusMessage::createMethodCall(SERVICE, session, SESSION, QStringLiteral("Close"));
        bus_.call(message, QDBus::Block, CALL_LIMIT_MS);
    }

private slots:
    // The desktop ended it (its indicator's stop button): the next paste asks anew.
    void on_closed(const QDBusMessage&) {
        // No Close call is made, since the session is already gone. The empty session_ is what
        // makes the next paste open another.
        idle_.stop();
        session_.clear();
    }

private:
    // The chord's keys pressed, then released in reverse: one call each.
    PasteResult send(Chord chord) {
        const ChordKeys keys = chord_keys(chord);
        // For Ctrl+Shift+V this becomes six events: Ctrl down, Shift down, V down, V up, Shift up,
        // Ctrl up.
        std::vector<std::pair<uint32_t, uint>> events;
        for (const Key& m : keys.modifiers) events.emplace_back(m.evdev, KEY_PRESSED);
        events.emplace_back(keys.key.evdev, KEY_PRESSED);
        events.emplace_back(keys.key.evdev, KEY_RELEASED);
        for (auto m = keys.modifiers.rbegin(); m != keys.modifiers.rend(); ++m) events.emplace_back(m->evdev, KEY_RELEASED);
        // Each call waits for its reply before the next one goes out, which keeps the key order.
        for (const auto& [code, state] : events) {
            auto sent = call(REMOTE_DESKTOP, QStringLiteral("NotifyKeyboardKeycode"),
                             {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(),
                              static_cast<int>(code), state});
            if (!sent.ok) {
                // Clearing the session here is what lets paste() call open() for its retry.
                close();
                return failed(sent.error);
            }
        }
        // A default PasteResult means pasted, with no reason.
        return {};
    }

    struct Called {
        bool ok = true;
        std::string error;
        // True when the error says that the service, object, interface or method does not exist.
        bool missing = false;
        QDBusMessage reply;
    };

    // Blocks the bus thread until the reply or the time limit. An error reply becomes ok = false
    // with a readable text, so callers need not look at D-Bus errors themselves.
    Called call(const QString& interface, const QString& method, const QVariantList& args,
                const QString& path = PATH) {
        auto message = QDBusMessage::createMethodCall(SERVICE, path, interface, method);
        message.setArguments(args);
        QDBusMessage reply = bus_.call(message, QDBus::Block, CALL_LIMIT_MS);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError error(reply);
            return {false, describe(error), unknown_service(error), reply};
        }
        return {true, {}, false, reply};
    }

    // Calls a method that answers through a Request object, and waits for the
    // Response: code 0 and the results, 1 when the user said no, 2 otherwise.
    struct Answered {
        std::optional<std::string> error;  // the call itself failed
        bool missing = false;
        // Stays 2 when the call fails or times out, so that neither can be mistaken for the user's
        // no, which is 1.
        uint code = 2;
        QVariantMap results;
    };
    // Turns the portal's two-step answer into one blocking call: the method returns a Request
    // path, and the result follows as a signal on it. `args` must end with the options map,
    // because the handle token is added there. The wait runs a nested event loop, so other events
    // for this thread, such as Closed or another queued call, can be handled in the middle of it.
    Answered request(const QString& method, QVariantList args, int limit_ms) {
        const QString token = QStringLiteral("tessarin_paste_%1").arg(++serial_);
        QVariantMap options = args.last().toMap();
        options.insert(QStringLiteral("handle_token"), token);
        args.last() = options;
        Answer answer;
        // The path is known before the call, so no answer can come first.
        const QString path = request_path(token);
        bus_.connect(SERVICE, path, REQUEST, QStringLiteral("Response"), &answer, SLOT(on_response(QDBusMessage)));
        Called called = call(REMOTE_DESKTOP, method, args);
        QString actual;
        if (called.ok) {
            actual = called.reply.arguments().value(0).value<QDBusObjectPath>().path();
            // A portal may choose another path than the one worked out above; the answer is then
            // awaited there as well.
            if (!actual.isEmpty() && actual != path)
                bus_.connect(SERVICE, actual, REQUEST, QStringLiteral("Response"), &answer,
                             SLOT(on_response(QDBusMessage)));
            if (!answer.got) {
                // The loop is the timer's context object, so a timer still pending when the answer
                // comes disappears with it.
                QTimer::singleShot(limit_ms, &answer.loop, &QEventLoop::quit);
                answer.loop.exec();
            }
        }
        // Both subscriptions end before `answer` leaves scope.
        bus_.disconnect(SERVICE, path, REQUEST, QStringLiteral("Response"), &answer, SLOT(on_response(QDBusMessage)));
        if (!actual.isEmpty() && actual != path)
            bus_.disconnect(SERVICE, actual, REQUEST, QStringLiteral("Response"), &answer,
                            SLOT(on_response(QDBusMessage)));
        if (!called.ok) return {called.error, called.missing, 2, {}};
        if (!answer.got) {
            // Closing the Request takes the desktop's dialog away.
            call(REQUEST, QStringLiteral("Close"), {}, actual.isEmpty() ? path : actual);
            return {std::string("the desktop portal did not answer"), false, 2, {}};
        }
        return {std::nullopt, false, answer.got->first, answer.got->second};
    }

    // CreateSession, SelectDevices (the keyboard alone), Start: the desktop
    // may ask the user here, unless a restore token from an earlier session
    // stands for their yes.
    PasteResult open() {
        const uint version = interface_version();
        Answered created = request(QStringLiteral("CreateSession"),
                                   {QVariantMap{{QStringLiteral("session_handle_token"), QStringLiteral("tessarin_paste")}}},
                                   CALL_LIMIT_MS);
        // A portal that is absent gives "unavailable", so the caller can fall back to copying;
        // other errors give "failed".
        if (created.error) return created.missing ? unavailable(*created.error) : failed(*created.error);
        if (created.code != 0) return failed("the desktop portal refused a session");
        const QVariant handle = created.results.value(QStringLiteral("session_handle"));
        // The handle is accepted as an object path or as a plain string.
        session_ = handle.metaType() == QMetaType::fromType<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                              : handle.toString();
        if (session_.isEmpty()) return failed("the desktop portal gave no session");
        // Subscribed before the user is asked, so that an end of the session during the next steps
        // is noticed too.
        bus_.connect(SERVICE, session_, SESSION, QStringLiteral("Closed"), this, SLOT(on_closed(QDBusMessage)));

        QVariantMap select{{QStringLiteral("types"), DEVICE_KEYBOARD}};
        // persist_mode and restore_token came with version 2 (xdg-desktop-portal 1.17);
        // 1.16 refuses the whole call with them ("Remote desktop sessions cannot persist").
        if (version >= 2) {
            select.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
            if (std::string token = restore_token(); !token.empty())
                select.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
        }
        Answered selected = request(QStringLiteral("SelectDevices"),
                                    {QVariant::fromValue(QDBusObjectPath(session_)), select}, CALL_LIMIT_MS);
        if (selected.error || selected.code != 0) {
            close();
            // Code 1 is the user's no and is remembered by refuse(). Other codes and errors give
            // "failed", and a later paste may try again.
            if (selected.code == 1) return refuse();
            return failed(selected.error.value_or("the desktop portal refused the keyboard"));
        }

        Answered started = request(QStringLiteral("Start"),
                                   {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap()},
                                   START_LIMIT_MS);
        if (started.error || started.code != 0) {
            close();
            if (started.code == 1) return refuse();
            return failed(started.error.value_or("the desktop portal could not start the session"));
        }
        if (version >= 2) {
            // Each token serves once; the answer carries the next one, or none
            // when the user allowed this session alone.
            token_ = started.results.value(QStringLiteral("restore_token")).toString().toStdString();
            // From here on the token in memory counts and the file is not read again. This keeps
            // the new token in use even when there is no file or writing it failed.
            token_read_ = true;
            write_token(options_.token_file, token_);
        }
        // The granted devices are a bit mask. The user can agree to the session without the
        // keyboard, which is useless here and counts as a refusal; a missing entry reads as 0 and
        // ends the same way.
        if (!(started.results.value(QStringLiteral("devices")).toUInt() & DEVICE_KEYBOARD)) {
            close();
            return refuse();
        }
        return {};
    }

    PasteResult refuse() {
        refused_ = true;
        return unavailable("remote control of the keyboard was refused");
    }

    // When the version cannot be read it is taken as 1, which leaves out the persistence options
    // that an old portal would reject.
    uint interface_version() {
        Called got = call(PROPERTIES, QStringLiteral("Get"), {REMOTE_DESKTOP, QStringLiteral("version")});
        if (!got.ok) return 1;
        return got.reply.arguments().value(0).value<QDBusVariant>().variant().toUInt();
    }

    // Reads the file once, at the first need, and answers from memory afterwards.
    std::string restore_token() {
        if (!token_read_) {
            token_ = read_token(options_.token_file);
            token_read_ = true;
        }
        return token_;
    }

    // Where the portal answers a request with this token: fixed by the
    // connection's unique name.
    QString request_path(const QString& token) const {
        // With the unique name ":1.42" and the token "tessarin_paste_1" the sender part becomes
        // "1_42", and the path ends in "/request/1_42/tessarin_paste_1".
        QString sender = bus_.baseService().mid(1);
        sender.replace(u'.', u'_');
        return PATH + QStringLiteral("/request/") + sender + u'/' + token;
    }

    // A host program has no app id until it says so; portals without the
    // registry (before 1.19) find it elsewhere, so a failure is no failure.
    void register_app() {
        if (options_.app_id.empty()) return;
        (void)call(REGISTRY, QStringLiteral("Register"), {QString::fromStdString(options_.app_id), QVariantMap()});
    }

    QDBusConnection bus_;
    const PortalOptions options_;
    // Object path of the open session; empty means there is none.
    QString session_;
    QTimer idle_;
    // Raised for each request, so that no two on this connection share a path.
    int serial_ = 0;
    bool refused_ = false;
    bool token_read_ = false;
    std::string token_;
};

namespace {

// Owns the private bus connection and the RemoteDesktop, both on this thread.
class BusThread : public QThread {
public:
    explicit BusThread(PortalOptions options) : options_(std::move(options)) {}

    // Runs `work` on this thread and waits for it.
    PasteResult run_there(const std::function<PasteResult(RemoteDesktop&)>& work) {
        std::unique_lock lock(mutex_);
        // The first paste can get here before run() has built the object, so it waits for
        // publish(). The second condition keeps a caller from waiting for ever once the thread has
        // ended.
        ready_.wait(lock, [&] { return remote_ || finished_; });
        if (!remote_) return failed("the portal's thread ended");
        RemoteDesktop* remote = remote_;
        lock.unlock();
        PasteResult result;
        // Blocks until `work` has run, which is why capturing locals by reference is sound.
        // Calling this from the bus thread itself would deadlock.
        QMetaObject::invokeMethod(remote, [&] { result = work(*remote); }, Qt::BlockingQueuedConnection);
        return result;
    }

protected:
    void run() override {
        // Qt hands back an existing connection when a name is used twice, so a counter gives each
        // thread its own.
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("tessarin-paste-portal-%1").arg(++serial);
        {
            // Built inside run() so that the object and its timer belong to this thread. The inner
            // scope destroys it, and so closes the session, while the bus connection still exists.
            RemoteDesktop remote(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name), options_);
            publish(&remote);
            exec();
            // Withdrawn before destruction, so that later callers get an error and not a dangling
            // pointer.
            publish(nullptr);
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    // Pointer and flag change under one lock, so a waiting caller sees them agree.
    void publish(RemoteDesktop* remote) {
        std::lock_guard lock(mutex_);
        remote_ = remote;
        finished_ = remote == nullptr;
        ready_.notify_all();
    }

    const PortalOptions options_;
    std::mutex mutex_;
    std::condition_variable ready_;
    RemoteDesktop* remote_ = nullptr;
    bool finished_ = false;
};

class PortalInjector : public Injector {
public:
    explicit PortalInjector(PortalOptions options) : options_(std::move(options)) {}
    ~PortalInjector() override {
        if (thread_) {
            // quit() ends the event loop and wait() lets run() close the session; a QThread must
            // not be destroyed while it is still running.
            thread_->quit();
            thread_->wait();
        }
    }

    std::string_view kind() const override { return "portal"; }

    PasteResult paste(Chord chord) override {
        // Held for the whole paste, including a wait for consent. Without it a second paste could
        // be run by the nested loop in request() and find the session half open.
        std::lock_guard lock(mutex_);
        // The thread and its bus connection do not exist until something is pasted.
        if (!thread_) {
            thread_ = std::make_unique<BusThread>(options_);
            thread_->start();
        }
        return thread_->run_there([chord](RemoteDesktop& remote) { return remote.paste(chord); });
    }

private:
    const PortalOptions options_;
    std::mutex mutex_;
    std::unique_ptr<BusThread> thread_;
};

}  // namespace

}  // namespace tessarin::inject::portal

namespace tessarin::inject {

std::unique_ptr<Injector> make_portal_injector(PortalOptions options) {
    return std::make_unique<portal::PortalInjector>(std::move(options));
}

// Whether the session bus has a portal with RemoteDesktop (session_kind).
bool portal_has_remote_desktop() {
    // The probe uses a connection of its own, under a new name each time, and leaves the one used
    // for pasting alone.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("tessarin-paste-probe-%1").arg(++serial);
    bool found = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (bus.isConnected()) {
            auto message = QDBusMessage::createMethodCall(portal::SERVICE, portal::PATH, portal::PROPERTIES,
                                                          QStringLiteral("Get"));
            message.setArguments({portal::REMOTE_DESKTOP, QStringLiteral("version")});
            // Any normal reply counts, whatever version it holds. An error, or no answer within
            // five seconds, means there is no portal to use.
            found = bus.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return found;
}

}  // namespace tessarin::inject

#include "portal.moc"
