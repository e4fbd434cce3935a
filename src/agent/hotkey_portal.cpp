/*
 * Gets the capture shortcut from the desktop portal over D-Bus and turns its activations into
 * on_press calls. Two sides meet in a shared Channel: BusThread runs PortalSession and its event
 * loop, while the listener's callers wait on the condition variable. start() launches the thread
 * and blocks until the session reports success or failure through set_bound. After that run()
 * takes presses from the Channel on its caller's thread, until stop() or the end of the session.
 * The bus thread outlives run() and is joined by the listener's destructor.
 */
#include "agent/hotkey.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tessarin::agent::portal {

// One entry of BindShortcuts' a(sa{sv}).
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

// QtDBus uses this operator and the one below to convert an entry to and from the D-Bus structure
// (sa{sv}). Both must keep the order id, then properties, or the signature no longer fits what the
// portal expects.
QDBusArgument& operator<<(QDBusArgument& arg, const ShortcutEntry& s) {
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ShortcutEntry& s) {
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

}  // namespace tessarin::agent::portal

// Has to stand at global scope and before the first QVariant::fromValue of the type, which is why
// the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(tessarin::agent::portal::ShortcutEntry)

namespace tessarin::agent::portal {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");
const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
const QString REGISTRY = QStringLiteral("org.freedesktop.host.portal.Registry");
// Ties three steps together: it is sent in BindShortcuts, looked for in the list that comes back,
// and compared in every Activated signal.
const QString SHORTCUT_ID = QStringLiteral("capture");
// Only a preference: the desktop may bind another key, and the code below recognises the shortcut
// by its id, not by its trigger.
const QString PREFERRED_TRIGGER = QStringLiteral("CTRL+Return");

// A portal that the bus is still starting may take this long to answer a call,
// and to answer CreateSession. BindShortcuts' answer has no limit: the desktop
// may be asking the user.
constexpr int CALL_LIMIT_MS = 25000;
// Counted from the return of the CreateSession call, so that step can take 25 s for the call and
// 25 s more for its signal.
constexpr int SESSION_ANSWER_LIMIT_MS = 25000;

// Gives the expected failures a plain sentence, since the text ends up in start()'s failure; other
// errors keep their D-Bus name and message.
std::string describe(const QDBusError& e) {
    switch (e.type()) {
        case QDBusError::ServiceUnknown:
            return "no desktop portal is running";
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
        case QDBusError::UnknownObject:
            return "the desktop portal offers no global shortcuts";
        case QDBusError::NoReply:
        case QDBusError::Timeout:
        case QDBusError::TimedOut:
            return "the desktop portal did not answer";
        default:
            return (e.name() + QStringLiteral(": ") + e.message()).toStdString();
    }
}

// Filled by the bus thread, read by the listener's callers.
struct Channel {
    // Guards all the members below; each change is made under it and followed by notify_all, so a
    // waiter cannot miss one between its test and its sleep.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> bound;  // start()'s answer, set once
    std::optional<Status> ended;  // the desktop ended the session
    // run() asks only whether this is above zero and resets it after each call of on_press, so the
    // count itself does not matter.
    int presses = 0;
    // Stays set until a run() consumes it, so a stop() made before run() still takes effect.
    bool stopping = false;

    // The first answer wins: a later give_up cannot replace the result that start() has returned
    // or is about to return.
    void set_bound(Status s) {
        std::lock_guard lock(mutex);
        if (!bound) bound = std::move(s);
        changed.notify_all();
    }
    void set_ended(Status s) {
        std::lock_guard lock(mutex);
        if (!ended) ended = std::move(s);
        changed.notify_all();
    }
    void press() {
        std::lock_guard lock(mutex);
        ++presses;
        changed.notify_all();
    }
};

}  // namespace

