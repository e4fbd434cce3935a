#include "backend/archive.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <istream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backend/api.h"
#include "backend/text.h"

namespace tessarin::backend {

using nlohmann::json;

namespace {

constexpr int DEPTH_LIMIT = 64;
constexpr size_t FLUSH_AT = 1 << 20;
constexpr const char* DEFAULT_COLOR = "#4f8ef7";
constexpr const char* LAST_TAG_KEY = "last_tag";

// Stored text that is not UTF-8 (written around the service) still gives a
// document that reads back: append_json_string writes such bytes as U+FFFD.
void append_text(std::string& out, std::string_view text) { append_json_string(out, text); }

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) append_text(out, *text);
    else out += "null";
}

void append_tag(std::string& out, const TagRecord& tag) {
    out += "{\"name\":";
    append_text(out, tag.name);
    out += ",\"color\":";
    append_text(out, tag.color);
    out += '}';
}

// The name of the store's last-used tag, when it names one.
std::optional<std::string> last_tag_name(Store& store, const std::vector<TagRecord>& tags) {
    auto value = store.get_setting(LAST_TAG_KEY);
    if (!value) return std::nullopt;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), id);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    for (const TagRecord& t : tags)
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
    void flush() {
        if (!out.empty()) write_(out);
        out.clear();
    }
    std::string out;

private:
    const WriteOut& write_;
};

// --- Markdown ---

// Text that stays one line of plain inline text: line breaks become spaces and
// the characters that start inline markup are escaped.
std::string md_inline(std::string_view text) {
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
    return std::string(trim(out));
}

// A fence longer than any run of backticks in the text, so no line of it can close the block.
std::string fence_for(std::string_view text) {
    size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<size_t>(3, longest + 1), '`');
}

void append_md_clip(std::string& out, const ClipRecord& c, int64_t versions) {
    std::string title = md_inline(c.title);
    out += "\n### ";
    out += title.empty() ? "(untitled)" : title;
    out += "\n\nCreated ";
    out += md_inline(c.created_at);
    out += " UTC · ";
    out += md_inline(c.content_type);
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
    out += " · " + std::to_string(versions) + (versions == 1 ? " version\n" : " versions\n");
    if (c.notes && !trim(*c.notes).empty()) {
        // A quote keeps whatever the notes hold inside their own block.
        out += '\n';
        std::string_view notes = *c.notes;
        while (!notes.empty()) {
            size_t nl = notes.find('\n');
            std::string_view line = notes.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            out += line.empty() ? ">" : "> ";
            out += line;
            out += '\n';
            notes = nl == std::string_view::npos ? std::string_view() : notes.substr(nl + 1);
        }
    }
    const std::string fence = fence_for(c.content);
    out += '\n';
    out += fence;
    out += '\n';
    out += c.content;
    if (!c.content.empty() && c.content.back() != '\n') out += '\n';
    out += fence;
    out += '\n';
}

// --- Reading ---

struct Fault {
    std::string message;
};

[[noreturn]] void fault(std::string message) { throw Fault{std::move(message)}; }

const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string take_text(json& object, const char* name, const std::string& where, bool required,
                      const char* fallback = "") {
    auto it = object.find(name);
    if (it == object.end()) {
        if (required) fault(where + "no '" + name + "' member");
        return fallback;
    }
    if (!it->is_string()) fault(where + "'" + name + "' must be text");
    return std::move(it->get_ref<std::string&>());
}

