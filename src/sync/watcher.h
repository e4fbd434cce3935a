#pragma once

// Watches a sync folder and hands on the other devices' new complete records:
// inotify wakes it when the carrying program writes, and a rescan at a fixed
// interval catches what inotify cannot see (network mounts, a folder that
// appears later, a queue overflow). Runs a thread of its own; no Qt.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/crypto.h"
#include "sync/log.h"

namespace tessarin::sync {

class FolderWatcher {
public:
    struct Options {
        std::chrono::milliseconds rescan{30'000};
        size_t batch = 10'000;  // records handed on at most per call
    };
    // Called on the watcher's thread with what is new (records, a wait, a
    // fault). Answers false when the records could not be applied: they are
    // read again at the next change or rescan.
    using Deliver = std::function<bool(std::vector<DeviceRead>&)>;

    // `applied`: the sequence already applied from each device.
    FolderWatcher(std::string folder, std::string own_device, std::optional<Key> key,
                  const std::map<std::string, int64_t>& applied, Options options, Deliver deliver);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Asks for a read now (after a local change of settings, say).
    void wake();

private:
    void run();
    void watch_tree();

    std::string folder_;
    Options options_;
    Deliver deliver_;
    FolderReader reader_;
    int inotify_ = -1;
    int wake_ = -1;  // eventfd
    std::map<std::string, int> watched_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tessarin::sync