// Talks to the portal: CreateSession, then BindShortcuts, then passes every
// Activated of the bound shortcut on. Bus thread only; every answer comes as
// a signal, delivered by that thread's event loop. (QtDBus connects D-Bus
// signals to slots by signature only, hence SLOT().)
class PortalSession : public QObject {
    Q_OBJECT

public:
    // Must be constructed on the bus thread: the session and its timer belong to the thread that
    // creates them, and their slots run in that thread's event loop.
    PortalSession(QDBusConnection bus, std::shared_ptr<Channel> channel, QString app_id)
        : bus_(std::move(bus)), channel_(std::move(channel)), app_id_(std::move(app_id)) {
        answer_timer_.setSingleShot(true);
        connect(&answer_timer_, &QTimer::timeout, this,
                [this] { give_up("the desktop portal did not answer"); });
    }

    // False when the attempt has already failed.
    bool begin() {
        if (!bus_.isConnected()) return give_up("no D-Bus session bus");
        // Comes before CreateSession so that the session is made under the app id.
        register_app();
        // The token must equal the `handle_token` passed in the call below, because the portal
        // builds the answer's path from it.
        const QString path = request_path(QStringLiteral("tessarin_session"));
        listen_for_answer(path, SLOT(on_session_answer(QDBusMessage)));
        auto reply = call(SHORTCUTS, QStringLiteral("CreateSession"),
                          {QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("tessarin_session")},
                                       {QStringLiteral("session_handle_token"), QStringLiteral("tessarin")}}});
        if (!reply) return give_up(reply.error());
        // Portals older than the predictable request paths answer elsewhere.
        const QString actual = reply->arguments().value(0).value<QDBusObjectPath>().path();
        if (!actual.isEmpty() && actual != path) listen_for_answer(actual, SLOT(on_session_answer(QDBusMessage)));
        // An answer that arrived during the blocking call is still queued, since slots run only
        // once exec() does. So the timer cannot be started after the answer has already stopped
        // it.
        answer_timer_.start(SESSION_ANSWER_LIMIT_MS);
        return true;
    }

private slots:
    void on_session_answer(const QDBusMessage& m) {
        if (stage_ != Stage::session) return;  // late, or heard on both paths
        answer_timer_.stop();
        // Moved on before the answer is examined, so the same answer heard on a second path fails
        // the test above.
        stage_ = Stage::bind;
        const auto [code, results] = read_answer(m);
        // The portal answers 0 for success, 1 when the user cancelled and 2 when the request ended
        // some other way.
        if (code != 0) {
            give_up(code == 1 ? "the desktop declined the shortcut session" : "the desktop portal refused a session");
            return;
        }
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        // The handle is accepted as an object path or as a string; both become plain text, which
        // on_activated compares later.
        session_ = handle.metaType() == QMetaType::fromType<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                              : handle.toString();
        if (session_.isEmpty()) {
            give_up("the desktop portal gave no session");
            return;
        }
        // Both signals are connected before BindShortcuts, so a session that is closed while the
        // user is still being asked ends start()'s wait too.
        bus_.connect(SERVICE, PATH, SHORTCUTS, QStringLiteral("Activated"), this, SLOT(on_activated(QDBusMessage)));
        bus_.connect(SERVICE, session_, SESSION, QStringLiteral("Closed"), this, SLOT(on_closed(QDBusMessage)));

        const QString path = request_path(QStringLiteral("tessarin_bind"));
        listen_for_answer(path, SLOT(on_bind_answer(QDBusMessage)));
        const QList<ShortcutEntry> shortcuts{
            {SHORTCUT_ID,
             {{QStringLiteral("description"), QStringLiteral("Capture the selected text")},
              {QStringLiteral("preferred_trigger"), PREFERRED_TRIGGER}}}};
        auto reply = call(SHORTCUTS, QStringLiteral("BindShortcuts"),
                          {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                           QString(), QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("tessarin_bind")}}});
        if (!reply) {
            give_up(reply.error());
            return;
        }
        const QString actual = reply->arguments().value(0).value<QDBusObjectPath>().path();
        if (!actual.isEmpty() && actual != path) listen_for_answer(actual, SLOT(on_bind_answer(QDBusMessage)));
    }

    void on_bind_answer(const QDBusMessage& m) {
        // Guards against the same answer heard on two paths, and against one that comes after a
        // failure.
        if (stage_ != Stage::bind) return;
        const auto [code, results] = read_answer(m);
        if (code != 0) {
            give_up(code == 1 ? "the shortcut was declined" : "the desktop portal refused the shortcut");
            return;
        }
        // A portal that lists what it bound must list ours.
        if (results.contains(QStringLiteral("shortcuts"))) {
            // The list arrives still in its D-Bus form, and the cast reads it through operator>>
            // above. An answer without a list counts as success on its code alone.
            const auto list = qdbus_cast<QList<ShortcutEntry>>(results.value(QStringLiteral("shortcuts")));
            const bool ours = std::any_of(list.begin(), list.end(), [](const ShortcutEntry& s) { return s.id == SHORTCUT_ID; });
            if (!ours) {
                give_up("the shortcut was declined");
                return;
            }
        }
        // From here on_activated lets presses through; set_bound then wakes start().
        stage_ = Stage::bound;
        channel_->set_bound(Status());
    }

    void on_activated(const QDBusMessage& m) {
        const QVariantList args = m.arguments();
        if (stage_ != Stage::bound || args.size() < 2) return;
        // The signal comes from the portal's one shared object, so the session and the id together
        // show that the press is for this shortcut.
        if (args[0].value<QDBusObjectPath>().path() != session_ || args[1].toString() != SHORTCUT_ID) return;
        channel_->press();
    }

    void on_closed(const QDBusMessage&) {
        // Once bound, start() has its answer, so the end must reach run() through `ended`. Before
        // that, start() is still waiting and give_up answers it.
        if (stage_ == Stage::bound) {
            channel_->set_ended(Status::failure("the desktop closed the shortcut session"));
        } else {
            give_up("the desktop closed the shortcut session");
        }
    }

