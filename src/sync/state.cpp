/*
 * Merges clip and tag states, derives what the user sees from them, and carries them through JSON.
 * A record becomes a small state through clip_delta or tag_delta, join folds it into a stored
 * state, and view_of works out the visible clip or tag. Whole states take the same path after
 * encode_state and decode_state. Deletes and replaced notes are remembered in the state as stamps
 * and uids, so a record that arrives late can still be judged against them; the hiding happens in
 * view_of.
 */
#include "sync/state.h"

#include <algorithm>

#include "sync/fields.h"

namespace tessarin::sync {

using nlohmann::json;
using namespace fields;

namespace {

template <class T>
bool set_if_empty(T& into, const T& from) {
    if (!(into == T{}) || from == T{}) return false;
    into = from;
    return true;
}

// Drops the notes values that a later value replaced; the rest stay sorted.
void normalize_notes(ClipState& s) {
    // Sorting comes first because std::unique compares neighbours alone. Two values with the same
    // stamp count as one, which is why joining the same notes again adds nothing.
    std::sort(s.notes.begin(), s.notes.end(), [](const NotesValue& a, const NotesValue& b) { return a.stamp < b.stamp; });
    s.notes.erase(std::unique(s.notes.begin(), s.notes.end(),
                              [](const NotesValue& a, const NotesValue& b) { return a.stamp == b.stamp; }),
                  s.notes.end());
    // The replaced stamps themselves stay in the state. A value that arrives after the one that
    // replaced it is thus dropped here as well, and the order of arrival does not matter.
    std::erase_if(s.notes, [&](const NotesValue& n) { return s.notes_replaced.count(n.stamp) > 0; });
}

}  // namespace

// `into` may be a fresh state, which then takes its uid from the delta. Each part is merged by a
// rule that ignores arrival order: earliest creation, latest register value, or union of sets.
bool join(ClipState& into, const ClipState& d) {
    bool changed = false;
    if (into.uid.empty()) into.uid = d.uid;
    // The earliest creation wins, the reverse of the registers. created_at and source move
    // together with the stamp so that all three come from one record.
    if (!d.created.empty() && (into.created.empty() || d.created < into.created)) {
        into.created = d.created;
        into.created_at = d.created_at;
        into.source = d.source;
        changed = true;
    }
    for (const auto& [uid, v] : d.versions) {
        // try_emplace leaves an existing entry untouched and hands back its position, so the
        // stamps can be compared before anything is overwritten.
        auto [it, inserted] = into.versions.try_emplace(uid, v);
        if (inserted) changed = true;
        // The same uid twice (a hostile or broken writer): the earlier stamp, everywhere.
        else if (v.stamp < it->second.stamp) it->second = v, changed = true;
    }
    // The joins are combined with |= and not with ||, which would skip the remaining joins once
    // one of them had reported a change.
    changed |= into.title.join(d.title);
    changed |= into.tags.join(d.tags);
    changed |= into.used_at.join(d.used_at);
    changed |= into.deleted.join(d.deleted);
    for (const std::string& uid : d.deleted_seen) changed |= into.deleted_seen.insert(uid).second;
    // The replaced set can only grow, so its size shows a change. The notes need the copy: when a
    // delta brings one value that replaces the one held, the count is 1 before and 1 after
    // although the content differs.
    const size_t notes_before = into.notes.size(), replaced_before = into.notes_replaced.size();
    const std::vector<NotesValue> old_notes = into.notes;
    into.notes_replaced.insert(d.notes_replaced.begin(), d.notes_replaced.end());
    into.notes.insert(into.notes.end(), d.notes.begin(), d.notes.end());
    // Must run after both inserts above, since it filters the combined notes by the combined set
    // of replaced stamps.
    normalize_notes(into);
    changed |= into.notes_replaced.size() != replaced_before || into.notes.size() != notes_before || into.notes != old_notes;
    return changed;
}

bool join(TagState& into, const TagState& d) {
    bool changed = false;
    if (into.uid.empty()) into.uid = d.uid;
    // created_name and match_name follow the earliest creation, and later renames leave them
    // alone: those go into the name register. Matching by name can so rest on a value that does
    // not move with a rename.
    if (!d.created.empty() && (into.created.empty() || d.created < into.created)) {
        into.created = d.created;
        into.created_name = d.created_name;
        into.match_name = d.match_name;
        changed = true;
    }
    changed |= into.name.join(d.name);
    changed |= into.color.join(d.color);
    // A bare stamp instead of a register, as a tag's delete carries no value into the state. The
    // comparison counts on an empty stamp sorting before a set one, as Register::join does.
    if (into.deleted < d.deleted) into.deleted = d.deleted, changed = true;
    return changed;
}

// Tells which delta function a record belongs to. Given a kind of the other family, clip_delta and
// tag_delta return a state with nothing but the uid, so a wrong choice would lose the change
// without an error.
bool is_tag_kind(Kind kind) {
    return kind == Kind::tag_created || kind == Kind::tag_renamed || kind == Kind::tag_recoloured ||
           kind == Kind::tag_deleted;
}

// All values of a record get its one stamp. A creation fills the title, tags and notes as if each
// had been changed at that moment, so later changes compete with it by stamp and need no special
// case.
ClipState clip_delta(const Record& r) {
    ClipState s;
    s.uid = r.uid;
    const Stamp stamp = r.stamp();
    switch (r.kind) {
        case Kind::clip_created:
            s.created = stamp;
            s.created_at = r.created_at;
            s.source = r.source;
            s.title = {stamp, r.title};
            s.tags = {stamp, r.tags};
            s.notes.push_back({stamp, r.notes});
            [[fallthrough]];
        // Reached by both clip_created and version_added, and in both the version must be set;
        // decode_record fills it for these two kinds.
        case Kind::version_added: s.versions.emplace(r.version->uid, StampedVersion{stamp, *r.version}); break;
        case Kind::title_changed: s.title = {stamp, r.title}; break;
        case Kind::tags_changed: s.tags = {stamp, r.tags}; break;
        case Kind::notes_changed:
            s.notes.push_back({stamp, r.notes});
            // What is replaced is named by stamp and not inferred from being older. If two devices
            // both replace the value stamped 3, with values stamped 5 and 6, then 3 goes and both
            // 5 and 6 stay, until a later change lists them both.
            s.notes_replaced.insert(r.replaces.begin(), r.replaces.end());
            break;
        case Kind::clip_deleted:
            // The register keeps the newest delete and its title, while the seen versions of all
            // deletes add up in deleted_seen when joined.
            s.deleted = {stamp, r.title};
            s.deleted_seen.insert(r.seen_versions.begin(), r.seen_versions.end());
            break;
        case Kind::clip_used: s.used_at = {stamp, r.used_at}; break;
        default: break;
    }
    return s;
}

TagState tag_delta(const Record& r) {
    TagState t;
    t.uid = r.uid;
    const Stamp stamp = r.stamp();
    switch (r.kind) {
        case Kind::tag_created:
            t.created = stamp;
            t.created_name = r.name;
            t.match_name = r.match_name;
            t.name = {stamp, r.name};
            t.color = {stamp, r.color};
            break;
        case Kind::tag_renamed: t.name = {stamp, r.name}; break;
        case Kind::tag_recoloured: t.color = {stamp, r.color}; break;
        case Kind::tag_deleted: t.deleted = stamp; break;
        default: break;
    }
    return t;
}

std::string logged_uid(std::string_view shown) {
    // The size must exceed the suffix, so the result is never empty: "ab~recovered" gives "ab",
    // while "~recovered" alone is returned as it is.
    if (shown.size() > RECOVERED_SUFFIX.size() && shown.ends_with(RECOVERED_SUFFIX))
        shown.remove_suffix(RECOVERED_SUFFIX.size());
    return std::string(shown);
}

std::optional<ClipView> view_of(const ClipState& s) {
    const bool deleted = s.deleted.set();
    // A delete is enough to go on without a creation, since what is left of a deleted clip is
    // decided by its versions below.
    if (!deleted && s.created.empty()) return std::nullopt;
    // A deleted clip shows only what its deletes had not seen, and the member
    // changes made after the newest delete (those were made on the recovered clip).
    auto after_delete = [&](const Stamp& stamp) { return !deleted || s.deleted.stamp < stamp; };
    std::vector<const StampedVersion*> versions;
    // Versions are hidden by uid and not by stamp: one stamped before the delete still comes back
    // if no deleting device had it. With versions a and b and a delete that saw a, the view holds
    // b alone, as number 1.
    for (const auto& [uid, v] : s.versions)
        if (!deleted || !s.deleted_seen.count(uid)) versions.push_back(&v);
    if (versions.empty()) return std::nullopt;
    // The map is ordered by uid, so the order of writing has to be restored here. Numbers are
    // given afresh in each view; an older version that arrives late shifts the numbers of those
    // after it.
    std::sort(versions.begin(), versions.end(),
              [](const StampedVersion* a, const StampedVersion* b) { return a->stamp < b->stamp; });

    ClipView v;
    v.uid = deleted ? s.uid + std::string(RECOVERED_SUFFIX) : s.uid;
    // If the last title change is not newer than the delete, the recovered clip takes the title
    // the deleting device saw. Tags and the time of use have no such stand-by and stay empty.
    v.title = after_delete(s.title.stamp) ? s.title.value : s.deleted.value;
    if (after_delete(s.tags.stamp)) v.tags = s.tags.value;
    if (s.used_at.set() && after_delete(s.used_at.stamp)) v.used_at = s.used_at.value;
    v.source = s.source;
    // A recovered clip dates from its oldest remaining version. The same value is used when the
    // state has no creation time.
    v.created_at = deleted || s.created_at.empty() ? versions.front()->version.created_at : s.created_at;
    for (size_t i = 0; i < versions.size(); ++i)
        v.versions.push_back({int64_t(i + 1), versions[i]->stamp, versions[i]->version});
    v.content = versions.back()->version.content;
    v.content_type = versions.back()->version.content_type;

    std::vector<const NotesValue*> notes;
    for (const NotesValue& n : s.notes)
        if (after_delete(n.stamp)) notes.push_back(&n);
    if (!notes.empty()) {
        // The notes are sorted by stamp, an invariant normalize_notes keeps, so the last one is
        // the newest and is shown; the others become conflicts.
        v.notes = notes.back()->text;
        notes.pop_back();
        for (const NotesValue* n : notes) {
            // A concurrent value that says nothing new needs no keeping.
            if (!n->text || n->text->empty() || n->text == v.notes) continue;
            v.notes_conflicts.push_back({n->stamp, n->text});
        }
    }
    return v;
}

// Joins the registers of all members, so the latest rename or colour change made to any of them
// counts for the whole group. The result does not depend on the order of the group. An empty group
// gives an empty uid and a tag that is not alive.
TagView view_of(const std::vector<TagState>& group) {
    TagView v;
    Register<std::string> name, color;
    for (const TagState& t : group) {
        v.members.push_back(t.uid);
        name.join(t.name);
        color.join(t.color);
        // One member that was created and not deleted keeps the tag alive. A member known just
        // from a rename or a colour change does not count, as its creation has not arrived.
        if (!t.created.empty() && t.deleted.empty()) v.alive = true;
    }
    // std::unique needs the sorted order, and the canonical uid is then simply the first, the
    // smallest.
    std::sort(v.members.begin(), v.members.end());
    v.members.erase(std::unique(v.members.begin(), v.members.end()), v.members.end());
    if (!v.members.empty()) v.uid = v.members.front();
    v.name = name.value;
    v.color = color.value;
    return v;
}

// --- JSON ---

namespace {

// An empty stamp travels as null; stamp_or_empty turns it back.
json stamp_or_null(const Stamp& s) { return s.empty() ? json(nullptr) : stamp_json(s); }

Stamp stamp_or_empty(const json& v) { return v.is_null() ? Stamp{} : stamp_of(v); }

template <class T>
json register_json(const Register<T>& r) {
    // A register is written as [stamp, value], or null when it was never set, so unset and set to
    // an empty text stay distinct.
    return r.set() ? json::array({stamp_json(r.stamp), r.value}) : json(nullptr);
}

json optional_json(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// Reads what register_json wrote. A limit of 0 means no length check, and `timestamp` asks for the
// value to be a time. The limit counts code points, not bytes.
Register<std::string> text_register(const json& o, const char* key, size_t limit, bool timestamp) {
    const json& v = need(o, key);
    if (v.is_null()) return {};
    // The size is tested before v[1] is touched, since indexing a const array out of range is
    // undefined.
    if (!v.is_array() || v.size() != 2 || !v[1].is_string()) fault(std::string("'") + key + "' must be [stamp, text]");
    Register<std::string> r{stamp_of(v[0]), v[1].get<std::string>()};
    if (limit && count_code_points(r.value) > limit) fault(std::string("'") + key + "' is too long");
    if (timestamp && !is_timestamp(r.value)) fault(std::string("'") + key + "' is not a time");
    return r;
}

}  // namespace

std::string encode_state(const ClipState& s) {
    // Versions, notes and stamps are written in their sorted order, and the JSON object sorts its
    // keys, so equal states give the same line.
    json versions = json::array();
    for (const auto& [uid, v] : s.versions) versions.push_back({{"stamp", stamp_json(v.stamp)}, {"version", version_json(v.version)}});
    json notes = json::array();
    for (const NotesValue& n : s.notes) notes.push_back(json::array({stamp_json(n.stamp), optional_json(n.text)}));
    json replaced = json::array();
    for (const Stamp& r : s.notes_replaced) replaced.push_back(stamp_json(r));
    json o = {{"type", "clip"},
              {"uid", s.uid},
              {"created", stamp_or_null(s.created)},
              {"created_at", s.created_at},
              {"source", optional_json(s.source)},
              {"versions", std::move(versions)},
              {"title", register_json(s.title)},
              {"tags", s.tags.set() ? json::array({stamp_json(s.tags.stamp), s.tags.value}) : json(nullptr)},
              {"used_at", register_json(s.used_at)},
              {"notes", std::move(notes)},
              {"notes_replaced", std::move(replaced)},
              {"deleted", register_json(s.deleted)},
              {"deleted_seen", s.deleted_seen}};
    // By default dump throws on text that is not UTF-8; with this handler the bad bytes become
    // U+FFFD and the state can still be written.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_state(const TagState& t) {
    json o = {{"type", "tag"},
              {"uid", t.uid},
              {"created", stamp_or_null(t.created)},
              {"created_name", t.created_name},
              {"match_name", t.match_name},
              {"name", register_json(t.name)},
              {"color", register_json(t.color)},
              {"deleted", stamp_or_null(t.deleted)}};
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// On success exactly one of clip and tag is set, chosen by the "type" member that encode_state
// writes.
Result<DecodedState> decode_state(std::string_view line) {
    if (line.size() > RECORD_LIMIT) return Result<DecodedState>::failure("the state is larger than its limit");
    try {
        const json o = parse_limited(line);
        if (!o.is_object()) fault("not an object");
        DecodedState out;
        const std::string type = text(o, "type");
        if (type == "clip") {
            ClipState s;
            s.uid = uid_text(o, "uid");
            s.created = stamp_or_empty(need(o, "created"));
            // A state may hold changes to a clip whose creation has not arrived. encode_state then
            // writes created_at as an empty text, which is no time, so it is read for created
            // clips alone.
            if (!s.created.empty()) s.created_at = time_text(o, "created_at");
            s.source = optional_text(o, "source");
            const json& versions = need(o, "versions");
            if (!versions.is_array()) fault("'versions' must be an array");
            for (const json& v : versions) {
                if (!v.is_object()) fault("a version must be an object");
                StampedVersion sv{stamp_of(need(v, "stamp")), version_of(need(v, "version"))};
                // The key is copied before the version is moved from: the pair builds its first
                // member first.
                s.versions.emplace(sv.version.uid, std::move(sv));
            }
            s.title = text_register(o, "title", TITLE_LIMIT, false);
            if (const json& tags = need(o, "tags"); !tags.is_null()) {
                if (!tags.is_array() || tags.size() != 2) fault("'tags' must be [stamp, uids]");
                // uid_list looks up a member by name, so the bare array is wrapped in an object to
                // go through the same checks as a record's tags.
                json holder = {{"tags", tags[1]}};
                s.tags = {stamp_of(tags[0]), uid_list(holder, "tags", TAGS_PER_CLIP_LIMIT)};
            }
            s.used_at = text_register(o, "used_at", 0, true);
            const json& notes = need(o, "notes");
            if (!notes.is_array()) fault("'notes' must be an array");
            for (const json& n : notes) {
                if (!n.is_array() || n.size() != 2 || !(n[1].is_string() || n[1].is_null()))
                    fault("a notes value must be [stamp, text or null]");
                s.notes.push_back({stamp_of(n[0]), n[1].is_null() ? std::nullopt : std::optional(n[1].get<std::string>())});
            }
            const json& replaced = need(o, "notes_replaced");
            if (!replaced.is_array()) fault("'notes_replaced' must be an array");
            for (const json& r : replaced) s.notes_replaced.insert(stamp_of(r));
            // The line may list notes in any order or include replaced ones. view_of takes the
            // last as the newest, so the order is restored before the state is handed on.
            normalize_notes(s);
            // The value is a title, the one the deleting device saw, hence the title's limit.
            s.deleted = text_register(o, "deleted", TITLE_LIMIT, false);
            for (std::string& uid : uid_list(o, "deleted_seen", SEEN_VERSIONS_LIMIT)) s.deleted_seen.insert(std::move(uid));
            out.clip = std::move(s);
        } else if (type == "tag") {
            TagState t;
            t.uid = uid_text(o, "uid");
            t.created = stamp_or_empty(need(o, "created"));
            t.created_name = text(o, "created_name", TAG_NAME_LIMIT);
            const json& match = need(o, "match_name");
            if (!match.is_boolean()) fault("'match_name' must be true or false");
            t.match_name = match.get<bool>();
            t.name = text_register(o, "name", TAG_NAME_LIMIT, false);
            // No length limit is passed because is_color settles the length. An unset colour has
            // an empty value and must skip that check.
            t.color = text_register(o, "color", 0, false);
            if (t.color.set() && !is_color(t.color.value)) fault("'color' is not a colour");
            t.deleted = stamp_or_empty(need(o, "deleted"));
            out.tag = std::move(t);
        } else {
            fault("unknown state type");
        }
        return out;
    } catch (const Fault& f) {
        return Result<DecodedState>::failure("snapshot state: " + f.message);
    } catch (const json::exception& e) {
        return Result<DecodedState>::failure(std::string("snapshot state: ") + e.what());
    }
}

}  // namespace tessarin::sync
