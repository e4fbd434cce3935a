// Archives: one snapshot for an export, one transaction for an import, and
// clips stored as an export gave them.

#include "backend/store.h"

#include <cassert>
#include <string>

#include "backend/store_content.h"
#include "backend/store_internal.h"

namespace tessarin::backend {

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
        Clip& c = a.clip;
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
                a.versions.push_back({v->integer(0), v->text(1), v->is_null(2) ? c.content : SharedText(v->text(2)),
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

std::optional<Tag> Store::find_tag_by_name(const std::string& name) {
    Use s(statement("SELECT id, name, color FROM tags WHERE name_key = ?"));
    s->bind(1, fold_case(name));
    if (!s->step()) return std::nullopt;
    return Tag{s->integer(0), s->text(1), s->text(2)};
}

int64_t Store::insert_archived_clip(const ArchivedClip& a) {
    assert(!a.versions.empty() && a.versions.back().content == a.clip.content);
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    const Clip& c = a.clip;
    const ClipPayload fields{c.title, c.content, c.content_type.value_or(DEFAULT_CONTENT_TYPE), c.source, c.notes,
                             c.tag_ids()};
    int64_t bad_tag = 0;
    if (!tags_exist(fields.tag_ids, &bad_tag)) throw StoreError("unknown tag id " + std::to_string(bad_tag));
    const int64_t id = next_id("clips");
    {
        Use s(statement(
            "INSERT INTO clips (id, title, content, content_type, source, notes, created_at, indexed, uid, text_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, random())"));
        s->bind(1, id).bind(2, c.title).bind(4, fields.content_type).bind(5, c.source).bind(6, c.notes)
            .bind(7, c.created_at).bind(8, int64_t(fits_index(fields))).bind(9, a.uid);
        stored_content(fields.content_type).bind(*s, 3, fields.content, nullptr);
        s->run();
    }
    for (size_t i = 0; i < a.versions.size(); ++i) {
        const ClipVersion& v = a.versions[i];
        const bool latest = i + 1 == a.versions.size();
        Use s(statement(
            "INSERT INTO clip_versions (clip_id, version_number, content, change_summary, created_at) "
            "VALUES (?, ?, ?, ?, ?)"));
        s->bind(1, id).bind(2, v.version_number);
        if (latest) s->bind(3, std::optional<std::string>());
        else s->bind(3, v.content.str());
        s->bind(4, v.change_summary).bind(5, v.created_at).run();
    }
    if (!fields.tag_ids.empty()) write_tags(id, fields.tag_ids);
    index_text(id, fields);
    write_title_key(id, c.title);
    tx.commit();
    return id;
}

}  // namespace tessarin::backend
