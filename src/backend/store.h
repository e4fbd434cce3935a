#pragma once

// The service's durable state in SQLite: clips, tags, the clip–tag link with its
// order, versions, settings and capture keys. A Store is one connection, used by
// one thread at a time. The writer (Store::open) takes every write, one
// transaction each; companions opened from it read (readers) or keep the
// search index of large clips (the indexer) on connections of their own, and
// share its view of the database's health. SQLite failures surface as
// StoreError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessarin::backend {

// Where the store takes the time it writes (creation and version times, the
// age of capture keys). Tests move it; the service uses the system clock.
using StoreClock = std::function<std::chrono::system_clock::time_point()>;

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database cannot take a write now: its file was deleted or moved, or it
// was found corrupt. Nothing was written.
struct StoreUnavailable : StoreError {
    using StoreError::StoreError;
};

// A text to be written is not valid UTF-8: every write refuses it before it
// reaches the database, so that nothing stored can break a reader's JSON.
// Nothing was written.
struct InvalidText : StoreError {
    using StoreError::StoreError;
};

struct ClipFilter {
    enum class Tagged { any, untagged, tagged };
    Tagged tagged = Tagged::any;
    std::string search;                   // empty: no text condition
    std::optional<std::string> from;      // created_at >= from
    std::optional<std::string> until;     // created_at < until
    std::optional<int64_t> tag_id;

    // usual: untagged lists oldest first, the others newest first.
    enum class Order { usual, newest, oldest };
    Order order = Order::usual;
    // Keyset paging: at most `limit` rows (0: all), starting right after the
    // row at (created_at, id) in the list's order.
    size_t limit = 0;
    std::optional<std::pair<std::string, int64_t>> start_after;

    bool newest_first() const {
        return order == Order::usual ? tagged != Tagged::untagged : order == Order::newest;
    }
};

enum class WriteStatus { ok, not_found, unknown_tag, duplicate, replayed, replayed_deleted, title_too_long, needs_diff };

// A change summary made outside the write, for the version it was made against.
struct PreparedDiff {
    int64_t base_version = 0;
    std::string summary;
};

// What an update needs diffed before it can be written (WriteStatus::needs_diff).
struct DiffRequest {
    int64_t base_version = 0;
    SharedText base_content;
};

// Rows of one query, read one at a time. It holds its statement, and with it a
// read snapshot, until destroyed; its Store must outlive it and run nothing
// else meanwhile.
template <class T>
class Cursor {
public:
    virtual ~Cursor() = default;
    virtual bool next(T& out) = 0;  // false after the last row
};

// A clip as an export carries it: the record (its id this store's own), the
// identifier that stays with the clip from store to store, and every version.
struct ArchivedClip {
    Clip clip;
    std::string uid;
    std::vector<ClipVersion> versions;  // oldest first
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
    enum class Role { writer, reader, indexer };

    // Opens or creates the database and its folder, private to our user (see
    // prepare_private_files), and brings the schema up to date: the writer.
    // nullptr and the reason on failure (a file or folder not our user's own is
    // refused).
    static std::unique_ptr<Store> open(const std::string& path, std::string* error, StoreClock clock = {});
    // Another connection to the same database, sharing this one's health. A
    // reader never writes; the indexer writes only the large-clip index.
    std::unique_ptr<Store> open_companion(Role role, std::string* error) const;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<Clip> get_clip(int64_t id);
    // Untagged lists run oldest first, the others newest first.
    std::vector<Clip> list_clips(const ClipFilter& filter);
    void for_each_clip(const ClipFilter& filter, const std::function<void(const Clip&)>& visit);
    std::unique_ptr<Cursor<Clip>> clips(const ClipFilter& filter);
    // How many clips the filter's conditions match (its order and paging aside).
    int64_t count_matching(const ClipFilter& filter);

    // Unknown tag ids leave everything unchanged; *bad_tag names the first. A
    // capture key seen before answers replayed with the clip it made, or
    // replayed_deleted (nothing stored) when that clip was deleted since.
    WriteStatus create_clip(const ClipPayload& fields, Clip* out, int64_t* bad_tag,
                            const std::optional<std::string>& capture_key = std::nullopt);
    // A content change that is costly to diff answers needs_diff (and fills
    // *needs) unless `prepared` was made against the latest version; without
    // `needs` the diff runs here. A title over TITLE_LIMIT is refused only when
    // it changes.
    // *changed tells which members really changed (none is an update too).
    WriteStatus update_clip(int64_t id, const ClipPayload& fields, Clip* out, int64_t* bad_tag,
                            const PreparedDiff* prepared = nullptr, DiffRequest* needs = nullptr,
                            ClipChanges* changed = nullptr);

    // What an update of the clip to `new_content` would need diffed outside
    // the writer (see update_clip), read in one snapshot; nullopt when nothing
    // (an unknown clip, the same content, or a quick diff).
    std::optional<DiffRequest> diff_base(int64_t id, std::string_view new_content);

    // Removes the clip, its versions, its tag links and its search entry in one
    // transaction; false (nothing written) for an unknown clip.
    bool delete_clip(int64_t id);

    // Newest first; nullopt (nullptr) for an unknown clip.
    std::optional<std::vector<ClipVersion>> list_versions(int64_t clip_id);
    std::unique_ptr<Cursor<ClipVersion>> versions(int64_t clip_id);
    // One version with its content; *clip_known tells an unknown clip from an
    // unknown version.
    std::optional<ClipVersion> get_version(int64_t clip_id, int64_t version_number, bool* clip_known);

