/*
 * Writes a Record as one line of JSON and reads such a line back. Both directions switch on the
 * record's kind, so encode_record writes the common members plus those the kind uses, and
 * decode_record asks for the same set and leaves the other members at their defaults. A member
 * added to a kind therefore has to go into both switches. Checks that fail while decoding end up
 * in the catch clauses and reach the caller as a failed Result with one message.
 */
#include "sync/record.h"

#include "sync/fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tessarin::sync {

using nlohmann::json;
using namespace fields;

namespace {

// Indexed by the value of Kind, so the order must be that of the enum: "tag_created" stands at
// index 7, the value of Kind::tag_created. kind_name reads by this index and decode_record casts a
// found index back to Kind, so a name out of place would change the meaning of records in both
// directions. The names are also what stands in written logs.
constexpr std::array<std::string_view, 11> KIND_NAMES = {
    "clip_created", "version_added", "title_changed", "tags_changed", "notes_changed", "clip_deleted",
    "clip_used",    "tag_created",   "tag_renamed",   "tag_recoloured", "tag_deleted"};

}  // namespace

std::string_view kind_name(Kind kind) { return KIND_NAMES[size_t(kind)]; }

bool is_device_id(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both letter cases pass and the text is kept as written. The length test comes first, so c[0] is
// never read from an empty text and a short form such as "#fff" is refused.
bool is_color(std::string_view c) {
    return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char x) {
               return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F');
           });
}

