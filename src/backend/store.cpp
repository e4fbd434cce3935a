#include "backend/store.h"

#include <sqlite3.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "backend/diff.h"
#include "backend/private_files.h"
#include "backend/text.h"

namespace tessarin::backend {

namespace {

constexpr int SCHEMA_VERSION = 2;

// Trigram indexing costs about 1 µs per character; larger clips stay out of the
// index and are searched by a scan of their own (they are few).
constexpr size_t INDEX_LIMIT = 64 * 1024;

bool fits_index(const ClipFields& f) {
    return f.title.size() + f.content.size() + (f.notes ? f.notes->size() : 0) <= INDEX_LIMIT;
}

constexpr const char* SCAN_TERMS =
    "(instr(tessarin_fold(c.title), ?1) OR instr(tessarin_fold(c.content), ?1)"
    " OR instr(tessarin_fold(c.notes), ?1))";

// Each entry brings the schema from version i to i + 1.
const char* const MIGRATIONS[] = {
    R"sql(
CREATE TABLE clips (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    content_type TEXT NOT NULL,
    source TEXT,
    notes TEXT,
    created_at TEXT NOT NULL,
    indexed INTEGER NOT NULL,
    tag_list TEXT NOT NULL DEFAULT ''
);
CREATE INDEX clips_by_time ON clips (created_at);
CREATE INDEX clips_unindexed ON clips (id) WHERE indexed = 0;
CREATE TABLE tags (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL UNIQUE,
    color TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE clip_tags (
    clip_id INTEGER NOT NULL REFERENCES clips (id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    PRIMARY KEY (clip_id, tag_id)
) WITHOUT ROWID;
CREATE INDEX clip_tags_by_tag ON clip_tags (tag_id, clip_id);
CREATE TABLE clip_versions (
    clip_id INTEGER NOT NULL REFERENCES clips (id) ON DELETE CASCADE,
    version_number INTEGER NOT NULL,
    content TEXT,
    change_summary TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (clip_id, version_number)
) WITHOUT ROWID;
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT
) WITHOUT ROWID;
CREATE VIRTUAL TABLE clips_fts USING fts5 (
    title, content, notes,
    content = 'clips', content_rowid = 'id',
    tokenize = 'trigram case_sensitive 1', columnsize = 0
);
)sql",
    // Every clip gets the identifier that an export carries, so that importing
    // the same export twice adds nothing the second time.
    R"sql(
ALTER TABLE clips ADD COLUMN uid TEXT;
UPDATE clips SET uid = lower(hex(randomblob(16)));
CREATE UNIQUE INDEX clips_by_uid ON clips (uid);
)sql",
};

static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

// The same folding for the index, the query and the short-term scan.
void sql_fold(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
        return;
    }
    auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int size = sqlite3_value_bytes(argv[0]);
    std::string folded = fold_case(std::string_view(text ? text : "", static_cast<size_t>(size)));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string fts_phrase(const std::string& folded) {
    std::string q = "\"";
    for (char c : folded) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

// A prepared statement kept for the connection's life; reset after each use.
class Store::Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("prepare failed: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }

    Statement& bind(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); return *this; }
    Statement& bind(int i, std::string_view v) {
        check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (!v) { check(sqlite3_bind_null(stmt_, i)); return *this; }
        return bind(i, std::string_view(*v));
    }

    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("query failed: ") + sqlite3_errmsg(db_));
    }
    void run() { while (step()) {} }

    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }
    std::optional<std::string> optional_text(int col) const {
        if (is_null(col)) return std::nullopt;
        return text(col);
    }

    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("bind failed: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// Resets the statement when the use ends, also on an exception.
class Use {
public:
    explicit Use(Store::Statement& s) : s_(s) { s_.reset(); }
    ~Use() { s_.reset(); }
    Store::Statement* operator->() { return &s_; }
    Store::Statement& operator*() { return s_; }

private:
    Store::Statement& s_;
};

// Rolls back in its destructor unless committed.
class Transaction {
public:
    Transaction(sqlite3* db, bool nested) : db_(db), active_(!nested) {
        if (active_) exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (active_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        if (!active_) return;
        exec("COMMIT");
        active_ = false;
    }

private:
    void exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string text = msg ? msg : sqlite3_errmsg(db_);
            sqlite3_free(msg);
            throw StoreError(std::string(sql) + " failed: " + text);
        }
    }
    sqlite3* db_;
    bool active_;
};

}  // namespace

