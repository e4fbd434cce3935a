#pragma once

// The folder on disk (docs/sync-format.md). Each device writes only under
// devices/<its id>/: numbered segment files of records, content files named by
// their hash, snapshots and an acknowledgement file. Every file is read as
// another machine's: lines that are incomplete or fail their checksum are left
// for a later read (the carrying program may still be copying), sealed lines
// that do not open and records that break the rules are errors, and files of
// the carrying programs (temporary copies, conflict copies) are never read.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/result.h"
#include "sync/crypto.h"
#include "sync/record.h"
#include "sync/state.h"
#include "sync/status.h"

namespace tessarin::sync {

inline constexpr std::string_view FORMAT_NAME = "tessarin-sync";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr size_t SEGMENT_LIMIT = 8u << 20;  // bytes; a segment is closed past it
inline constexpr size_t SNAPSHOT_LIMIT = size_t(4) << 30;  // bytes; a larger snapshot is refused

// DIR/tessarin-sync.json: written once, by the first device.
struct FolderHeader {
    int version = FORMAT_VERSION;
    std::string folder_id;       // 32 hexadecimal digits, names the key in the keyring
    std::optional<Keying> keying;  // present: the folder is encrypted
};

// Creates the header when the folder has none (atomically: the first writer
// wins), and reads back the one in force.
Result<FolderHeader> create_folder(const std::string& folder, const std::optional<Keying>& keying);
Result<FolderHeader> read_folder_header(const std::string& folder);

// Names the folder holds that a reader may open; anything else (the carrying
// programs' temporary and conflict files, our own temporaries) is ignored.
bool is_segment_name(std::string_view name);
bool is_blob_name(std::string_view name);
bool is_snapshot_name(std::string_view name);

std::string new_device_id();

struct WriterOptions {
    size_t segment_limit = SEGMENT_LIMIT;
};

// Appends this device's records. One writer per device and folder.
class LogWriter {
public:
    // Finds where the device's log ends; a line cut short by a crash is cut off.
    static Result<std::unique_ptr<LogWriter>> open(const std::string& folder, const std::string& device,
                                                   std::optional<Key> key, WriterOptions options = {});
    ~LogWriter();
    // After the local transaction committed: writes each content file a record
    // names (non-text versions; fills Version::blob), then the records, and
    // syncs both to disk before returning. Records must follow last_seq().
    Status append(std::vector<Record>& records);
    int64_t last_seq() const { return last_seq_; }
    int64_t segment_number() const { return segment_; }

private:
    LogWriter() = default;
    Status start_segment();

    std::string dir_;
    std::string device_;
    std::optional<Key> key_;
    WriterOptions options_;
    int64_t last_seq_ = 0;
    int64_t segment_ = 0;
    int64_t segment_lines_ = 0;
    size_t segment_size_ = 0;
    int fd_ = -1;
};

// New records of one device, read in its order.
struct DeviceRead {
    std::string device;
    std::vector<Record> records;
    bool waiting = false;        // stopped at a line or content file not complete yet
    bool needs_snapshot = false; // the records that follow what was applied were removed: read its snapshot
    std::string error;           // stopped at a fault (retried at the next read)
};

// Reads the other devices' logs from where the caller left off.
class FolderReader {
public:
    FolderReader(std::string folder, std::string own_device, std::optional<Key> key);
    ~FolderReader();
    // The next record wanted from `device` follows `seq`.
    void start_after(const std::string& device, int64_t seq);
    int64_t position(const std::string& device) const;
    // What is new and complete, at most `limit` records in all; devices with
    // nothing new and nothing wrong are left out.
    std::vector<DeviceRead> poll(size_t limit = SIZE_MAX);
    // Devices with a folder here, this one included.
    std::vector<std::string> devices() const;

private:
    struct Cursor;
    void read_device(const std::string& device, Cursor& cursor, DeviceRead& out, size_t limit);

    std::string folder_;
    std::string own_;
    std::optional<Key> key_;
    std::map<std::string, std::unique_ptr<Cursor>> cursors_;
};

// The highest sequence of `device`'s complete records in the folder (0: none).
Result<int64_t> folder_sequence(const std::string& folder, const std::string& device, const std::optional<Key>& key);

// A database restored from a backup or copied to another machine must not
// publish numbers already used under its device id: a new id is taken when
// this device's folder holds records beyond the database's own sequence.
inline bool must_take_new_device_id(int64_t database_sequence, int64_t folder_sequence) {
    return folder_sequence > database_sequence;
}

// --- Snapshots ---

struct SnapshotInfo {
    std::string folder;
    std::string device;
    int64_t seq = 0;  // the device's own records it covers
    std::string path;
};

// Writes the whole state with the sequence of every device it covers (this
// device's own included). `next` fills one state at a time and answers false
// at the end. Content files of non-text versions are written alongside.
Status write_snapshot(const std::string& folder, const std::string& device, const std::optional<Key>& key,
                      const std::map<std::string, int64_t>& covers,
                      const std::function<bool(DecodedState&)>& next);
// The newest complete snapshot of each device.
std::vector<SnapshotInfo> list_snapshots(const std::string& folder);
// Hands on each state, then returns what the snapshot covers. Incomplete
// snapshots and faults are failures; nothing is handed on after one.
Result<std::map<std::string, int64_t>> read_snapshot(const SnapshotInfo& snapshot, const std::optional<Key>& key,
                                                     const std::function<void(DecodedState&&)>& visit);

// --- Acknowledgements and compaction ---

struct Ack {
    std::string device;
    std::string name;  // the device's name (host name)
    std::string at;    // UTC time it was written
    std::map<std::string, int64_t> applied;  // per device: the highest sequence applied
};
Status write_ack(const std::string& folder, const std::optional<Key>& key, const Ack& ack);
// Every device's acknowledgement that can be read; faults name the device.
std::vector<Ack> read_acks(const std::string& folder, const std::optional<Key>& key, std::vector<std::string>* faults = nullptr);

struct SegmentInfo {
    int64_t number = 0;
    int64_t first_seq = 0;
    int64_t last_seq = 0;
    std::string path;
};

// Which of this device's segments may be removed: never the newest; only one
// whose records this device's newest snapshot covers and every other known
// device has acknowledged (a device that has not written an acknowledgement
// yet holds everything back).
std::vector<SegmentInfo> removable_segments(const std::vector<SegmentInfo>& own, int64_t snapshot_seq,
                                            const std::vector<std::string>& other_devices,
                                            const std::map<std::string, int64_t>& acked_own_seq);
Result<std::vector<SegmentInfo>> list_segments(const std::string& folder, const std::string& device,
                                               const std::optional<Key>& key);
// Applies removable_segments to the folder, and removes this device's older
// snapshots. Returns how many files were removed.
Result<int> compact(const std::string& folder, const std::string& device, const std::optional<Key>& key);

// The status of this device's sync (`applied`: this store's sequences per device).
SyncStatus describe(const std::string& folder, const std::string& device, const std::string& device_name,
                    const std::optional<Key>& key, const std::map<std::string, int64_t>& applied,
                    const std::string& last_error);

}  // namespace tessarin::sync
