/*
 * Runs clips, versions, tags and settings over one SQLite connection. A public write opens a
 * Transaction with BEGIN IMMEDIATE and a writability check, does its lookups, and returns a
 * refusing status before it changes a row; otherwise it commits and clears the shared I/O failure.
 * In-memory changes to the tag cache follow the commit, so that a failed transaction cannot leave
 * the cache ahead of the database. Other connections learn of tag renames and deletions through a
 * shared generation counter, which they compare before reading clips. SQL text is the key to a
 * per-connection statement cache, so a cursor occupies its statement until it is destroyed.
 */
#include "backend/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "backend/diff.h"
#include "backend/store_content.h"
#include "backend/store_internal.h"
#include "backend/text.h"

namespace tessarin::backend {

namespace {

// How long a capture key is remembered: far longer than any retry.
constexpr auto CAPTURE_KEY_LIFETIME = std::chrono::hours(24);

}  // namespace

// The fields have fixed widths and run from year to microsecond, so comparing two of these strings
// also compares their times. The expiry of capture keys relies on that. A time 1.5 seconds after
// the epoch becomes "1970-01-01T00:00:01.500000".
std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(when);
    auto secs = time_point_cast<seconds>(now);
    // The part below one second, 0 to 999999 for times from 1970 on. The format pads it to six
    // digits: 5 becomes ".000005", where an unpadded ".5" would read as half a second.
    auto micros = (now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, so stores on different threads do not share a static
    // buffer.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}


std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }


// The map holds pointers, so a returned reference stays good when later insertions rehash it. The
// key is the SQL text alone: notes_health counts only on the call that first creates the
// statement. Two simultaneous uses of the same text would share one statement and disturb each
// other.
Store::Statement& Store::statement(const std::string& sql, bool notes_health) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
        it = statements_.emplace(sql, std::make_unique<Statement>(db_, notes_health ? health_sink() : nullptr, sql))
                 .first;
    return *it->second;
}

// For SQL without parameters or result rows. A failure is noted in the health sink, when this
// connection has one, and then thrown as StoreError.
void Store::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        // The message is copied before SQLite's buffer is freed. When SQLite gave none, the
        // connection's last error stands in.
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        if (Shared* sink = health_sink()) sink->note(rc, text);
        throw StoreError(text);
    }
}

void Store::begin_bulk() {
    exec("BEGIN IMMEDIATE");
    // Set only after BEGIN has succeeded. The write methods hand this flag to their Transaction,
    // because SQLite does not accept a BEGIN inside an open transaction.
    in_bulk_ = true;
}

void Store::end_bulk() {
    in_bulk_ = false;
    exec("COMMIT");
}

// An open descriptor keeps working after its file is unlinked, so writes could appear to succeed
// and yet be lost with the file. This runs as part of each write's transaction setup and throws
// before the write's own statements.
void Store::require_writable() {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        throw StoreUnavailable("the database file " + shared_->path + " was deleted or replaced");
    // Device and inode together identify the file: a new log under the same path has the right
    // name but is not the one in use. Until the log's identity is known, this check is passed
    // over.
    if (shared_->wal_known) {
        struct stat st {};
        if (::stat((shared_->path + "-wal").c_str(), &st) != 0 || st.st_dev != shared_->wal_dev ||
            st.st_ino != shared_->wal_ino)
            throw StoreUnavailable("the database's log " + shared_->path + "-wal was deleted or replaced");
    }
    // The corruption text is shared with the other connections, so it is read under the mutex.
    // Once it is set, writes through this check are refused.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->corruption.empty()) throw StoreUnavailable("the database is corrupt: " + shared_->corruption);
}

