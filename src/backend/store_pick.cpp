// The picker's list: clips ranked for a few typed letters, and the record of
// each clip's last use.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "backend/store.h"
#include "backend/store_internal.h"
#include "contract/text.h"

namespace tessarin::backend {

namespace {

// How many candidates each source gives at most before ranking: the bound on
// a query's work, whatever the store's size.
constexpr int64_t PICK_WORK = 1000;
// `#name` tokens looked at; more narrow nothing a person would type.
constexpr size_t PICK_TAGS = 4;
// The content a rank reads for a word start; a match further on counts as
// one inside a word.
constexpr int64_t RANK_HEAD = 4096;
// From this many clips under every tag a `#name` matches, the tag is tested
// per row of a walk in time order rather than driving the walk itself (as a
// clip list does: see TAG_WALK_FROM in store_search.cpp).
constexpr int64_t PICK_TAG_WALK_FROM = 2000;

struct PickTerms {
    std::string text;                      // folded; words joined by one space
    std::vector<std::string> tag_prefixes; // folded
};

PickTerms read_terms(std::string_view query) {
    PickTerms t;
    auto take = [&t](std::string_view word) {
        if (word.size() > 1 && word[0] == '#') {
            if (t.tag_prefixes.size() < PICK_TAGS) t.tag_prefixes.push_back(fold_case(word.substr(1)));
            return;
        }
        if (!t.text.empty()) t.text += ' ';
        t.text += fold_case(word);
    };
    // Words are split where the contract's white space is, as everywhere else.
    std::optional<size_t> word_start;
    for (size_t i = 0; i < query.size();) {
        const size_t at = i;
        if (is_white_space(next_code_point(query, i))) {
            if (word_start) take(query.substr(*word_start, at - *word_start));
            word_start.reset();
        } else if (!word_start) {
            word_start = at;
        }
    }
    if (word_start) take(query.substr(*word_start));
    return t;
}

// Everything that sorts after every text starting with `prefix`: 0xFF never
// occurs in UTF-8.
std::string prefix_end(const std::string& prefix) { return prefix + "\xff"; }

// The clip ids in `column` carrying a tag whose folded name starts with each
// prefix; parameters from ?20, two per prefix.
std::string tag_terms(size_t count, const char* column) {
    std::string sql;
    for (size_t i = 0; i < count; ++i) {
        const std::string lo = "?" + std::to_string(20 + 2 * i), hi = "?" + std::to_string(21 + 2 * i);
        sql += std::string(" AND ") + column +
               " IN (SELECT ct.clip_id FROM clip_tags ct JOIN tags t ON t.id = ct.tag_id WHERE t.name_key >= " + lo +
               " AND t.name_key < " + hi + ")";
    }
    return sql;
}

bool is_word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// Where `needle` occurs in `hay`: 0 none, 1 only inside words, 2 at a word's start.
int occurrence(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    int found = 0;
    // A query that starts with a sign ("-v", "@home") starts no word of its own.
    const bool starts_word = is_word_byte(static_cast<unsigned char>(needle[0]));
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
        found = 1;
        if (!starts_word || at == 0 || !is_word_byte(static_cast<unsigned char>(hay[at - 1]))) return 2;
        // A byte of a multi-byte character before: inside a word.
    }
    return found;
}

std::string_view arg_text(sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return {};
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

}  // namespace

// tessarin_pick_rank(title, content head, notes, folded query): 0 a title
// word start, 1 inside a title word, 2 a content or notes word start, 3 the
// rest (a match found by the search, further on or inside a word).
void sql_pick_rank(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    (void)argc;
    const std::string needle(arg_text(argv[3]));
    const int in_title = occurrence(fold_case(arg_text(argv[0])), needle);
    if (in_title) {
        sqlite3_result_int(ctx, in_title == 2 ? 0 : 1);
        return;
    }
    const bool word_start = occurrence(fold_case(arg_text(argv[1])), needle) == 2 ||
                            occurrence(fold_case(arg_text(argv[2])), needle) == 2;
    sqlite3_result_int(ctx, word_start ? 2 : 3);
}

void Store::write_title_key(int64_t id, const std::string& title) {
    Use s(statement("INSERT OR REPLACE INTO clip_titles (clip_id, title_key) VALUES (?, tessarin_fold(?))"));
    s->bind(1, id).bind(2, title).run();
}

std::optional<std::string> Store::mark_used(int64_t id) {
    Transaction tx(db_, health_sink(), in_bulk_, "BEGIN IMMEDIATE", [this] { require_writable(); });
    {
        Use s(statement("SELECT 1 FROM clips WHERE id = ?"));
        if (!s->bind(1, id).step()) return std::nullopt;
    }
    const std::string now = utc_timestamp(shared_->clock());
    {
        Use s(statement(
            "INSERT INTO clip_uses (clip_id, used_at) VALUES (?, ?) "
            "ON CONFLICT (clip_id) DO UPDATE SET used_at = excluded.used_at"));
        s->bind(1, id).bind(2, now).run();
    }
    tx.commit();
    note_write_ok();
    return now;
}

std::vector<Clip> Store::pick(std::string_view query, size_t limit) {
    refresh_tag_cache();
    const PickTerms terms = read_terms(query);
    std::vector<Clip> out;
    auto bind_tags = [&](Statement& s) {
        for (size_t i = 0; i < terms.tag_prefixes.size(); ++i)
            s.bind(static_cast<int>(20 + 2 * i), terms.tag_prefixes[i])
                .bind_stored(static_cast<int>(21 + 2 * i), prefix_end(terms.tag_prefixes[i]));
    };
    auto read_rows = [&](Statement& s) {
        Clip c;
        while (out.size() < limit && s.step()) {
            read_clip(s, c);
            out.push_back(c);
        }
    };
    const size_t tag_count = terms.tag_prefixes.size();
    bool tag_walk = tag_count > 0;
    for (const std::string& prefix : terms.tag_prefixes) {
        Use n(statement("SELECT count(*) FROM clip_tags ct JOIN tags t ON t.id = ct.tag_id"
                        " WHERE t.name_key >= ? AND t.name_key < ?"));
        n->bind(1, prefix).bind_stored(2, prefix_end(prefix)).step();
        if (n->integer(0) < PICK_TAG_WALK_FROM) tag_walk = false;
    }
    // "+": a test of each row, never the walk's driver.
    const std::string tags = tag_terms(tag_count, tag_walk ? "+c.id" : "c.id");

    if (terms.text.empty()) {
        // The clips used last, then the others newest first: two walks of
        // time indexes rather than a sort of every clip.
        {
            Use s(statement(std::string("SELECT ") + CLIP_COLUMNS +
                            " FROM clip_uses u JOIN clips c ON c.id = u.clip_id WHERE 1" + tags +
                            " ORDER BY u.used_at DESC, c.id DESC LIMIT ?1"));
            s->bind(1, static_cast<int64_t>(limit));
            bind_tags(*s);
            read_rows(*s);
        }
        if (out.size() < limit) {
            Use s(statement(std::string("SELECT ") + CLIP_COLUMNS +
                            " FROM clips c WHERE NOT EXISTS (SELECT 1 FROM clip_uses u WHERE u.clip_id = c.id)" +
                            tags + " ORDER BY c.created_at DESC, c.id DESC LIMIT ?1"));
            s->bind(1, static_cast<int64_t>(limit - out.size()));
            bind_tags(*s);
            read_rows(*s);
        }
        return out;
    }

    // Candidates: titles that start with the text (their index), and what
    // the search finds, newest first. Under three characters the search scans;
    // it then looks only at the newest and the last used clips.
    ClipFilter f;
    f.search = terms.text;
    attach_large_index();
    const bool short_text = count_code_points(terms.text) < 3;
    const bool reads_large_index = large_index_ && !short_text;
    std::string found;
    if (short_text) {
        // Only the newest and the last used clips: the rows of the window
        // drive the walk (rowid look-ups), each scanned once.
        found = "SELECT c.id FROM clips c WHERE c.id IN (SELECT id FROM (SELECT id FROM clips ORDER BY created_at DESC"
                " LIMIT ?12) UNION SELECT clip_id FROM (SELECT clip_id FROM clip_uses ORDER BY used_at DESC LIMIT ?12))" +
                tags + " AND (instr(tessarin_fold(c.title), ?1) OR instr(tessarin_fold(c.content), ?1)"
                " OR instr(tessarin_fold(c.notes), ?1))";
    } else {
        // The index's newest matches, by id: it yields them in that order and
        // stops at the limit, where a sort by time would read every match.
        found = "SELECT id FROM (SELECT rowid AS id FROM clips_fts WHERE clips_fts MATCH ?5" +
                tag_terms(tag_count, "+rowid") + " ORDER BY rowid DESC LIMIT ?12)" + large_matches(f);
    }
    const std::string sql =
        std::string("SELECT ") + CLIP_COLUMNS +
        " FROM clips c LEFT JOIN clip_uses u ON u.clip_id = c.id WHERE c.id IN ("
        "SELECT clip_id FROM (SELECT clip_id FROM clip_titles WHERE title_key >= ?10 AND title_key < ?11" +
        tag_terms(tag_count, tag_walk ? "+clip_id" : "clip_id") + " ORDER BY title_key LIMIT ?12)"
        " UNION " + found + ")" + tags +
        " ORDER BY tessarin_pick_rank(c.title, substr(c.content, 1, ?14), c.notes, ?1),"
        " u.used_at IS NULL, u.used_at DESC, c.created_at DESC, c.id DESC LIMIT ?13";
    Use s(statement(sql, !reads_large_index));
    s->bind(1, terms.text);
    if (!short_text) s->bind(5, fts_phrase(terms.text));
    s->bind(10, terms.text).bind_stored(11, prefix_end(terms.text)).bind(12, PICK_WORK);
    s->bind(13, static_cast<int64_t>(limit)).bind(14, RANK_HEAD);
    bind_tags(*s);
    read_rows(*s);
    return out;
}

}  // namespace tessarin::backend