private:
    // Where the portal answers a request with this token: fixed by the caller's
    // unique name, so the answer can be listened for before the call.
    QString request_path(const QString& token) const {
        // A unique name of ":1.42" loses its colon and becomes "1_42", so the token tessarin_bind
        // gives "/org/freedesktop/portal/desktop/request/1_42/tessarin_bind".
        QString sender = bus_.baseService().mid(1);
        sender.replace(u'.', u'_');
        return PATH + QStringLiteral("/request/") + sender + u'/' + token;
    }

    void listen_for_answer(const QString& path, const char* slot) {
        bus_.connect(SERVICE, path, REQUEST, QStringLiteral("Response"), this, slot);
    }

    static std::pair<uint, QVariantMap> read_answer(const QDBusMessage& m) {
        const QVariantList args = m.arguments();
        // An answer with too few arguments is treated as code 2, which the callers report as a
        // refusal.
        if (args.size() < 2) return {2, {}};
        return {args[0].toUInt(), qdbus_cast<QVariantMap>(args[1])};
    }

    Result<QDBusMessage> call(const QString& interface, const QString& method, const QVariantList& args) {
        auto message = QDBusMessage::createMethodCall(SERVICE, PATH, interface, method);
        message.setArguments(args);
        // Blocking is fine here: the thread has nothing else to do meanwhile,
        // and signals that come during the call wait in its queue.
        QDBusMessage reply = bus_.call(message, QDBus::Block, CALL_LIMIT_MS);
        if (reply.type() == QDBusMessage::ErrorMessage) return Result<QDBusMessage>::failure(describe(QDBusError(reply)));
        return reply;
    }

    // A host program has no app id of its own until it says so; portals without
    // the registry (before 1.19) find it elsewhere, so a failure is no failure.
    void register_app() {
        if (app_id_.isEmpty()) return;
        (void)call(REGISTRY, QStringLiteral("Register"), {app_id_, QVariantMap()});
    }

    // Ends the attempt from either place: in begin() the returned false keeps exec() from
    // starting, and in a slot quit() ends the exec() that is running. Either way the thread
    // finishes and start() is woken with the reason.
    bool give_up(const std::string& reason) {
        stage_ = Stage::failed;
        answer_timer_.stop();
        channel_->set_bound(Status::failure(reason));
        QThread::currentThread()->quit();
        return false;
    }

    QDBusConnection bus_;
    const std::shared_ptr<Channel> channel_;
    const QString app_id_;
    QString session_;
    QTimer answer_timer_;
    // Goes from session to bind to bound, or to failed. It is touched on the bus thread only, so
    // it needs no lock.
    enum class Stage { session, bind, bound, failed } stage_ = Stage::session;
};

