#pragma once

// The service's durable state in SQLite: clips, tags, the clip–tag link with its
// order, versions and settings. One connection, used by one thread at a time
// (opened by the caller of Service::open, then used only by the io thread).
// Every write is one transaction; SQLite failures surface as StoreError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessarin::backend {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TagRecord {
    int64_t id = 0;
    std::string name;
    std::string color;
};

struct ClipRecord {
    int64_t id = 0;
    std::string title;
    std::string content;
    std::string content_type;
    std::optional<std::string> source;
    std::optional<std::string> notes;
    std::vector<TagRecord> tags;  // in the clip's own order
    std::string created_at;
};

struct VersionRecord {
    int64_t version_number = 0;
    std::string created_at;
    std::string content;
    std::optional<std::string> change_summary;
};

// What a create or an update writes. tag_ids hold no repeats.
struct ClipFields {
    std::string title;
    std::string content;
    std::string content_type;
    std::optional<std::string> source;
    std::optional<std::string> notes;
    std::vector<int64_t> tag_ids;
};

struct ClipFilter {
    enum class Tagged { any, untagged, tagged };
    Tagged tagged = Tagged::any;
    std::string search;                   // empty: no text condition
    std::optional<std::string> from;      // created_at >= from
    std::optional<std::string> until;     // created_at < until
    std::optional<int64_t> tag_id;
};

enum class WriteStatus { ok, not_found, unknown_tag, duplicate };

// A clip as an export carries it: the record (its id this store's own), the
// identifier that stays with the clip from store to store, and every version.
struct ArchivedClip {
    ClipRecord clip;
    std::string uid;
    std::vector<VersionRecord> versions;  // oldest first
    int64_t version_count = 0;            // filled also when versions are not read
};

// Which clips an archive walk visits, always in creation (id) order.
struct ArchiveScope {
    enum class Kind { all, tag, untagged };
    Kind kind = Kind::all;
    int64_t tag_id = 0;     // for Kind::tag
    bool versions = true;   // false leaves ArchivedClip::versions empty
};

class Store {
public:
    // Opens or creates the database and its folder, private to our user (see
    // prepare_private_files), and brings the schema up to date. nullptr and the
    // reason on failure; `notice` gets a line for a folder left as it was.
    static std::unique_ptr<Store> open(const std::string& path, std::string* error,
                                       std::string* notice = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<ClipRecord> get_clip(int64_t id);
    // Untagged lists run oldest first, the others newest first.
    std::vector<ClipRecord> list_clips(const ClipFilter& filter);
    // The same, one clip at a time, without holding the whole list.
    void for_each_clip(const ClipFilter& filter, const std::function<void(const ClipRecord&)>& visit);

    // Unknown tag ids leave everything unchanged; *bad_tag names the first.
    WriteStatus create_clip(const ClipFields& fields, ClipRecord* out, int64_t* bad_tag);
    WriteStatus update_clip(int64_t id, const ClipFields& fields, ClipRecord* out, int64_t* bad_tag);

    // Newest first; nullopt for an unknown clip.
    std::optional<std::vector<VersionRecord>> list_versions(int64_t clip_id);

    std::vector<TagRecord> list_tags();
    // duplicate when a tag with the same name, ignoring case, exists.
    WriteStatus create_tag(const std::string& name, const std::string& color, TagRecord* out);

    std::optional<std::string> get_setting(const std::string& key);
    void set_setting(const std::string& key, const std::string& value);

    // Archives: export and import.
    // Runs `read` in one read transaction: every read it makes sees the same
    // committed state, whatever other connections write meanwhile.
    void read_snapshot(const std::function<void()>& read);
    // Runs `write` as one write transaction: all of it, or nothing when it throws.
    // `large`: many clips at once; a bigger page cache and full-text buffer for
    // the transaction's length (about 80 MB at most).
    void write_all(const std::function<void()>& write, bool large = false);
    int64_t count_clips(const ArchiveScope& scope);
    void for_each_archived_clip(const ArchiveScope& scope,
                                const std::function<void(const ArchivedClip&)>& visit);
    bool has_clip_uid(const std::string& uid);
    // The tag of that name, compared as tag names are (after case folding).
    std::optional<TagRecord> find_tag_by_name(const std::string& name);
    // Stores a clip as an export gave it: uid, creation time and versions kept;
    // the tags in clip.clip.tags are this store's. Returns the new id.
    int64_t insert_archived_clip(const ArchivedClip& clip);

    // Bulk loading for benchmarks: everything between begin_bulk and end_bulk is
    // one transaction.
    void begin_bulk();
    void end_bulk();

    class Statement;

private:
    explicit Store(sqlite3* db);
    Statement& statement(const std::string& sql);
    void exec(const char* sql);
    void migrate();
    void load_tags(ClipRecord& clip, std::string_view tag_list);
    void load_tag_cache();
    const TagRecord* cached_tag(int64_t id);
    // Columns 0 to 7: id, title, content, content_type, source, notes, created_at, tag_list.
    void read_clip(const Statement& s, ClipRecord& clip);
    bool tags_exist(const std::vector<int64_t>& ids, int64_t* bad_tag);
    ClipRecord read_back(int64_t id);
    void write_tags(int64_t clip_id, const std::vector<int64_t>& ids);
    void index_text(int64_t id, const ClipFields& fields);
    void unindex_text(int64_t id, const ClipRecord& old);

    sqlite3* db_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
    bool in_bulk_ = false;
    // Every tag by id. Tags are only ever added, so this copy stays exact.
    std::unordered_map<int64_t, TagRecord> tags_;
};

// Current time as "2026-12-15T03:36:05.123456" (UTC).
std::string utc_timestamp_now();

}  // namespace tessarin::backend
