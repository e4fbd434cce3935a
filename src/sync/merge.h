#pragma once

// Applying records to a store. The store implements Target; Merger holds the
// rules (state.h) and runs each batch as one transaction of the target, so a
// batch is applied whole or not at all, and applying it again changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "contract/result.h"
#include "sync/hlc.h"
#include "sync/record.h"
#include "sync/state.h"

namespace tessarin::sync {

// What a store offers the merge. Calls come from one thread, between begin()
// and commit() (or rollback()); failures throw and roll the batch back.
class Target {
public:
    virtual ~Target() = default;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    // The highest sequence applied from `device` (0: none).
    virtual int64_t applied(const std::string& device) = 0;
    virtual void set_applied(const std::string& device, int64_t seq) = 0;

    virtual std::optional<ClipState> clip(const std::string& uid) = 0;
    // Keeps the state and shows `view`: the clip as the user sees it, or
    // nullopt when it is not to be shown (not created yet, or deleted with
    // nothing to recover). A view's tags are tag uids: the store links the
    // ones it knows and links the rest when their tag arrives.
    virtual void put_clip(const ClipState& state, const std::optional<ClipView>& view) = 0;

    virtual std::optional<TagState> tag(const std::string& uid) = 0;
    // Tags made with match_name whose creation name is `name` as the store
    // compares names (after case folding).
    virtual std::vector<TagState> tags_matching(const std::string& name) = 0;
    // Keeps the state and shows the tag `view` stands for: one tag for all of
    // view.members, removed (and unlinked) when not alive.
    virtual void put_tag(const TagState& state, const TagView& view) = 0;
};

struct ApplyReport {
    int64_t applied = 0;  // records that were new
    int64_t skipped = 0;  // records applied before
    std::vector<std::string> clips;  // uids whose shown clip changed, in order of first change
    std::vector<std::string> tags;   // canonical uids of tags that changed
};

class Merger {
public:
    // `clock`, when given, takes in the stamp of every record applied.
    explicit Merger(Target& target, HybridClock* clock = nullptr) : target_(target), clock_(clock) {}

    // One transaction. Each device's records must follow on from what was
    // applied of that device (older ones are skipped); a gap is refused.
    Result<ApplyReport> apply(const std::vector<Record>& batch);
    // A snapshot: whole states, then every device's sequence it covers.
    Result<ApplyReport> apply_states(const std::vector<DecodedState>& states,
                                     const std::vector<std::pair<std::string, int64_t>>& covered);

private:
    void absorb(const ClipState& delta, ApplyReport& report);
    void absorb(const TagState& delta, ApplyReport& report);
    template <class Work>
    Result<ApplyReport> in_transaction(Work&& work);

    void note_clip(const std::string& uid, ApplyReport& report);

    Target& target_;
    HybridClock* clock_;
    std::unordered_set<std::string> noted_clips_, noted_tags_;  // in this batch's report
};

// Numbers and stamps this device's own records.
class RecordMaker {
public:
    RecordMaker(std::string device, HybridClock& clock, int64_t last_seq)
        : device_(std::move(device)), clock_(clock), seq_(last_seq) {}
    // The next record: numbered, stamped after `replaced` (the stamp of what
    // the change replaces; see replaced_by).
    Record make(Kind kind, std::string uid, const Stamp& replaced = {});
    const std::string& device() const { return device_; }
    int64_t last_seq() const { return seq_; }

private:
    std::string device_;
    HybridClock& clock_;
    int64_t seq_;
};

// What a change of `kind` replaces in the current state: the member's stamp;
// for a delete, the newest stamp the clip holds; for notes, every shown value.
Stamp replaced_by(const ClipState& state, Kind kind);
Stamp replaced_by(const TagState& state, Kind kind);
// The stamps a notes change on this state replaces (the shown notes value).
std::vector<Stamp> notes_replaced_by(const ClipState& state);
// The version uids a delete on this state has seen.
std::vector<std::string> seen_by_delete(const ClipState& state);

}  // namespace tessarin::sync