// Goes from the cheap checks to a real read and returns the first problem found.
std::optional<std::string> Store::health_problem() {
    try {
        require_writable();
    } catch (const StoreUnavailable& e) {
        return e.what();
    }
    {
        std::lock_guard lock(shared_->mutex);
        // An I/O failure is reported here but does not make require_writable refuse. Writes are
        // still attempted, and the next one to succeed clears the failure.
        if (!shared_->io_failure.empty()) return "the database met an I/O error: " + shared_->io_failure;
    }
    // A real read: from the file, not this connection's page cache, through the
    // schema, the clips (table and time index), their versions, tags and settings.
    sqlite3_db_release_memory(db_);
    try {
        Use s(statement(
            "SELECT (SELECT count(*) FROM sqlite_schema), (SELECT max(id) FROM clips),"
            " (SELECT max(created_at) FROM clips), (SELECT count(*) FROM tags), (SELECT count(*) FROM settings),"
            " (SELECT max(version_number) FROM clip_versions WHERE clip_id = (SELECT max(id) FROM clips))"));
        // The values are ignored; only an exception matters. Empty tables are healthy: max() gives
        // NULL and count() gives 0, still in one row.
        s->step();
    } catch (const StoreError& e) {
        return std::string("the database cannot be read: ") + e.what();
    }
    return std::nullopt;
}

// Turns the clip's stored id list into tags, in list order. For "3,7" the first pass takes "3" and
// leaves "7"; the second finds no comma, takes the rest and empties the list, which ends the loop.
// Ids without a tag are skipped.
void Store::load_tags(Clip& clip, std::string_view tag_list) {
    clip.tags.clear();
    while (!tag_list.empty()) {
        size_t comma = tag_list.find(',');
        std::string_view item = tag_list.substr(0, comma);
        tag_list = comma == std::string_view::npos ? std::string_view() : tag_list.substr(comma + 1);
        // strtoll needs a terminated string, and a view into the middle of the list has no
        // terminator after its item.
        int64_t id = std::strtoll(std::string(item).c_str(), nullptr, 10);
        // The tag is copied at once, because a miss on a later id reloads the cache and
        // invalidates this pointer.
        if (const Tag* tag = cached_tag(id)) clip.tags.push_back(*tag);
    }
}

void Store::load_tag_cache() {
    // Pointers handed out by cached_tag die here.
    tags_.clear();
    for (Tag& t : list_tags()) tags_.emplace(t.id, std::move(t));
}

// Between reads, never inside one: a list being streamed keeps the names of
// its own snapshot.
void Store::refresh_tag_cache() {
    // Read before the reload. If a tag changes while the cache is loading, tags_seen_ stays behind
    // the counter and the next call reloads; reading it afterwards could mark a stale cache as
    // current.
    const uint64_t generation = shared_->tags_generation.load();
    if (generation == tags_seen_) return;
    load_tag_cache();
    tags_seen_ = generation;
}

// Another connection (an import while the service was starting) may have added
// tags since the cache was filled: a miss reads them once more.
const Tag* Store::cached_tag(int64_t id) {
    auto it = tags_.find(id);
    if (it == tags_.end()) {
        load_tag_cache();
        it = tags_.find(id);
    }
    // The pointer is good until the cache is next reloaded or the tag erased. nullptr means that
    // even a fresh read of the table did not have the id.
    return it == tags_.end() ? nullptr : &it->second;
}

// The record a write has just committed, as every reader will see it.
Clip Store::read_back(int64_t id) {
    auto clip = get_clip(id);
    if (!clip) throw StoreError("stored clip vanished");
    return std::move(*clip);
}

// A row of CLIP_COLUMNS. A cursor reads each row into the same record: what
// a writer set on the one before (a cut) goes.
void Store::read_clip(Statement& s, Clip& c) {
    c.new_capture = c.content_cut = false;
    // The indexes follow the order of CLIP_COLUMNS, so a change to that list must be matched here.
    c.id = s.integer(0);
    c.title = s.text(1);
    c.content = s.text(2);
    c.content_type = s.text(3);
    c.source = s.optional_text(4);
    c.notes = s.optional_text(5);
    c.created_at = s.text(6);
    c.content_bytes = static_cast<int64_t>(c.content.size());
    load_tags(c, s.text(7));
}

