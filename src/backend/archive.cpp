/*
 * Turns the whole store into a JSON or Markdown document and reads the JSON form back. Both
 * exports run inside one read snapshot and hand text to the caller's writer through a buffer, a
 * piece at a time. Reading goes the other way: the JSON parser sends events to ExportReader, which
 * builds one clip or small member, has it checked and passes it to a visitor. For an import that
 * visitor is StoreImporter, which writes into the store within a single write_all() call. A fault
 * in the document comes back as a ReadFault, while a store failure travels as an exception.
 */
#include "backend/archive.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <istream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backend/text.h"
#include "contract/clip_json.h"
#include "contract/content_kind.h"
#include "contract/text.h"

namespace tessarin::backend {

using nlohmann::json;

namespace {

// 1,048,576 bytes. The size is tested after a whole clip is appended, so a piece can exceed this
// by as much as that clip is long.
constexpr size_t FLUSH_AT = 1 << 20;
// Serves both as the store's setting key and as the member name the reader looks for.
// export_start() spells the member out by hand, so the two must be changed together.
constexpr const char* LAST_TAG_KEY = "last_tag";

// The name of the store's last-used tag, when it names one (read as the
// interface reads the setting).
std::optional<std::string> last_tag_name(Store& store, const std::vector<Tag>& tags) {
    auto value = store.get_setting(LAST_TAG_KEY);
    // With no setting, or text that is no tag id, this is empty. An empty optional equals no tag's
    // id, so the loop finds nothing and the answer is nullopt, just as for an id whose tag is
    // gone.
    const std::optional<int64_t> id = value ? tag_id_text(*value) : std::nullopt;
    for (const Tag& t : tags)
        if (t.id == id) return t.name;
    return std::nullopt;
}

// Collects output and hands it on in pieces of about FLUSH_AT bytes.
class Buffered {
public:
    explicit Buffered(const WriteOut& write) : write_(write) { out.reserve(FLUSH_AT + 64 * 1024); }
    void maybe_flush() {
        if (out.size() >= FLUSH_AT) flush();
    }
    // Nothing is flushed on destruction, so whoever fills the buffer must end with this call or
    // lose the last piece. An empty buffer makes no call to the writer.
    void flush() {
        if (!out.empty()) write_(out);
        out.clear();
    }
    std::string out;

private:
    // Held by reference, so the caller's function must outlive the buffer.
    const WriteOut& write_;
};

// --- Markdown ---

// Text that stays one line of plain inline text: line breaks become spaces and
// the characters that start inline markup are escaped.
std::string md_inline(std::string_view text) {
    // For example "a_b", a line break and "#1" give "a\_b \#1" on one line.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\n': case '\r': case '\t': out += ' '; break;
            case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>':
            case '&': case '~': case '#': case '!': case '|':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    // Trimming may leave nothing, which append_md_clip() relies on to notice a blank title.
    return std::string(trim(out));
}

// Writes one clip as a level-three heading, a line of facts, the quoted notes and then the
// content. The number of versions is passed in, so the clip's history need not be at hand.
void append_md_clip(std::string& out, const Clip& c, int64_t versions) {
    std::string title = md_inline(c.title);
    out += "\n### ";
    out += title.empty() ? "(untitled)" : title;
    out += "\n\nCreated ";
    out += md_inline(c.created_at);
    out += " UTC · ";
    out += md_inline(c.content_type.value_or(DEFAULT_CONTENT_TYPE));
    if (c.source && !c.source->empty()) {
        out += " · from ";
        out += md_inline(*c.source);
    }
    if (!c.tags.empty()) {
        out += " · tags: ";
        for (size_t i = 0; i < c.tags.size(); ++i) {
            if (i) out += ", ";
            out += md_inline(c.tags[i].name);
        }
    }
    // Just the count 1 takes the singular, so 0 reads "0 versions". The line break here ends the
    // line of facts.
    out += " · " + std::to_string(versions) + (versions == 1 ? " version\n" : " versions\n");
    if (c.notes && !trim(*c.notes).empty()) {
        // A quote keeps whatever the notes hold inside their own block.
        out += '\n';
        std::string_view notes = *c.notes;
        while (!notes.empty()) {
            size_t nl = notes.find('\n');
            // Without a line break nl is npos and substr() takes the rest. Notes of "a\r\n\nb"
            // become "> a", ">" and "> b"; the bare ">" keeps an empty line inside the quote. A
            // final line break adds no extra line, since what remains after it is empty.
            std::string_view line = notes.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            out += line.empty() ? ">" : "> ";
            out += line;
            out += '\n';
            notes = nl == std::string_view::npos ? std::string_view() : notes.substr(nl + 1);
        }
    }
    content_kind(c).append_markdown(out, c.content.str());
}

// --- Reading ---

struct Fault {
    std::string message;
};

// Leaves a check at whatever depth it stands and lands in ExportReader::complete(), which decides
// whether to stop or to keep the message for later. Store errors are another type and pass through
// that handler.
[[noreturn]] void fault(std::string message) { throw Fault{std::move(message)}; }

// A null pointer means the member is absent; a member holding JSON null still gives a pointer. The
// pointer lasts as long as the object is left unchanged.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A write form's fault as an import says it, after `where`.
std::string export_words(const FormFault& f, const char* not_object) {
    using P = FormFault::Problem;
    switch (f.problem) {
        case P::not_object: return not_object;
        case P::missing: return "no '" + f.member + "' member";
        case P::wrong_type: return "'" + f.member + "' must be " + f.expected;
        case P::empty: return "the name is empty";
        case P::too_long: return "the name is longer than " + std::to_string(TAG_NAME_LIMIT) + " characters";
        // Leaves the switch for the sentence about the colour below, so a new kind of malformed
        // member would need wording of its own.
        case P::malformed: break;
    }
    return "the colour must be \"#\" and six hexadecimal digits";
}

// `where` already ends in ": ", so the parts join into messages such as "clip 3: version 2: no
// 'content' member".
void check(const std::optional<FormFault>& f, const std::string& where, const char* not_object = "must be an object") {
    if (f) fault(where + export_words(*f, not_object));
}

std::string take_text(json& object, const char* name, const std::string& where) {
    std::string text;
    check(read_text_member(object, name, true, text), where);
    return text;
}

// Empty text is refused, which is how a timestamp ending in a bare "." fails.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing itself: the caller must know that the range lies inside the text and holds
// digits. In "2026-12-15T03:36:05", position 5 and length 2 give 12.
int number_at(std::string_view s, size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// "2026-12-15T03:36:05" with an optional fraction of up to six digits, as the
// store writes them.
bool is_timestamp(std::string_view s) {
    // The length comes first, because the fixed positions read here and below exist only in text
    // of at least 19 characters.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (s[i] < '0' || s[i] > '9') return false;
    // number_at() may be used from here on, since the loop has shown these positions to be digits.
    // Second 60 is accepted, as a leap second is written that way.
    int month = number_at(s, 5, 2), day = number_at(s, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || number_at(s, 11, 2) > 23 ||
        number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60)
        return false;
    if (s.size() == 19) return true;
    // 26 is the 19 characters up to the seconds, the point and six digits. A trailing "Z" or an
    // offset fails, because position 19 must hold the point.
    return s[19] == '.' && s.size() <= 26 && is_digits(s.substr(20));
}

std::string take_timestamp(json& object, const char* name, const std::string& where) {
    std::string t = take_text(object, name, where);
    if (!is_timestamp(t)) fault(where + "'" + name + "' must be a UTC time written 2026-12-15T03:36:05.123456");
    return t;
}

// The id stays 0 because ids belong to one store; the importer finds or makes the local tag by
// name.
Tag read_tag(json& t, const std::string& where) {
    TagPayload tag;
    check(read_tag_members(t, tag, false), where, "must be an object with a name and a colour");
    return Tag{0, std::move(tag.name), std::move(tag.color)};
}

std::string clip_label(int64_t index, const json& c) {
    std::string label = "clip " + std::to_string(index);
    // The label is made before the clip is known to be an object or its uid to be text, so both
    // are tested here. A long uid is cut to 40 bytes to keep the message short. Index 3 with uid
    // "ab" gives "clip 3 (uid ab): ".
    if (const json* uid = c.is_object() ? member(c, "uid") : nullptr; uid && uid->is_string()) {
        std::string_view u = uid->get_ref<const std::string&>();
        label += " (uid " + std::string(u.substr(0, 40)) + ")";
    }
    return label + ": ";
}

// Builds a checked clip from one element of "clips", or throws a Fault whose message begins with
// the clip's label. Nothing reaches the store from here.
ArchivedClip read_clip(json& c, int64_t index) {
    const std::string where = clip_label(index, c);
    if (!c.is_object()) fault(where + "must be an object");
    ArchivedClip a;
    a.uid = take_text(c, "uid", where);
    // Lengths are counted in code points, not bytes, here and for the title below.
    if (a.uid.empty() || count_code_points(a.uid) > UID_LIMIT)
        fault(where + "'uid' must be 1 to " + std::to_string(UID_LIMIT) + " characters");
    ClipPayload members;
    check(read_clip_members(c, members, false), where);
    if (count_code_points(members.title) > TITLE_LIMIT)
        fault(where + "the title is longer than " + std::to_string(TITLE_LIMIT) + " characters");
    Clip& r = a.clip;
    r.title = std::move(members.title);
    r.content = SharedText(std::move(members.content));
    r.content_type = std::move(members.content_type);
    r.source = std::move(members.source);
    r.notes = std::move(members.notes);
    r.created_at = take_timestamp(c, "created_at", where);

    // Absent and null both mean a clip without tags; another type is a fault.
    if (auto it = c.find("tags"); it != c.end() && !it->is_null()) {
        if (!it->is_array()) fault(where + "'tags' must be an array");
        std::set<std::string> seen;
        for (size_t i = 0; i < it->size(); ++i) {
            Tag tag = read_tag((*it)[i], where + "tag " + std::to_string(i + 1) + ": ");
            // A repeated tag keeps its first place, as on the service's routes.
            if (seen.insert(fold_case(tag.name)).second) r.tags.push_back(std::move(tag));
        }
    }

    auto versions = c.find("versions");
    if (versions == c.end() || versions->is_null() || (versions->is_array() && versions->empty())) {
        // A writer that keeps no history: the content is the first version.
        a.versions.push_back({1, r.created_at, r.content, std::string("Initial capture")});
        return a;
    }
    if (!versions->is_array()) fault(where + "'versions' must be an array");
    for (size_t i = 0; i < versions->size(); ++i) {
        json& v = (*versions)[i];
        const std::string vwhere = where + "version " + std::to_string(i + 1) + ": ";
        if (!v.is_object()) fault(vwhere + "must be an object");
        const json* number = member(v, "version_number");
        // A number written 1.0 is a float and is refused. An unsigned value above INT64_MAX is
        // refused too, since record.version_number is read as a signed 64-bit number.
        if (!number || !number->is_number_integer() || number->get<int64_t>() < 1 ||
            (number->is_number_unsigned() && number->get<uint64_t>() > INT64_MAX))
            fault(vwhere + "'version_number' must be a positive integer");
        ClipVersion record;
        record.version_number = number->get<int64_t>();
        // Gaps are fine, so 1, 4, 7 passes, but 2, 2 or 3, 1 does not. This order is what makes
        // back() the newest version in the test after the loop.
        if (!a.versions.empty() && record.version_number <= a.versions.back().version_number)
            fault(vwhere + "version numbers must rise from the oldest to the newest");
        record.created_at = take_timestamp(v, "created_at", vwhere);
        record.content = take_text(v, "content", vwhere);
        check(read_text_member(v, "change_summary", false, record.change_summary), vwhere);
        a.versions.push_back(std::move(record));
    }
    // back() has an element, because an empty array returned earlier. The clip's content and its
    // history must agree on the current text.
    if (a.versions.back().content != r.content)
        fault(where + "the newest version's content differs from the clip's content");
    return a;
}

// Streams a document through nlohmann's SAX interface. Small top-level members
// are built whole; each element of "clips" is built, checked and handed on by
// itself, so memory holds one clip at a time. Unknown members are skipped.
// Members may come in any order (many JSON writers sort them): a fault in a clip
// read before "format" and "version" is kept, nothing more is handed on, and the
// reading goes on, so that a newer version or another format is what is reported.
class ExportReader {
public:
    // input_size: the document's length when known, to tell a cut-off file.
    ExportReader(ExportVisitor& visitor, std::optional<size_t> input_size)
        : visitor_(visitor), input_size_(input_size) {}

    // The order of the tests decides which message wins. A kept clip fault comes after the missing
    // "format" and "version", so a document of some other kind is named as such and not blamed for
    // a strange clip.
    std::optional<ReadFault> finish(bool parsed) {
        if (fault_) return fault_;
        if (!parsed) return ReadFault{true, "not valid JSON"};
        if (!seen_.count("format")) return ReadFault{false, "not a Tessarin export: no 'format' member"};
        if (!seen_.count("version")) return ReadFault{false, "not a Tessarin export: no 'version' member"};
        if (part_fault_) return ReadFault{false, *part_fault_};
        if (!seen_.count("clips")) return ReadFault{false, "not a Tessarin export: no 'clips' member"};
        return std::nullopt;
    }

    // nlohmann::json SAX interface.
    bool null() { return value(json(nullptr)); }
    bool boolean(bool b) { return value(json(b)); }
    bool number_integer(json::number_integer_t n) { return value(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return value(json(n)); }
    bool number_float(json::number_float_t n, const std::string&) { return value(json(n)); }
    bool string(json::string_t& s) { return value(json(std::move(s))); }
    // Parsing JSON text does not raise this event, but the SAX interface requires the method.
    bool binary(json::binary_t&) { return fail("not a Tessarin export: binary data"); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        // The order matters: inside a skipped member keys mean nothing, inside a value being built
        // they name its next member, and otherwise they belong to the document. Just the last kind
        // is checked for repeats; inside a built object a repeated key overwrites the earlier
        // value.
        if (skip_ > 0) return true;
        if (!stack_.empty()) {
            key_ = std::move(k);
            return true;
        }
        // A member of the document itself.
        if (!seen_.insert(k).second) return fail("not a Tessarin export: '" + k + "' appears twice");
        member_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        if (size_t close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        // A parser that has used up all the input has most likely met a cut-off file, even where
        // its own message speaks of something else, such as an unfinished string.
        if (what.find("unexpected end of input") != std::string::npos || (input_size_ && position >= *input_size_))
            what = "the file ends before the export does (" + what + ")";
        if (!fault_) fault_ = ReadFault{true, "not valid JSON: " + what};
        return false;
    }

private:
    enum class Place { document, member, clips, clip };

    // Returning false from an event makes the parser stop, so callers return this result directly.
    // The first fault is the one kept.
    bool fail(std::string message) {
        if (!fault_) fault_ = ReadFault{false, std::move(message)};
        return false;
    }

    // Where a value that starts now belongs.
    Place place() const {
        // In {"clips":[{...}]} the outer object starts at depth 0, the array at depth 1 and the
        // clip at depth 2.
        if (depth_ == 0) return Place::document;
        if (depth_ == 1) return member_ == "clips" ? Place::clips : Place::member;
        return Place::clip;  // depth 2, inside "clips"
    }

    bool wanted_member() const {
        return member_ == "format" || member_ == "version" || member_ == "tags" || member_ == LAST_TAG_KEY;
    }

    bool open(json::value_t type) {
        // Must be read before depth_ rises, because place() goes by the depth of the enclosing
        // container.
        const Place where = place();
        // Tested before the skipping below, so unknown members are held to the same depth limit.
        if (++depth_ > JSON_DEPTH_LIMIT) return fail("not a Tessarin export: nested more than 64 levels");
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (!stack_.empty()) {
            // The child is placed in its parent at once and then filled where it lies, so closing
            // it needs no copy.
            stack_.push_back(insert(json(type)));
            return true;
        }
        switch (where) {
            case Place::document:
                if (type != json::value_t::object) return fail("not a Tessarin export: the document is not a JSON object");
                return true;
            case Place::clips:
                if (type != json::value_t::array) return fail("not a Tessarin export: 'clips' must be an array");
                in_clips_ = true;
                return true;
            case Place::member:
                if (!wanted_member()) {
                    // Counts the container just opened. For an unknown member {"a":[1]} the count
                    // goes 1, 2, 1, 0, and reading resumes at 0.
                    skip_ = 1;
                    return true;
                }
                [[fallthrough]];
            case Place::clip:
                // An array in place of a clip is built as well; read_clip() then reports it with
                // the clip's number.
                building_ = json(type);
                stack_.push_back(&building_);
                return true;
        }
        return true;
    }

    bool close() {
        // Lowered first, so that complete() sees the depth the finished value started at: 1 for a
        // member of the document, 2 for a clip.
        --depth_;
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (stack_.empty()) {
            if (depth_ == 1) in_clips_ = false;  // the end of "clips"
            return true;
        }
        stack_.pop_back();
        if (!stack_.empty()) return true;
        // The outermost container has closed, so building_ is whole and no pointer into it is
        // left.
        return complete(std::move(building_));
    }

    bool value(json v) {
        if (skip_ > 0) return true;
        if (!stack_.empty()) {
            insert(std::move(v));
            return true;
        }
        switch (place()) {
            case Place::document: return fail("not a Tessarin export: the document is not a JSON object");
            case Place::clips: return fail("not a Tessarin export: 'clips' must be an array");
            case Place::member: return wanted_member() ? complete(std::move(v)) : true;
            // A bare value such as 5 among the clips goes the same way as an object, so it is
            // counted and refused with its number.
            case Place::clip: return complete(std::move(v));
        }
        return true;
    }

    json* insert(json v) {
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // key_ is used up as soon as its value starts, so keys read inside a nested object may
        // overwrite it.
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    // A whole top-level member, or a whole clip.
    bool complete(json v) {
        const bool identity = depth_ == 1 && (member_ == "format" || member_ == "version");
        try {
            if (depth_ == 2 && in_clips_) {
                // The counter rises before the check, so numbering starts at 1 and a faulty clip
                // is counted too.
                ArchivedClip clip = read_clip(v, ++clips_);
                // A second clip under one uid would be counted as already present.
                if (!uids_.insert(clip.uid).second)
                    fault(clip_label(clips_, json{{"uid", clip.uid}}) +
                          "its uid is already used by an earlier clip of this document");
                // A clip may be handed on before "format" and "version" have been read, so a
                // visitor must be ready to undo its work if the reading ends in a fault.
                if (!part_fault_) visitor_.on_clip(clip);
            } else if (identity || !part_fault_) {
                // Once a clip or tag fault is kept, just the identity members are still looked at,
                // as they alone can change what is reported.
                take_member(v);
            }
        } catch (const Fault& f) {
            // With both identity members read, nothing later could call for another message, so
            // the reading stops here. A fault in an identity member itself also ends it at once.
            if (identity || (seen_.count("format") && seen_.count("version"))) return fail(f.message);
            if (!part_fault_) part_fault_ = f.message;
        }
        return true;
    }

    void take_member(json& v) {
        if (member_ == "format") {
            if (!v.is_string() || v.get_ref<const std::string&>() != EXPORT_FORMAT)
                fault("not a Tessarin export: 'format' is not \"" + std::string(EXPORT_FORMAT) + "\"");
        } else if (member_ == "version") {
            if (!v.is_number_integer()) fault("not a Tessarin export: 'version' must be a positive integer");
            // The newer-version test precedes the positive one and compares unsigned values as
            // unsigned. A huge number is thus reported as newer instead of turning negative; 0 and
            // negative numbers reach the test below.
            if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(EXPORT_VERSION) : v.get<int64_t>() > EXPORT_VERSION)
                fault("made by a newer Tessarin: export format version " + v.dump() + ", this one reads up to " +
                      std::to_string(EXPORT_VERSION));
            if (v.get<int64_t>() < 1) fault("not a Tessarin export: 'version' must be a positive integer");
        } else if (member_ == "tags") {
            if (!v.is_array()) fault("not a Tessarin export: 'tags' must be an array");
            for (size_t i = 0; i < v.size(); ++i) {
                Tag tag = read_tag(v[i], "tag " + std::to_string(i + 1) + ": ");
                // Tags are handed on one by one, so those before a faulty tag have already reached
                // the visitor.
                visitor_.on_tag(tag);
            }
        } else if (member_ == LAST_TAG_KEY) {
            // Null says the exporting store had no last-used tag, and the visitor is not told.
            if (v.is_null()) return;
            if (!v.is_string()) fault("not a Tessarin export: 'last_tag' must be a tag name or null");
            visitor_.on_last_tag(std::string(trim(v.get_ref<const std::string&>())));
        }
    }

    ExportVisitor& visitor_;
    std::optional<size_t> input_size_;
    std::optional<ReadFault> fault_;       // ends the reading
    std::optional<std::string> part_fault_;  // a clip or tag read before the document's identity
    std::set<std::string, std::less<>> seen_;
    std::string member_;  // the document's member being read
    std::string key_;     // the next key inside the value being built
    int depth_ = 0;
    int skip_ = 0;        // levels of an unknown member still open
    bool in_clips_ = false;
    // Kept for the whole document, so this grows with the number of clips although the clips
    // themselves are let go.
    std::unordered_set<std::string> uids_;
    int64_t clips_ = 0;
    json building_;
    // The open containers of building_, outermost first. A parent gets no new element while a
    // child is open, so no growing array moves a value that is still pointed at.
    std::vector<json*> stack_;
};

std::optional<size_t> size_of(std::string_view text) { return text.size(); }

// What is left of a stream that can seek; unknown otherwise.
std::optional<size_t> size_of(std::istream& in) {
    const auto here = in.tellg();
    if (here < 0 || !in.seekg(0, std::ios::end)) {
        // A failed seek leaves the stream in an error state that would stop the parser, so it is
        // cleared.
        in.clear();
        return std::nullopt;
    }
    const auto end = in.tellg();
    // The parser must start where the caller left the stream, and the size is counted from that
    // same place.
    in.seekg(here);
    return end >= here ? std::optional<size_t>(static_cast<size_t>(end - here)) : std::nullopt;
}

template <typename Input>
std::optional<ReadFault> read_any(Input&& input, ExportVisitor& visitor) {
    // The size is measured before parsing uses up the input.
    ExportReader reader(visitor, size_of(input));
    // Parsing is strict by default, so text after the document's end is an error as well.
    bool parsed = json::sax_parse(std::forward<Input>(input), &reader);
    return reader.finish(parsed);
}

// Writes what a reader hands on into the store (inside the caller's transaction).
class StoreImporter : public ExportVisitor {
public:
    StoreImporter(Store& store, const Progress& progress, int64_t total)
        : store_(store), progress_(progress), total_(total) {}

    // A tag listed in the document is made even if no clip carries it. One that the store already
    // has keeps its own colour.
    void on_tag(const Tag& tag) override { local_tag(tag); }
    // Only remembered here: the tag it names may come later in the document.
    void on_last_tag(const std::string& name) override { last_tag_ = name; }
    void on_clip(ArchivedClip& clip) override {
        // A known clip is left as it is, and its tags are not looked up, so a skipped clip creates
        // none.
        if (store_.has_clip_uid(clip.uid)) {
            ++counts.skipped;
        } else {
            std::unordered_set<int64_t> ids;
            std::vector<Tag> tags;
            for (const Tag& t : clip.clip.tags) {
                Tag local = local_tag(t);
                // Different names in the document may lead to one local tag; the id set keeps a
                // clip from carrying it twice.
                if (ids.insert(local.id).second) tags.push_back(std::move(local));
            }
            clip.clip.tags = std::move(tags);
            store_.insert_archived_clip(clip);
            ++counts.added;
        }
        if (progress_) progress_(counts.added + counts.skipped, total_);
    }

    // The document's last-used tag becomes the store's when the store has none.
    void finish() {
        if (!last_tag_) return;
        auto tags = store_.list_tags();
        // A setting that points to a tag no longer present counts as none and may be replaced. If
        // the document's name matches no tag, the setting stays as it was.
        if (last_tag_name(store_, tags)) return;
        if (auto tag = store_.find_tag_by_name(*last_tag_)) store_.set_setting(LAST_TAG_KEY, std::to_string(tag->id));
    }

    ImportCounts counts;

private:
    // Maps a document's tag to the store's: first from the tags already met, then by name in the
    // store, and at last by creating it. After the first meeting a tag costs no further store
    // lookup.
    Tag local_tag(const Tag& tag) {
        std::string key = fold_case(tag.name);
        if (auto it = known_.find(key); it != known_.end()) return it->second;
        std::optional<Tag> local = store_.find_tag_by_name(tag.name);
        if (!local) {
            Tag made;
            // The document is not at fault here, so this throws a store error, which passes both
            // the reader's handler and the one for Abandon.
            if (store_.create_tag(tag.name, tag.color, &made) != WriteStatus::ok)
                throw StoreError("tag \"" + tag.name + "\" could not be made");
            ++counts.tags_created;
            local = std::move(made);
        }
        return known_.emplace(std::move(key), std::move(*local)).first->second;
    }

    Store& store_;
    const Progress& progress_;
    int64_t total_;
    std::optional<std::string> last_tag_;
    std::unordered_map<std::string, Tag> known_;  // by folded name
};

// Carries nothing, because the fault is already in `result`. It exists to leave write_all() by an
// exception instead of a normal return.
struct Abandon {};

template <typename Input>
std::optional<ReadFault> import_any(Store& store, Input&& input, ImportCounts* counts, const Progress& progress,
                                    int64_t total, bool large) {
    std::optional<ReadFault> result;
    StoreImporter importer(store, progress, total);
    try {
        // The function is written for a single run: the importer's counts and a stream's position
        // are not reset for another. finish() comes last, once the whole document has been
        // accepted.
        store.write_all([&] {
            result = read_any(std::forward<Input>(input), importer);
            if (result) throw Abandon{};
            importer.finish();
        }, large);
    } catch (const Abandon&) {
        return result;
    }
    // Reached on success alone, so after a fault the caller's counts are untouched.
    if (counts) *counts = importer.counts;
    return std::nullopt;
}

}  // namespace

// Leaves the "clips" array open for the caller to fill and close. Writing "format" and "version"
// first lets a reader know the document before its clips, and so stop at the first faulty one.
std::string export_start(std::string_view exported_at, const std::optional<std::string>& last_tag,
                         const std::vector<Tag>& tags) {
    std::string out = "{\"format\":";
    append_json_string(out, EXPORT_FORMAT);
    out += ",\"version\":" + std::to_string(EXPORT_VERSION) + ",\"exported_at\":";
    append_json_string(out, exported_at);
    out += ",\"last_tag\":";
    append_json_optional(out, last_tag);
    out += ",\n\"tags\":[";
    JsonPieces p;
    for (size_t i = 0; i < tags.size(); ++i) {
        p.literal(i ? ",\n" : "\n");
        tag_pieces(p, tags[i], false);
    }
    p.write(out, SIZE_MAX);
    out += "\n],\n\"clips\":[\n";
    return out;
}

// The clip as the service writes it, with its uid after the id, its tags by
// name and colour, and every version. Stored text that is not UTF-8 (written
// around the service) still gives a document that reads back: it is written
// as U+FFFD.
void append_export_clip(std::string& out, const ArchivedClip& a) {
    JsonPieces p;
    p.literal("{\"id\":" + std::to_string(a.clip.id) + ",\"uid\":");
    p.string(a.uid);
    // Continues the open object straight after the uid, so these pieces must bring their own
    // leading comma and leave the object open for "versions".
    clip_member_pieces(p, a.clip, false);
    p.literal(",\"versions\":[");
    for (size_t i = 0; i < a.versions.size(); ++i) {
        if (i) p.literal(",");
        version_pieces(p, a.versions[i]);
    }
    p.literal("]}");
    p.write(out, SIZE_MAX);
}

void write_json_export(Store& store, const WriteOut& write, const Progress& progress) {
    // The tags, the count and the clips must come from one state of the store, or the total and
    // the list of tags could disagree with the clips written.
    store.read_snapshot([&] {
        auto tags = store.list_tags();
        const int64_t total = store.count_clips({});
        Buffered b(write);
        b.out = export_start(utc_timestamp_now(), last_tag_name(store, tags), tags);
        int64_t done = 0;
        store.for_each_archived_clip({}, [&](const ArchivedClip& a) {
            // The old value decides the comma and the new one is the progress: the first clip sees
            // 0 and gets none, the second sees 1 and is preceded by one.
            if (done++) b.out += ",\n";
            append_export_clip(b.out, a);
            b.maybe_flush();
            if (progress) progress(done, total);
        });
        b.out += EXPORT_END;
        b.flush();
    });
}

void write_markdown_export(Store& store, const WriteOut& write, const Progress& progress) {
    store.read_snapshot([&] {
        auto tags = store.list_tags();
        std::vector<ArchiveScope> sections;
        int64_t total = 0;
        for (const Tag& t : tags) sections.push_back({ArchiveScope::Kind::tag, t.id, false});
        // Untagged clips come last, at index tags.size(), which is how the loop below tells this
        // section from those of the tags.
        sections.push_back({ArchiveScope::Kind::untagged, 0, false});
        std::vector<int64_t> counts;
        // The total counts entries written, not clips: of three clips, one with two tags appears
        // twice and makes it 4. The document's opening line gives the plain number of clips
        // instead.
        for (const ArchiveScope& s : sections) total += counts.emplace_back(store.count_clips(s));

        Buffered b(write);
        b.out = "# Tessarin clips\n\nExported " + utc_timestamp_now() + " UTC: " +
                std::to_string(store.count_clips({})) + " clips, " + std::to_string(tags.size()) + " tags.\n";
        int64_t done = 0;
        for (size_t i = 0; i < sections.size(); ++i) {
            b.out += "\n## ";
            b.out += i < tags.size() ? md_inline(tags[i].name) : "Untagged";
            b.out += '\n';
            if (counts[i] == 0) b.out += "\nNo clips.\n";
            store.for_each_archived_clip(sections[i], [&](const ArchivedClip& a) {
                append_md_clip(b.out, a.clip, a.version_count);
                b.maybe_flush();
                ++done;
                if (progress) progress(done, total);
            });
        }
        b.flush();
    });
}

std::optional<ReadFault> read_export(std::istream& in, ExportVisitor& visitor) { return read_any(in, visitor); }

std::optional<ReadFault> read_export(std::string_view text, ExportVisitor& visitor) {
    return read_any(text, visitor);
}

std::optional<ReadFault> import_export(Store& store, std::istream& in, ImportCounts* counts,
                                       const Progress& progress, int64_t total) {
    // A stream does not tell its number of clips in advance, so the total for the progress calls
    // comes from the caller.
    return import_any(store, in, counts, progress, total, true);
}

std::optional<ReadFault> import_export(Store& store, std::string_view text, ImportCounts* counts) {
    // The empty Progress means no calls are made, so the total of 0 is not used.
    return import_any(store, text, counts, {}, 0, false);
}

}  // namespace tessarin::backend
