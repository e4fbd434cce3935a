/*
 * Turns capture outcomes into desktop notifications without holding up the thread that reports
 * them. DesktopFeedback::report builds the notification and queues it under mutex_; the worker
 * thread running serve takes it off and hands it to a Notifier, which runs notify-send. The id
 * that tool prints is kept, so that the next capture notification replaces the last one. If
 * sending fails, the text goes to the fallback.
 */
#include "agent/notify.h"

#include <charconv>
#include <system_error>

#include "desktop/process.h"

namespace tessarin::agent {

namespace {

const std::string APP_ID = TESSARIN_APP_ID;
// Servers that stack by tag (dunst, swaync, notify-osd) replace by it even
// across processes, where no id is remembered (`tessarin capture`).
const std::string CAPTURE_TAG = "tessarin-capture";

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

// notify-send --print-id writes the id alone on its line.
uint32_t read_id(const std::string& out) {
    // Stays 0 when no number can be read, which notify_command takes as nothing to replace.
    uint32_t id = 0;
    const char* end = out.data() + out.size();
    const char* begin = out.data();
    while (begin != end && (*begin == ' ' || *begin == '\n')) ++begin;
    std::from_chars(begin, end, id);
    return id;
}

}  // namespace

std::optional<Notification> notification_for(const Report& report) {
    switch (report.outcome) {
        case Outcome::nothing_new:
            return std::nullopt;
        case Outcome::stored:
            return Notification{"Captured: " + one_line(report.title), true};
        case Outcome::failed:
        case Outcome::hotkey_unavailable:
            return Notification{report.line, false};
    }
    return std::nullopt;
}

std::vector<std::string> notify_command(const Notification& n, uint32_t replaces) {
    std::vector<std::string> argv = {"notify-send", "--app-name=Tessarin", "--icon=" + APP_ID,
                                     "--hint=string:desktop-entry:" + APP_ID, "--print-id"};
    if (n.capture) {
        argv.push_back("--expire-time=" + std::to_string(CAPTURED_SHOWN_FOR.count()));
        argv.push_back("--transient");
        argv.push_back("--hint=string:x-canonical-private-synchronous:" + CAPTURE_TAG);
        argv.push_back("--hint=string:x-dunst-stack-tag:" + CAPTURE_TAG);
        // The id serves servers that go by ids, the two tags above those that stack by tag.
        if (replaces != 0) argv.push_back("--replace-id=" + std::to_string(replaces));
    }
    // Whatever the text begins with, it is never read as an option.
    argv.push_back("--");
    argv.push_back(n.summary);
    return argv;
}

Status Notifier::send(const Notification& n) {
    // A failure notification passes 0 and leaves the remembered id alone, so it never replaces a
    // capture's.
    auto run = desktop::run_tool(notify_command(n, n.capture ? last_capture_id_ : 0), NOTIFY_TIME_LIMIT);
    if (!run) return Status::failure(run.error());
    if (!run->succeeded) return Status::failure("no notification service answered");
    // Reached only on success: after a failed send the older id is kept for the next try.
    if (n.capture) last_capture_id_ = read_id(run->out);
    return Status();
}

DesktopFeedback::DesktopFeedback(Fallback fallback) : fallback_(std::move(fallback)) {
    try {
        worker_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread to spare: reports are then dropped, the lines stay.
    }
}

DesktopFeedback::~DesktopFeedback() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot check its condition, miss the change and then
        // sleep through the wake-up.
        ending_ = true;
    }
    wake_.notify_all();
    // Returns only once serve has emptied the queue, at most MAX_WAITING entries besides the one
    // being sent.
    if (worker_.joinable()) worker_.join();
}

void DesktopFeedback::report(const Report& report) {
    auto n = notification_for(report);
    if (!n || !worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // A ninth report pushes out the oldest of the eight waiting.
        if (waiting_.size() == MAX_WAITING) waiting_.pop_front();
        waiting_.push_back(std::move(*n));
    }
    wake_.notify_one();
}

void DesktopFeedback::serve() {
    Notifier notifier;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // ending, with everything sent
        Notification n = std::move(waiting_.front());
        waiting_.pop_front();
        // Sending and the fallback run without the lock, so report() can go on queueing meanwhile.
        lock.unlock();
        if (!notifier.send(n) && fallback_) fallback_(n.summary, n.shown_for());
        lock.lock();
    }
}

}  // namespace tessarin::agent
