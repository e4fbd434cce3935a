// Opening a database, its schema and migrations, and the large-clip index file.

#include "backend/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "backend/private_files.h"
#include "backend/store_internal.h"

namespace tessarin::backend {

namespace {

constexpr int SCHEMA_VERSION = 6;
// The large-clip index file's own layout; a file of another version, or made
// for another database, is emptied and built again.
constexpr int LARGE_INDEX_VERSION = 1;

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
    // The picker: when each clip was last put back on the clipboard, and its
    // folded title for prefix look-ups. Tables of their own, so that a use
    // never rewrites a clip's row (its content may be megabytes) and filling
    // the titles reads no content. IF NOT EXISTS: as for version 5.
    R"sql(
CREATE TABLE IF NOT EXISTS clip_uses (
    clip_id INTEGER PRIMARY KEY REFERENCES clips (id) ON DELETE CASCADE,
    used_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS clip_uses_by_time ON clip_uses (used_at);
CREATE TABLE IF NOT EXISTS clip_titles (
    clip_id INTEGER PRIMARY KEY REFERENCES clips (id) ON DELETE CASCADE,
    title_key TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS clip_titles_by_key ON clip_titles (title_key);
INSERT OR REPLACE INTO clip_titles (clip_id, title_key) SELECT id, tessarin_fold(title) FROM clips;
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

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& path, std::string* error, StoreClock clock) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!prepare_private_files(path, error)) return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->path = path;
    shared->index_path = search_database_path(path);
    shared->clock = clock ? std::move(clock) : StoreClock([] { return std::chrono::system_clock::now(); });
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
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                (role == Role::writer ? SQLITE_OPEN_CREATE : 0);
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
        if (sqlite3_create_function_v2(db, "tessarin_pick_rank", 4,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                       sql_pick_rank, nullptr, nullptr, nullptr) != SQLITE_OK)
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

// A reader opened before the indexer had its file ready attaches it later.
void Store::attach_large_index() {
    if (large_index_ || role_ != Role::reader || !shared_->index_ready) return;
    Use attach(statement("ATTACH DATABASE ? AS idx"));
    attach->bind(1, shared_->index_path).run();
    large_index_ = true;
}

}  // namespace tessarin::backend
