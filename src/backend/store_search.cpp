// Finding clips: list filters and pages, counts, and the two full-text indexes
// (small clips inside their write, large ones by the indexer).

#include "backend/store.h"

#include <string>

#include "backend/store_content.h"
#include "backend/store_internal.h"

namespace tessarin::backend {

// The same folding for the index, the query and the short-term scan.
std::string fts_phrase(const std::string& folded) {
    std::string q = "\"";
    for (char c : folded) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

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

namespace {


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

std::vector<Clip> Store::list_clips(const ClipFilter& f) {
    std::vector<Clip> clips;
    for_each_clip(f, [&clips](const Clip& c) { clips.push_back(c); });
    return clips;
}

void Store::for_each_clip(const ClipFilter& f, const std::function<void(const Clip&)>& visit) {
    auto rows = clips(f);
    Clip c;
    while (rows->next(c)) visit(c);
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
        sql += " AND c.id IN (SELECT rowid FROM clips_fts WHERE clips_fts MATCH ?5" + large_matches(f) + ")";
    }
    *reads_large_index = large_index_ && use_index && !folded.empty();
    return sql;
}

// The large clips' part of an indexed search: from their index while it
// holds their current text, scanned otherwise; " UNION ALL SELECT ..." parts.
std::string Store::large_matches(const ClipFilter& f) {
    std::string sql;
    std::string not_indexed;
    if (large_index_) {
        sql += " UNION ALL SELECT i.clip_id FROM idx.large_fts f JOIN idx.indexed i ON i.clip_id = f.rowid"
               " JOIN clips k INDEXED BY clips_large ON k.indexed = 0 AND k.id = i.clip_id AND k.text_key = i.text_key"
               " WHERE f.large_fts MATCH ?5";
        not_indexed = " AND NOT EXISTS (SELECT 1 FROM idx.indexed i WHERE i.clip_id = u.id AND i.text_key = u.text_key)";
    }
    return sql + " UNION ALL SELECT u.id FROM clips u INDEXED BY clips_large WHERE u.indexed = 0 AND " +
           scan_terms(f, "u", not_indexed);
}

void Store::bind_filter(Statement& s, const ClipFilter& f) {
    std::string folded = fold_case(f.search);
    if (!folded.empty()) s.bind(1, folded);
    if (count_code_points(folded) >= 3) s.bind(5, fts_phrase(folded));
    if (f.from) s.bind(2, *f.from);
    if (f.until) s.bind(3, *f.until);
    if (f.tag_id) s.bind(4, *f.tag_id);
}

std::unique_ptr<Cursor<Clip>> Store::clips(const ClipFilter& filter) {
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

    auto rows = std::make_unique<RowCursor<Clip>>(statement(sql, !reads_large_index),
                                                        [this](Statement& s, Clip& c) { read_clip(s, c); });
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


void Store::index_text(int64_t id, const ClipPayload& fields) {
    if (!fits_index(fields)) return;
    Use s(statement(
        "INSERT INTO clips_fts (rowid, title, content, notes) "
        "VALUES (?, tessarin_fold(?), tessarin_fold(?), tessarin_fold(?))"));
    s->bind(1, id).bind(2, fields.title).bind(4, fields.notes);
    s->bind_stored(3, stored_content(fields.content_type).index_text(fields.content)).run();
}

void Store::unindex_text(int64_t id, const Clip& old) {
    if (!fits_index(old)) return;
    // An external-content index forgets a row only when given the values it indexed.
    Use s(statement(
        "INSERT INTO clips_fts (clips_fts, rowid, title, content, notes) "
        "VALUES ('delete', ?, tessarin_fold(?), tessarin_fold(?), tessarin_fold(?))"));
    const std::string_view content = stored_content(old.content_type.value_or(DEFAULT_CONTENT_TYPE)).index_text(old.content.str());
    s->bind(1, id).bind_stored(2, old.title).bind_stored(3, content).bind_stored(4, old.notes).run();
}

bool Store::index_next_large_clip() {
    if (!large_index_) return false;
    int64_t id, key;
    std::string title, content;
    std::optional<std::string> notes;
    {
        Use s(statement(
            "SELECT c.id, c.text_key, c.title, c.content, c.notes, c.content_type FROM clips c INDEXED BY clips_large "
            "WHERE c.indexed = 0 AND NOT EXISTS "
            "(SELECT 1 FROM idx.indexed i WHERE i.clip_id = c.id AND i.text_key = c.text_key) "
            "ORDER BY c.id DESC LIMIT 1"));
        if (!s->step()) return false;
        id = s->integer(0);
        key = s->integer(1);
        title = fold_case(s->text(2));
        content = fold_case(stored_content(s->text(5)).index_text(s->text(3)));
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


void Store::prune_large_index() {
    if (!large_index_) return;
    Transaction tx(db_, health_sink(), false, "BEGIN");
    exec("DELETE FROM idx.large_fts WHERE rowid IN (SELECT i.clip_id FROM idx.indexed i WHERE NOT EXISTS "
         "(SELECT 1 FROM clips c INDEXED BY clips_large WHERE c.indexed = 0 AND c.id = i.clip_id))");
    exec("DELETE FROM idx.indexed WHERE NOT EXISTS "
         "(SELECT 1 FROM clips c INDEXED BY clips_large WHERE c.indexed = 0 AND c.id = idx.indexed.clip_id)");
    tx.commit();
}


}  // namespace tessarin::backend
