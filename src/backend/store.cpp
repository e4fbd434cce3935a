#include "backend/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "backend/diff.h"
#include "backend/private_files.h"
#include "backend/text.h"

namespace tessarin::backend {

namespace {

constexpr int SCHEMA_VERSION = 5;
// The large-clip index file's own layout; a file of another version, or made
// for another database, is emptied and built again.
constexpr int LARGE_INDEX_VERSION = 1;

// Trigram indexing costs about 1 µs per character: clips up to this size are
// indexed inside their write; larger ones by the indexer, after the commit, in
// a file of their own, and scanned until then.
constexpr size_t INDEX_LIMIT = 64 * 1024;

// How long a capture key is remembered: far longer than any retry.
constexpr auto CAPTURE_KEY_LIFETIME = std::chrono::hours(24);

bool fits_index(const ClipFields& f) {
    return f.title.size() + f.content.size() + (f.notes ? f.notes->size() : 0) <= INDEX_LIMIT;
}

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
    // Capture keys; a random key per clip text, and one per database lineage,
    // by which the large-clip index knows what it holds. Adding a column with a
    // constant default rewrites no row. The large clips' columns that searches
    // test before their text, in an index: in the row they lie behind the
    // content, and reading them there walks its overflow pages.
    R"sql(
ALTER TABLE clips ADD COLUMN text_key INTEGER NOT NULL DEFAULT 0;
CREATE TABLE capture_keys (
    key TEXT PRIMARY KEY,
    clip_id INTEGER NOT NULL REFERENCES clips (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX capture_keys_by_time ON capture_keys (created_at);
CREATE TABLE search_epoch (value INTEGER NOT NULL);
INSERT INTO search_epoch VALUES (random());
CREATE INDEX clips_large ON clips (id, text_key, tag_list, created_at) WHERE indexed = 0;
DROP INDEX clips_unindexed;
)sql",
    // Deletes. A capture key outlives the clip it made (its clip_id then NULL),
    // so that a retry of that capture does not store the deleted text again;
    // and ids are never given out twice (id_floor: the highest id deleted).
    R"sql(
CREATE TABLE capture_keys_v4 (
    key TEXT PRIMARY KEY,
    clip_id INTEGER REFERENCES clips (id) ON DELETE SET NULL,
    created_at TEXT NOT NULL
) WITHOUT ROWID;
INSERT INTO capture_keys_v4 (key, clip_id, created_at) SELECT key, clip_id, created_at FROM capture_keys;
DROP TABLE capture_keys;
ALTER TABLE capture_keys_v4 RENAME TO capture_keys;
CREATE INDEX capture_keys_by_time ON capture_keys (created_at);
CREATE INDEX capture_keys_by_clip ON capture_keys (clip_id);
CREATE TABLE id_floor (
    name TEXT PRIMARY KEY,
    value INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // The inbox's pages and count read the untagged clips alone, not every
    // clip's tag list. IF NOT EXISTS: a database set back to an older version
    // by hand may hold it already.
    R"sql(
CREATE INDEX IF NOT EXISTS clips_untagged ON clips (created_at) WHERE tag_list = '';
)sql",
};

static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

const char* const LARGE_INDEX_SCHEMA = R"sql(
CREATE TABLE idx.meta (epoch INTEGER NOT NULL);
CREATE TABLE idx.indexed (clip_id INTEGER PRIMARY KEY, text_key INTEGER NOT NULL);
CREATE VIRTUAL TABLE idx.large_fts USING fts5 (
    title, content, notes,
    tokenize = 'trigram case_sensitive 1', columnsize = 0
);
)sql";

// The same folding for the index, the query and the short-term scan.
void sql_fold(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
        return;
    }
    auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int size = sqlite3_value_bytes(argv[0]);
    std::string folded = fold_case(std::string_view(text ? text : "", static_cast<size_t>(size)));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// tessarin.db -> tessarin-search.db, beside it.
std::string large_index_path(const std::string& db_path) {
    std::string base = db_path;
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".db") == 0) base.resize(base.size() - 3);
    return base + "-search.db";
}

std::string fts_phrase(const std::string& folded) {
    std::string q = "\"";
    for (char c : folded) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(when);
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

}  // namespace

// What every connection to one database shares: where it lives and what has
// been learnt about its health. Any thread.
struct Store::Shared {
    std::string path;
    std::string index_path;
    // The write-ahead log's identity once the writer made it; a log deleted or
    // replaced under a running service loses every write after that.
    bool wal_known = false;
    dev_t wal_dev = 0;
    ino_t wal_ino = 0;
    std::atomic<bool> index_ready{false};
    // Raised by the writer after each committed rename or deletion of a tag:
    // every connection reads its tags again before its next clip read.
    std::atomic<uint64_t> tags_generation{0};

