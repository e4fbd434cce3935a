#pragma once

// What a capture's outcome shows on the desktop besides its line: a freedesktop
// notification sent with notify-send, which the capture never waits for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/result.h"

namespace tessarin::agent {

enum class Outcome { stored, nothing_new, failed, hotkey_unavailable };

// One outcome: the line printed for it and, for a stored capture, the clip's title.
struct Report {
    Outcome outcome = Outcome::nothing_new;
    std::string line;
    std::string title;
};

inline constexpr std::chrono::milliseconds NOTIFY_TIME_LIMIT{3000};
inline constexpr std::chrono::milliseconds CAPTURED_SHOWN_FOR{2000};
inline constexpr std::chrono::milliseconds FAILURE_SHOWN_FOR{10000};

struct Notification {
    std::string summary;
    // A stored capture: replaces the previous one instead of stacking and
    // expires after CAPTURED_SHOWN_FOR.
    bool capture = false;
    std::chrono::milliseconds shown_for() const { return capture ? CAPTURED_SHOWN_FOR : FAILURE_SHOWN_FOR; }
};

// "Captured: {title}" for a stored capture (line breaks shown as blanks), the
// line itself for every failure, nothing for "Nothing new selected".
std::optional<Notification> notification_for(const Report& report);

// notify-send's arguments; `replaces` is the id of the capture notification
// to replace, 0 for none.
std::vector<std::string> notify_command(const Notification& notification, uint32_t replaces);

// Sends notifications one at a time, each within NOTIFY_TIME_LIMIT, and
// remembers the last capture notification so that the next one replaces it.
// One thread at a time.
class Notifier {
public:
    // Fails when notify-send cannot be started, or when no notification service
    // answers in time or it answers with an error.
    Status send(const Notification& notification);

private:
    uint32_t last_capture_id_ = 0;
};

// Where each outcome goes besides standard output. report() is called on the
// agent's thread and returns at once.
class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void report(const Report& report) = 0;
};

// Sends each report's notification on a thread of its own. A notification that
// no service takes goes to `fallback` (the tray balloon) with its text and how
// long to show it, called on that thread. While the desktop does not keep up,
// at most MAX_WAITING reports wait and the oldest are dropped.
class DesktopFeedback : public Feedback {
public:
    using Fallback = std::function<void(const std::string& text, std::chrono::milliseconds shown_for)>;
    static constexpr size_t MAX_WAITING = 8;

    explicit DesktopFeedback(Fallback fallback);
    // Sends what is still waiting first (the agent's last words are often a
    // hot key it could not take), each within NOTIFY_TIME_LIMIT.
    ~DesktopFeedback() override;
    void report(const Report& report) override;

private:
    void serve();

    const Fallback fallback_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notification> waiting_;  // guarded by mutex_
    bool ending_ = false;               // guarded by mutex_
    std::thread worker_;                // last: starts once the rest exists
};

}  // namespace tessarin::agent