std::string utc_timestamp_now() {
    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(system_clock::now());
    auto secs = time_point_cast<seconds>(now);
    auto micros = (now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}

std::unique_ptr<Store> Store::open(const std::string& path, std::string* error, std::string* notice) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!prepare_private_files(path, error, notice)) return nullptr;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db));
    try {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_create_function_v2(db, "tessarin_fold", 1,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                       sql_fold, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreError(sqlite3_errmsg(db));
        {
            Use mode(store->statement("PRAGMA journal_mode=WAL"));
            if (!mode->step() || mode->text(0) != "wal")
                throw StoreError("the database cannot use write-ahead logging");
        }
        store->exec("PRAGMA synchronous=FULL");
        store->exec("PRAGMA foreign_keys=ON");
        store->migrate();
        store->load_tag_cache();
    } catch (const std::exception& e) {
        *error = "database " + path + ": " + e.what();
        return nullptr;
    }
    return store;
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() {
    statements_.clear();
    sqlite3_close_v2(db_);
}

Store::Statement& Store::statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
    return *it->second;
}

void Store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        throw StoreError(text);
    }
}

void Store::migrate() {
    int64_t version;
    {
        Use v(statement("PRAGMA user_version"));
        v->step();
        version = v->integer(0);
    }
    if (version > SCHEMA_VERSION)
        throw StoreError("schema version " + std::to_string(version) +
                         " was written by a newer Tessarin (this one knows " +
                         std::to_string(SCHEMA_VERSION) + ")");
    while (version < SCHEMA_VERSION) {
        Transaction tx(db_, false);
        exec(MIGRATIONS[version]);
        ++version;
        exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
        tx.commit();
    }
}

void Store::begin_bulk() {
    exec("BEGIN IMMEDIATE");
    in_bulk_ = true;
}

void Store::end_bulk() {
    in_bulk_ = false;
    exec("COMMIT");
}

void Store::load_tags(ClipRecord& clip, std::string_view tag_list) {
    clip.tags.clear();
    while (!tag_list.empty()) {
        size_t comma = tag_list.find(',');
        std::string_view item = tag_list.substr(0, comma);
        tag_list = comma == std::string_view::npos ? std::string_view() : tag_list.substr(comma + 1);
        int64_t id = std::strtoll(std::string(item).c_str(), nullptr, 10);
        if (const TagRecord* tag = cached_tag(id)) clip.tags.push_back(*tag);
    }
}

void Store::load_tag_cache() {
    tags_.clear();
    for (TagRecord& t : list_tags()) tags_.emplace(t.id, std::move(t));
}

// Another connection (an import while the service was starting) may have added
// tags since the cache was filled: a miss reads them once more.
const TagRecord* Store::cached_tag(int64_t id) {
    auto it = tags_.find(id);
    if (it == tags_.end()) {
        load_tag_cache();
        it = tags_.find(id);
    }
    return it == tags_.end() ? nullptr : &it->second;
}

// The record a write has just committed, as every reader will see it.
ClipRecord Store::read_back(int64_t id) {
    auto clip = get_clip(id);
    if (!clip) throw StoreError("stored clip vanished");
    return std::move(*clip);
}

