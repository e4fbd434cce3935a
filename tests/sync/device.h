/*
 * A local change takes one path: the maker stamps a record past what it replaces, and commit()
 * appends it to the log if there is one, merges it into the in-memory target and adds it to the
 * outbox. Other devices' records come in through take(), from an outbox, or sync(), from the
 * folder; they go through the same merger but are neither logged nor added to the outbox. The
 * maker and the merger are given the same clock, and that clock runs on a wall time that moves
 * only when the test or a commit moves it.
 */
#pragma once

// A device for tests: an in-memory store, its clock (wall time under the
// test's control) and its log, either kept in memory or written to a real
// folder and read back from it. Local changes are made as the store will make
// them: stamped past what they replace, logged, applied.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory_target.h"
#include "sync/crypto.h"
#include "sync/log.h"
#include "sync/merge.h"

namespace tessarin::sync::testing {

// Turns milliseconds into a timestamp in a made-up calendar of twelve months of 28 days, always in
// 2026. For 1'800'000'000'000 the day is 20833 and 28800 seconds remain, which gives
// 2026-01-02T08:00:00.000000. The text starts over after 336 days, so texts sort by time only
// within one such stretch.
inline std::string time_text(int64_t ms) {
    const int64_t s = ms / 1000;
    const int64_t day = s / 86400, rest = s % 86400;
    // Days since 2026-01-01 kept inside one year's worth of days for readability.
    char out[40];
    std::snprintf(out, sizeof out, "2026-%02d-%02dT%02d:%02d:%02d.%03d000", int(day / 28 % 12 + 1), int(day % 28 + 1),
                  int(rest / 3600), int(rest / 60 % 60), int(rest % 60), int(ms % 1000));
    return out;
}

// Must stay where it was built: the clock's function captures `this`, and the merger holds the
// clock's address.
class Device {
public:
    // `folder` empty: records stay in memory (outbox()).
    Device(std::string id, int64_t start_ms, std::string folder = {}, std::optional<Key> key = std::nullopt)
        : id_(std::move(id)),
          wall_(start_ms),
          clock_([this] { return wall_ + skew_; }),
          merger_(target_, &clock_),
          maker_(id_, clock_, 0),
          folder_(std::move(folder)),
          key_(key) {
        if (!folder_.empty()) {
            auto log = LogWriter::open(folder_, id_, key_, options_);
            EXPECT_TRUE(log.ok()) << log.error();
            if (log.ok()) log_ = std::move(*log);
            reader_ = std::make_unique<FolderReader>(folder_, id_, key_);
        }
    }

    const std::string& id() const { return id_; }
    MemoryTarget& target() { return target_; }
    HybridClock& clock() { return clock_; }
    const std::vector<Record>& outbox() const { return outbox_; }
    void advance(int64_t ms) { wall_ += ms; }
    void set_skew(int64_t ms) { skew_ = ms; }
    void set_wall(int64_t ms) { wall_ = ms; }

    // --- Local changes ---

    std::string create_clip(const std::string& title, const std::string& content, const std::string& type = "text",
                            std::vector<std::string> tags = {}, std::optional<std::string> notes = std::nullopt) {
        Record r = maker_.make(Kind::clip_created, random_hex(16));
        r.version = Version{random_hex(16), now_text(), type, content, {}};
        r.created_at = r.version->created_at;
        r.title = title;
        r.tags = std::move(tags);
        r.notes = std::move(notes);
        commit(r);
        return r.uid;
    }
    std::string add_version(const std::string& shown_uid, const std::string& content, const std::string& type = "text") {
        const std::string uid = logged_uid(shown_uid);
        Record r = maker_.make(Kind::version_added, uid, replaced_by(state(uid), Kind::version_added));
        r.version = Version{random_hex(16), now_text(), type, content, {}};
        commit(r);
        return r.version->uid;
    }
    // As the detail panel's restore: the old content as a new version.
    void restore(const std::string& uid, int64_t number) {
        // `number` counts from 1, so version 1 is at index 0; a number out of range makes at()
        // throw.
        auto shown = target_.shown(uid);
        ASSERT_TRUE(shown);
        const ShownVersion& v = shown->clip.versions.at(size_t(number - 1));
        add_version(uid, v.version.content, v.version.content_type);
    }
    void set_title(const std::string& uid, const std::string& title) {
        Record r = member(uid, Kind::title_changed);
        r.title = title;
        commit(r);
    }
    void set_tags(const std::string& uid, std::vector<std::string> tags) {
        Record r = member(uid, Kind::tags_changed);
        r.tags = std::move(tags);
        commit(r);
    }
    void set_notes(const std::string& shown_uid, std::optional<std::string> notes, bool dismiss_conflicts = false) {
        const std::string uid = logged_uid(shown_uid);
        Record r = member(uid, Kind::notes_changed);
        r.notes = std::move(notes);
        // Replaces only what notes_replaced_by picks from the current state. Dismissing conflicts
        // adds the stamp of each notes value the clip holds now, so none of them stays beside the
        // new one.
        r.replaces = notes_replaced_by(state(uid));
        if (dismiss_conflicts)
            for (const NotesValue& n : state(uid).notes) r.replaces.push_back(n.stamp);
        commit(r);
    }
    void use(const std::string& uid) {
        Record r = member(uid, Kind::clip_used);
        r.used_at = now_text();
        commit(r);
    }
    void delete_clip(const std::string& shown_uid) {
        const std::string uid = logged_uid(shown_uid);
        // Taken once, so the stamp being replaced and the list of seen versions describe the same
        // moment.
        const ClipState s = state(uid);
        Record r = maker_.make(Kind::clip_deleted, uid, replaced_by(s, Kind::clip_deleted));
        auto shown = target_.shown(shown_uid);
        r.title = shown ? shown->clip.title : "";
        r.seen_versions = seen_by_delete(s);
        commit(r);
    }
    std::string create_tag(const std::string& name, const std::string& color = "#4f8ef7", bool match_name = false) {
        Record r = maker_.make(Kind::tag_created, random_hex(16));
        r.name = name;
        r.color = color;
        r.match_name = match_name;
        commit(r);
        return r.uid;
    }
    void rename_tag(const std::string& uid, const std::string& name) {
        Record r = tag_member(uid, Kind::tag_renamed);
        r.name = name;
        commit(r);
    }
    void recolour_tag(const std::string& uid, const std::string& color) {
        Record r = tag_member(uid, Kind::tag_recoloured);
        r.color = color;
        commit(r);
    }
    void delete_tag(const std::string& uid) {
        Record r = tag_member(uid, Kind::tag_deleted);
        r.name = target_.tag(uid) ? target_.tag(uid)->name.value : "tag";
        commit(r);
    }

