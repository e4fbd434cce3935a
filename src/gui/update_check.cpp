/*
 * Decides whether a newer release exists and prepares its announcement. The check runs on a
 * detached thread: it fetches the release list, takes the first entry's tag as the newest version,
 * reads the installed version from a file and compares the two. The outcome returns to the
 * caller's thread through a guard object parented to the caller's context; a mutex shared by guard
 * and thread decides whether there is still anyone to post to. Announcing is a separate step that
 * tries a desktop command first and a balloon second.
 */
#include "gui/update_check.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tessarin::gui {

namespace {

// Compares two digit strings as numbers of any length.
int compare_number(QStringView a, QStringView b) {
    // Drops leading zeros but keeps the last digit, so "000" becomes "0" and not an empty text.
    auto strip = [](QStringView s) {
        qsizetype i = 0;
        while (i + 1 < s.size() && s[i] == u'0') ++i;
        return s.mid(i);
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer text is the larger number: "10" beats "9" although '1'
    // sorts before '9'. Equal lengths compare correctly as text, so nothing is converted and no
    // number can overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// A version as semantic versioning writes it: dotted numbers of any count
// (1.4 equals 1.4.0), then an optional "-" pre-release and "+" build metadata.
struct Version {
    QStringList core;
    QStringList pre;  // empty: a release
};

std::optional<Version> parse_version(const QString& text) {
    // Anchored, so the whole text must match: "1.4.0 beta" or a leading letter gives no version at
    // all.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]+(?:\\.[0-9]+)*)(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?")));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    Version v;
    v.core = m.captured(1).split(u'.');
    if (m.hasCaptured(2)) v.pre = m.captured(2).split(u'.');
    return v;
}

bool is_digits(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Semantic versioning precedence; build metadata takes no part.
int compare_versions(const Version& a, const Version& b) {
    const qsizetype n = std::max(a.core.size(), b.core.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString zero = QStringLiteral("0");
        // The shorter core is padded with "0": 1.4 against 1.4.1 compares 0 with 1 at the third
        // part and gives -1. Equal parts fall through to the next.
        if (int c = compare_number(i < a.core.size() ? a.core[i] : zero, i < b.core.size() ? b.core[i] : zero))
            return sign(c);
    }
    // A pre-release comes before its release.
    if (a.pre.isEmpty() || b.pre.isEmpty()) return a.pre.isEmpty() == b.pre.isEmpty() ? 0 : a.pre.isEmpty() ? 1 : -1;
    // Identifiers are compared pairwise and the first difference decides: rc.2 comes before rc.10,
    // since 2 and 10 compare as numbers.
    for (qsizetype i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const QString& x = a.pre[i];
        const QString& y = b.pre[i];
        const bool xn = is_digits(x), yn = is_digits(y);
        int c;
        if (xn && yn) c = compare_number(x, y);
        else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers come first
        else c = x.compare(y);                // ASCII order
        if (c) return sign(c);
    }
    // All shared identifiers are equal, so the longer list wins: rc.1 comes after rc.
    return sign(static_cast<int>(a.pre.size() - b.pre.size()));
}

// Lives on the receiver's thread as a child of the caller's context, so it dies
// with it; the check's thread posts only while holding `mutex` and seeing it alive.
struct DeliveryState {
    std::mutex mutex;
    // Guarded by `mutex`; null before the guard registers itself and again once it is destroyed.
    QObject* receiver = nullptr;
};

class DeliveryGuard : public QObject {
public:
    DeliveryGuard(QObject* parent, std::shared_ptr<DeliveryState> state)
        : QObject(parent), state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        state_->receiver = this;
    }
    // Waits for a post in progress, then clears the pointer, so the check's thread can't post to a
    // dead object. A call already queued is discarded by Qt when the receiver is destroyed.
    ~DeliveryGuard() override {
        std::lock_guard lock(state_->mutex);
        state_->receiver = nullptr;
    }

private:
    std::shared_ptr<DeliveryState> state_;
};

}  // namespace

QString version_from_tag(const QString& tag) {
    qsizetype i = 0;
    while (i < tag.size() && tag[i] == u'v') ++i;
    return tag.mid(i);
}

bool is_update(const QString& newest, const QString& installed) {
    if (newest.isEmpty()) return false;
    const auto a = parse_version(newest);
    const auto b = parse_version(installed);
    if (a && b) return compare_versions(*a, *b) > 0;
    return newest != installed;
}

std::optional<QString> newest_version(const HttpResponse& answer) {
    if (answer.status < 200 || answer.status >= 300) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const auto list = nlohmann::json::parse(answer.body, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    // Must precede front(), which is undefined on an empty array.
    if (list.empty()) return QString();
    const auto& first = list.front();
    if (!first.is_object()) return std::nullopt;
    const auto tag = first.find("tag_name");
    if (tag == first.end()) return QString();
    if (!tag->is_string()) return std::nullopt;
    return version_from_tag(QString::fromStdString(tag->get<std::string>()));
}

std::optional<QString> read_installed_version(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own; a read that broke off shows only in the file's
    // error state.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    // Not text counts as unreadable, as it does for the version label.
    QStringDecoder decode(QStringDecoder::Utf8);
    // The decoding happens in the conversion to QString, so hasError() means something only after
    // this line.
    const QString text = decode(bytes);
    if (decode.hasError()) return std::nullopt;
    return text.trimmed();
}

std::optional<QString> find_update(const std::string& releases_url, const QString& version_file) {
    const auto answer = http_get(releases_url, {"User-Agent: Tessarin"}, UPDATE_CHECK_TIMEOUT);
    if (!answer) return std::nullopt;
    const auto newest = newest_version(*answer);
    // An empty version means the list named no release; stopping here also spares reading the
    // version file.
    if (!newest || newest->isEmpty()) return std::nullopt;
    const auto installed = read_installed_version(version_file);
    if (!installed || !is_update(*newest, *installed)) return std::nullopt;
    return newest;
}

void start_update_check(QObject* context, std::string releases_url, QString version_file,
                        std::function<void(std::optional<QString>)> done) {
    auto state = std::make_shared<DeliveryState>();
    // Created before the thread starts, so the receiver is already registered when the check
    // finishes, however fast that is.
    auto* guard = new DeliveryGuard(context, state);
    auto check = [state, url = std::move(releases_url), path = std::move(version_file),
                  done = std::move(done)]() mutable {
        std::optional<QString> outcome;
        // An exception leaving a thread's function would end the whole process, so each one stops
        // here and leaves `outcome` empty.
        try {
            outcome = find_update(url, path);
        } catch (...) {
            // A failure of the check is silent, whatever its kind.
        }
        // Held across both the test and the post; otherwise the guard could be destroyed between
        // them. The post is queued, so `done` doesn't run under this lock.
        std::lock_guard lock(state->mutex);
        if (QObject* receiver = state->receiver) {
            QMetaObject::invokeMethod(
                receiver,
                [receiver, done = std::move(done), outcome = std::move(outcome)] {
                    // Scheduled before `done` runs, so nothing touches the receiver afterwards,
                    // even if `done` destroys the context.
                    receiver->deleteLater();
                    done(outcome);
                },
                Qt::QueuedConnection);
        }
    };
    try {
        std::thread(std::move(check)).detach();
    } catch (const std::system_error&) {
        // The guard would otherwise stay with the context until that is destroyed, waiting for an
        // outcome that can't come.
        delete guard;  // no thread, no check: silent like any other failure
    }
}

bool start_detached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

void announce_update(const QString& version, const CommandStarter& start,
                     const std::function<void(const QString&, const QString&)>& balloon) {
    const QStringList arguments{
        UPDATE_TITLE,
        QStringLiteral("Version %1 is available.\nRight-click tray icon to update.").arg(version),
        QStringLiteral("--icon=software-update-available"),
        QStringLiteral("--urgency=critical"),
    };
    // True says only that the command started, not that a notification appeared; the balloon is
    // skipped either way.
    if (start(QStringLiteral("notify-send"), arguments)) return;
    const QString one_line =
        QStringLiteral("Version %1 is available. Right-click tray icon to update.").arg(version);
    balloon(UPDATE_TITLE, one_line);
}

}  // namespace tessarin::gui