std::optional<Clip> Store::get_clip(int64_t id) {
    // Must come before the cursor opens, so that names changed by another connection are seen
    // without reloading in the middle of a read.
    refresh_tag_cache();
    auto rows = std::make_unique<RowCursor<Clip>>(
        statement(std::string("SELECT ") + CLIP_COLUMNS + " FROM clips c WHERE c.id = ?"),
        [this](Statement& s, Clip& c) { read_clip(s, c); });
    rows->statement().bind(1, id);
    Clip c;
    if (!rows->next(c)) return std::nullopt;
    return c;
}

// Stops at the first unknown id and reports it if the caller asked. An empty list passes.
bool Store::tags_exist(const std::vector<int64_t>& ids, int64_t* bad_tag) {
    for (int64_t id : ids) {
        if (!cached_tag(id)) {
            if (bad_tag) *bad_tag = id;
            return false;
        }
    }
    return true;
}

// Keeps two records of the same fact in step: the link rows with their positions, and the clip's
// own comma-separated list. Ids {7, 3} give 7 position 0, 3 position 1, and the list "7,3". An
// empty vector clears both. Call it inside the transaction of the clip's write, or a failure could
// leave the two disagreeing.
void Store::write_tags(int64_t clip_id, const std::vector<int64_t>& ids) {
    {
        Use d(statement("DELETE FROM clip_tags WHERE clip_id = ?"));
        d->bind(1, clip_id).run();
    }
    int64_t position = 0;
    std::string list;
    for (int64_t tag : ids) {
        Use s(statement("INSERT INTO clip_tags (clip_id, tag_id, position) VALUES (?, ?, ?)"));
        s->bind(1, clip_id).bind(2, tag).bind(3, position++).run();
        if (!list.empty()) list += ',';
        list += std::to_string(tag);
    }
    Use u(statement("UPDATE clips SET tag_list = ? WHERE id = ?"));
    u->bind(1, list).bind(2, clip_id).run();
}

WriteStatus Store::create_clip(const ClipPayload& fields, Clip* out, int64_t* bad_tag,
                               const std::optional<std::string>& capture_key) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    // The lookup is made while the write lock is held, so two requests with the same key cannot
    // both find it unused: the second sees what the first committed.
    if (capture_key) {
        std::optional<int64_t> earlier;
        // Separate from `earlier` because a row whose clip_id is NULL also counts as seen.
        bool seen = false;
        {
            Use s(statement("SELECT clip_id FROM capture_keys WHERE key = ?"));
            s->bind(1, *capture_key);
            if (s->step()) {
                seen = true;
                if (!s->is_null(0)) earlier = s->integer(0);
            }
        }
        // The clip it made was deleted since: stored once, and not again.
        if (seen && !earlier) return WriteStatus::replayed_deleted;
        if (earlier) {
            if (out) *out = read_back(*earlier);
            return WriteStatus::replayed;
        }
    }
    // Checked before the first insert, so a refusal has nothing to undo.
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    // One clock reading serves the clip, its first version and the capture key, so their times
    // agree exactly.
    const auto when = shared_->clock();
    const std::string now = utc_timestamp(when);
    const int64_t id = next_id("clips");
    {
        Use s(statement(
            "INSERT INTO clips (id, title, content, content_type, source, notes, created_at, indexed, uid, text_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, lower(hex(randomblob(16))), random())"));
        // Parameter 3, the content, is left out of this chain because stored_content binds it
        // according to the content type.
        s->bind(1, id).bind(2, fields.title).bind(4, fields.content_type).bind(5, fields.source)
            .bind(6, fields.notes).bind(7, now).bind(8, int64_t(fits_index(fields)));
        stored_content(fields.content_type).bind(*s, 3, fields.content, nullptr);
        s->run();
    }
    {
        // The latest version's content is the clip's own; it is copied into the
        // version row only once a newer version replaces it.
        Use s(statement(
            "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
            "VALUES (?, 1, NULL, 'Initial capture', ?)"));
        s->bind(1, id).bind(2, now).run();
    }
    // A new clip has no links to clear, so without tags there is nothing to write.
    if (!fields.tag_ids.empty()) write_tags(id, fields.tag_ids);
    index_text(id, fields);
    write_title_key(id, fields.title);
    if (capture_key) {
        {
            Use s(statement("INSERT INTO capture_keys (key, clip_id, created_at) VALUES (?, ?, ?)"));
            s->bind(1, *capture_key).bind(2, id).bind(3, now).run();
        }
        // Each keyed capture also clears out expired keys. At 2026-01-02T00:00:00.000000, keys
        // from before 2026-01-01T00:00:00.000000 go. The key just inserted carries the current
        // time and stays. After its key has expired, a repeated capture is stored as a new clip.
        Use d(statement("DELETE FROM capture_keys WHERE created_at < ?"));
        d->bind(1, utc_timestamp(when - CAPTURE_KEY_LIFETIME)).run();
    }
    tx.commit();
    note_write_ok();
    if (out) *out = read_back(id);
    release_after(fields.content.size());
    return WriteStatus::ok;
}