    std::vector<Tag> list_tags();
    // duplicate when a tag with the same name, ignoring case, exists.
    WriteStatus create_tag(const std::string& name, const std::string& color, Tag* out);
    // The tag and how many clips carry it; nullopt for an unknown tag.
    std::optional<Tag> get_tag(int64_t id, int64_t* clip_count);
    // Renames and recolours: not_found, duplicate (another tag has the name,
    // ignoring case), or ok with the stored tag.
    WriteStatus update_tag(int64_t id, const std::string& name, const std::string& color, Tag* out);
    // Removes the tag and its links in one transaction; the clips stay with
    // their other tags. The setting `tag_setting`, when it names this tag, goes
    // too. False (nothing written) for an unknown tag.
    bool delete_tag(int64_t id, const std::string& tag_setting);

    std::optional<std::string> get_setting(const std::string& key);
    void set_setting(const std::string& key, const std::string& value);

    // Why the database is not fit to serve, or nullopt: its file deleted or
    // replaced, a read of its core tables failing, corruption met by any
    // connection, or the last write failing on I/O.
    std::optional<std::string> health_problem();

    // Indexer only: puts the newest large clip whose text is not in the
    // large-clip index there, in one transaction of the index file alone
    // (never blocking the writer). False when there was none.
    bool index_next_large_clip();
    // Any thread: ends what this connection runs now with an error (for a
    // shutdown that must not wait out indexing).
    void interrupt();

    // Writer: its commits no longer copy the log into the database (a copy of
    // a large clip's pages and an fsync, inside a capture's wait); instead
    // `request` is called, on the writer's thread, once the log holds about
    // 4 MB, for another connection to checkpoint().
    void hand_off_checkpoints(std::function<void()> request);
    // Copies the log into the database as far as readers allow, waiting for
    // nobody. Failures are left to the next attempt.
    void checkpoint();
    // Indexer only: drops index entries of clips that are gone or no longer large.
    void prune_large_index();

    // The picker. Records a use of the clip (its time, nothing else: no
    // version); nullopt, nothing written, for an unknown clip.
    std::optional<std::string> mark_used(int64_t id);
    // At most `limit` clips for the picker's query (see store_pick.cpp).
    std::vector<Clip> pick(std::string_view query, size_t limit);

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
    std::optional<Tag> find_tag_by_name(const std::string& name);
    // Stores a clip as an export gave it: uid, creation time and versions kept;
    // the tags in clip.clip.tags are this store's. Returns the new id.
    int64_t insert_archived_clip(const ArchivedClip& clip);

    // Bulk loading for benchmarks: everything between begin_bulk and end_bulk is
    // one transaction.
    void begin_bulk();
    void end_bulk();

    class Statement;
    struct Shared;

private:
    Store(sqlite3* db, std::shared_ptr<Shared> shared, Role role);
    static std::unique_ptr<Store> connect(std::shared_ptr<Shared> shared, Role role, std::string* error);
    Statement& statement(const std::string& sql, bool notes_health = true);
    Shared* health_sink() const;
    void exec(const char* sql);
    void migrate();
    void open_large_index();
    void attach_large_index();
    void require_writable();
    void note_write_ok();
    void release_after(size_t content_size);
    void read_clip(Statement& s, Clip& c);
    // The WHERE conditions of a clip list on clips `c`, and whether they read
    // the large-clip index; bind_filter() binds their values.
    std::string filter_conditions(const ClipFilter& f, bool* reads_large_index, bool tag_walk);
    static void bind_filter(Statement& s, const ClipFilter& f);
    std::string large_matches(const ClipFilter& f);
    void load_tags(Clip& clip, std::string_view tag_list);
    void load_tag_cache();
    void refresh_tag_cache();
    void tags_changed();
    const Tag* cached_tag(int64_t id);
    int64_t next_id(const char* table);
    void raise_id_floor(const char* table, int64_t id);
    // Columns 0 to 7: id, title, content, content_type, source, notes, created_at, tag_list.
    void read_clip(const Statement& s, Clip& clip);
    bool tags_exist(const std::vector<int64_t>& ids, int64_t* bad_tag);
    Clip read_back(int64_t id);
    void write_tags(int64_t clip_id, const std::vector<int64_t>& ids);
    void index_text(int64_t id, const ClipPayload& fields);
    // The folded title the picker looks up by prefix.
    void write_title_key(int64_t id, const std::string& title);
    void unindex_text(int64_t id, const Clip& old);

    sqlite3* db_;
    std::shared_ptr<Shared> shared_;
    Role role_;
    bool large_index_ = false;  // the index file is attached as "idx"
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
    bool in_bulk_ = false;
    std::function<void()> checkpoint_request_;
    // Every tag by id. A connection that meets an id it does not know reloads
    // them; renames and deletions raise Shared::tags_generation, and each
    // connection reloads before its next clip read once it differs from tags_seen_.
    std::unordered_map<int64_t, Tag> tags_;
    uint64_t tags_seen_ = 0;
};

// Current time as "2026-12-15T03:36:05.123456" (UTC).
std::string utc_timestamp_now();

}  // namespace tessarin::backend
