/*
 * Folds records, or whole states from a snapshot, into the target store, each call inside one
 * transaction. A record becomes a delta that is joined into the stored clip or tag, and the result
 * is written back only when the join changed something; the report gathers the uids touched,
 * without repeats. The free functions and RecordMaker serve the other direction: they find which
 * stamps in the current state a new local record has to follow, then number and time it.
 */
#include "sync/merge.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace tessarin::sync {

// The noted sets keep uids unique within one report, so they start empty for each transaction. A
// failed begin returns without a rollback because no transaction was opened.
template <class Work>
Result<ApplyReport> Merger::in_transaction(Work&& work) {
    ApplyReport report;
    noted_clips_.clear();
    noted_tags_.clear();
    try {
        target_.begin();
    } catch (const std::exception& e) {
        return Result<ApplyReport>::failure(std::string("cannot start applying: ") + e.what());
    }
    try {
        if (Status s = work(report); !s) {
            target_.rollback();
            return Result<ApplyReport>::failure(s.error());
        }
        target_.commit();
        return report;
    } catch (const std::exception& e) {
        // A rollback that throws as well is swallowed, so the caller gets the first error.
        try {
            target_.rollback();
        } catch (...) {
        }
        return Result<ApplyReport>::failure(std::string("applying failed, nothing applied: ") + e.what());
    }
}

Result<ApplyReport> Merger::apply(const std::vector<Record>& batch) {
    return in_transaction([&](ApplyReport& report) -> Status {
        // Each device's position is read from the target once and then followed in memory, so a
        // batch may mix devices. With 4 stored, records 4, 5, 6 give one skipped and two applied,
        // and 6 is stored at the end; 5 followed by 7 fails the whole batch.
        std::unordered_map<std::string, int64_t> applied;
        for (const Record& r : batch) {
            auto it = applied.find(r.device);
            if (it == applied.end()) it = applied.emplace(r.device, target_.applied(r.device)).first;
            if (r.seq <= it->second) {
                ++report.skipped;
                continue;
            }
            if (r.seq != it->second + 1)
                return Status::failure("record " + std::to_string(r.seq) + " of device " + r.device +
                                       " does not follow record " + std::to_string(it->second));
            it->second = r.seq;
            if (clock_) clock_->observe(r.hlc);
            if (is_tag_kind(r.kind)) absorb(tag_delta(r), report);
            else absorb(clip_delta(r), report);
            ++report.applied;
        }
        for (const auto& [device, seq] : applied) target_.set_applied(device, seq);
        return {};
    });
}

Result<ApplyReport> Merger::apply_states(const std::vector<DecodedState>& states,
                                         const std::vector<std::pair<std::string, int64_t>>& covered) {
    return in_transaction([&](ApplyReport& report) -> Status {
        for (const DecodedState& s : states) {
            if (s.clip) absorb(*s.clip, report);
            if (s.tag) absorb(*s.tag, report);
            ++report.applied;
        }
        // Positions only move forward: a store at 9 stays at 9 when the snapshot covers 7.
        for (const auto& [device, seq] : covered)
            if (seq > target_.applied(device)) target_.set_applied(device, seq);
        return {};
    });
}

void Merger::absorb(const ClipState& delta, ApplyReport& report) {
    std::optional<ClipState> state = target_.clip(delta.uid);
    if (!state) state.emplace();
    // Either view may be absent, so a clip that appears or disappears is reported through the one
    // that exists. The state is stored even when the view stays the same.
    std::optional<ClipView> before = view_of(*state);
    if (!join(*state, delta)) return;
    std::optional<ClipView> after = view_of(*state);
    target_.put_clip(*state, after);
    if (before != after) {
        if (before) note_clip(before->uid, report);
        if (after) note_clip(after->uid, report);
    }
}

void Merger::absorb(const TagState& delta, ApplyReport& report) {
    std::optional<TagState> state = target_.tag(delta.uid);
    if (!state) state.emplace();
    if (!join(*state, delta)) return;
    std::vector<TagState> group;
    if (state->match_name && !state->created.empty()) group = target_.tags_matching(state->created_name);
    // The target still holds this tag as it was before the join, so that copy is swapped for the
    // joined one before the group is viewed. The uid reported is the view's, which need not be the
    // delta's.
    std::erase_if(group, [&](const TagState& t) { return t.uid == state->uid; });
    group.push_back(*state);
    TagView view = view_of(group);
    target_.put_tag(*state, view);
    if (noted_tags_.insert(view.uid).second) report.tags.push_back(view.uid);
}

void Merger::note_clip(const std::string& uid, ApplyReport& report) {
    if (noted_clips_.insert(uid).second) report.clips.push_back(uid);
}

Record RecordMaker::make(Kind kind, std::string uid, const Stamp& replaced) {
    Record r;
    r.device = device_;
    r.seq = ++seq_;
    // An empty stamp means there is nothing to follow, and the clock simply ticks.
    r.hlc = replaced.empty() ? clock_.tick() : clock_.after(replaced.hlc);
    r.kind = kind;
    r.uid = std::move(uid);
    return r;
}

// A field edit has to follow only its own field: with the title stamped 5 and the tags 9,
// title_changed gives 5, while a delete gives at least 9.
Stamp replaced_by(const ClipState& s, Kind kind) {
    switch (kind) {
        case Kind::title_changed: return s.title.stamp;
        case Kind::tags_changed: return s.tags.stamp;
        case Kind::clip_used: return s.used_at.stamp;
        case Kind::notes_changed: return s.notes.empty() ? Stamp{} : s.notes.back().stamp;
        default: break;
    }
    // A new version comes after every version; a delete after everything.
    Stamp newest = s.created;
    for (const auto& [uid, v] : s.versions) newest = std::max(newest, v.stamp);
    if (kind == Kind::version_added) return newest;
    for (const Stamp& st : {s.title.stamp, s.tags.stamp, s.used_at.stamp, s.deleted.stamp}) newest = std::max(newest, st);
    for (const NotesValue& n : s.notes) newest = std::max(newest, n.stamp);
    return newest;
}

Stamp replaced_by(const TagState& t, Kind kind) {
    switch (kind) {
        case Kind::tag_renamed: return t.name.stamp;
        case Kind::tag_recoloured: return t.color.stamp;
        default: return std::max({t.created, t.name.stamp, t.color.stamp, t.deleted});
    }
}

// Holds at most one stamp, the same one replaced_by gives for notes_changed.
std::vector<Stamp> notes_replaced_by(const ClipState& s) {
    if (s.notes.empty()) return {};
    return {s.notes.back().stamp};
}

// Lists the versions known here, so one added elsewhere and not yet merged is not named by the
// delete.
std::vector<std::string> seen_by_delete(const ClipState& s) {
    std::vector<std::string> seen;
    for (const auto& [uid, v] : s.versions) seen.push_back(uid);
    return seen;
}

}  // namespace tessarin::sync