// Works in two stages: first it decides whether the update can go ahead and with which change
// summary, then it writes. The refusals and needs_diff all return in the first stage, before a row
// has changed.
WriteStatus Store::update_clip(int64_t id, const ClipPayload& fields, Clip* out, int64_t* bad_tag,
                               const PreparedDiff* prepared, DiffRequest* needs, ClipChanges* changed) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    // Read inside the write transaction, so this is exactly the state being replaced. Its content
    // later becomes the old version's text, and its fields tell the index what to forget.
    auto old = get_clip(id);
    if (!old) return WriteStatus::not_found;
    if (fields.title != old->title && count_code_points(fields.title) > TITLE_LIMIT)
        return WriteStatus::title_too_long;
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    const ClipChanges changes = changed_members(*old, fields);
    // Filled before the diff is decided, so a caller that gets needs_diff has it too.
    if (changed) *changed = changes;
    const bool content_changed = changes.content;
    int64_t latest = 0;
    std::string summary;
    if (content_changed) {
        {
            Use s(statement("SELECT max(version_number) FROM clip_versions WHERE clip_id = ?"));
            s->bind(1, id);
            s->step();
            latest = s->integer(0);
        }
        // A summary counts only for the version it was made against. If it was made against
        // version 3 and another update has since stored version 4, it is ignored and the choice
        // below is made afresh.
        if (prepared && prepared->base_version == latest) {
            summary = prepared->summary;
        } else if (needs && !is_quick_change(old->content.str(), fields.content)) {
            // The caller can diff outside this transaction and call again with the result as
            // `prepared`. Moving the content out of `old` is fine because the method returns at
            // once.
            needs->base_version = latest;
            needs->base_content = std::move(old->content);
            return WriteStatus::needs_diff;
        } else {
            summary = change_summary(old->content.str(), fields.content);
        }
    }
    {
        // text_key gets a new random value only when the indexed text changed; other edits keep
        // it.
        Use s(statement(
            "UPDATE clips SET title = ?, content = ?, content_type = ?, source = ?, notes = ?, indexed = ?, "
            "text_key = CASE WHEN ? THEN random() ELSE text_key END WHERE id = ?"));
        s->bind(1, fields.title).bind(3, fields.content_type).bind(4, fields.source).bind(5, fields.notes)
            .bind(6, int64_t(fits_index(fields))).bind(7, int64_t(changes.indexed_text())).bind(8, id);
        stored_content(fields.content_type).bind(*s, 2, fields.content, &old->content.str());
        s->run();
    }
    if (content_changed) {
        {
            // With latest = 3, row 3 now receives the old text and row 4 is inserted with NULL
            // content, meaning "the clip's own". Skipping this step would make version 3 read as
            // the new text.
            Use s(statement(
                "UPDATE clip_versions SET content = ? WHERE clip_id = ? AND version_number = ?"));
            s->bind_stored(1, old->content.str()).bind(2, id).bind(3, latest).run();
        }
        {
            Use s(statement(
                "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
                "VALUES (?, ?, NULL, ?, ?)"));
            // A diff against an old content stored before texts were checked
            // may quote its bad bytes: they are written as U+FFFD.
            s->bind(1, id).bind(2, latest + 1).bind(4, utc_timestamp(shared_->clock()));
            if (is_valid_utf8(summary)) s->bind_stored(3, summary);
            else s->bind(3, to_valid_utf8(summary));
            s->run();
        }
    }
    if (changes.tags) write_tags(id, fields.tag_ids);
    if (changes.title) write_title_key(id, fields.title);
    if (changes.indexed_text()) {
        // The old text has to leave the index before the new one enters under the same id.
        unindex_text(id, *old);
        index_text(id, fields);
    }
    tx.commit();
    note_write_ok();
    if (out) *out = read_back(id);
    release_after(fields.content.size());
    return WriteStatus::ok;
}