    std::mutex mutex;
    std::string corruption;  // kept until the service restarts
    std::string io_failure;  // until a write commits again

    // Remembers what a failure says about the database itself.
    void note(int rc, const std::string& what) {
        std::lock_guard lock(mutex);
        switch (rc & 0xff) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                if (corruption.empty()) corruption = what;
                break;
            case SQLITE_IOERR:
            case SQLITE_FULL:
            case SQLITE_CANTOPEN:
                io_failure = what;
                break;
            default:
                break;
        }
    }
};

namespace {

[[noreturn]] void fail(Store::Shared* shared, sqlite3* db, int rc, const std::string& prefix) {
    std::string text = prefix + sqlite3_errmsg(db);
    if (shared) shared->note(rc, text);
    throw StoreError(text);
}

}  // namespace

// A prepared statement kept for the connection's life; reset after each use.
class Store::Statement {
public:
    Statement(sqlite3* db, Shared* shared, const std::string& sql) : db_(db), shared_(shared) {
        int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc != SQLITE_OK) fail(shared_, db_, rc, "prepare failed: ");
    }
    ~Statement() { sqlite3_finalize(stmt_); }

    Statement& bind(int i, int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); return *this; }
    // Every text a statement takes must be valid UTF-8 (InvalidText), so that
    // no write path, present or future, stores bytes a reader cannot decode.
    Statement& bind(int i, std::string_view v) {
        if (!is_valid_utf8(v)) throw InvalidText("text is not valid UTF-8");
        return bind_stored(i, v);
    }
    // A text read from the database and written back (an old content into its
    // version, an index entry of it), taken as it is: rows stored before texts
    // were checked stay writable.
    Statement& bind_stored(int i, std::string_view v) {
        check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind_stored(int i, const std::string& v) { return bind_stored(i, std::string_view(v)); }
    Statement& bind_stored(int i, const std::optional<std::string>& v) {
        if (!v) { check(sqlite3_bind_null(stmt_, i)); return *this; }
        return bind_stored(i, std::string_view(*v));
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
        fail(shared_, db_, rc, "query failed: ");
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
        if (rc != SQLITE_OK) fail(shared_, db_, rc, "bind failed: ");
    }
    sqlite3* db_;
    Shared* shared_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// Resets the statement when the use ends, also on an exception.
class Use {
public:
    explicit Use(Store::Statement& s) : s_(s) { s_.reset(); }
    ~Use() { s_.reset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Store::Statement* operator->() { return &s_; }
    Store::Statement& operator*() { return s_; }

private:
    Store::Statement& s_;
};

// Rolls back in its destructor unless committed. `check` runs right after the
// start and right before the commit.
class Transaction {
public:
    Transaction(sqlite3* db, Store::Shared* shared, bool nested, const char* begin = "BEGIN IMMEDIATE",
                std::function<void()> check = {})
        : db_(db), shared_(shared), active_(!nested), check_(std::move(check)) {
        if (!active_) return;
        exec(begin);
        try {
            if (check_) check_();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    ~Transaction() {
        if (active_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        if (!active_) return;
        if (check_) check_();
        exec("COMMIT");
        active_ = false;
    }

private:
    void exec(const char* sql) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
        if (rc != SQLITE_OK) {
            std::string text = msg ? msg : sqlite3_errmsg(db_);
            sqlite3_free(msg);
            text = std::string(sql) + " failed: " + text;
            if (shared_) shared_->note(rc, text);
            throw StoreError(text);
        }
    }
    sqlite3* db_;
    Store::Shared* shared_;
    bool active_;
    std::function<void()> check_;
};

// Rows of a kept statement, each read by `read`.
template <class T>
class RowCursor final : public Cursor<T> {
public:
    RowCursor(Store::Statement& s, std::function<void(Store::Statement&, T&)> read)
        : use_(s), read_(std::move(read)) {}
    Store::Statement& statement() { return *use_; }
    bool next(T& out) override {
        if (done_ || !use_->step()) {
            done_ = true;
            return false;
        }
        read_(*use_, out);
        return true;
    }

private:
    Use use_;
    std::function<void(Store::Statement&, T&)> read_;
    bool done_ = false;
};

constexpr const char* CLIP_COLUMNS =
    "c.id, c.title, c.content, c.content_type, c.source, c.notes, c.created_at, c.tag_list";

// From this many clips under a tag, a page of it walks the time index and
// tests each clip's tag (about 1 µs per clip passed over) rather than reading
// and sorting every clip under the tag (about 15 µs each).
constexpr int64_t TAG_WALK_FROM = 2000;

// The clip-list conditions that cost next to nothing, on the clips row `t`.
// `tag_walk`: the tag is tested per row (see TAG_WALK_FROM).
std::string cheap_terms(const ClipFilter& f, const char* t, bool tag_walk = false) {
    const std::string p = std::string(t) + ".";
    std::string sql = "1";
    if (f.tagged == ClipFilter::Tagged::tagged) sql += " AND " + p + "tag_list <> ''";
    else if (f.tagged == ClipFilter::Tagged::untagged) sql += " AND " + p + "tag_list = ''";
    if (f.from) sql += " AND " + p + "created_at >= ?2";
    if (f.until) sql += " AND " + p + "created_at < ?3";
    if (f.tag_id && tag_walk)
        sql += " AND EXISTS (SELECT 1 FROM clip_tags WHERE clip_id = " + p + "id AND tag_id = ?4)";
    else if (f.tag_id)
        sql += " AND " + p + "id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?4)";
    return sql;
}

// A scan of the clip's folded text, only for rows that pass the cheap terms
// (CASE fixes the order; SQLite may otherwise test terms in any order).
std::string scan_terms(const ClipFilter& f, const char* t, const std::string& also = "") {
    const std::string p = std::string(t) + ".";
    return "CASE WHEN " + cheap_terms(f, t) + also + " THEN (instr(tessarin_fold(" + p + "title), ?1) OR instr(tessarin_fold(" +
           p + "content), ?1) OR instr(tessarin_fold(" + p + "notes), ?1)) ELSE 0 END";
}

}  // namespace

std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }

std::unique_ptr<Store> Store::open(const std::string& path, std::string* error, std::string* notice) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!prepare_private_files(path, error, notice)) return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->path = path;
    shared->index_path = large_index_path(path);
    return connect(std::move(shared), Role::writer, error);
}

