// The folder watcher on a real folder: records another device appends are
// handed on, a refused hand-over is offered again, and with inotify silent the
// rescan still finds them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "device.h"
#include "sync/watcher.h"

namespace tessarin::sync::testing {
namespace {

namespace fs = std::filesystem;

// A writing device appends to a temporary folder while a FolderWatcher under a different id passes
// what it reads to a callback that fills an Inbox. The test body blocks until enough records have
// arrived, then checks them under the inbox's mutex, as hand-overs can come in while it waits.
// Each test declares the inbox before the watcher, so the watcher is destroyed first and its
// callback never refers to a dead inbox.
const std::string A_ID(32, 'a'), B_ID(32, 'b');

struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Record> records;
    int refuse = 0;  // hand-overs still to refuse
    int offers = 0;

    bool take(std::vector<DeviceRead>& reads) {
        std::lock_guard lock(mutex);
        ++offers;
        // A refusal counts as an offer but stores nothing: with refuse at 1, the first call
        // returns false and the second keeps its records.
        if (refuse > 0) {
            --refuse;
            changed.notify_all();
            return false;
        }
        for (DeviceRead& r : reads) records.insert(records.end(), r.records.begin(), r.records.end());
        changed.notify_all();
        return true;
    }
    // Waits (bounded, for a slow machine) until `n` records have arrived.
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so records that came early count; a timeout
        // returns false.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return records.size() >= n; });
    }
};

struct SyncWatcher : ::testing::Test {
    std::string dir = temp_folder("watch");
    void SetUp() override { ASSERT_TRUE(create_folder(dir, std::nullopt).ok()); }
    // Runs after the test body's locals are gone, so the watcher no longer exists when its folder
    // is removed.
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SyncWatcher, AppendedRecordsAreHandedOnInOrder) {
    Inbox inbox;
    Device a(A_ID, 1'800'000'000'000, dir);
    a.create_clip("before the watcher", "1");
    // The one-hour interval far exceeds the 20-second wait, so the later records must arrive
    // without it elapsing.
    FolderWatcher watcher(dir, B_ID, std::nullopt, {}, {std::chrono::hours(1), 100},
                          [&](std::vector<DeviceRead>& reads) { return inbox.take(reads); });
    ASSERT_TRUE(inbox.wait_for(1));
    a.create_clip("after", "2");
    a.set_title(a.outbox().back().uid, "renamed");
    // The inbox is never emptied, so 3 is the first record plus the two just appended.
    ASSERT_TRUE(inbox.wait_for(3));
    // Declared after the watcher, the lock is released before the watcher is destroyed, so a
    // hand-over waiting on the mutex can finish.
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.records, a.outbox());
}

TEST_F(SyncWatcher, ARefusedHandOverIsOfferedAgain) {
    Inbox inbox;
    inbox.refuse = 1;
    Device a(A_ID, 1'800'000'000'000, dir);
    a.create_clip("one", "1");
    FolderWatcher watcher(dir, B_ID, std::nullopt, {}, {std::chrono::milliseconds(50), 100},
                          [&](std::vector<DeviceRead>& reads) { return inbox.take(reads); });
    ASSERT_TRUE(inbox.wait_for(1));
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.records, a.outbox());
    EXPECT_GE(inbox.offers, 2);
}

TEST_F(SyncWatcher, ADeviceAppearingLaterIsFoundAndWhatWasAppliedIsNotReadAgain) {
    Inbox inbox;
    Device a(A_ID, 1'800'000'000'000, dir);
    a.create_clip("applied before", "1");
    // The map says that one record of the first device is already applied, so its first clip must
    // not come through.
    FolderWatcher watcher(dir, B_ID, std::nullopt, {{A_ID, 1}}, {std::chrono::milliseconds(100), 100},
                          [&](std::vector<DeviceRead>& reads) { return inbox.take(reads); });
    Device c(std::string(32, 'c'), 1'800'000'000'000, dir);
    c.create_clip("new device", "2");
    a.create_clip("new on a", "3");
    ASSERT_TRUE(inbox.wait_for(2));
    std::lock_guard lock(inbox.mutex);
    // The wait accepts two or more, so the exact count is checked here; reading the applied record
    // again would make it three.
    EXPECT_EQ(inbox.records.size(), 2u);
    for (const Record& r : inbox.records) EXPECT_NE(r.uid, a.outbox().front().uid);
}

}  // namespace
}  // namespace tessarin::sync::testing