// A large clip's pages leave the writer's cache once written.
void Store::release_after(size_t content_size) {
    if (content_size > INDEX_LIMIT) sqlite3_db_release_memory(db_);
}

// Applies the same tests as update_clip, so a costly diff can be prepared before the write begins.
// The version and content come from one statement and therefore belong together.
std::optional<DiffRequest> Store::diff_base(int64_t id, std::string_view new_content) {
    Use s(statement(
        "SELECT c.content, (SELECT max(version_number) FROM clip_versions v WHERE v.clip_id = c.id) "
        "FROM clips c WHERE c.id = ?"));
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    DiffRequest base{s->integer(1), s->text(0)};
    if (base.base_content == new_content || is_quick_change(base.base_content.str(), new_content)) return std::nullopt;
    return base;
}

// Holds every version's full content in memory at once; versions() reads them one at a time.
std::optional<std::vector<ClipVersion>> Store::list_versions(int64_t clip_id) {
    auto rows = versions(clip_id);
    if (!rows) return std::nullopt;
    std::vector<ClipVersion> list;
    ClipVersion v;
    while (rows->next(v)) list.push_back(std::move(v));
    return list;
}

namespace {

// The newest version's row has NULL content, and coalesce then supplies the clip's current text.
constexpr const char* VERSION_COLUMNS =
    "SELECT v.version_number, v.created_at, coalesce(v.content, c.content), v.change_summary "
    "FROM clips c JOIN clip_versions v ON v.clip_id = c.id ";

void read_version(Store::Statement& s, ClipVersion& v) {
    v = ClipVersion{s.integer(0), s.text(1), s.text(2), s.optional_text(3)};
}

}  // namespace

std::unique_ptr<Cursor<ClipVersion>> Store::versions(int64_t clip_id) {
    {
        // Without this check an unknown clip would give an empty cursor instead of nullptr.
        Use s(statement("SELECT 1 FROM clips WHERE id = ?"));
        s->bind(1, clip_id);
        if (!s->step()) return nullptr;
    }
    auto rows = std::make_unique<RowCursor<ClipVersion>>(
        statement(std::string(VERSION_COLUMNS) + "WHERE c.id = ? ORDER BY v.version_number DESC"), read_version);
    rows->statement().bind(1, clip_id);
    return rows;
}

std::optional<ClipVersion> Store::get_version(int64_t clip_id, int64_t version_number, bool* clip_known) {
    // One statement, so one snapshot: the clip without the version, or both.
    Use s(statement(
        "SELECT v.version_number, v.created_at, coalesce(v.content, c.content), v.change_summary "
        "FROM clips c LEFT JOIN clip_versions v ON v.clip_id = c.id AND v.version_number = ? WHERE c.id = ?"));
    // The version is bound first because its placeholder stands in the join, ahead of the one for
    // the clip.
    s->bind(1, version_number).bind(2, clip_id);
    *clip_known = s->step();
    // The LEFT JOIN still gives a row for a known clip without that version, with NULL in the
    // version columns.
    if (!*clip_known || s->is_null(0)) return std::nullopt;
    ClipVersion v;
    read_version(*s, v);
    return v;
}

std::vector<Tag> Store::list_tags() {
    std::vector<Tag> tags;
    Use s(statement("SELECT id, name, color FROM tags ORDER BY id"));
    while (s->step()) tags.push_back({s->integer(0), s->text(1), s->text(2)});
    return tags;
}

