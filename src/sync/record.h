#pragma once

// One change as a device logs it (docs/sync-format.md): who wrote it, its
// place in that device's log, its stamp and what changed. Everything read from
// the folder is someone else's file: decode_record checks every member against
// the same limits an import applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "contract/text.h"
#include "contract/result.h"
#include "sync/hlc.h"

namespace tessarin::sync {

// The import's limits (TITLE_LIMIT, TAG_NAME_LIMIT, UID_LIMIT,
// JSON_DEPTH_LIMIT in contract/records.h) hold for records too.
// A record line, and a content file, larger than these is refused.
inline constexpr size_t RECORD_LIMIT = 64u << 20;
inline constexpr size_t BLOB_LIMIT = 256u << 20;
inline constexpr size_t TAGS_PER_CLIP_LIMIT = 10'000;
inline constexpr size_t SEEN_VERSIONS_LIMIT = 1'000'000;

enum class Kind {
    clip_created,
    version_added,
    title_changed,
    tags_changed,
    notes_changed,
    clip_deleted,
    clip_used,
    tag_created,
    tag_renamed,
    tag_recoloured,
    tag_deleted,
};

std::string_view kind_name(Kind kind);

// A content version. Text travels in the record; any other type's bytes
// travel as a content file named by their hash (`blob`), which the reader
// loads and checks into `content` before the record is handed on.
struct Version {
    std::string uid;
    std::string created_at;
    std::string content_type = "text";
    std::string content;
    std::string blob;  // the content file's name, for types other than text
    bool operator==(const Version&) const = default;
};

struct Record {
    std::string device;
    int64_t seq = 0;  // 1, 2, 3… in the device's log
    Hlc hlc;
    Kind kind = Kind::clip_created;
    std::string uid;  // the clip's or the tag's

    // clip_created, version_added
    std::optional<Version> version;
    // clip_created
    std::string created_at;
    std::optional<std::string> source;
    // clip_created, title_changed; clip_deleted: the title the deleting device saw
    std::string title;
    // clip_created, tags_changed: tag uids in the clip's order
    std::vector<std::string> tags;
    // clip_created, notes_changed
    std::optional<std::string> notes;
    // notes_changed: the stamps of the notes values this one replaces
    std::vector<Stamp> replaces;
    // clip_deleted: the uids of every version the deleting device had
    std::vector<std::string> seen_versions;
    // clip_used
    std::string used_at;
    // tag_created, tag_renamed, tag_deleted
    std::string name;
    // tag_created, tag_recoloured
    std::string color;
    // tag_created: a tag that existed before sync was turned on, to be merged
    // with another such tag of the same name
    bool match_name = false;

    Stamp stamp() const { return {hlc, device}; }
    bool operator==(const Record&) const = default;
};

// The record as one line of JSON (no line break).
std::string encode_record(const Record& record);
// Checks everything: kinds, members, limits, UTF-8 (the parser refuses
// invalid text), depth. The error names the fault in one line.
Result<Record> decode_record(std::string_view json);

// Shared checks.
bool is_device_id(std::string_view id);  // 32 lowercase hexadecimal digits
bool is_timestamp(std::string_view text);
bool is_color(std::string_view text);

}  // namespace tessarin::sync