namespace {

// Owns the private bus connection and the PortalSession, both on this thread.
class BusThread : public QThread {
public:
    BusThread(std::shared_ptr<Channel> channel, QString app_id)
        : channel_(std::move(channel)), app_id_(std::move(app_id)) {}

protected:
    void run() override {
        // QtDBus knows connections by name, and asking for a name in use gives the existing one.
        // The counter keeps each thread's connection private: the first is tessarin-portal-1, the
        // next tessarin-portal-2.
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("tessarin-portal-%1").arg(++serial);
        {
            static std::once_flag types;
            // The types must be registered before PortalSession sends or reads a shortcut list;
            // once is enough for the process.
            std::call_once(types, [] {
                qDBusRegisterMetaType<ShortcutEntry>();
                qDBusRegisterMetaType<QList<ShortcutEntry>>();
            });
            PortalSession session(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name), channel_,
                                  app_id_);
            if (session.begin()) exec();
        }
        // Stands outside the inner block so that the session and its copy of the connection are
        // gone before the name is released.
        QDBusConnection::disconnectFromBus(name);
    }

private:
    const std::shared_ptr<Channel> channel_;
    const QString app_id_;
};

class PortalListener : public HotkeyListener {
public:
    explicit PortalListener(PortalOptions options)
        : options_(std::move(options)), channel_(std::make_shared<Channel>()) {}
    // The thread must have ended before its QThread object is destroyed; quit() leaves exec() and
    // wait() joins it.
    ~PortalListener() override {
        if (thread_) {
            thread_->quit();
            thread_->wait();
        }
    }

    // Blocks twice: first for the application, then for the desktop's answer. `bound` is not
    // cleared afterwards, so a listener is started once.
    Status start() override {
        if (options_.application_ready) options_.application_ready->wait();
        thread_ = std::make_unique<BusThread>(channel_, QString::fromStdString(options_.app_id));
        thread_->start();
        std::unique_lock lock(channel_->mutex);
        // The predicate also covers an answer that was set before this thread began to wait.
        channel_->changed.wait(lock, [&] { return channel_->bound.has_value(); });
        return *channel_->bound;
    }

    Status run(const std::function<void()>& on_press) override {
        std::unique_lock lock(channel_->mutex);
        if (!channel_->bound || !channel_->bound->ok()) return Status::failure("the listener was not started");
        for (;;) {
            channel_->changed.wait(lock, [&] { return channel_->stopping || channel_->ended || channel_->presses > 0; });
            // Tested first, so stop() wins over an ended session and over waiting presses. The
            // flag is cleared so that a later run() does not return at once.
            if (channel_->stopping) {
                channel_->stopping = false;
                return Status();
            }
            if (channel_->ended) return *channel_->ended;
            // Released during the call so that the bus thread can record presses and stop() can be
            // called meanwhile, even from on_press itself.
            lock.unlock();
            on_press();
            lock.lock();
            channel_->presses = 0;  // pressed during the capture: dropped
        }
    }

    // Only wakes run(); the shortcut stays bound and the bus thread keeps going until the
    // destructor.
    void stop() override {
        std::lock_guard lock(channel_->mutex);
        channel_->stopping = true;
        channel_->changed.notify_all();
    }

private:
    const PortalOptions options_;
    const std::shared_ptr<Channel> channel_;
    std::unique_ptr<BusThread> thread_;
};

}  // namespace

}  // namespace tessarin::agent::portal

namespace tessarin::agent {

std::unique_ptr<HotkeyListener> make_portal_listener(PortalOptions options) {
    return std::make_unique<portal::PortalListener>(std::move(options));
}

}  // namespace tessarin::agent

#include "hotkey_portal.moc"