std::unique_ptr<Store> Store::open_companion(Role role, std::string* error) const {
    std::string ignored;
    if (!error) error = &ignored;
    if (role == Role::writer) {
        *error = "a database has one writer";
        return nullptr;
    }
    return connect(shared_, role, error);
}

std::unique_ptr<Store> Store::connect(std::shared_ptr<Shared> shared, Role role, std::string* error) {
    const std::string& path = shared->path;
    sqlite3* db = nullptr;
    // Only the writer creates: a companion that finds no file must not make an
    // empty database where a deleted one was.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (role == Role::writer ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db, std::move(shared), role));
    store->tags_seen_ = store->shared_->tags_generation.load();
    try {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_create_function_v2(db, "tessarin_fold", 1,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                       sql_fold, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreError(sqlite3_errmsg(db));
        if (role == Role::writer) {
            {
                Use mode(store->statement("PRAGMA journal_mode=WAL"));
                if (!mode->step() || mode->text(0) != "wal")
                    throw StoreError("the database cannot use write-ahead logging");
            }
            store->exec("PRAGMA synchronous=FULL");
            store->exec("PRAGMA foreign_keys=ON");
            // Room for a large clip's transaction without spilling pages to the
            // log before the commit; handed back after such writes.
            store->exec("PRAGMA cache_size=-65536");
            store->exec("PRAGMA wal_autocheckpoint=0");
            store->migrate();
            struct stat st {};
            if (::stat((path + "-wal").c_str(), &st) == 0) {
                store->shared_->wal_known = true;
                store->shared_->wal_dev = st.st_dev;
                store->shared_->wal_ino = st.st_ino;
            }
        } else if (role == Role::indexer) {
            try {
                store->open_large_index();
            } catch (const StoreError& e) {
                // Large clips are then scanned; the connection still checkpoints.
                *error = e.what();
                store->statements_.clear();
                sqlite3_exec(db, "DETACH DATABASE idx", nullptr, nullptr, nullptr);
            }
        } else {
            store->attach_large_index();
            // Readers keep a small page cache each: there may be several.
            store->exec("PRAGMA cache_size=-1024");
            store->exec("PRAGMA query_only=1");
        }
        store->load_tag_cache();
    } catch (const std::exception& e) {
        *error = "database " + path + ": " + e.what();
        return nullptr;
    }
    return store;
}

Store::Store(sqlite3* db, std::shared_ptr<Shared> shared, Role role)
    : db_(db), shared_(std::move(shared)), role_(role) {}

Store::~Store() {
    statements_.clear();
    sqlite3_close_v2(db_);
}

// Failures of the large-clip index say nothing about the database: the
// indexer's connection and statements that read the index note none.
Store::Shared* Store::health_sink() const { return role_ == Role::indexer ? nullptr : shared_.get(); }

Store::Statement& Store::statement(const std::string& sql, bool notes_health) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
        it = statements_.emplace(sql, std::make_unique<Statement>(db_, notes_health ? health_sink() : nullptr, sql))
                 .first;
    return *it->second;
}

void Store::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        if (Shared* sink = health_sink()) sink->note(rc, text);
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
        Transaction tx(db_, health_sink(), false);
        exec(MIGRATIONS[version]);
        ++version;
        exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
        tx.commit();
    }
}

