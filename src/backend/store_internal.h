#pragma once

// What the store's source files share and nobody else sees: the connection's
// statements and transactions, and what every connection to one database holds
// in common. Include only from store*.cpp.

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/store.h"
#include "backend/text.h"
#include "contract/text.h"

namespace tessarin::backend {

// Trigram indexing costs about 1 µs per character: clips up to this size are
// indexed inside their write; larger ones by the indexer, after the commit, in
// a file of their own, and scanned until then.
inline constexpr size_t INDEX_LIMIT = 64 * 1024;

inline bool fits_index(std::string_view title, std::string_view content, const std::optional<std::string>& notes) {
    return title.size() + content.size() + (notes ? notes->size() : 0) <= INDEX_LIMIT;
}
inline bool fits_index(const ClipPayload& f) { return fits_index(f.title, f.content, f.notes); }
inline bool fits_index(const Clip& c) { return fits_index(c.title, c.content.str(), c.notes); }

inline constexpr const char* CLIP_COLUMNS =
    "c.id, c.title, c.content, c.content_type, c.source, c.notes, c.created_at, c.tag_list";

// "2026-12-15T03:36:05.123456" (UTC).
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// The SQL function tessarin_fold: the same folding for the index, the query
// and the short-term scan.
void sql_fold(sqlite3_context* ctx, int argc, sqlite3_value** argv);
// A folded text as an FTS5 phrase: quoted, its quotes doubled.
std::string fts_phrase(const std::string& folded);

// The SQL function tessarin_pick_rank: where a picker's text occurs in a clip.
void sql_pick_rank(sqlite3_context* ctx, int argc, sqlite3_value** argv);

// What every connection to one database shares: where it lives and what has
// been learnt about its health. Any thread.
struct Store::Shared {
    // The service's clock: every time the store writes comes from it.
    StoreClock clock;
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

[[noreturn]] inline void fail(Store::Shared* shared, sqlite3* db, int rc, const std::string& prefix) {
    std::string text = prefix + sqlite3_errmsg(db);
    if (shared) shared->note(rc, text);
    throw StoreError(text);
}

// A prepared statement kept for the connection's life; reset after each use.
class Store::Statement {
public:
    Statement(sqlite3* db, Shared* shared, const std::string& sql) : db_(db), shared_(shared) {
        int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc != SQLITE_OK) fail(shared_, db_, rc, "prepare failed: ");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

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
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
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

}  // namespace tessarin::backend