void Store::read_clip(const Statement& s, ClipRecord& c) {
    c.id = s.integer(0);
    c.title = s.text(1);
    c.content = s.text(2);
    c.content_type = s.text(3);
    c.source = s.optional_text(4);
    c.notes = s.optional_text(5);
    c.created_at = s.text(6);
    load_tags(c, s.text(7));
}

std::optional<ClipRecord> Store::get_clip(int64_t id) {
    ClipRecord c;
    {
        Use s(statement(
            "SELECT id, title, content, content_type, source, notes, created_at, tag_list FROM clips WHERE id = ?"));
        s->bind(1, id);
        if (!s->step()) return std::nullopt;
        read_clip(*s, c);
    }
    return c;
}

std::vector<ClipRecord> Store::list_clips(const ClipFilter& f) {
    std::vector<ClipRecord> clips;
    for_each_clip(f, [&clips](const ClipRecord& c) { clips.push_back(c); });
    return clips;
}

void Store::for_each_clip(const ClipFilter& f, const std::function<void(const ClipRecord&)>& visit) {
    std::string sql =
        "SELECT c.id, c.title, c.content, c.content_type, c.source, c.notes, c.created_at, c.tag_list "
        "FROM clips c WHERE 1";
    std::string folded = fold_case(f.search);
    // Trigram MATCH finds nothing for terms under three characters; those scan.
    const bool use_index = count_code_points(folded) >= 3;
    if (f.tagged == ClipFilter::Tagged::tagged)
        sql += " AND c.tag_list <> ''";
    else if (f.tagged == ClipFilter::Tagged::untagged)
        sql += " AND c.tag_list = ''";
    if (!folded.empty()) {
        if (use_index)
            sql += std::string(" AND c.id IN (SELECT rowid FROM clips_fts WHERE clips_fts MATCH ?5"
                               " UNION ALL SELECT c.id FROM clips c WHERE c.indexed = 0 AND ") +
                   SCAN_TERMS + ")";
        else
            sql += std::string(" AND ") + SCAN_TERMS;
    }
    if (f.from) sql += " AND c.created_at >= ?2";
    if (f.until) sql += " AND c.created_at < ?3";
    if (f.tag_id) sql += " AND EXISTS (SELECT 1 FROM clip_tags y WHERE y.clip_id = c.id AND y.tag_id = ?4)";
    sql += f.tagged == ClipFilter::Tagged::untagged ? " ORDER BY c.created_at ASC, c.id ASC"
                                                    : " ORDER BY c.created_at DESC, c.id DESC";

    {
        Use s(statement(sql));
        if (!folded.empty()) s->bind(1, folded);
        if (!folded.empty() && use_index) s->bind(5, fts_phrase(folded));
        if (f.from) s->bind(2, *f.from);
        if (f.until) s->bind(3, *f.until);
        if (f.tag_id) s->bind(4, *f.tag_id);
        while (s->step()) {
            ClipRecord c;
            c.id = s->integer(0);
            c.title = s->text(1);
            c.content = s->text(2);
            c.content_type = s->text(3);
            c.source = s->optional_text(4);
            c.notes = s->optional_text(5);
            c.created_at = s->text(6);
            load_tags(c, s->text(7));
            visit(c);
        }
    }
}

bool Store::tags_exist(const std::vector<int64_t>& ids, int64_t* bad_tag) {
    for (int64_t id : ids) {
        if (!cached_tag(id)) {
            if (bad_tag) *bad_tag = id;
            return false;
        }
    }
    return true;
}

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

void Store::index_text(int64_t id, const ClipFields& fields) {
    if (!fits_index(fields)) return;
    Use s(statement(
        "INSERT INTO clips_fts (rowid, title, content, notes) "
        "VALUES (?, tessarin_fold(?), tessarin_fold(?), tessarin_fold(?))"));
    s->bind(1, id).bind(2, fields.title).bind(3, fields.content).bind(4, fields.notes).run();
}

