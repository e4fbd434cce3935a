#pragma once

// What the merge keeps of a clip or a tag: every value with the stamp that
// wrote it, so that two devices that have taken in the same records hold the
// same state whatever the order they read them in. A record is turned into a
// small state of its own (delta_of) and joined into the stored one; a snapshot
// is a list of whole states, joined the same way. Joining is idempotent,
// commutative and associative; what the user sees is derived from the state
// (view_of). The rules are in docs/decisions.md, "Sync".

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/hlc.h"
#include "sync/record.h"

namespace tessarin::sync {

// A value that the later stamp wins.
template <class T>
struct Register {
    Stamp stamp;
    T value{};
    bool set() const { return !stamp.empty(); }
    // True when `other` won.
    bool join(const Register& other) {
        if (!(stamp < other.stamp)) return false;
        *this = other;
        return true;
    }
    bool operator==(const Register&) const = default;
};

struct StampedVersion {
    Stamp stamp;
    Version version;
    bool operator==(const StampedVersion&) const = default;
};

struct NotesValue {
    Stamp stamp;
    std::optional<std::string> text;
    bool operator==(const NotesValue&) const = default;
};

struct ClipState {
    std::string uid;
    // From clip_created: identical in every copy of that record.
    Stamp created;
    std::string created_at;
    std::optional<std::string> source;
    std::map<std::string, StampedVersion> versions;  // by version uid
    Register<std::string> title;
    Register<std::vector<std::string>> tags;  // tag uids in order
    Register<std::string> used_at;
    // Every notes value that no later value replaced, and the stamps replaced.
    std::vector<NotesValue> notes;  // sorted by stamp
    std::set<Stamp> notes_replaced;
    // The newest delete, and every version some delete had seen.
    Register<std::string> deleted;  // value: the title the deleting device saw
    std::set<std::string> deleted_seen;

    bool operator==(const ClipState&) const = default;
};

struct TagState {
    std::string uid;
    Stamp created;
    std::string created_name;
    bool match_name = false;
    Register<std::string> name;
    Register<std::string> color;
    Stamp deleted;  // empty: not deleted
    bool operator==(const TagState&) const = default;
};

// Joins `delta` into `into`; true when anything changed.
bool join(ClipState& into, const ClipState& delta);
bool join(TagState& into, const TagState& delta);

// The record as a state of its own. Clip kinds give a ClipState, tag kinds a TagState.
ClipState clip_delta(const Record& record);
TagState tag_delta(const Record& record);
bool is_tag_kind(Kind kind);

// A deleted clip's versions that no delete had seen come back as a clip of
// their own under this uid (the deleted clip's uid and this suffix). Changes
// the user makes to that clip are logged under the deleted clip's uid.
inline constexpr std::string_view RECOVERED_SUFFIX = "~recovered";
std::string logged_uid(std::string_view shown_uid);

struct NotesConflict {
    Stamp stamp;
    std::optional<std::string> text;
    bool operator==(const NotesConflict&) const = default;
};

struct ShownVersion {
    int64_t number = 0;  // 1… in stamp order, the newest last
    Stamp stamp;
    Version version;
    bool operator==(const ShownVersion&) const = default;
};

// A clip as the user sees it.
struct ClipView {
    std::string uid;
    std::string title;
    std::string content_type;
    std::string content;  // the newest version's
    std::optional<std::string> source;
    std::optional<std::string> notes;
    // Notes written concurrently with the shown ones and not shown: kept for
    // the user to read or take over (the detail panel lists them).
    std::vector<NotesConflict> notes_conflicts;
    std::vector<std::string> tags;  // tag uids as logged, in order
    std::string created_at;
    std::string used_at;
    std::vector<ShownVersion> versions;
    bool operator==(const ClipView&) const = default;
};

// Nothing while the clip's creation has not arrived; the clip, or for a
// deleted clip its recovered versions, otherwise.
std::optional<ClipView> view_of(const ClipState& state);

// Tags created before sync was turned on and carrying the same name (as the
// store compares names) are one tag: its uid is the smallest of theirs.
struct TagView {
    std::string uid;                  // canonical
    std::vector<std::string> members; // every uid that names this tag, canonical first
    std::string name;
    std::string color;
    bool alive = false;  // some member not deleted
    bool operator==(const TagView&) const = default;
};
// `group`: the tag's state and those it matches by name.
TagView view_of(const std::vector<TagState>& group);

// States in and out of JSON (snapshots; a store may keep them so).
std::string encode_state(const ClipState& state);
std::string encode_state(const TagState& state);
// One snapshot line: either kind.
struct DecodedState {
    std::optional<ClipState> clip;
    std::optional<TagState> tag;
};
Result<DecodedState> decode_state(std::string_view json);

}  // namespace tessarin::sync