// The index of large clips lives in a file of its own, so that building it
// (seconds for a clip of megabytes) never holds the clips' write lock. It can
// always be built again from the clips: a file that cannot be read, of another
// layout, or made for another database is emptied. Without it large clips are
// scanned.
void Store::open_large_index() {
    const std::string& file = shared_->index_path;
    // SQLite gives the log and shared-memory files the database file's mode.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    int64_t epoch;
    {
        Use e(statement("SELECT value FROM search_epoch"));
        epoch = e->step() ? e->integer(0) : 0;
    }
    auto attach = [&] {
        Use a(statement("ATTACH DATABASE ? AS idx"));
        a->bind(1, file).run();
    };
    auto matches = [&] {
        Use v(statement("PRAGMA idx.user_version"));
        if (!v->step() || v->integer(0) != LARGE_INDEX_VERSION) return false;
        Use m(statement("SELECT epoch FROM idx.meta"));
        return m->step() && m->integer(0) == epoch;
    };
    bool fresh;
    try {
        attach();
        exec("PRAGMA idx.journal_mode=WAL");
        exec("PRAGMA idx.synchronous=NORMAL");
        fresh = !matches();
    } catch (const StoreError&) {
        // Unreadable: start a new file.
        statements_.clear();
        sqlite3_exec(db_, "DETACH DATABASE idx", nullptr, nullptr, nullptr);
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
        attach();
        exec("PRAGMA idx.journal_mode=WAL");
        exec("PRAGMA idx.synchronous=NORMAL");
        fresh = true;
    }
    if (fresh) {
        Transaction tx(db_, health_sink(), false, "BEGIN");
        exec("DROP TABLE IF EXISTS idx.large_fts; DROP TABLE IF EXISTS idx.indexed; DROP TABLE IF EXISTS idx.meta;");
        exec(LARGE_INDEX_SCHEMA);
        {
            Use m(statement("INSERT INTO idx.meta (epoch) VALUES (?)"));
            m->bind(1, epoch).run();
        }
        exec(("PRAGMA idx.user_version=" + std::to_string(LARGE_INDEX_VERSION)).c_str());
        tx.commit();
    }
    large_index_ = true;
    shared_->index_ready = true;
}

void Store::begin_bulk() {
    exec("BEGIN IMMEDIATE");
    in_bulk_ = true;
}

void Store::end_bulk() {
    in_bulk_ = false;
    exec("COMMIT");
}

void Store::require_writable() {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        throw StoreUnavailable("the database file " + shared_->path + " was deleted or replaced");
    if (shared_->wal_known) {
        struct stat st {};
        if (::stat((shared_->path + "-wal").c_str(), &st) != 0 || st.st_dev != shared_->wal_dev ||
            st.st_ino != shared_->wal_ino)
            throw StoreUnavailable("the database's log " + shared_->path + "-wal was deleted or replaced");
    }
    std::lock_guard lock(shared_->mutex);
    if (!shared_->corruption.empty()) throw StoreUnavailable("the database is corrupt: " + shared_->corruption);
}

