#pragma once

// The once-per-run check for a newer release, and the texts and command of its
// announcement. No widgets: the window wires these to its signal, its tray icon
// and the desktop's commands.

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

#include "backend_link/client.h"

namespace tessarin::gui {

inline constexpr Millis UPDATE_CHECK_TIMEOUT{5000};

// Every leading lower-case "v" removed: "v1.4.0" gives "1.4.0", "vv2" gives "2",
// "V1.4.0" is left as it is.
QString version_from_tag(const QString& tag);

// Whether `newest` is announced to a user on `installed`. When both read as
// semantic versions (1.4.0, 1.10, 2, 1.5.0-rc.1, 1.5.0+build) only one of higher
// precedence is: numbers part by part (missing parts count as 0), a pre-release
// before its release. Otherwise any difference is. An empty `newest` never is.
bool is_update(const QString& newest, const QString& installed);

// The newest release's version from the release list's answer. Nothing on an
// error status, a body that is not a JSON array, a first entry that is not an
// object or a `tag_name` that is not text; an empty list or an absent `tag_name`
// gives an empty version.
std::optional<QString> newest_version(const HttpResponse& answer);

// The version file's content, trimmed; nothing when it is missing, unreadable or
// not UTF-8 text.
std::optional<QString> read_installed_version(const QString& path);

// The whole check, blocking: the request first, then the version file. The
// version to announce, or nothing (every failure included).
std::optional<QString> find_update(const std::string& releases_url, const QString& version_file);

// Runs find_update on a detached thread that nothing waits for, and hands its
// outcome to `done` queued on `context`'s thread; `done` is dropped when
// `context` is destroyed first. Call on `context`'s thread.
void start_update_check(QObject* context, std::string releases_url, QString version_file,
                        std::function<void(std::optional<QString>)> done);

// Starts a command without a shell and without waiting; false when it cannot
// be started at all.
using CommandStarter = std::function<bool(const QString& program, const QStringList& arguments)>;
bool start_detached(const QString& program, const QStringList& arguments);

inline const QString UPDATE_TITLE = QStringLiteral("Tessarin Update Available");

// notify-send with the four arguments; only when it cannot be started,
// `balloon(title, text)` with the one-line text.
void announce_update(const QString& version, const CommandStarter& start,
                     const std::function<void(const QString&, const QString&)>& balloon);

}  // namespace tessarin::gui