// "2026-12-15T03:36:05" with an optional fraction of up to six digits, as the
// store writes them.
bool is_timestamp(std::string_view s) {
    // Reads a run of digits as a number, or gives -1 at the first other character; the lower
    // bounds tested below turn that -1 into a refusal. The caller must have checked the length, as
    // s is indexed directly.
    auto digits = [&](size_t pos, size_t len) {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // The length test must stay first: it covers the separators up to index 16 and the digits read
    // up to index 18.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
              minute = digits(14, 2), second = digits(17, 2);
    // Second 60 is let through, which leaves room for a leap second.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return false;
    if (s.size() == 19) return true;
    // The total length bounds the fraction: 21 to 26 characters leave one to six digits after the
    // point. A bare point at the end (20 characters) is refused, and six digits, at most 999999,
    // fit the int.
    return s[19] == '.' && s.size() > 20 && s.size() <= 26 && digits(20, s.size() - 20) >= 0;
}

std::string encode_record(const Record& r) {
    json o = {{"device", r.device}, {"seq", r.seq}, {"hlc", json::array({r.hlc.wall_ms, r.hlc.counter})},
              {"kind", kind_name(r.kind)}, {"uid", r.uid}};
    switch (r.kind) {
        case Kind::clip_created:
            // A clip_created or version_added record must have its version set, since the optional
            // is dereferenced here without a check.
            o["version"] = version_json(*r.version);
            o["created_at"] = r.created_at;
            // An absent source is written as null, which keeps it distinct from an empty text;
            // notes are treated likewise.
            o["source"] = r.source ? json(*r.source) : json(nullptr);
            o["title"] = r.title;
            o["tags"] = r.tags;
            o["notes"] = r.notes ? json(*r.notes) : json(nullptr);
            break;
        case Kind::version_added: o["version"] = version_json(*r.version); break;
        case Kind::title_changed: o["title"] = r.title; break;
        case Kind::tags_changed: o["tags"] = r.tags; break;
        case Kind::notes_changed: {
            o["notes"] = r.notes ? json(*r.notes) : json(nullptr);
            json replaces = json::array();
            for (const Stamp& s : r.replaces) replaces.push_back(stamp_json(s));
            o["replaces"] = std::move(replaces);
            break;
        }
        case Kind::clip_deleted:
            o["title"] = r.title;
            o["seen_versions"] = r.seen_versions;
            break;
        case Kind::clip_used: o["used_at"] = r.used_at; break;
        case Kind::tag_created:
            o["name"] = r.name;
            o["color"] = r.color;
            // Written when true and left out otherwise; decode_record reads a missing member as
            // false.
            if (r.match_name) o["match_name"] = true;
            break;
        case Kind::tag_renamed: o["name"] = r.name; break;
        case Kind::tag_recoloured: o["color"] = r.color; break;
        case Kind::tag_deleted: o["name"] = r.name; break;
    }
    // Stored text that is not UTF-8 becomes U+FFFD rather than an unreadable line.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Record> decode_record(std::string_view line) {
    // Tested before parsing, so an oversized line costs no parse.
    if (line.size() > RECORD_LIMIT) return Result<Record>::failure("the record is larger than its limit");
    try {
        const json o = parse_limited(line);
        if (!o.is_object()) fault("not an object");
        Record r;
        r.device = text(o, "device");
        if (!is_device_id(r.device)) fault("'device' is not a device id");
        r.seq = whole(need(o, "seq"), "'seq'", 1);
        r.hlc = hlc_of(need(o, "hlc"));
        const std::string kind = text(o, "kind");
        auto k = std::find(KIND_NAMES.begin(), KIND_NAMES.end(), kind);
        // The name comes from the file and may be long, so the message quotes at most its first 40
        // bytes.
        if (k == KIND_NAMES.end()) fault("unknown kind '" + kind.substr(0, 40) + "'");
        r.kind = Kind(k - KIND_NAMES.begin());
        r.uid = uid_text(o, "uid");
        switch (r.kind) {
            case Kind::clip_created:
                r.version = version_of(need(o, "version"));
                r.created_at = time_text(o, "created_at");
                r.source = optional_text(o, "source");
                r.title = text(o, "title", TITLE_LIMIT);
                r.tags = uid_list(o, "tags", TAGS_PER_CLIP_LIMIT);
                r.notes = optional_text(o, "notes");
                break;
            case Kind::version_added: r.version = version_of(need(o, "version")); break;
            case Kind::title_changed: r.title = text(o, "title", TITLE_LIMIT); break;
            case Kind::tags_changed: r.tags = uid_list(o, "tags", TAGS_PER_CLIP_LIMIT); break;
            case Kind::notes_changed: {
                r.notes = optional_text(o, "notes");
                const json& replaces = need(o, "replaces");
                // The limit for tags per clip, 10,000, also serves as the bound on replaced
                // stamps.
                if (!replaces.is_array() || replaces.size() > TAGS_PER_CLIP_LIMIT)
                    fault("'replaces' must be an array of stamps");
                for (const json& s : replaces) r.replaces.push_back(stamp_of(s));
                break;
            }
            case Kind::clip_deleted:
                r.title = text(o, "title", TITLE_LIMIT);
                r.seen_versions = uid_list(o, "seen_versions", SEEN_VERSIONS_LIMIT);
                break;
            case Kind::clip_used: r.used_at = time_text(o, "used_at"); break;
            case Kind::tag_created:
            case Kind::tag_renamed:
            case Kind::tag_deleted:
                r.name = text(o, "name", TAG_NAME_LIMIT);
                if (r.name.empty()) fault("'name' is empty");
                // Renames and deletes are done once the name is checked. A creation goes on to
                // match_name and then falls through to the colour check it shares with
                // tag_recoloured.
                if (r.kind != Kind::tag_created) break;
                if (auto m = o.find("match_name"); m != o.end()) {
                    if (!m->is_boolean()) fault("'match_name' must be true or false");
                    r.match_name = m->get<bool>();
                }
                [[fallthrough]];
            case Kind::tag_recoloured:
                r.color = text(o, "color");
                if (!is_color(r.color)) fault("'color' must be \"#\" and six hexadecimal digits");
                break;
        }
        return r;
    } catch (const Fault& f) {
        return Result<Record>::failure("record: " + f.message);
    } catch (const json::exception& e) {
        return Result<Record>::failure(std::string("record: ") + e.what());
    }
}

}  // namespace tessarin::sync