std::optional<std::string> Store::health_problem() {
    try {
        require_writable();
    } catch (const StoreUnavailable& e) {
        return e.what();
    }
    {
        std::lock_guard lock(shared_->mutex);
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
        s->step();
    } catch (const StoreError& e) {
        return std::string("the database cannot be read: ") + e.what();
    }
    return std::nullopt;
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

// Between reads, never inside one: a list being streamed keeps the names of
// its own snapshot.
void Store::refresh_tag_cache() {
    const uint64_t generation = shared_->tags_generation.load();
    if (generation == tags_seen_) return;
    load_tag_cache();
    tags_seen_ = generation;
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

// A row of CLIP_COLUMNS.
void Store::read_clip(Statement& s, ClipRecord& c) {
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
    refresh_tag_cache();
    auto rows = std::make_unique<RowCursor<ClipRecord>>(
        statement(std::string("SELECT ") + CLIP_COLUMNS + " FROM clips c WHERE c.id = ?"),
        [this](Statement& s, ClipRecord& c) { read_clip(s, c); });
    rows->statement().bind(1, id);
    ClipRecord c;
    if (!rows->next(c)) return std::nullopt;
    return c;
}

std::vector<ClipRecord> Store::list_clips(const ClipFilter& f) {
    std::vector<ClipRecord> clips;
    for_each_clip(f, [&clips](const ClipRecord& c) { clips.push_back(c); });
    return clips;
}

void Store::for_each_clip(const ClipFilter& f, const std::function<void(const ClipRecord&)>& visit) {
    auto rows = clips(f);
    ClipRecord c;
    while (rows->next(c)) visit(c);
}

// A reader opened before the indexer had its file ready attaches it later.
void Store::attach_large_index() {
    if (large_index_ || role_ != Role::reader || !shared_->index_ready) return;
    Use attach(statement("ATTACH DATABASE ? AS idx"));
    attach->bind(1, shared_->index_path).run();
    large_index_ = true;
}

std::string Store::filter_conditions(const ClipFilter& f, bool* reads_large_index, bool tag_walk) {
    attach_large_index();
    std::string sql = cheap_terms(f, "c", tag_walk);
    std::string folded = fold_case(f.search);
    // Trigram MATCH finds nothing for terms under three characters; those scan.
    const bool use_index = count_code_points(folded) >= 3;
    if (!folded.empty() && !use_index) {
        sql += " AND " + scan_terms(f, "c");
    } else if (!folded.empty()) {
        // Small clips from their index, large ones from theirs while it holds
        // their current text, and scans of the large ones it does not (yet).
        sql += " AND c.id IN (SELECT rowid FROM clips_fts WHERE clips_fts MATCH ?5";
        std::string not_indexed;
        if (large_index_) {
            sql += " UNION ALL SELECT i.clip_id FROM idx.large_fts f JOIN idx.indexed i ON i.clip_id = f.rowid"
                   " JOIN clips k INDEXED BY clips_large ON k.indexed = 0 AND k.id = i.clip_id AND k.text_key = i.text_key"
                   " WHERE f.large_fts MATCH ?5";
            not_indexed = " AND NOT EXISTS (SELECT 1 FROM idx.indexed i WHERE i.clip_id = u.id AND i.text_key = u.text_key)";
        }
        sql += " UNION ALL SELECT u.id FROM clips u INDEXED BY clips_large WHERE u.indexed = 0 AND " +
               scan_terms(f, "u", not_indexed) + ")";
    }
    *reads_large_index = large_index_ && use_index && !folded.empty();
    return sql;
}

void Store::bind_filter(Statement& s, const ClipFilter& f) {
    std::string folded = fold_case(f.search);
    if (!folded.empty()) s.bind(1, folded);
    if (count_code_points(folded) >= 3) s.bind(5, fts_phrase(folded));
    if (f.from) s.bind(2, *f.from);
    if (f.until) s.bind(3, *f.until);
    if (f.tag_id) s.bind(4, *f.tag_id);
}

std::unique_ptr<Cursor<ClipRecord>> Store::clips(const ClipFilter& filter) {
    refresh_tag_cache();
    const bool newest = filter.newest_first();
    // A date bound that the page's start already implies is left out, so that
    // SQLite starts its walk of the time index at the page, not at the bound.
    ClipFilter f = filter;
    if (f.start_after) {
        const std::string& at = f.start_after->first;
        if (newest && f.until && at < *f.until) f.until.reset();
        if (!newest && f.from && at >= *f.from) f.from.reset();
    }
    bool reads_large_index = false;
    bool tag_walk = false;
    // A text condition's match list drives the plan instead.
    if (f.tag_id && f.limit && f.search.empty()) {
        Use s(statement("SELECT count(*) FROM clip_tags WHERE tag_id = ?"));
        s->bind(1, *f.tag_id).step();
        tag_walk = s->integer(0) >= TAG_WALK_FROM;
    }
    std::string sql = std::string("SELECT ") + CLIP_COLUMNS + " FROM clips c WHERE " +
                      filter_conditions(f, &reads_large_index, tag_walk);
    // The page starts after its key: the range on created_at walks the time
    // index (its entries end with the id), the id settles equal stamps.
    if (f.start_after)
        sql += newest ? " AND c.created_at <= ?6 AND (c.created_at < ?6 OR c.id < ?7)"
                      : " AND c.created_at >= ?6 AND (c.created_at > ?6 OR c.id > ?7)";
    sql += newest ? " ORDER BY c.created_at DESC, c.id DESC" : " ORDER BY c.created_at ASC, c.id ASC";
    if (f.limit) sql += " LIMIT ?8";

    auto rows = std::make_unique<RowCursor<ClipRecord>>(statement(sql, !reads_large_index),
                                                        [this](Statement& s, ClipRecord& c) { read_clip(s, c); });
    Statement& s = rows->statement();
    bind_filter(s, f);
    if (f.start_after) s.bind(6, f.start_after->first).bind(7, f.start_after->second);
    if (f.limit) s.bind(8, static_cast<int64_t>(f.limit));
    return rows;
}

int64_t Store::count_matching(const ClipFilter& f) {
    bool reads_large_index = false;
    std::string sql = "SELECT count(*) FROM clips c WHERE " + filter_conditions(f, &reads_large_index, false);
    Use s(statement(sql, !reads_large_index));
    bind_filter(*s, f);
    s->step();
    return s->integer(0);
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
    s->bind(1, id).bind_stored(2, old.title).bind_stored(3, old.content).bind_stored(4, old.notes).run();
}

WriteStatus Store::create_clip(const ClipFields& fields, ClipRecord* out, int64_t* bad_tag,
                               const std::optional<std::string>& capture_key) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    if (capture_key) {
        std::optional<int64_t> earlier;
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
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    const auto when = std::chrono::system_clock::now();
    const std::string now = utc_timestamp(when);
    const int64_t id = next_id("clips");
    {
        Use s(statement(
            "INSERT INTO clips (id, title, content, content_type, source, notes, created_at, indexed, uid, text_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, lower(hex(randomblob(16))), random())"));
        s->bind(1, id).bind(2, fields.title).bind(3, fields.content).bind(4, fields.content_type)
            .bind(5, fields.source).bind(6, fields.notes).bind(7, now)
            .bind(8, int64_t(fits_index(fields))).run();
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
    if (capture_key) {
        {
            Use s(statement("INSERT INTO capture_keys (key, clip_id, created_at) VALUES (?, ?, ?)"));
            s->bind(1, *capture_key).bind(2, id).bind(3, now).run();
        }
        Use d(statement("DELETE FROM capture_keys WHERE created_at < ?"));
        d->bind(1, utc_timestamp(when - CAPTURE_KEY_LIFETIME)).run();
    }
    tx.commit();
    note_write_ok();
    if (out) *out = read_back(id);
    release_after(fields);
    return WriteStatus::ok;
}

WriteStatus Store::update_clip(int64_t id, const ClipFields& fields, ClipRecord* out, int64_t* bad_tag,
                               const PreparedDiff* prepared, DiffRequest* needs) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    auto old = get_clip(id);
    if (!old) return WriteStatus::not_found;
    if (fields.title != old->title && count_code_points(fields.title) > TITLE_LIMIT)
        return WriteStatus::title_too_long;
    if (!tags_exist(fields.tag_ids, bad_tag)) return WriteStatus::unknown_tag;
    const bool content_changed = fields.content != old->content;
    const bool text_changed = content_changed || fields.title != old->title || fields.notes != old->notes;
    int64_t latest = 0;
    std::string summary;
    if (content_changed) {
        {
            Use s(statement("SELECT max(version_number) FROM clip_versions WHERE clip_id = ?"));
            s->bind(1, id);
            s->step();
            latest = s->integer(0);
        }
        if (prepared && prepared->base_version == latest) {
            summary = prepared->summary;
        } else if (needs && !is_quick_change(old->content, fields.content)) {
            needs->base_version = latest;
            needs->base_content = std::move(old->content);
            return WriteStatus::needs_diff;
        } else {
            summary = change_summary(old->content, fields.content);
        }
    }
    {
        Use s(statement(
            "UPDATE clips SET title = ?, content = ?, content_type = ?, source = ?, notes = ?, indexed = ?, "
            "text_key = CASE WHEN ? THEN random() ELSE text_key END WHERE id = ?"));
        s->bind(1, fields.title).bind(2, fields.content).bind(3, fields.content_type)
            .bind(4, fields.source).bind(5, fields.notes).bind(6, int64_t(fits_index(fields)))
            .bind(7, int64_t(text_changed)).bind(8, id).run();
    }
    if (content_changed) {
        {
            Use s(statement(
                "UPDATE clip_versions SET content = ? WHERE clip_id = ? AND version_number = ?"));
            s->bind_stored(1, old->content).bind(2, id).bind(3, latest).run();
        }
        {
            Use s(statement(
                "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
                "VALUES (?, ?, NULL, ?, ?)"));
            // A diff against an old content stored before texts were checked
            // may quote its bad bytes: they are written as U+FFFD.
            s->bind(1, id).bind(2, latest + 1).bind(4, utc_timestamp_now());
            if (is_valid_utf8(summary)) s->bind_stored(3, summary);
            else s->bind(3, to_valid_utf8(summary));
            s->run();
        }
    }
    std::vector<int64_t> old_tags;
    for (const TagRecord& t : old->tags) old_tags.push_back(t.id);
    if (old_tags != fields.tag_ids) write_tags(id, fields.tag_ids);
    if (text_changed) {
        unindex_text(id, *old);
        index_text(id, fields);
    }
    tx.commit();
    note_write_ok();
    if (out) *out = read_back(id);
    release_after(fields);
    return WriteStatus::ok;
}

// A large clip's pages leave the writer's cache once written.
void Store::release_after(const ClipFields& fields) {
    if (fields.content.size() > INDEX_LIMIT) sqlite3_db_release_memory(db_);
}

std::optional<DiffRequest> Store::diff_base(int64_t id, std::string_view new_content) {
    Use s(statement(
        "SELECT c.content, (SELECT max(version_number) FROM clip_versions v WHERE v.clip_id = c.id) "
        "FROM clips c WHERE c.id = ?"));
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    DiffRequest base{s->integer(1), s->text(0)};
    if (base.base_content == new_content || is_quick_change(base.base_content, new_content)) return std::nullopt;
    return base;
}

std::optional<std::vector<VersionRecord>> Store::list_versions(int64_t clip_id) {
    auto rows = versions(clip_id);
    if (!rows) return std::nullopt;
    std::vector<VersionRecord> list;
    VersionRecord v;
    while (rows->next(v)) list.push_back(std::move(v));
    return list;
}

namespace {

constexpr const char* VERSION_COLUMNS =
    "SELECT v.version_number, v.created_at, coalesce(v.content, c.content), v.change_summary "
    "FROM clips c JOIN clip_versions v ON v.clip_id = c.id ";

void read_version(Store::Statement& s, VersionRecord& v) {
    v.version_number = s.integer(0);
    v.created_at = s.text(1);
    v.content = s.text(2);
    v.change_summary = s.optional_text(3);
}

}  // namespace

std::unique_ptr<Cursor<VersionRecord>> Store::versions(int64_t clip_id) {
    {
        Use s(statement("SELECT 1 FROM clips WHERE id = ?"));
        s->bind(1, clip_id);
        if (!s->step()) return nullptr;
    }
    auto rows = std::make_unique<RowCursor<VersionRecord>>(
        statement(std::string(VERSION_COLUMNS) + "WHERE c.id = ? ORDER BY v.version_number DESC"), read_version);
    rows->statement().bind(1, clip_id);
    return rows;
}

std::optional<VersionRecord> Store::get_version(int64_t clip_id, int64_t version_number, bool* clip_known) {
    // One statement, so one snapshot: the clip without the version, or both.
    Use s(statement(
        "SELECT v.version_number, v.created_at, coalesce(v.content, c.content), v.change_summary "
        "FROM clips c LEFT JOIN clip_versions v ON v.clip_id = c.id AND v.version_number = ? WHERE c.id = ?"));
    s->bind(1, version_number).bind(2, clip_id);
    *clip_known = s->step();
    if (!*clip_known || s->is_null(0)) return std::nullopt;
    VersionRecord v;
    read_version(*s, v);
    return v;
}

std::vector<TagRecord> Store::list_tags() {
    std::vector<TagRecord> tags;
    Use s(statement("SELECT id, name, color FROM tags ORDER BY id"));
    while (s->step()) tags.push_back({s->integer(0), s->text(1), s->text(2)});
    return tags;
}

WriteStatus Store::create_tag(const std::string& name, const std::string& color, TagRecord* out) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    const std::string key = fold_case(name);
    {
        Use s(statement("SELECT 1 FROM tags WHERE name_key = ?"));
        s->bind(1, key);
        if (s->step()) return WriteStatus::duplicate;
    }
    const int64_t id = next_id("tags");
    {
        Use s(statement("INSERT INTO tags (id, name, name_key, color, created_at) VALUES (?, ?, ?, ?, ?)"));
        s->bind(1, id).bind(2, name).bind(3, key).bind(4, color).bind(5, utc_timestamp_now()).run();
    }
    tx.commit();
    note_write_ok();
    tags_[id] = {id, name, color};
    if (out) *out = {id, name, color};
    return WriteStatus::ok;
}

// One past the highest id the table holds or ever held: a deleted clip's or
// tag's id is never given to another (clients may still hold it).
int64_t Store::next_id(const char* table) {
    Use s(statement(std::string("SELECT max(coalesce((SELECT max(id) FROM ") + table +
                    "), 0), coalesce((SELECT value FROM id_floor WHERE name = ?), 0)) + 1"));
    s->bind(1, table);
    s->step();
    return s->integer(0);
}

void Store::raise_id_floor(const char* table, int64_t id) {
    Use s(statement(
        "INSERT INTO id_floor (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = max(value, excluded.value)"));
    s->bind(1, table).bind(2, id).run();
}

void Store::tags_changed() {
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
    release_after({old->title, old->content, old->content_type, old->source, old->notes, {}});
    return true;
}

std::optional<TagRecord> Store::get_tag(int64_t id, int64_t* clip_count) {
    Use s(statement("SELECT id, name, color, (SELECT count(*) FROM clip_tags WHERE tag_id = ?1) FROM tags WHERE id = ?1"));
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    if (clip_count) *clip_count = s->integer(3);
    return TagRecord{s->integer(0), s->text(1), s->text(2)};
}

WriteStatus Store::update_tag(int64_t id, const std::string& name, const std::string& color, TagRecord* out) {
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
    tags_[id] = {id, name, color};
    tags_changed();
    if (out) *out = {id, name, color};
    return WriteStatus::ok;
}

namespace {

// The setting's text as a tag id, read as the interface reads it: a decimal
// integer with white space around it allowed.
std::optional<int64_t> setting_tag_id(const std::string& value) {
    std::string_view v = trim(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return id;
}

// "3,7,12" without `id`.
std::string without_tag(std::string_view list, int64_t id) {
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
    if (auto value = get_setting(tag_setting); value && setting_tag_id(*value) == id) {
        Use d(statement("DELETE FROM settings WHERE key = ?"));
        d->bind(1, tag_setting).run();
    }
    tx.commit();
    note_write_ok();
    tags_.erase(id);
    tags_changed();
    return true;
}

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
    shared_->io_failure.clear();
}

bool Store::index_next_large_clip() {
    if (!large_index_) return false;
    int64_t id, key;
    std::string title, content;
    std::optional<std::string> notes;
    {
        Use s(statement(
            "SELECT c.id, c.text_key, c.title, c.content, c.notes FROM clips c INDEXED BY clips_large "
            "WHERE c.indexed = 0 AND NOT EXISTS "
            "(SELECT 1 FROM idx.indexed i WHERE i.clip_id = c.id AND i.text_key = c.text_key) "
            "ORDER BY c.id DESC LIMIT 1"));
        if (!s->step()) return false;
        id = s->integer(0);
        key = s->integer(1);
        title = fold_case(s->text(2));
        content = fold_case(s->text(3));
        if (!s->is_null(4)) notes = fold_case(s->text(4));
    }
    // Deferred: the transaction takes the index file's write lock alone.
    Transaction tx(db_, health_sink(), false, "BEGIN");
    {
        Use d(statement("DELETE FROM idx.large_fts WHERE rowid = ?"));
        d->bind(1, id).run();
    }
    {
        Use s(statement("INSERT INTO idx.large_fts (rowid, title, content, notes) VALUES (?, ?, ?, ?)"));
        s->bind(1, id).bind_stored(2, title).bind_stored(3, content).bind_stored(4, notes).run();
    }
    {
        Use s(statement("INSERT OR REPLACE INTO idx.indexed (clip_id, text_key) VALUES (?, ?)"));
        s->bind(1, id).bind(2, key).run();
    }
    tx.commit();
    return true;
}

void Store::interrupt() { sqlite3_interrupt(db_); }

void Store::hand_off_checkpoints(std::function<void()> request) {
    checkpoint_request_ = std::move(request);
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
            // SQLite's own automatic checkpoint starts at 1000 pages too.
            if (frames >= 1000) static_cast<Store*>(self)->checkpoint_request_();
            return SQLITE_OK;
        },
        this);
}

