/*
 * Turns JSON answers into typed records, and records and payloads back into JSON. The record
 * readers fetch members through a few shared helpers that treat an absent and a null member alike,
 * and they stop at the first fault, so a record comes out complete or as a failure with a readable
 * message. The list readers build on them but differ at a bad element: clip and tag lists keep
 * what came before it, while version lists and pages keep nothing. The text functions at the end
 * rest on one UTF-8 validator and step over a bad byte singly, so they get to the end of any
 * input.
 */
#include "records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tessarin {

using nlohmann::json;

// One shared empty string, created on the first call and kept for the rest of the program. C++
// makes the initialisation of a local static thread-safe, so the first call may come from several
// threads at once.
const std::shared_ptr<const std::string>& SharedText::empty_text() {
    static const auto text = std::make_shared<const std::string>();
    return text;
}

namespace {

std::string missing(const char* record, const char* member) {
    return std::string(record) + " lacks required member '" + member + "'";
}

// Null stands for both an absent member and a JSON null, so callers need a single test. The
// pointer leads into `j` and is valid only while `j` lives unchanged. On a value that is not an
// object, find() gives end(), hence null.
const json* member(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

// Required members: present, not null and of the stated type.
enum class IntMember { ok, missing, too_large };

// An integer beyond int64 is no id: read as int64 it would wrap (2^64 - 1
// gives -1, the "All Clips" value).
IntMember required_int(const json& j, const char* name, int64_t& out) {
    // A number of the wrong kind counts as missing too: 5.0 and "5" are both refused. `out` is
    // written only on success, so a failed read leaves the caller's value alone.
    const json* m = member(j, name);
    if (!m || !m->is_number_integer()) return IntMember::missing;
    // The parser stores non-negative integers as unsigned, so this is the branch where an
    // oversized id shows up. Negative ones are already int64 and need no check.
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return IntMember::too_large;
    out = m->get<int64_t>();
    return IntMember::ok;
}

// Empty when the member was read, otherwise the failure's description.
std::string read_int(const json& j, const char* record, const char* name, int64_t& out) {
    switch (required_int(j, name, out)) {
        case IntMember::ok: return {};
        case IntMember::missing: return missing(record, name);
        // Leaves the switch for the message below, for example "clip member 'id' does not fit a
        // 64-bit integer".
        case IntMember::too_large: break;
    }
    return std::string(record) + " member '" + name + "' does not fit a 64-bit integer";
}

// An empty string passes: only absence, null or another type fails. The caller words the failure,
// as it knows the record's name.
bool required_text(const json& j, const char* name, std::string& out) {
    const json* m = member(j, name);
    if (!m || !m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

// Optional texts: absent or null read as nothing; another type fails the record.
bool optional_text(const json& j, const char* name, std::optional<std::string>& out) {
    const json* m = member(j, name);
    if (!m) { out.reset(); return true; }
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

std::string describe(const json& j) {
    return std::string(j.type_name());
}

// `<name>_cut` and `<name>_bytes` beside a text of `size` bytes: a record
// without them was not cut. A size that is absent or smaller than what came
// reads as what came.
void read_cut(const json& j, const std::string& name, size_t size, bool& cut, int64_t& bytes) {
    // The flag must be a real boolean true; a 1 or "true" reads as not cut, and then the size
    // member is not looked at.
    const json* c = member(j, (name + "_cut").c_str());
    cut = c && c->is_boolean() && c->get<bool>();
    bytes = static_cast<int64_t>(size);
    int64_t full = 0;
    // With 100 bytes received and the cut flag set, a stated 5000 gives 5000, while a stated 40 or
    // an unreadable size leaves 100. `bytes` is therefore never below the size of the text at
    // hand.
    if (cut && required_int(j, (name + "_bytes").c_str(), full) == IntMember::ok && full > bytes) bytes = full;
}

}  // namespace

Result<Tag> Tag::from_json(const json& j) {
    if (!j.is_object()) return Result<Tag>::failure("tag record is a " + describe(j) + ", not an object");
    Tag t;
    if (auto e = read_int(j, "tag", "id", t.id); !e.empty()) return Result<Tag>::failure(e);
    if (!required_text(j, "name", t.name)) return Result<Tag>::failure(missing("tag", "name"));
    const json* c = member(j, "color");
    // Colour is the lenient member: when absent, empty or not a string, it leaves the Tag's
    // default in place and does not fail the record.
    if (c && c->is_string() && !c->get_ref<const std::string&>().empty())
        t.color = c->get<std::string>();
    return t;
}

// Checks run in order and the first fault ends the read, so the message names one problem even
// when there are several. Unknown members are ignored.
Result<Clip> Clip::from_json(const json& j) {
    using R = Result<Clip>;
    if (!j.is_object()) return R::failure("clip record is a " + describe(j) + ", not an object");
    Clip c;
    if (auto e = read_int(j, "clip", "id", c.id); !e.empty()) return R::failure(e);
    if (!required_text(j, "title", c.title)) return R::failure(missing("clip", "title"));
    std::string content;
    if (!required_text(j, "content", content)) return R::failure(missing("clip", "content"));
    c.content = SharedText(std::move(content));
    if (!required_text(j, "created_at", c.created_at)) return R::failure(missing("clip", "created_at"));
    if (!optional_text(j, "content_type", c.content_type)) return R::failure("clip member 'content_type' is not text");
    if (!optional_text(j, "source", c.source)) return R::failure("clip member 'source' is not text");
    if (!optional_text(j, "notes", c.notes)) return R::failure("clip member 'notes' is not text");
    if (const json* tags = member(j, "tags")) {
        if (!tags->is_array()) return R::failure("clip member 'tags' is not a list");
        for (const json& t : *tags) {
            auto tag = Tag::from_json(t);
            // One bad tag fails the whole clip. Dropping it instead would leave a shorter tag
            // list, and a payload built from this clip would then carry that shorter list.
            if (!tag) return R::failure(tag.error());
            c.tags.push_back(std::move(*tag));
        }
    }
    if (const json* nc = member(j, "_new_capture"))
        c.new_capture = nc->is_boolean() && nc->get<bool>();
    // Has to follow the assignment of c.content, whose size is the fallback and the lower bound
    // for content_bytes.
    read_cut(j, "content", c.content.size(), c.content_cut, c.content_bytes);
    return c;
}

// Writes the form that from_json reads: unset optional texts become null, which reads back as
// unset, and the capture and cut members appear only when they are true.
json Clip::to_json() const {
    // Starts as an explicit array so that a clip without tags gives [] and not null.
    json tag_list = json::array();
    for (const Tag& t : tags) tag_list.push_back({{"id", t.id}, {"name", t.name}, {"color", t.color}});
    json j = {{"id", id},
              {"title", title},
              {"content", content.str()},
              {"content_type", content_type ? json(*content_type) : json(nullptr)},
              {"source", source ? json(*source) : json(nullptr)},
              {"notes", notes ? json(*notes) : json(nullptr)},
              {"tags", std::move(tag_list)},
              {"created_at", created_at}};
    if (new_capture) j["_new_capture"] = true;
    if (content_cut) {
        j["content_cut"] = true;
        j["content_bytes"] = content_bytes;
    }
    return j;
}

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
    if (!optional_text(j, "change_summary", v.change_summary)) return R::failure("version member 'change_summary' is not text");
    read_cut(j, "content", v.content.size(), v.content_cut, v.content_bytes);
    // An absent summary counts as 0 bytes, so the cut members can still be read beside it.
    read_cut(j, "change_summary", v.change_summary ? v.change_summary->size() : 0, v.change_summary_cut,
             v.change_summary_bytes);
    return v;
}

// Gate between reading and writing. A Clip may lack content_type or hold shortened content, but a
// payload carries the complete set of values, so both cases are refused here.
Result<ClipPayload> ClipPayload::from_clip(const Clip& clip) {
    if (!clip.content_type) return Result<ClipPayload>::failure(missing("clip", "content_type"));
    // Without this check the payload would carry the shortened text as if it were the clip's full
    // content.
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

// ordered_json keeps the members in the order they are set here. The replace handler turns invalid
// UTF-8 into U+FFFD; the default handler would throw on it.
std::string ClipPayload::to_body() const {
    nlohmann::ordered_json j;
    j["title"] = title;
    j["content"] = content;
    j["content_type"] = content_type;
    j["source"] = source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
    j["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    j["tag_ids"] = tag_ids;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Puts `tag_id` in the first place, drops the former first tag and keeps the rest in order without
// repeating the new one. From [3, 5, 7], replacing with 5 gives [5, 7]; an empty list gives [5].
void ClipPayload::replace_first_tag(int64_t tag_id) {
    std::vector<int64_t> ids{tag_id};
    for (size_t i = 1; i < tag_ids.size(); ++i)
        if (tag_ids[i] != tag_id) ids.push_back(tag_ids[i]);
    tag_ids = std::move(ids);
}

std::string create_form_body(const std::string& text) {
    nlohmann::ordered_json j;
    // The title is cut by code points, not bytes, so no character is split: 60 two-byte letters
    // give a title of 50 letters in 100 bytes. The content goes out at full length.
    j["title"] = first_code_points(text, 50);
    j["content"] = text;
    j["content_type"] = "text";
    j["source"] = "hotkey";
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TagPayload::to_body() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["color"] = color;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts the setting as a boolean, number or numeric string, and gives nothing for zero or
// whatever it cannot read. The caller cannot tell "no tag" from an unreadable value.
std::optional<int64_t> read_last_tag(const json& setting_value) {
    if (!setting_value.is_object()) return std::nullopt;
    const json* v = member(setting_value, "value");
    if (!v) return std::nullopt;
    if (v->is_boolean()) {
        // Only false means "no tag" explicitly; true converts to 1 like any number.
        return v->get<bool>() ? std::optional<int64_t>(1) : std::nullopt;
    }
    if (v->is_number_integer()) {
        int64_t n = v->get<int64_t>();
        return n == 0 ? std::nullopt : std::optional<int64_t>(n);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The bound lies just under 2^63 (about 9.223e18), since casting a double outside int64's
        // range is undefined. NaN and infinities are refused for the same reason.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        // Truncation goes toward zero: 3.7 gives 3, and -0.5 gives 0, which then reads as no tag.
        auto n = static_cast<int64_t>(std::trunc(d));
        return n == 0 ? std::nullopt : std::optional<int64_t>(n);
    }
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        size_t b = s.find_first_not_of(" \t\n\r\f\v");
        if (b == std::string::npos) return std::nullopt;
        size_t e = s.find_last_not_of(" \t\n\r\f\v");
        std::string t = s.substr(b, e - b + 1);
        size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        if (i == t.size()) return std::nullopt;
        // stoll alone would accept "12abc" as 12, so every character after the optional sign must
        // be a digit. " +12 " gives 12, while "12.5" and a lone "-" give nothing.
        for (size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        // Only digits get this far, but there may be too many of them; stoll then throws
        // out_of_range, which also reads as no tag.
        try {
            int64_t n = std::stoll(t);
            return n == 0 ? std::nullopt : std::optional<int64_t>(n);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// Reads up to the first bad element and returns the good ones before it together with the error.
// For [good, bad, good] the result is one item and a message, so callers must look at both.
template <class T>
PartialList<T> read_partial(const json& j, const char* what) {
    PartialList<T> list;
    // An empty object counts as an empty list without an error; one with members, such as an error
    // answer, falls through to the type failure.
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

}  // namespace

PartialList<Clip> read_clip_list(const json& j) { return read_partial<Clip>(j, "clips"); }
PartialList<Tag> read_tag_list(const json& j) { return read_partial<Tag>(j, "tags"); }

// All or nothing, unlike read_partial: one bad version discards those already read, and an empty
// object is a failure here.
Result<std::vector<ClipVersion>> read_version_list(const json& j) {
    using R = Result<std::vector<ClipVersion>>;
    if (!j.is_array()) return R::failure("expected a list of versions, got " + describe(j));
    std::vector<ClipVersion> versions;
    versions.reserve(j.size());
    for (const json& e : j) {
        auto v = ClipVersion::from_json(e);
        if (!v) return R::failure(v.error());
        versions.push_back(std::move(*v));
    }
    return versions;
}

Result<ClipPage> read_clip_page(const json& j) {
    using R = Result<ClipPage>;
    if (!j.is_object()) return R::failure("expected a page of clips, got " + describe(j));
    auto clips = j.find("clips");
    if (clips == j.end() || !clips->is_array()) return R::failure("page lacks a list 'clips'");
    ClipPage page;
    page.clips.reserve(clips->size());
    for (const json& e : *clips) {
        auto c = Clip::from_json(e);
        if (!c) return R::failure(c.error());
        page.clips.push_back(std::move(*c));
    }
    if (!optional_text(j, "next", page.next)) return R::failure("page member 'next' is not text");
    // An empty `next` is treated like an absent one, so a set value always holds text.
    if (page.next && page.next->empty()) page.next.reset();
    return page;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
    // Reads s[i] unchecked, so callers must pass i below s.size(). The lead byte's high bits give
    // the length, and its low bits start the code point: for E2 82 AC, n is 3 and cp grows from
    // 0x2 to 0x82 to 0x20AC.
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // within bounds.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values past the Unicode limit and the
    // surrogate range, all of which have well-formed bit patterns but are not valid UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // Each invalid byte becomes its own U+FFFD, three bytes long, so the output can
            // outgrow the reserved size: "a" followed by the stray bytes E2 82 gives "a" and two
            // replacements, 7 bytes.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Needs i below the text's size and always moves it forward, so a loop over the text ends. The
// 0xFFFD for a bad byte looks the same as a U+FFFD that was really in the text.
char32_t next_code_point(std::string_view utf8, size_t& i) {
    const size_t n = utf8_sequence(utf8, i);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The continuation bytes were checked by utf8_sequence, so they are combined here without
    // further tests.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    return cp;
}

// Invalid bytes count as one code point each and are copied unchanged, so the result is an exact
// prefix of the input. A text shorter than `count` comes back whole.
std::string first_code_points(std::string_view utf8, size_t count) {
    size_t i = 0;
    for (size_t k = 0; k < count && i < utf8.size(); ++k) {
        size_t n = utf8_sequence(utf8, i);
        i += n == 0 ? 1 : n;
    }
    return std::string(utf8.substr(0, i));
}

}  // namespace tessarin