WriteStatus Store::create_tag(const std::string& name, const std::string& color, Tag* out) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    // Names are compared by their folded form, while the name itself is stored as given.
    const std::string key = fold_case(name);
    {
        Use s(statement("SELECT 1 FROM tags WHERE name_key = ?"));
        s->bind(1, key);
        if (s->step()) return WriteStatus::duplicate;
    }
    const int64_t id = next_id("tags");
    {
        Use s(statement("INSERT INTO tags (id, name, name_key, color, created_at) VALUES (?, ?, ?, ?, ?)"));
        s->bind(1, id).bind(2, name).bind(3, key).bind(4, color).bind(5, utc_timestamp(shared_->clock())).run();
    }
    tx.commit();
    note_write_ok();
    // Only this connection's cache is updated, and the generation is not raised: other connections
    // find a new id through a cache miss.
    tags_[id] = {id, name, color};
    if (out) *out = {id, name, color};
    return WriteStatus::ok;
}

// One past the highest id the table holds or ever held: a deleted clip's or
// tag's id is never given to another (clients may still hold it).
int64_t Store::next_id(const char* table) {
    // With a highest id of 5 and a floor of 9 the answer is 10; with an empty table and no floor
    // it is 1. Both coalesce calls are needed, since SQLite's two-argument max() is NULL when
    // either side is. The table name is joined into the text because SQL cannot bind identifiers.
    Use s(statement(std::string("SELECT max(coalesce((SELECT max(id) FROM ") + table +
                    "), 0), coalesce((SELECT value FROM id_floor WHERE name = ?), 0)) + 1"));
    s->bind(1, table);
    s->step();
    return s->integer(0);
}

// Only ever raises the floor: recording 4 over 9 leaves 9. It belongs in the same transaction as
// the deletion, or the id could be given out again.
void Store::raise_id_floor(const char* table, int64_t id) {
    Use s(statement(
        "INSERT INTO id_floor (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = max(value, excluded.value)"));
    s->bind(1, table).bind(2, id).run();
}

void Store::tags_changed() {
    // Call after the commit: a connection that saw the new number earlier would reload the old
    // tags and count them as current. This connection adopts the number at once, because its
    // callers have already corrected their own cache.
    tags_seen_ = ++shared_->tags_generation;
}

bool Store::delete_clip(int64_t id) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    auto old = get_clip(id);
    if (!old) return false;
    // The small-clip index forgets a row only when told what it held. A large
    // clip's entry in the index file stops matching once the row is gone (the
    // file's entries are joined to the clips), and the indexer drops it after
    // this write.
    unindex_text(id, *old);
    {
        // Versions and tag links go with it (ON DELETE CASCADE); its capture
        // keys stay, pointing at no clip.
        Use d(statement("DELETE FROM clips WHERE id = ?"));
        d->bind(1, id).run();
    }
    raise_id_floor("clips", id);
    tx.commit();
    note_write_ok();
    // The deleted clip's size decides, since its pages were read for the old text.
    release_after(old->content.size());
    return true;
}

std::optional<Tag> Store::get_tag(int64_t id, int64_t* clip_count) {
    Use s(statement("SELECT id, name, color, (SELECT count(*) FROM clip_tags WHERE tag_id = ?1) FROM tags WHERE id = ?1"));
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    // The count is read in the same statement as the tag, and a caller that does not need it may
    // pass nullptr.
    if (clip_count) *clip_count = s->integer(3);
    return Tag{s->integer(0), s->text(1), s->text(2)};
}