    // --- Exchange ---

    // Applies another device's records kept in memory (those from `from` on).
    ApplyReport take(const Device& other, size_t from = 0, size_t count = SIZE_MAX) {
        // Both ends are cut to the size of the outbox, so a `from` past the end gives an empty
        // batch. The comparison with SIZE_MAX - count keeps the sum from wrapping: with from 3 and
        // the default count, 3 + SIZE_MAX would become 2.
        std::vector<Record> batch(other.outbox_.begin() + long(std::min(from, other.outbox_.size())),
                                  other.outbox_.begin() + long(std::min(other.outbox_.size(), from > SIZE_MAX - count ? SIZE_MAX : from + count)));
        auto report = merger_.apply(batch);
        EXPECT_TRUE(report.ok()) << report.error();
        return report.ok() ? *report : ApplyReport{};
    }
    // Reads the folder and applies what is new; the number of records applied.
    int64_t sync(size_t batch = 1000) {
        // Polls until a round brings no records, since each poll reads only up to `batch`. Needs a
        // device built with a folder, as reader_ is null without one. A reader's error fails the
        // test, but the records read before it are still applied.
        int64_t total = 0;
        for (;;) {
            std::vector<DeviceRead> reads = reader_->poll(batch);
            std::vector<Record> records;
            for (DeviceRead& r : reads) {
                EXPECT_TRUE(r.error.empty()) << r.error;
                for (Record& rec : r.records) records.push_back(std::move(rec));
            }
            if (records.empty()) return total;
            auto report = merger_.apply(records);
            EXPECT_TRUE(report.ok()) << report.error();
            if (!report.ok()) return total;
            total += report->applied;
        }
    }

    ClipState state(const std::string& uid) {
        auto s = target_.clip(uid);
        return s ? *s : ClipState{};
    }

private:
    std::string now_text() const { return time_text(wall_ + skew_); }
    Record member(const std::string& shown_uid, Kind kind) {
        const std::string uid = logged_uid(shown_uid);
        return maker_.make(kind, uid, replaced_by(state(uid), kind));
    }
    Record tag_member(const std::string& uid, Kind kind) {
        auto t = target_.tag(uid);
        return maker_.make(kind, uid, t ? replaced_by(*t, kind) : Stamp{});
    }
    // Logs first, so a failed append leaves the target and the outbox as they were. The append may
    // fill in the record, such as the name of its content file, so that filled-in copy is what is
    // merged, kept and handed back through `r`. The millisecond added at the end gives the next
    // change a later time.
    void commit(Record& r) {
        std::vector<Record> one{r};
        if (log_) {
            Status s = log_->append(one);
            ASSERT_TRUE(s.ok()) << s.error();
        }
        auto report = merger_.apply(one);
        ASSERT_TRUE(report.ok()) << report.error();
        outbox_.push_back(one.front());
        r = one.front();
        wall_ += 1;
    }

    // The order of these members matters: the clock reads wall_ and skew_, and the merger and the
    // maker are built from the target, the clock and the id above them.
    std::string id_;
    int64_t wall_;
    // Added to wall_ for stamps and stored times alike, to play a device whose clock is wrong.
    int64_t skew_ = 0;
    HybridClock clock_;
    MemoryTarget target_;
    Merger merger_;
    RecordMaker maker_;
    std::string folder_;
    std::optional<Key> key_;
    WriterOptions options_;
    std::unique_ptr<LogWriter> log_;
    std::unique_ptr<FolderReader> reader_;
    std::vector<Record> outbox_;
};

// A fresh folder under the test's temporary directory.
inline std::string temp_folder(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    // Only makes up the path; nothing is created on disk here. The random part keeps tests that
    // run at the same time apart.
    std::string dir = std::string(base && *base ? base : "/tmp") + "/tessarin-sync-test-" + name + "-" + random_hex(6);
    return dir;
}

}  // namespace tessarin::sync::testing