std::optional<std::string> take_optional_text(json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fault(where + "'" + name + "' must be text or null");
    return std::move(it->get_ref<std::string&>());
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number_at(std::string_view s, size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// "2026-12-15T03:36:05" with an optional fraction of up to six digits, as the
// store writes them.
bool is_timestamp(std::string_view s) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (s[i] < '0' || s[i] > '9') return false;
    int month = number_at(s, 5, 2), day = number_at(s, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || number_at(s, 11, 2) > 23 ||
        number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60)
        return false;
    if (s.size() == 19) return true;
    return s[19] == '.' && s.size() <= 26 && is_digits(s.substr(20));
}

std::string take_timestamp(json& object, const char* name, const std::string& where) {
    std::string t = take_text(object, name, where, true);
    if (!is_timestamp(t)) fault(where + "'" + name + "' must be a UTC time written 2026-12-15T03:36:05.123456");
    return t;
}

bool is_hex_color(std::string_view c) {
    return c.size() == 7 && c[0] == '#' &&
           std::all_of(c.begin() + 1, c.end(), [](char x) { return std::isxdigit(static_cast<unsigned char>(x)); });
}

TagRecord read_tag(json& t, const std::string& where) {
    if (!t.is_object()) fault(where + "must be an object with a name and a colour");
    TagRecord tag;
    tag.name = std::string(trim(take_text(t, "name", where, true)));
    if (tag.name.empty()) fault(where + "the name is empty");
    if (count_code_points(tag.name) > TAG_NAME_LIMIT)
        fault(where + "the name is longer than " + std::to_string(TAG_NAME_LIMIT) + " characters");
    tag.color = take_text(t, "color", where, false, DEFAULT_COLOR);
    if (!is_hex_color(tag.color)) fault(where + "the colour must be \"#\" and six hexadecimal digits");
    return tag;
}

std::string clip_label(int64_t index, const json& c) {
    std::string label = "clip " + std::to_string(index);
    if (const json* uid = c.is_object() ? member(c, "uid") : nullptr; uid && uid->is_string()) {
        std::string_view u = uid->get_ref<const std::string&>();
        label += " (uid " + std::string(u.substr(0, 40)) + ")";
    }
    return label + ": ";
}

ArchivedClip read_clip(json& c, int64_t index) {
    const std::string where = clip_label(index, c);
    if (!c.is_object()) fault(where + "must be an object");
    ArchivedClip a;
    a.uid = take_text(c, "uid", where, true);
    if (a.uid.empty() || count_code_points(a.uid) > UID_LIMIT)
        fault(where + "'uid' must be 1 to " + std::to_string(UID_LIMIT) + " characters");
    ClipRecord& r = a.clip;
    r.title = take_text(c, "title", where, true);
    if (count_code_points(r.title) > TITLE_LIMIT)
        fault(where + "the title is longer than " + std::to_string(TITLE_LIMIT) + " characters");
    r.content = take_text(c, "content", where, true);
    r.content_type = take_text(c, "content_type", where, false, "text");
    r.source = take_optional_text(c, "source", where);
    r.notes = take_optional_text(c, "notes", where);
    r.created_at = take_timestamp(c, "created_at", where);

    if (auto it = c.find("tags"); it != c.end() && !it->is_null()) {
        if (!it->is_array()) fault(where + "'tags' must be an array");
        std::set<std::string> seen;
        for (size_t i = 0; i < it->size(); ++i) {
            TagRecord tag = read_tag((*it)[i], where + "tag " + std::to_string(i + 1) + ": ");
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
        if (!number || !number->is_number_integer() || number->get<int64_t>() < 1 ||
            (number->is_number_unsigned() && number->get<uint64_t>() > INT64_MAX))
            fault(vwhere + "'version_number' must be a positive integer");
        VersionRecord record;
        record.version_number = number->get<int64_t>();
        if (!a.versions.empty() && record.version_number <= a.versions.back().version_number)
            fault(vwhere + "version numbers must rise from the oldest to the newest");
        record.created_at = take_timestamp(v, "created_at", vwhere);
        record.content = take_text(v, "content", vwhere, true);
        record.change_summary = take_optional_text(v, "change_summary", vwhere);
        a.versions.push_back(std::move(record));
    }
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
    bool binary(json::binary_t&) { return fail("not a Tessarin export: binary data"); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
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
        if (what.find("unexpected end of input") != std::string::npos || (input_size_ && position >= *input_size_))
            what = "the file ends before the export does (" + what + ")";
        if (!fault_) fault_ = ReadFault{true, "not valid JSON: " + what};
        return false;
    }

private:
    enum class Place { document, member, clips, clip };

    bool fail(std::string message) {
        if (!fault_) fault_ = ReadFault{false, std::move(message)};
        return false;
    }

    // Where a value that starts now belongs.
    Place place() const {
        if (depth_ == 0) return Place::document;
        if (depth_ == 1) return member_ == "clips" ? Place::clips : Place::member;
        return Place::clip;  // depth 2, inside "clips"
    }

    bool wanted_member() const {
        return member_ == "format" || member_ == "version" || member_ == "tags" || member_ == LAST_TAG_KEY;
    }

    bool open(json::value_t type) {
        const Place where = place();
        if (++depth_ > DEPTH_LIMIT) return fail("not a Tessarin export: nested more than 64 levels");
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (!stack_.empty()) {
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
                    skip_ = 1;
                    return true;
                }
                [[fallthrough]];
            case Place::clip:
                building_ = json(type);
                stack_.push_back(&building_);
                return true;
        }
        return true;
    }

    bool close() {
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
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    // A whole top-level member, or a whole clip.
    bool complete(json v) {
        const bool identity = depth_ == 1 && (member_ == "format" || member_ == "version");
        try {
            if (depth_ == 2 && in_clips_) {
                ArchivedClip clip = read_clip(v, ++clips_);
                if (!part_fault_) visitor_.on_clip(clip);
            } else if (identity || !part_fault_) {
                take_member(v);
            }
        } catch (const Fault& f) {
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
            if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(EXPORT_VERSION) : v.get<int64_t>() > EXPORT_VERSION)
                fault("made by a newer Tessarin: export format version " + v.dump() + ", this one reads up to " +
                      std::to_string(EXPORT_VERSION));
            if (v.get<int64_t>() < 1) fault("not a Tessarin export: 'version' must be a positive integer");
        } else if (member_ == "tags") {
            if (!v.is_array()) fault("not a Tessarin export: 'tags' must be an array");
            for (size_t i = 0; i < v.size(); ++i) {
                TagRecord tag = read_tag(v[i], "tag " + std::to_string(i + 1) + ": ");
                visitor_.on_tag(tag);
            }
        } else if (member_ == LAST_TAG_KEY) {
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
    int64_t clips_ = 0;
    json building_;
    std::vector<json*> stack_;
};

std::optional<size_t> size_of(std::string_view text) { return text.size(); }

// What is left of a stream that can seek; unknown otherwise.
std::optional<size_t> size_of(std::istream& in) {
    const auto here = in.tellg();
    if (here < 0 || !in.seekg(0, std::ios::end)) {
        in.clear();
        return std::nullopt;
    }
    const auto end = in.tellg();
    in.seekg(here);
    return end >= here ? std::optional<size_t>(static_cast<size_t>(end - here)) : std::nullopt;
}

template <typename Input>
std::optional<ReadFault> read_any(Input&& input, ExportVisitor& visitor) {
    ExportReader reader(visitor, size_of(input));
    bool parsed = json::sax_parse(std::forward<Input>(input), &reader);
    return reader.finish(parsed);
}

// Writes what a reader hands on into the store (inside the caller's transaction).
class StoreImporter : public ExportVisitor {
public:
    StoreImporter(Store& store, const Progress& progress, int64_t total)
        : store_(store), progress_(progress), total_(total) {}

    void on_tag(const TagRecord& tag) override { local_tag(tag); }
    void on_last_tag(const std::string& name) override { last_tag_ = name; }
    void on_clip(ArchivedClip& clip) override {
        if (store_.has_clip_uid(clip.uid)) {
            ++counts.skipped;
        } else {
            std::unordered_set<int64_t> ids;
            std::vector<TagRecord> tags;
            for (const TagRecord& t : clip.clip.tags) {
                TagRecord local = local_tag(t);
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
        if (last_tag_name(store_, tags)) return;
        if (auto tag = store_.find_tag_by_name(*last_tag_)) store_.set_setting(LAST_TAG_KEY, std::to_string(tag->id));
    }

    ImportCounts counts;

private:
    TagRecord local_tag(const TagRecord& tag) {
        std::string key = fold_case(tag.name);
        if (auto it = known_.find(key); it != known_.end()) return it->second;
        std::optional<TagRecord> local = store_.find_tag_by_name(tag.name);
        if (!local) {
            TagRecord made;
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
    std::unordered_map<std::string, TagRecord> known_;  // by folded name
};

struct Abandon {};

template <typename Input>
std::optional<ReadFault> import_any(Store& store, Input&& input, ImportCounts* counts, const Progress& progress,
                                    int64_t total, bool large) {
    std::optional<ReadFault> result;
    StoreImporter importer(store, progress, total);
    try {
        store.write_all([&] {
            result = read_any(std::forward<Input>(input), importer);
            if (result) throw Abandon{};
            importer.finish();
        }, large);
    } catch (const Abandon&) {
        return result;
    }
    if (counts) *counts = importer.counts;
    return std::nullopt;
}

}  // namespace

std::string export_start(std::string_view exported_at, const std::optional<std::string>& last_tag,
                         const std::vector<TagRecord>& tags) {
    std::string out = "{\"format\":";
    append_json_string(out, EXPORT_FORMAT);
    out += ",\"version\":" + std::to_string(EXPORT_VERSION) + ",\"exported_at\":";
    append_json_string(out, exported_at);
    out += ",\"last_tag\":";
    append_optional(out, last_tag);
    out += ",\n\"tags\":[";
    for (size_t i = 0; i < tags.size(); ++i) {
        out += i ? ",\n" : "\n";
        append_tag(out, tags[i]);
    }
    out += "\n],\n\"clips\":[\n";
    return out;
}

void append_export_clip(std::string& out, const ArchivedClip& a) {
    const ClipRecord& c = a.clip;
    out += "{\"id\":" + std::to_string(c.id) + ",\"uid\":";
    append_text(out, a.uid);
    out += ",\"title\":";
    append_text(out, c.title);
    out += ",\"content\":";
    append_text(out, c.content);
    out += ",\"content_type\":";
    append_text(out, c.content_type);
    out += ",\"source\":";
    append_optional(out, c.source);
    out += ",\"notes\":";
    append_optional(out, c.notes);
    out += ",\"tags\":[";
    for (size_t i = 0; i < c.tags.size(); ++i) {
        if (i) out += ',';
        append_tag(out, c.tags[i]);
    }
    out += "],\"created_at\":";
    append_text(out, c.created_at);
    out += ",\"versions\":[";
    for (size_t i = 0; i < a.versions.size(); ++i) {
        const VersionRecord& v = a.versions[i];
        out += i ? ",{\"version_number\":" : "{\"version_number\":";
        out += std::to_string(v.version_number) + ",\"created_at\":";
        append_text(out, v.created_at);
        out += ",\"content\":";
        append_text(out, v.content);
        out += ",\"change_summary\":";
        append_optional(out, v.change_summary);
        out += '}';
    }
    out += "]}";
}

void write_json_export(Store& store, const WriteOut& write, const Progress& progress) {
    store.read_snapshot([&] {
        auto tags = store.list_tags();
        const int64_t total = store.count_clips({});
        Buffered b(write);
        b.out = export_start(utc_timestamp_now(), last_tag_name(store, tags), tags);
        int64_t done = 0;
        store.for_each_archived_clip({}, [&](const ArchivedClip& a) {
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
        for (const TagRecord& t : tags) sections.push_back({ArchiveScope::Kind::tag, t.id, false});
        sections.push_back({ArchiveScope::Kind::untagged, 0, false});
        std::vector<int64_t> counts;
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
    return import_any(store, in, counts, progress, total, true);
}

std::optional<ReadFault> import_export(Store& store, std::string_view text, ImportCounts* counts) {
    return import_any(store, text, counts, {}, 0, false);
}

}  // namespace tessarin::backend
