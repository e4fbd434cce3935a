/*
 * Runs one thread that alternates between reading the folder through reader_ and sleeping in
 * poll() until inotify, wake() or the rescan interval ends the sleep. Events only end the sleep:
 * each pass adds missing watches, then reads and delivers batches until one comes back short.
 * Progress lives in the reader's positions, which are set back when deliver_ answers false. While
 * the thread runs, the owner reaches it only through stop_ and the wake_ eventfd.
 */
#include "sync/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace tessarin::sync {

namespace {

constexpr uint32_t EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE;

}  // namespace

FolderWatcher::FolderWatcher(std::string folder, std::string own_device, std::optional<Key> key,
                             const std::map<std::string, int64_t>& applied, Options options, Deliver deliver)
    : folder_(std::move(folder)),
      options_(options),
      deliver_(std::move(deliver)),
      reader_(folder_, std::move(own_device), std::move(key)) {
    for (const auto& [device, seq] : applied) reader_.start_after(device, seq);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because run() uses both descriptors and the reader's start positions at once.
    thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
    // stop_ is set before the wake so that the woken loop sees it, and the descriptors close only
    // after the join because run() still polls them.
    stop_ = true;
    wake();
    thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void FolderWatcher::wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

// Watches devices/ and each device's folders; new ones are picked up on every pass.
void FolderWatcher::watch_tree() {
    if (inotify_ < 0) return;
    std::vector<std::string> dirs = {folder_, folder_ + "/devices"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/devices", ec)) {
        if (!is_device_id(e.path().filename().string())) continue;
        dirs.push_back(e.path().string());
        dirs.push_back(e.path().string() + "/segments");
        dirs.push_back(e.path().string() + "/blobs");
        dirs.push_back(e.path().string() + "/snapshots");
    }
    for (const std::string& dir : dirs) {
        if (watched_.count(dir)) continue;
        // A directory that does not exist yet fails here and stays out of watched_, so the next
        // pass tries it again.
        int wd = ::inotify_add_watch(inotify_, dir.c_str(), EVENTS | IN_ONLYDIR);
        if (wd >= 0) watched_[dir] = wd;
    }
}

void FolderWatcher::run() {
    for (;;) {
        watch_tree();
        // Everything new, in batches; a refused batch is read again next time.
        for (;;) {
            std::map<std::string, int64_t> before;
            for (const std::string& d : reader_.devices()) before[d] = reader_.position(d);
            std::vector<DeviceRead> reads = reader_.poll(options_.batch);
            if (reads.empty() || stop_) break;
            size_t count = 0;
            for (const DeviceRead& r : reads) count += r.records.size();
            if (!deliver_(reads)) {
                for (const auto& [d, seq] : before) reader_.start_after(d, seq);
                break;
            }
            // A full batch may have left more behind: with a batch of 10,000, 25,000 waiting
            // records take three rounds, the last with 5,000.
            if (count < options_.batch) break;
        }
        if (stop_) return;

        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        const int ready = ::poll(fds, inotify_ >= 0 ? 2 : 1, int(options_.rescan.count()));
        if (stop_) return;
        if (ready > 0) {
            // Both descriptors are emptied, or the next poll() would return at once; the event
            // contents are dropped because the next pass reads by position.
            char buffer[16 * 1024];
            uint64_t value = 0;
            if (fds[0].revents & POLLIN) [[maybe_unused]] auto n = ::read(wake_, &value, sizeof value);
            if (inotify_ >= 0 && (fds[1].revents & POLLIN))
                while (::read(inotify_, buffer, sizeof buffer) > 0) {
                }
        }
    }
}

}  // namespace tessarin::sync