WriteStatus Store::update_tag(int64_t id, const std::string& name, const std::string& color, Tag* out) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    {
        Use s(statement("SELECT 1 FROM tags WHERE id = ?"));
        s->bind(1, id);
        if (!s->step()) return WriteStatus::not_found;
    }
    const std::string key = fold_case(name);
    {
        // Its own name in other letter case is no duplicate.
        Use s(statement("SELECT 1 FROM tags WHERE name_key = ? AND id <> ?"));
        s->bind(1, key).bind(2, id);
        if (s->step()) return WriteStatus::duplicate;
    }
    {
        Use s(statement("UPDATE tags SET name = ?, name_key = ?, color = ? WHERE id = ?"));
        s->bind(1, name).bind(2, key).bind(3, color).bind(4, id).run();
    }
    tx.commit();
    note_write_ok();
    // Corrected before tags_changed(), which marks this cache as up to date.
    tags_[id] = {id, name, color};
    tags_changed();
    if (out) *out = {id, name, color};
    return WriteStatus::ok;
}

namespace {

// "3,7,12" without `id`.
std::string without_tag(std::string_view list, int64_t id) {
    // Whole items are compared, not substrings: removing 1 from "1,12,21" gives "12,21".
    const std::string gone = std::to_string(id);
    std::string out;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item == gone) continue;
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

}  // namespace

// The order matters: the link rows tell which clips carry the tag, and they vanish with it, so the
// carriers are collected and their lists rewritten before the tag is deleted.
bool Store::delete_tag(int64_t id, const std::string& tag_setting) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    {
        Use s(statement("SELECT 1 FROM tags WHERE id = ?"));
        s->bind(1, id);
        if (!s->step()) return false;
    }
    // Each clip that carries it keeps its other tags, in their order.
    std::vector<std::pair<int64_t, std::string>> carriers;
    {
        Use s(statement("SELECT id, tag_list FROM clips WHERE id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?)"));
        s->bind(1, id);
        while (s->step()) carriers.emplace_back(s->integer(0), without_tag(s->text(1), id));
    }
    // Runs after the query has finished, so no clip row is updated while the same table is still
    // being read.
    for (const auto& [clip, list] : carriers) {
        Use u(statement("UPDATE clips SET tag_list = ? WHERE id = ?"));
        u->bind(1, list).bind(2, clip).run();
    }
    {
        // Its links go with it (ON DELETE CASCADE).
        Use d(statement("DELETE FROM tags WHERE id = ?"));
        d->bind(1, id).run();
    }
    raise_id_floor("tags", id);
    // A capture must not be offered a tag that is gone.
    if (auto value = get_setting(tag_setting); value && tag_id_text(*value) == id) {
        Use d(statement("DELETE FROM settings WHERE key = ?"));
        d->bind(1, tag_setting).run();
    }
    tx.commit();
    note_write_ok();
    tags_.erase(id);
    tags_changed();
    return true;
}

// A missing key and a stored NULL both give nullopt.
std::optional<std::string> Store::get_setting(const std::string& key) {
    Use s(statement("SELECT value FROM settings WHERE key = ?"));
    s->bind(1, key);
    if (!s->step()) return std::nullopt;
    return s->optional_text(0);
}

void Store::set_setting(const std::string& key, const std::string& value) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    Use s(statement(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
    s->bind(1, key).bind(2, value).run();
    tx.commit();
    note_write_ok();
}

void Store::note_write_ok() {
    std::lock_guard lock(shared_->mutex);
    // Corruption is left in place: one successful write does not show that the rest of the
    // database is sound.
    shared_->io_failure.clear();
}

void Store::interrupt() { sqlite3_interrupt(db_); }

void Store::hand_off_checkpoints(std::function<void()> request) {
    // Stored before the hook is installed, because the hook calls it. The hook also keeps a
    // pointer to this Store, so the object must stay at its address.
    checkpoint_request_ = std::move(request);
    // Installing a hook replaces SQLite's automatic checkpoint, which uses the same slot. From
    // then on the log is copied back only when something calls checkpoint().
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
            // SQLite's own automatic checkpoint starts at 1000 pages too.
            if (frames >= 1000) static_cast<Store*>(self)->checkpoint_request_();
            // Any other code would be reported as an error of the statement that committed,
            // although its data is already in the log.
            return SQLITE_OK;
        },
        this);
}

void Store::checkpoint() { sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); }


}  // namespace tessarin::backend
