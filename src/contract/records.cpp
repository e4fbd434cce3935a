/*
 * Reads JSON into typed records and forms, and writes the forms as request bodies. Stored records
 * (clips, tags, versions, lists, pages) go through member and the required_ and optional_ helpers,
 * where null counts as absent and a failure is a sentence. Write forms go through take_text, where
 * null is a wrong type unless allowed and a failure is a FormFault naming the member. ClipPayload
 * joins the two: from_clip makes one from a stored clip, to_body writes it, read_clip_members and
 * read_tag_ids read it, and changed_members compares it with what is stored.
 */
#include "contract/records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "contract/clip_json.h"
#include "contract/text.h"

namespace tessarin {

using nlohmann::json;

// One empty string, made at the first call and shared by all callers, so that asking for empty
// text allocates nothing further.
const std::shared_ptr<const std::string>& SharedText::empty_text() {
    static const auto text = std::make_shared<const std::string>();
    return text;
}

namespace {

// Also used for a member of the wrong type, since required_text and required_int do not tell that
// from an absent one.
std::string missing(const char* record, const char* member) {
    return std::string(record) + " lacks required member '" + member + "'";
}

// The pointer refers into j and must not outlive it. On a j that is no object, find gives end(),
// so the result is null.
const json* member(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

// Only a number stored as unsigned can exceed int64, and the JSON parser stores non-negative
// integers that way; a signed one fits by its type.
bool fits_int64(const json& n) {
    return !n.is_number_unsigned() || n.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
}

// Required members: present, not null and of the stated type.
enum class IntMember { ok, missing, too_large };

// An integer beyond int64 is no id: read as int64 it would wrap (2^64 - 1
// gives -1, the "All Clips" value).
IntMember required_int(const json& j, const char* name, int64_t& out) {
    const json* m = member(j, name);
    // A float is no integer here, so 5.0 is refused. An integer too big even for uint64 is parsed
    // as a float and ends up here as well, not as too_large.
    if (!m || !m->is_number_integer()) return IntMember::missing;
    if (!fits_int64(*m)) return IntMember::too_large;
    out = m->get<int64_t>();
    return IntMember::ok;
}

// Empty when the member was read, otherwise the failure's description.
std::string read_int(const json& j, const char* record, const char* name, int64_t& out) {
    switch (required_int(j, name, out)) {
        case IntMember::ok: return {};
        case IntMember::missing: return missing(record, name);
        case IntMember::too_large: break;
    }
    return std::string(record) + " member '" + name + "' does not fit a 64-bit integer";
}

// False for absent, null or another type alike, with `out` left untouched.
bool required_text(const json& j, const char* name, std::string& out) {
    const json* m = member(j, name);
    if (!m || !m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

// Optional texts: absent or null read as nothing; another type fails the record.
bool optional_text(const json& j, const char* name, std::optional<std::string>& out) {
    const json* m = member(j, name);
    if (!m) {
        out.reset();
        return true;
    }
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

std::string describe(const json& j) { return std::string(j.type_name()); }

// `<name>_cut` and `<name>_bytes` beside a text of `size` bytes: a record
// without them was not cut. A size that is absent or smaller than what came
// reads as what came.
void read_cut(const json& j, const std::string& name, size_t size, bool& cut, int64_t& bytes) {
    const json* c = member(j, (name + "_cut").c_str());
    // A `_cut` of another type reads as false and does not fail the record.
    cut = c && c->is_boolean() && c->get<bool>();
    bytes = static_cast<int64_t>(size);
    int64_t full = 0;
    // The stated size counts only for a cut text: 100 bytes received with content_cut true and
    // content_bytes 5000 give 5000, without the flag 100.
    if (cut && required_int(j, (name + "_bytes").c_str(), full) == IntMember::ok && full > bytes) bytes = full;
}

// Compact, with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into U+FFFD,
// where the default handler would throw; ordered_json keeps the members in the order they were
// assigned.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<Tag> Tag::from_json(const json& j) {
    if (!j.is_object()) return Result<Tag>::failure("tag record is a " + describe(j) + ", not an object");
    Tag t;
    if (auto e = read_int(j, "tag", "id", t.id); !e.empty()) return Result<Tag>::failure(e);
    if (!required_text(j, "name", t.name)) return Result<Tag>::failure(missing("tag", "name"));
    // Unlike id and name, a colour that is absent, empty or not text does not fail the tag;
    // t.color keeps the value it was constructed with.
    const json* c = member(j, "color");
    if (c && c->is_string() && !c->get_ref<const std::string&>().empty()) t.color = c->get<std::string>();
    return t;
}

Result<Clip> Clip::from_json(const json& j) {
    using R = Result<Clip>;
    if (!j.is_object()) return R::failure("clip record is a " + describe(j) + ", not an object");
    Clip c;
    if (auto e = read_int(j, "clip", "id", c.id); !e.empty()) return R::failure(e);
    if (!required_text(j, "title", c.title)) return R::failure(missing("clip", "title"));
    std::string content;
    if (!required_text(j, "content", content)) return R::failure(missing("clip", "content"));
    // The local string is moved from here, so read_cut below has to measure c.content.
    c.content = SharedText(std::move(content));
    if (!required_text(j, "created_at", c.created_at)) return R::failure(missing("clip", "created_at"));
    if (!optional_text(j, "content_type", c.content_type)) return R::failure("clip member 'content_type' is not text");
    if (!optional_text(j, "source", c.source)) return R::failure("clip member 'source' is not text");
    if (!optional_text(j, "notes", c.notes)) return R::failure("clip member 'notes' is not text");
    if (const json* tags = member(j, "tags")) {
        if (!tags->is_array()) return R::failure("clip member 'tags' is not a list");
        for (const json& t : *tags) {
            auto tag = Tag::from_json(t);
            // One unreadable tag fails the whole clip, so a clip is never returned with part of
            // its tags.
            if (!tag) return R::failure(tag.error());
            c.tags.push_back(std::move(*tag));
        }
    }
    if (const json* nc = member(j, "_new_capture")) c.new_capture = nc->is_boolean() && nc->get<bool>();
    read_cut(j, "content", c.content.size(), c.content_cut, c.content_bytes);
    return c;
}

// Goes through the text that clip_json writes, so the members are laid out in one place; the price
// is writing and parsing the whole content.
json Clip::to_json() const { return json::parse(clip_json(*this)); }

// Keeps the order of `tags`, on which changed_members' comparison depends.
std::vector<int64_t> Clip::tag_ids() const {
    std::vector<int64_t> ids;
    ids.reserve(tags.size());
    for (const Tag& t : tags) ids.push_back(t.id);
    return ids;
}

Result<ClipVersion> ClipVersion::from_json(const json& j) {
    using R = Result<ClipVersion>;
    if (!j.is_object()) return R::failure("version record is a " + describe(j) + ", not an object");
    ClipVersion v;
    if (auto e = read_int(j, "version", "version_number", v.version_number); !e.empty()) return R::failure(e);
    if (!required_text(j, "created_at", v.created_at)) return R::failure(missing("version", "created_at"));
    std::string content;
    if (!required_text(j, "content", content)) return R::failure(missing("version", "content"));
    v.content = SharedText(std::move(content));
    if (!optional_text(j, "change_summary", v.change_summary))
        return R::failure("version member 'change_summary' is not text");
    read_cut(j, "content", v.content.size(), v.content_cut, v.content_bytes);
    // An absent summary counts as a text of 0 bytes.
    read_cut(j, "change_summary", v.change_summary ? v.change_summary->size() : 0, v.change_summary_cut,
             v.change_summary_bytes);
    return v;
}

// The payload carries the complete content, so a clip whose content was cut is refused: sending it
// would pass the shortened text off as the whole. A clip without a content_type is refused rather
// than given the default.
Result<ClipPayload> ClipPayload::from_clip(const Clip& clip) {
    if (!clip.content_type) return Result<ClipPayload>::failure(missing("clip", "content_type"));
    if (clip.content_cut) return Result<ClipPayload>::failure("clip content was cut short; read the whole clip first");
    ClipPayload p;
    p.title = clip.title;
    p.content = clip.content.str();
    p.content_type = *clip.content_type;
    p.source = clip.source;
    p.notes = clip.notes;
    p.tag_ids = clip.tag_ids();
    return p;
}

std::string ClipPayload::to_body() const {
    nlohmann::ordered_json j;
    j["title"] = title;
    j["content"] = content;
    j["content_type"] = content_type;
    // An unset source or notes is written as null, not left out, because read_clip_members with
    // all_required demands that the key be there and accepts null.
    j["source"] = nullable(source);
    j["notes"] = nullable(notes);
    j["tag_ids"] = tag_ids;
    return dump(j);
}

// The new tag takes the first place, the old first one goes, and a later copy of the new one is
// skipped: with 5, [3, 5, 7] becomes [5, 7]. An empty list becomes [5].
void ClipPayload::replace_first_tag(int64_t tag_id) {
    std::vector<int64_t> ids{tag_id};
    for (size_t i = 1; i < tag_ids.size(); ++i)
        if (tag_ids[i] != tag_id) ids.push_back(tag_ids[i]);
    tag_ids = std::move(ids);
}

std::string create_form_body(const std::string& text) {
    nlohmann::ordered_json j;
    // Cut by code points, not bytes, so a multi-byte character at the boundary is not split. The
    // text itself goes whole into content.
    j["title"] = first_code_points(text, 50);
    j["content"] = text;
    j["content_type"] = DEFAULT_CONTENT_TYPE;
    j["source"] = "hotkey";
    return dump(j);
}

std::string TagPayload::to_body() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["color"] = color;
    return dump(j);
}

namespace {

// Record order; ClipChanges holds a flag for each.
constexpr const char* MEMBER_NAMES[] = {"title", "content", "content_type", "source", "notes", "tags"};

// Pointers to the flags in the order of MEMBER_NAMES; names and set pair the two arrays by index,
// so a change to one must be made to the other. As a template it yields const pointers for a const
// ClipChanges and writable ones for set.
template <class Changes>
auto flags(Changes& c) {
    return std::array<decltype(&c.title), 6>{&c.title, &c.content, &c.content_type, &c.source, &c.notes, &c.tags};
}

}  // namespace

// The views point at string literals and so stay valid after this object is gone.
std::vector<std::string_view> ClipChanges::names() const {
    std::vector<std::string_view> out;
    const auto f = flags(*this);
    for (size_t i = 0; i < f.size(); ++i)
        if (*f[i]) out.push_back(MEMBER_NAMES[i]);
    return out;
}

// False for an unknown name, with no flag changed; the matching branch sets the flag and returns
// the true it assigned.
bool ClipChanges::set(std::string_view name) {
    const auto f = flags(*this);
    for (size_t i = 0; i < f.size(); ++i)
        if (name == MEMBER_NAMES[i]) return *f[i] = true;
    return false;
}

ClipChanges changed_members(const Clip& stored, const ClipPayload& sent) {
    ClipChanges c;
    c.title = sent.title != stored.title;
    c.content = sent.content != stored.content.str();
    // A stored clip without a type is compared as the default, which is also what read_members
    // fills in when the form leaves the type out; otherwise such a form would count as a change.
    c.content_type = sent.content_type != stored.content_type.value_or(DEFAULT_CONTENT_TYPE);
    c.source = sent.source != stored.source;
    c.notes = sent.notes != stored.notes;
    // Compared as sequences: the same tags in another order count as a change.
    c.tags = sent.tag_ids != stored.tag_ids();
    return c;
}

// --- Write forms ---

namespace {

FormFault fault(FormFault::Problem problem, const char* member, const char* expected = "") {
    return FormFault{problem, member, expected};
}

// A text member of a write form, moved out of a mutable record. Null is a
// wrong type unless `nullable`.
template <class J>
std::optional<FormFault> take_text(J& j, const char* name, bool required, bool nullable,
                                   std::optional<std::string>& out) {
    auto it = j.find(name);
    // Absent and null differ: an absent optional member leaves `out` as the caller set it, while
    // an allowed null clears it.
    if (it == j.end()) {
        if (required) return fault(FormFault::Problem::missing, name);
        return std::nullopt;
    }
    if (nullable && it->is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!it->is_string()) return fault(FormFault::Problem::wrong_type, name, nullable ? "text or null" : "text");
    // A const record is copied from. From a mutable one the string is moved, so the member must
    // not be read from j again afterwards.
    if constexpr (std::is_const_v<J>) out = it->template get<std::string>();
    else out = std::move(it->template get_ref<std::string&>());
    return std::nullopt;
}

template <class J>
std::optional<FormFault> take_text(J& j, const char* name, bool required, std::string& out) {
    // Read through a local optional, so that an absent member leaves the caller's default in
    // `out`, such as the content type set in read_members.
    std::optional<std::string> text;
    if (auto f = take_text(j, name, required, false, text)) return f;
    if (text) out = std::move(*text);
    return std::nullopt;
}

// Title and content are required in either mode; all_required extends that to the other three.
// Reading stops at the first fault, with `out` already partly filled, so the caller must not use
// it after a fault.
template <class J>
std::optional<FormFault> read_members(J& j, ClipPayload& out, bool all_required) {
    if (!j.is_object()) return fault(FormFault::Problem::not_object, "");
    out.content_type = DEFAULT_CONTENT_TYPE;
    if (auto f = take_text(j, "title", true, out.title)) return f;
    if (auto f = take_text(j, "content", true, out.content)) return f;
    if (auto f = take_text(j, "content_type", all_required, out.content_type)) return f;
    if (auto f = take_text(j, "source", all_required, true, out.source)) return f;
    return take_text(j, "notes", all_required, true, out.notes);
}

}  // namespace

std::optional<FormFault> read_clip_members(const json& j, ClipPayload& out, bool all_required) {
    return read_members(j, out, all_required);
}

// Chosen when the caller's record is not const: the texts are moved out, which spares a copy of a
// large content but leaves j without them.
std::optional<FormFault> read_clip_members(json& j, ClipPayload& out, bool all_required) {
    return read_members(j, out, all_required);
}

std::optional<FormFault> read_text_member(json& j, const char* name, bool required, std::string& out) {
    return take_text(j, name, required, out);
}

std::optional<FormFault> read_text_member(json& j, const char* name, bool required, std::optional<std::string>& out,
                                          bool nullable) {
    return take_text(j, name, required, nullable, out);
}

std::optional<FormFault> read_tag_ids(const json& j, ClipPayload& out, bool required) {
    // Cleared before the lookup, so an absent optional list gives no tags rather than the ones
    // `out` held before.
    out.tag_ids.clear();
    auto it = j.find("tag_ids");
    if (it == j.end()) return required ? std::optional(fault(FormFault::Problem::missing, "tag_ids")) : std::nullopt;
    const FormFault wrong = fault(FormFault::Problem::wrong_type, "tag_ids", "an array of integers");
    if (!it->is_array()) return wrong;
    std::unordered_set<int64_t> seen;
    for (const json& e : *it) {
        if (!e.is_number_integer() || !fits_int64(e)) return wrong;
        const auto id = e.get<int64_t>();
        // A repeated id is dropped without a fault and the first one keeps its place: [3, 1, 3]
        // gives [3, 1].
        if (seen.insert(id).second) out.tag_ids.push_back(id);
    }
    return std::nullopt;
}

std::optional<FormFault> read_tag_members(const json& j, TagPayload& out, bool color_required) {
    if (!j.is_object()) return fault(FormFault::Problem::not_object, "");
    std::string name;
    if (auto f = take_text(j, "name", true, name)) return f;
    // Trimmed before the tests, so a name of blanks is empty and outer blanks do not count towards
    // the limit, which is in code points. The copy is needed because trim's result is used as a
    // view of the local name.
    out.name = std::string(trim(name));
    if (out.name.empty()) return fault(FormFault::Problem::empty, "name");
    if (count_code_points(out.name) > TAG_NAME_LIMIT) return fault(FormFault::Problem::too_long, "name");
    // Set before the read, so that an absent optional colour keeps the default and still passes
    // through the check below.
    out.color = DEFAULT_TAG_COLOR;
    if (auto f = take_text(j, "color", color_required, out.color)) return f;
    if (!is_hex_color(out.color)) return fault(FormFault::Problem::malformed, "color");
    return std::nullopt;
}

bool is_hex_color(std::string_view c) {
    // Exactly '#' and six digits in either case: "#1a2B3c" passes, the short form "#fff" does not.
    if (c.size() != 7 || c[0] != '#') return false;
    for (char x : c.substr(1))
        if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'))) return false;
    return true;
}

// Takes blanks around the number and one sign: " +12 " gives 12 and "-5" gives -5, but "+-5" and
// "1.5" fail.
std::optional<int64_t> tag_id_text(std::string_view text) {
    std::string_view t = trim(text);
    std::string_view digits = t.empty() || (t[0] != '+' && t[0] != '-') ? t : t.substr(1);
    // Tested without the sign, so a lone sign or a second one fails; it also proves t is not empty
    // for t[0] below.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a minus but no plus, so a plus is removed and a minus stays.
    if (t[0] == '+') t.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// Accepts the setting's value as a boolean, number or text; other types give no tag.
std::optional<int64_t> read_last_tag(const json& setting_value) {
    if (!setting_value.is_object()) return std::nullopt;
    const json* v = member(setting_value, "value");
    if (!v) return std::nullopt;
    std::optional<int64_t> id;
    if (v->is_boolean()) {
        // Only false means "no tag" explicitly; true converts to 1 like any number.
        id = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_integer()) {
        id = v->get<int64_t>();
    } else if (v->is_number_float()) {
        const double d = v->get<double>();
        // Casting a double outside int64's range is undefined, and 9.2e18 lies just below 2^63
        // (about 9.223e18). The fraction is dropped: 3.9 gives 3, and 0.5 gives 0, so no tag.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) id = static_cast<int64_t>(std::trunc(d));
    } else if (v->is_string()) {
        id = tag_id_text(v->get_ref<const std::string&>());
    }
    // 0 means no tag in each accepted form: false, 0, 0.0 or "0". An unset id is not equal to 0
    // and is returned as it is, still unset.
    return id == 0 ? std::nullopt : id;
}

namespace {

// Keeps the records before the first unreadable one and reports that one's error: with the second
// of three broken, the list holds one item and an error. The caller has to look at both.
template <class T>
PartialList<T> read_partial(const json& j, const char* what) {
    PartialList<T> list;
    // An empty object is read as an empty list, without an error.
    if (j.is_object() && j.empty()) return list;
    if (!j.is_array()) {
        list.error = std::string("expected a list of ") + what + ", got " + describe(j);
        return list;
    }
    list.items.reserve(j.size());
    for (const json& e : j) {
        auto r = T::from_json(e);
        if (!r) {
            list.error = r.error();
            break;
        }
        list.items.push_back(std::move(*r));
    }
    return list;
}

// Every record or none.
template <class T>
Result<std::vector<T>> read_whole(const json& j) {
    using R = Result<std::vector<T>>;
    // j must be an array, as both callers check: iterating over an object would go through its
    // members' values.
    std::vector<T> items;
    items.reserve(j.size());
    for (const json& e : j) {
        auto r = T::from_json(e);
        if (!r) return R::failure(r.error());
        items.push_back(std::move(*r));
    }
    return items;
}

}  // namespace

PartialList<Clip> read_clip_list(const json& j) { return read_partial<Clip>(j, "clips"); }
PartialList<Tag> read_tag_list(const json& j) { return read_partial<Tag>(j, "tags"); }

// Stricter than the clip and tag lists: an empty object is an error, and one bad version fails
// them all.
Result<std::vector<ClipVersion>> read_version_list(const json& j) {
    if (!j.is_array()) return Result<std::vector<ClipVersion>>::failure("expected a list of versions, got " + describe(j));
    return read_whole<ClipVersion>(j);
}

Result<ClipPage> read_clip_page(const json& j) {
    using R = Result<ClipPage>;
    if (!j.is_object()) return R::failure("expected a page of clips, got " + describe(j));
    auto clips = j.find("clips");
    if (clips == j.end() || !clips->is_array()) return R::failure("page lacks a list 'clips'");
    // One unreadable clip fails the page, since a caller following `next` past a dropped clip
    // would miss it unnoticed.
    auto read = read_whole<Clip>(*clips);
    if (!read) return R::failure(read.error());
    ClipPage page;
    page.clips = std::move(*read);
    if (!optional_text(j, "next", page.next)) return R::failure("page member 'next' is not text");
    // An empty `next` is taken as no further page. Kept, it would be left out of the next query as
    // an empty cursor, and the first page would come again.
    if (page.next && page.next->empty()) page.next.reset();
    return page;
}

}  // namespace tessarin