void Store::unindex_text(int64_t id, const ClipRecord& old) {
    if (!fits_index({old.title, old.content, old.content_type, old.source, old.notes, {}})) return;
    // An external-content index forgets a row only when given the values it indexed.
    Use s(statement(
        "INSERT INTO clips_fts (clips_fts, rowid, title, content, notes) "
        "VALUES ('delete', ?, tessarin_fold(?), tessarin_fold(?), tessarin_fold(?))"));
    s->bind(1, id).bind(2, old.title).bind(3, old.content).bind(4, old.notes).run();
}

WriteStatus Store::create_clip(const ClipFields& fields, ClipRecord* out, int64_t* bad_tag) {
    Transaction tx(db_, in_bulk_);
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    const std::string now = utc_timestamp_now();
    int64_t id;
    {
        Use s(statement(
            "INSERT INTO clips (title, content, content_type, source, notes, created_at, indexed, uid) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, lower(hex(randomblob(16))))"));
        s->bind(1, fields.title).bind(2, fields.content).bind(3, fields.content_type)
            .bind(4, fields.source).bind(5, fields.notes).bind(6, now)
            .bind(7, int64_t(fits_index(fields))).run();
        id = sqlite3_last_insert_rowid(db_);
    }
    {
        // The latest version's content is the clip's own; it is copied into the
        // version row only once a newer version replaces it.
        Use s(statement(
            "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
            "VALUES (?, 1, NULL, 'Initial capture', ?)"));
        s->bind(1, id).bind(2, now).run();
    }
    if (!fields.tag_ids.empty()) write_tags(id, fields.tag_ids);
    index_text(id, fields);
    tx.commit();
    if (out) *out = read_back(id);
    return WriteStatus::ok;
}

WriteStatus Store::update_clip(int64_t id, const ClipFields& fields, ClipRecord* out, int64_t* bad_tag) {
    Transaction tx(db_, in_bulk_);
    auto old = get_clip(id);
    if (!old) return WriteStatus::not_found;
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    {
        Use s(statement(
            "UPDATE clips SET title = ?, content = ?, content_type = ?, source = ?, notes = ?, indexed = ? "
            "WHERE id = ?"));
        s->bind(1, fields.title).bind(2, fields.content).bind(3, fields.content_type)
            .bind(4, fields.source).bind(5, fields.notes).bind(6, int64_t(fits_index(fields)))
            .bind(7, id).run();
    }
    if (fields.content != old->content) {
        int64_t latest;
        {
            Use s(statement("SELECT max(version_number) FROM clip_versions WHERE clip_id = ?"));
            s->bind(1, id);
            s->step();
            latest = s->integer(0);
        }
        {
            Use s(statement(
                "UPDATE clip_versions SET content = ? WHERE clip_id = ? AND version_number = ?"));
            s->bind(1, old->content).bind(2, id).bind(3, latest).run();
        }
        {
            Use s(statement(
                "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
                "VALUES (?, ?, NULL, ?, ?)"));
            s->bind(1, id).bind(2, latest + 1).bind(3, unified_diff(old->content, fields.content))
                .bind(4, utc_timestamp_now()).run();
        }
    }
    std::vector<int64_t> old_tags;
    for (const TagRecord& t : old->tags) old_tags.push_back(t.id);
    if (old_tags != fields.tag_ids) write_tags(id, fields.tag_ids);
    if (fields.title != old->title || fields.content != old->content || fields.notes != old->notes) {
        unindex_text(id, *old);
        index_text(id, fields);
    }
    tx.commit();
    if (out) *out = read_back(id);
    return WriteStatus::ok;
}

std::optional<std::vector<VersionRecord>> Store::list_versions(int64_t clip_id) {
    std::vector<VersionRecord> versions;
    Use s(statement(
        "SELECT v.version_number, v.created_at, coalesce(v.content, c.content), v.change_summary "
        "FROM clips c JOIN clip_versions v ON v.clip_id = c.id "
        "WHERE c.id = ? ORDER BY v.version_number DESC"));
    s->bind(1, clip_id);
    while (s->step())
        versions.push_back({s->integer(0), s->text(1), s->text(2), s->optional_text(3)});
    if (versions.empty()) return std::nullopt;  // every stored clip has version 1
    return versions;
}

