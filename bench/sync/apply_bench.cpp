// A new machine joining a folder of 100,000 clips: the other machine's log is
// written, then read (checksums, decryption, checks) and applied to the
// in-memory target in batches of 10,000 records, one transaction each.
//
//   build/bin/sync_apply_bench [CLIPS] [--encrypted]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "memory_target.h"
#include "sync/crypto.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "bench_help.h"

using namespace tessarin::sync;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (tessarin::bench::print_help_if_asked(argc, argv, "sync_apply_bench [CLIPS] [--encrypted]")) return 0;
    int64_t clips = 100'000;
    bool encrypted = false;
    // The order of the arguments is free: whatever is not the flag is read as the number of clips,
    // and the last number given counts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--encrypted") == 0) encrypted = true;
        else clips = std::stoll(argv[i]);
    }
    // The random suffix gives each run a folder of its own, so no log of an earlier run is read
    // and counted.
    const std::string dir = std::filesystem::temp_directory_path().string() + "/tessarin-sync-bench-" + random_hex(6);
    std::optional<Keying> keying;
    std::optional<Key> key;
    // Done before the clock starts, so deriving the key from the passphrase is in none of the
    // times. The keying goes into the folder, the key to both writer and reader; without the flag
    // both stay unset.
    if (encrypted) {
        auto k = new_keying("bench passphrase", KdfCost::interactive());
        keying = k->first;
        key = k->second;
    }
    if (!create_folder(dir, keying)) return 1;
    const std::string writer_id(32, 'a'), reader_id(32, 'b');

    // The other machine's log: one clip_created record per clip, about 300 bytes of text each.
    auto start = std::chrono::steady_clock::now();
    {
        // The block closes the log before the write time is taken and before the reader opens the
        // folder.
        HybridClock clock;
        RecordMaker maker(writer_id, clock, 0);
        auto log = LogWriter::open(dir, writer_id, key);
        if (!log) return std::fprintf(stderr, "%s\n", log.error().c_str()), 1;
        std::vector<Record> batch;
        for (int64_t i = 0; i < clips; ++i) {
            Record r = maker.make(Kind::clip_created, random_hex(16));
            r.version = Version{random_hex(16), "2026-12-15T03:36:05.123456", "text",
                                "clip " + std::to_string(i) + " " + std::string(280, 'x'), {}};
            r.created_at = r.version->created_at;
            r.title = "Clip number " + std::to_string(i);
            r.source = "hotkey";
            batch.push_back(std::move(r));
            // The second condition writes out the last, shorter batch: 2,500 clips go out as
            // 1,000, 1,000 and 500. Without it the remainder would never reach the log.
            if (batch.size() == 1000 || i + 1 == clips) {
                if (tessarin::Status s = (*log)->append(batch); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
                batch.clear();
            }
        }
    }
    const double write_s = seconds_since(start);

    tessarin::sync::testing::MemoryTarget target;
    Merger merger(target);
    FolderReader reader(dir, reader_id, key);
    double read_s = 0, apply_s = 0;
    int64_t applied = 0;
    // Reading and applying take turns, each with its own clock, until a poll brings nothing.
    // 100,000 clips in full batches take ten rounds and one empty poll, whose time counts as
    // reading.
    for (;;) {
        start = std::chrono::steady_clock::now();
        std::vector<DeviceRead> reads = reader.poll(10'000);
        read_s += seconds_since(start);
        if (reads.empty()) break;
        // One machine has written to this folder, so the first entry is the one to look at.
        if (!reads[0].error.empty()) return std::fprintf(stderr, "%s\n", reads[0].error.c_str()), 1;
        start = std::chrono::steady_clock::now();
        auto report = merger.apply(reads[0].records);
        apply_s += seconds_since(start);
        if (!report) return std::fprintf(stderr, "%s\n", report.error().c_str()), 1;
        applied += report->applied;
    }
    // Adds up the files on disk before the folder is removed, so the size includes whatever the
    // log format and the encryption add to the text.
    uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    std::printf("%lld clips%s, %.1f MB of log: written in %.2f s (1,000 records per fsync); read and checked in %.2f s; "
                "applied in %.2f s (%d transactions); join %.2f s\n",
                static_cast<long long>(applied), encrypted ? ", encrypted" : "", double(bytes) / 1e6, write_s, read_s,
                apply_s, target.commits, read_s + apply_s);
    std::filesystem::remove_all(dir);
    // Also a check: the run fails when the number of records applied differs from the number of
    // clips asked for.
    return applied == clips ? 0 : 1;
}