void Store::checkpoint() { sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); }

void Store::prune_large_index() {
    if (!large_index_) return;
    Transaction tx(db_, health_sink(), false, "BEGIN");
    exec("DELETE FROM idx.large_fts WHERE rowid IN (SELECT i.clip_id FROM idx.indexed i WHERE NOT EXISTS "
         "(SELECT 1 FROM clips c INDEXED BY clips_large WHERE c.indexed = 0 AND c.id = i.clip_id))");
    exec("DELETE FROM idx.indexed WHERE NOT EXISTS "
         "(SELECT 1 FROM clips c INDEXED BY clips_large WHERE c.indexed = 0 AND c.id = idx.indexed.clip_id)");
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
    int64_t usual_cache = 0;
    {
        Use c(statement("PRAGMA cache_size"));
        if (c->step()) usual_cache = c->integer(0);
    }
    if (large && usual_cache > -65536) exec("PRAGMA cache_size = -65536");
    struct UsualCache {
        sqlite3* db;
        int64_t size;
        bool changed;
        ~UsualCache() {
            if (changed)
                sqlite3_exec(db, ("PRAGMA cache_size = " + std::to_string(size)).c_str(), nullptr, nullptr, nullptr);
        }
    } restore{db_, usual_cache, large && usual_cache > -65536};
    exec("BEGIN IMMEDIATE");
    in_bulk_ = true;
    try {
        require_writable();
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
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    const ClipRecord& c = a.clip;
    ClipFields fields{c.title, c.content, c.content_type, c.source, c.notes, {}};
    for (const TagRecord& t : c.tags) fields.tag_ids.push_back(t.id);
    int64_t bad_tag = 0;
    if (!tags_exist(fields.tag_ids, &bad_tag)) throw StoreError("unknown tag id " + std::to_string(bad_tag));
    const int64_t id = next_id("clips");
    {
        Use s(statement(
            "INSERT INTO clips (id, title, content, content_type, source, notes, created_at, indexed, uid, text_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, random())"));
        s->bind(1, id).bind(2, c.title).bind(3, c.content).bind(4, c.content_type).bind(5, c.source)
            .bind(6, c.notes).bind(7, c.created_at).bind(8, int64_t(fits_index(fields))).bind(9, a.uid).run();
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