std::vector<TagRecord> Store::list_tags() {
    std::vector<TagRecord> tags;
    Use s(statement("SELECT id, name, color FROM tags ORDER BY id"));
    while (s->step()) tags.push_back({s->integer(0), s->text(1), s->text(2)});
    return tags;
}

WriteStatus Store::create_tag(const std::string& name, const std::string& color, TagRecord* out) {
    Transaction tx(db_, in_bulk_);
    const std::string key = fold_case(name);
    {
        Use s(statement("SELECT 1 FROM tags WHERE name_key = ?"));
        s->bind(1, key);
        if (s->step()) return WriteStatus::duplicate;
    }
    {
        Use s(statement("INSERT INTO tags (name, name_key, color, created_at) VALUES (?, ?, ?, ?)"));
        s->bind(1, name).bind(2, key).bind(3, color).bind(4, utc_timestamp_now()).run();
    }
    int64_t id = sqlite3_last_insert_rowid(db_);
    tx.commit();
    tags_[id] = {id, name, color};
    if (out) *out = {id, name, color};
    return WriteStatus::ok;
}

std::optional<std::string> Store::get_setting(const std::string& key) {
    Use s(statement("SELECT value FROM settings WHERE key = ?"));
    s->bind(1, key);
    if (!s->step()) return std::nullopt;
    return s->optional_text(0);
}

void Store::set_setting(const std::string& key, const std::string& value) {
    Transaction tx(db_, in_bulk_);
    Use s(statement(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
    s->bind(1, key).bind(2, value).run();
    tx.commit();
}

// Archives: export and import.

void Store::read_snapshot(const std::function<void()>& read) {
    // Deferred: the snapshot starts with the first read and never blocks writers
    // (write-ahead logging).
    exec("BEGIN DEFERRED");
    try {
        read();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    exec("COMMIT");
}

void Store::write_all(const std::function<void()>& write, bool large) {
    // The full-text index buffers new terms up to its hash size before it writes
    // a segment; 16 MiB instead of the 1 MiB default saves about a third of a
    // bulk import's work. It is set back to that default in the same
    // transaction, so only the default is ever committed.
    constexpr const char* LARGE_HASH = "INSERT INTO clips_fts (clips_fts, rank) VALUES ('hashsize', 16777216)";
    constexpr const char* USUAL_HASH = "INSERT INTO clips_fts (clips_fts, rank) VALUES ('hashsize', 1048576)";
    if (large) exec("PRAGMA cache_size = -65536");
    struct DefaultCache {
        sqlite3* db;
        bool changed;
        ~DefaultCache() {
            if (changed) sqlite3_exec(db, "PRAGMA cache_size = -2000", nullptr, nullptr, nullptr);
        }
    } restore{db_, large};
    exec("BEGIN IMMEDIATE");
    in_bulk_ = true;
    try {
        if (large) exec(LARGE_HASH);
        write();
        if (large) exec(USUAL_HASH);
        in_bulk_ = false;
        exec("COMMIT");
    } catch (...) {
        in_bulk_ = false;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // Tags made inside the transaction are gone again.
        try {
            load_tag_cache();
        } catch (const StoreError&) {
            tags_.clear();
        }
        throw;
    }
}

namespace {

std::string scope_condition(const ArchiveScope& scope) {
    switch (scope.kind) {
        // Driven by the tag's index rather than a scan of every clip per tag.
        case ArchiveScope::Kind::tag: return " WHERE c.id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?1)";
        case ArchiveScope::Kind::untagged: return " WHERE c.tag_list = ''";
        case ArchiveScope::Kind::all: break;
    }
    return "";
}

}  // namespace

int64_t Store::count_clips(const ArchiveScope& scope) {
    Use s(statement("SELECT count(*) FROM clips c" + scope_condition(scope)));
    if (scope.kind == ArchiveScope::Kind::tag) s->bind(1, scope.tag_id);
    s->step();
    return s->integer(0);
}

void Store::for_each_archived_clip(const ArchiveScope& scope,
                                   const std::function<void(const ArchivedClip&)>& visit) {
    Use s(statement(
        "SELECT c.id, c.title, c.content, c.content_type, c.source, c.notes, c.created_at, c.tag_list, c.uid, "
        "(SELECT count(*) FROM clip_versions v WHERE v.clip_id = c.id) "
        "FROM clips c" + scope_condition(scope) + " ORDER BY c.id"));
    if (scope.kind == ArchiveScope::Kind::tag) s->bind(1, scope.tag_id);
    ArchivedClip a;
    while (s->step()) {
        ClipRecord& c = a.clip;
        read_clip(*s, c);
        a.uid = s->text(8);
        a.version_count = s->integer(9);
        a.versions.clear();
        if (scope.versions) {
            Use v(statement(
                "SELECT version_number, created_at, content, change_summary FROM clip_versions "
                "WHERE clip_id = ? ORDER BY version_number"));
            v->bind(1, c.id);
            while (v->step()) {
                // The latest version's content is the clip's own (stored as NULL).
                a.versions.push_back({v->integer(0), v->text(1), v->is_null(2) ? c.content : v->text(2),
                                      v->optional_text(3)});
            }
        }
        visit(a);
    }
}

bool Store::has_clip_uid(const std::string& uid) {
    Use s(statement("SELECT 1 FROM clips WHERE uid = ?"));
    s->bind(1, uid);
    return s->step();
}

std::optional<TagRecord> Store::find_tag_by_name(const std::string& name) {
    Use s(statement("SELECT id, name, color FROM tags WHERE name_key = ?"));
    s->bind(1, fold_case(name));
    if (!s->step()) return std::nullopt;
    return TagRecord{s->integer(0), s->text(1), s->text(2)};
}

int64_t Store::insert_archived_clip(const ArchivedClip& a) {
    assert(!a.versions.empty() && a.versions.back().content == a.clip.content);
    Transaction tx(db_, in_bulk_);
    const ClipRecord& c = a.clip;
    ClipFields fields{c.title, c.content, c.content_type, c.source, c.notes, {}};
    for (const TagRecord& t : c.tags) fields.tag_ids.push_back(t.id);
    int64_t bad_tag = 0;
    if (!tags_exist(fields.tag_ids, &bad_tag)) throw StoreError("unknown tag id " + std::to_string(bad_tag));
    int64_t id;
    {
        Use s(statement(
            "INSERT INTO clips (title, content, content_type, source, notes, created_at, indexed, uid) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        s->bind(1, c.title).bind(2, c.content).bind(3, c.content_type).bind(4, c.source)
            .bind(5, c.notes).bind(6, c.created_at).bind(7, int64_t(fits_index(fields))).bind(8, a.uid).run();
        id = sqlite3_last_insert_rowid(db_);
    }
    for (size_t i = 0; i < a.versions.size(); ++i) {
        const VersionRecord& v = a.versions[i];
        const bool latest = i + 1 == a.versions.size();
        Use s(statement(
            "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
            "VALUES (?, ?, ?, ?, ?)"));
        s->bind(1, id).bind(2, v.version_number);
        if (latest) s->bind(3, std::optional<std::string>());
        else s->bind(3, v.content);
        s->bind(4, v.change_summary).bind(5, v.created_at).run();
    }
    if (!fields.tag_ids.empty()) write_tags(id, fields.tag_ids);
    index_text(id, fields);
    tx.commit();
    return id;
}

}  // namespace tessarin::backend
