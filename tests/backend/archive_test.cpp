// Exports, imports and backups against real stores: a store seeded through the
// real service, exported on a connection of its own while the service runs,
// imported into an empty store and exported again; refused documents; the
// Markdown read back by a CommonMark parser; backups taken while clips are written.

#include "backend/archive.h"

#include <cmark.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backup.h"
#include "backend/store.h"
#include "backend_link/client.h"
#include "support/test_service.h"

namespace tessarin {
namespace {

using backend::ImportCounts;
using backend::Store;
using nlohmann::json;
namespace fs = std::filesystem;

// Owns a directory under /tmp and deletes it with its contents. The error_code overload of
// remove_all reports a failure through ec, so a failed delete does not throw out of the
// destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tessarin-archive.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. A failed open therefore marks the test as failed but does not stop it here.
std::unique_ptr<Store> open_store(const std::string& path) {
    std::string error;
    auto store = Store::open(path, &error);
    EXPECT_TRUE(store) << error;
    return store;
}

// The writer hands the document out in pieces; joining them gives the tests one string that they
// can parse, cut or alter.
std::string json_export(Store& store) {
    std::string out;
    backend::write_json_export(store, [&out](std::string_view s) { out += s; });
    return out;
}

std::string markdown_export(Store& store) {
    std::string out;
    backend::write_markdown_export(store, [&out](std::string_view s) { out += s; });
    return out;
}

// The document without what may differ between two stores: each clip's local id
// and the export's own time.
json comparable(const std::string& text) {
    // The uid stays in, so two exports compare equal only when the import kept each clip's
    // identity. JSON arrays compare in order, so the order of clips, tags and versions counts too.
    json doc = json::parse(text);
    doc.erase("exported_at");
    for (json& clip : doc["clips"]) clip.erase("id");
    return doc;
}

// Members are built in this order, so the client comes from a service that already exists. The
// service's database is reached through service.db_path(), while dir takes the stores and copies a
// test makes for itself.
class ArchiveTest : public ::testing::Test {
protected:
    testing::TestService service;
    Client client = service.client();
    TempDir dir;

    json post(const std::string& path, const json& body, long expect = 201) {
        auto r = client.request("POST", path, body.dump(), Millis(10000));
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, expect) << r->body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing.
        return json::parse(r->body, nullptr, false);
    }

    // Three tags (one unused), clips with notes, versions, two tags in a chosen
    // order, a null source, awkward characters, and a last-used tag.
    void seed() {
        auto work = client.create_tag({"Work", "#3fb950"});
        auto ideas = client.create_tag({"Ideas", "#bc8cff"});
        client.create_tag({"Unused", "#ff7b72"});
        ASSERT_TRUE(work.ok() && ideas.ok());
        post("/clips/", {{"title", "plain"}, {"content", "plain text"}, {"source", "hotkey"}});
        json two = post("/clips/", {{"title", "draft"}, {"content", "one\ntwo\n"}, {"source", nullptr}});
        const int64_t id = two["id"];
        // Both passes change the content, so the clip ends with three versions: the captured
        // "one\ntwo\n" and these two. The tag ids name Ideas before Work although Work was created
        // first, which lets the round trip tell the chosen order from the order of creation.
        for (const char* content : {"one\n2\n", "one\n2\nthree\n"}) {
            WriteResult w = client.modify_clip(id, [&](ClipPayload& p) {
                p.content = content;
                p.title = "Draft, renamed";
                p.notes = "first line\n\n# not a heading of the export\n```\n";
                p.tag_ids = {ideas->id, work->id};
            });
            ASSERT_TRUE(w.ok()) << w.error;
        }
        // The NUL is appended as a char, because inside the literal it would end the string when
        // converted from a C string, and " end" would be lost.
        post("/clips/", {{"title", "odd"},
                         {"content", std::string("tab\t\"quote\" back\\slash 😀 nul:") + '\0' + " end"},
                         {"content_type", "code"},
                         {"tag_ids", {work->id}}});
        post("/clips/", {{"title", "fences"}, {"content", "```\ninner ```` run\n``"}, {"tag_ids", {work->id}}});
        client.save_last_tag(work->id);
    }
};

// The seed's three tags and four clips are the numbers expected of the first import. The second
// import sees the same uids and must count all four clips as skipped.
TEST_F(ArchiveTest, RoundTripKeepsEverythingAndASecondImportAddsNothing) {
    seed();
    // The export reads while the service runs, on its own connection.
    auto source = open_store(service.db_path());
    const std::string first = json_export(*source);
    json doc = json::parse(first);
    EXPECT_EQ(doc["format"], "tessarin-export");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["last_tag"], "Work");
    EXPECT_EQ(doc["tags"].size(), 3u);
    ASSERT_EQ(doc["clips"].size(), 4u);
    // The draft was the second clip created, and the export lists it second.
    const json& draft = doc["clips"][1];
    EXPECT_EQ(draft["tags"], json::parse(R"([{"name":"Ideas","color":"#bc8cff"},{"name":"Work","color":"#3fb950"}])"));
    ASSERT_EQ(draft["versions"].size(), 3u);
    // The export lists versions from oldest to newest, while list_versions further down returns
    // the newest first.
    EXPECT_EQ(draft["versions"][0]["content"], "one\ntwo\n");
    EXPECT_EQ(draft["versions"][0]["change_summary"], "Initial capture");
    EXPECT_EQ(draft["versions"][2]["content"], "one\n2\nthree\n");
    EXPECT_TRUE(draft["source"].is_null());
    // A set drops duplicates, so a size of 4 shows that the four clips have four different uids.
    std::set<std::string> uids;
    for (const json& c : doc["clips"]) uids.insert(c["uid"].get<std::string>());
    EXPECT_EQ(uids.size(), 4u);

    auto target = open_store(dir / "copy.db");
    ImportCounts counts;
    // The returned fault is empty on success, hence ASSERT_FALSE here and in the other tests.
    auto fault = backend::import_export(*target, first, &counts);
    ASSERT_FALSE(fault) << fault->message;
    EXPECT_EQ(counts.added, 4);
    EXPECT_EQ(counts.skipped, 0);
    EXPECT_EQ(counts.tags_created, 3);
    const std::string second = json_export(*target);
    EXPECT_EQ(comparable(second), comparable(first));

    // Importing the export of the copy changes nothing: every clip is known.
    fault = backend::import_export(*target, second, &counts);
    ASSERT_FALSE(fault) << fault->message;
    // The same counts variable held 4 added and 3 tags after the first import, so the zeros also
    // show that a call sets the counters anew and does not add to them.
    EXPECT_EQ(counts.added, 0);
    EXPECT_EQ(counts.skipped, 4);
    EXPECT_EQ(counts.tags_created, 0);
    EXPECT_EQ(comparable(json_export(*target)), comparable(first));

    // The imported history goes on as the store's own.
    Clip after;
    // The copy started empty and took the clips in document order, so the draft has local id 2
    // here as well.
    Clip draft_copy = *target->get_clip(2);
    ClipPayload f{draft_copy.title, "one\n2\n3\n", *draft_copy.content_type, draft_copy.source,
                  draft_copy.notes, {}};
    // The payload names tags by local id, so the clip's present ones are passed back in their
    // order; an empty list would not describe the clip as it stands.
    for (const auto& t : draft_copy.tags) f.tag_ids.push_back(t.id);
    ASSERT_EQ(target->update_clip(2, f, &after, nullptr), backend::WriteStatus::ok);
    auto versions = *target->list_versions(2);
    ASSERT_EQ(versions.size(), 4u);
    // Three versions came with the import, so the edit must continue the numbering at 4, with the
    // imported newest version right behind it.
    EXPECT_EQ(versions[0].version_number, 4);
    EXPECT_EQ(versions[1].content, "one\n2\nthree\n");
}

TEST_F(ArchiveTest, TagsMatchByNameAndKeepTheirColour) {
    auto store = open_store(dir / "tags.db");
    Tag existing;
    ASSERT_EQ(store->create_tag("Work", "#3fb950", &existing), backend::WriteStatus::ok);
    // "WORK" matches the existing "Work", whose colour stays #3fb950 despite the #000000 given
    // here. " new " is trimmed and created as "new", and "New" then matches it, so the clip gets
    // two tags and not three. With "unused" that makes two tags created and three in the store.
    // The last_tag "NEW" finds "new" in the same way, regardless of case.
    const std::string doc = R"({"format":"tessarin-export","version":1,"last_tag":"NEW",
"tags":[{"name":"unused","color":"#FF7B72"}],
"clips":[{"uid":"a","title":"t","content":"c","created_at":"2024-02-03T04:05:06.5",
 "tags":[{"name":"WORK","color":"#000000"},{"name":" new ","color":"#bc8cff"},{"name":"New"}]}]})";
    ImportCounts counts;
    auto fault = backend::import_export(*store, doc, &counts);
    ASSERT_FALSE(fault) << fault->message;
    EXPECT_EQ(counts.tags_created, 2);
    auto tags = store->list_tags();
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].color, "#3fb950");  // kept
    EXPECT_EQ(tags[1].name, "unused");
    // The colour is stored in the letter case the document used.
    EXPECT_EQ(tags[1].color, "#FF7B72");
    EXPECT_EQ(tags[2].name, "new");
    auto clip = store->get_clip(1);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->tags.size(), 2u);
    EXPECT_EQ(clip->tags[0].id, existing.id);
    EXPECT_EQ(clip->tags[1].name, "new");
    EXPECT_EQ(clip->created_at, "2024-02-03T04:05:06.5");
    // No last-used tag yet: the document's becomes the store's.
    EXPECT_EQ(store->get_setting("last_tag"), std::to_string(tags[2].id));
    // A writer without history or type: the content becomes version 1.
    auto versions = *store->list_versions(1);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].change_summary, "Initial capture");
    // The clip in the document has no content_type, and the import fills in "text".
    EXPECT_EQ(clip->content_type, "text");
}

TEST_F(ArchiveTest, RefusedDocumentsWriteNothing) {
    seed();
    auto source = open_store(service.db_path());
    const std::string good = json_export(*source);
    auto target = open_store(dir / "target.db");
    // Cuts the good export just before the comma that leads to clip 2 and closes the array and the
    // object again. What is left is a valid document with the first seeded clip, so the target
    // starts with one clip and a known number of tags.
    auto baseline = backend::import_export(*target, good.substr(0, good.find(",\n{\"id\":2")) + "\n]}", nullptr);
    ASSERT_FALSE(baseline) << baseline->message;
    ASSERT_EQ(target->count_clips({}), 1);
    const int64_t tags_before = static_cast<int64_t>(target->list_tags().size());

    // This cut falls one character later than the baseline's and keeps the comma, so the given
    // text follows the first clip. That clip is already in the target and would be skipped.
    // Passing two clips joined by a comma makes the last one number 3, which is how the expected
    // messages count.
    auto with_second_clip = [&](const std::string& clip) {
        return good.substr(0, good.find("\n{\"id\":2")) + "\n" + clip + "\n]}";
    };
    // The tag "Brand new" is not in the target, so a refused document that had still created it
    // would show up in the tag count.
    const std::string fine =
        R"({"uid":"new-1","title":"t","content":"c","created_at":"2024-01-01T00:00:00","tags":[{"name":"Brand new"}]})";
    // Each document is built by a function when its case runs. The expected text is a fragment of
    // the message, and not_json separates text that fails to parse, such as "hello", from valid
    // JSON with the wrong contents, such as [1,2].
    const struct {
        const char* name;
        std::function<std::string()> document;
        const char* expected;
        bool not_json;
    } cases[] = {
        {"truncated", [&] { return good.substr(0, good.size() * 2 / 3); }, "ends before the export does", true},
        {"newer version", [&] { return std::regex_replace(good, std::regex("\"version\":1,"), "\"version\":2,"); },
         "newer Tessarin: export format version 2", false},
        {"not JSON", [] { return std::string("hello"); }, "not valid JSON", true},
        {"another format", [] { return std::string(R"({"format":"other","version":1,"clips":[]})"); },
         "'format' is not \"tessarin-export\"", false},
        {"no clips", [] { return std::string(R"({"format":"tessarin-export","version":1})"); }, "no 'clips'", false},
        {"not an object", [] { return std::string("[1,2]"); }, "not a JSON object", false},
        {"second clip lacks content",
         [&] { return with_second_clip(fine + ",\n" + R"({"uid":"b","title":"t","created_at":"2024-01-01T00:00:00"})"); },
         "clip 3 (uid b): no 'content' member", false},
        {"bad colour", [&] { return with_second_clip(std::regex_replace(fine, std::regex("\"Brand new\""), "\"x\",\"color\":\"red\"")); },
         "six hexadecimal digits", false},
        {"bad time", [&] { return with_second_clip(std::regex_replace(fine, std::regex("2024-01-01T00"), "2024-13-01T00")); },
         "'created_at' must be a UTC time", false},
        {"versions out of order",
         [&] {
             // The numbers must rise strictly: a 2 followed by another 2 is refused.
             return with_second_clip(R"({"uid":"v","title":"t","content":"b","created_at":"2024-01-01T00:00:00","versions":[
{"version_number":2,"created_at":"2024-01-01T00:00:00","content":"a"},
{"version_number":2,"created_at":"2024-01-01T00:00:00","content":"b"}]})");
         },
         "version numbers must rise", false},
        {"newest version differs",
         [&] {
             // The clip's content is "b" but its last version holds "a"; the two must agree, since
             // the newest version is the current content.
             return with_second_clip(R"({"uid":"v","title":"t","content":"b","created_at":"2024-01-01T00:00:00","versions":[
{"version_number":1,"created_at":"2024-01-01T00:00:00","content":"a"}]})");
         },
         "newest version's content differs", false},
        // Sorted members: the clips come first, yet the version is what is reported.
        {"newer version after clips",
         [] { return std::string(R"({"clips":[{"no":"uid"}],"format":"tessarin-export","version":7})"); },
         "newer Tessarin", false},
        {"title too long",
         [&] { return with_second_clip(std::regex_replace(fine, std::regex("\"title\":\"t\""), "\"title\":\"" + std::string(1001, 'x') + "\"")); },
         "longer than 1000 characters", false},
        {"one uid twice",
         [&] { return with_second_clip(fine + ",\n" + std::regex_replace(fine, std::regex("\"title\":\"t\""), "\"title\":\"u\"")); },
         "clip 3 (uid new-1): its uid is already used by an earlier clip", false},
    };
    // All cases share one target, so anything a refused document left behind would break the
    // counts of its own case and of those after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImportCounts counts;
        auto fault = backend::import_export(*target, c.document(), &counts);
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->message.find(c.expected), std::string::npos) << fault->message;
        // The message must fit on one line, even when the document it complains about spans
        // several.
        EXPECT_EQ(fault->message.find('\n'), std::string::npos) << fault->message;
        EXPECT_EQ(fault->not_json, c.not_json);
        EXPECT_EQ(target->count_clips({}), 1);
        EXPECT_EQ(static_cast<int64_t>(target->list_tags().size()), tags_before);
    }
    // The store is still usable after the refusals.
    ImportCounts counts;
    // The unaltered clip is accepted, which shows that the variants above were refused for what
    // was changed in them. The one tag created also confirms that "Brand new" was not left over
    // from an earlier case.
    ASSERT_FALSE(backend::import_export(*target, with_second_clip(fine), &counts));
    EXPECT_EQ(counts.added, 1);
    EXPECT_EQ(counts.tags_created, 1);
}

// The text of a node's inline children, as a reader sees it.
std::string inline_text(cmark_node* node) {
    // Text and code nodes carry a literal; emphasis or links have none, so their children are
    // walked instead. A soft line break has neither and adds nothing.
    std::string text;
    for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
        if (const char* literal = cmark_node_get_literal(c)) text += literal;
        else text += inline_text(c);
    }
    return text;
}

TEST_F(ArchiveTest, MarkdownStaysWellFormedAroundBacktickRuns) {
    auto store = open_store(dir / "md.db");
    Tag code, star;
    store->create_tag("code", "#4f8ef7", &code);
    // The name is full of Markdown syntax, so it comes back as the same plain text only if the
    // export escapes it in the heading.
    store->create_tag("*not* [a link] # `x`", "#4f8ef7", &star);
    struct Seed {
        std::string title, content;
        std::vector<int64_t> tags;
        std::optional<std::string> notes;
    };
    // In CommonMark a line holding only ``` closes a fence of three backticks, so the first clip's
    // content would spill out of a block fenced that way. Its notes open a fence that is never
    // closed, which must not swallow what follows them.
    const std::vector<Seed> seeds = {
        {"three", "before\n```\nafter", {code.id}, "```\nunclosed fence in the notes"},
        {"five and more", "``````` seven ``` three `````", {code.id, star.id}, std::nullopt},
        {"ends in backticks", "tail ``", {star.id}, "# looks like a heading"},
        {"two\nlines", "", {}, std::nullopt},
        {"", "   indented\n\n\n~~~\nnot a fence for backticks\n", {}, std::nullopt},
    };
    for (const Seed& s : seeds)
        store->create_clip({s.title, s.content, "text", std::string("hotkey"), s.notes, s.tags}, nullptr, nullptr);

    const std::string md = markdown_export(*store);
    cmark_node* doc = cmark_parse_document(md.data(), md.size(), CMARK_OPT_DEFAULT);
    ASSERT_TRUE(doc);
    // Every block sits at the top level: sections, clip headings, and for each
    // clip its line, its notes and its content block.
    std::vector<std::string> sections, titles, contents;
    int quotes = 0;
    for (cmark_node* n = cmark_node_first_child(doc); n; n = cmark_node_next(n)) {
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_HEADING:
                if (cmark_node_get_heading_level(n) == 2) sections.push_back(inline_text(n));
                if (cmark_node_get_heading_level(n) == 3) titles.push_back(inline_text(n));
                break;
            case CMARK_NODE_CODE_BLOCK: contents.push_back(cmark_node_get_literal(n)); break;
            case CMARK_NODE_BLOCK_QUOTE: ++quotes; break;
            case CMARK_NODE_PARAGRAPH: break;
            // Any other block at the top level, such as a list or a thematic break, would mean
            // that some clip's text had escaped from its own block.
            default: ADD_FAILURE() << "unexpected block " << cmark_node_get_type_string(n);
        }
    }
    cmark_node_free(doc);
    // Sections follow the order in which the tags were created, and clips without a tag come last.
    EXPECT_EQ(sections, (std::vector<std::string>{"code", "*not* [a link] # `x`", "Untagged"}));
    // A clip with two tags is in both sections.
    EXPECT_EQ(titles, (std::vector<std::string>{"three", "five and more", "five and more", "ends in backticks",
                                                "two lines", "(untitled)"}));
    // Notes are written as block quotes. Two seeds have notes, "three" and "ends in backticks",
    // and each has a single tag, so each quote appears once.
    EXPECT_EQ(quotes, 2);
    ASSERT_EQ(contents.size(), 6u);
    // Maps the six blocks to the five seeds. The section "code" holds seeds 0 and 1, the second
    // tag's section holds 1 and 2, and "Untagged" holds 3 and 4.
    const int order[] = {0, 1, 1, 2, 3, 4};
    for (size_t i = 0; i < contents.size(); ++i) {
        std::string expected = seeds[order[i]].content;
        // cmark ends a non-empty code block with a newline, so "tail ``" reads back with one
        // added, while empty content stays empty.
        if (!expected.empty() && expected.back() != '\n') expected += '\n';
        EXPECT_EQ(contents[i], expected) << i;
    }
}

TEST_F(ArchiveTest, StoresOfTheFirstSchemaGetIdentifiers) {
    const std::string path = dir / "old.db";
    {
        // The inner scope closes the store before the file is opened directly through SQLite and
        // its tables are altered.
        auto store = open_store(path);
        for (int i = 0; i < 3; ++i)
            store->create_clip({"t", "c" + std::to_string(i), "text", {}, {}, {}}, nullptr, nullptr);
    }
    // Back to the first schema, as an earlier Tessarin left it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // SQLite refuses to drop a column that an index uses, so each index goes before its column.
    // Setting user_version back to 1 makes the next open treat the file as the first schema and
    // upgrade it.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP INDEX clips_by_uid; ALTER TABLE clips DROP COLUMN uid;"
                           "DROP INDEX clips_large; ALTER TABLE clips DROP COLUMN text_key;"
                           "DROP TABLE capture_keys; DROP TABLE search_epoch; DROP TABLE id_floor;"
                           "CREATE INDEX clips_unindexed ON clips (id) WHERE indexed = 0;"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto store = open_store(path);
    json doc = json::parse(json_export(*store));
    std::set<std::string> uids;
    for (const json& c : doc["clips"]) {
        // regex_match must cover the whole string, so a uid is exactly 32 lowercase hexadecimal
        // digits.
        EXPECT_TRUE(std::regex_match(c["uid"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << c["uid"];
        uids.insert(c["uid"].get<std::string>());
    }
    EXPECT_EQ(uids.size(), 3u);
}

// Bytes that are not UTF-8 (a database written around the service) still give
// a document that reads back.
TEST_F(ArchiveTest, TextThatIsNotUtf8ExportsAsReplacementCharacters) {
    const std::string path = dir / "bytes.db";
    {
        auto store = open_store(path);
        store->create_clip({"t", "c", "text", {}, {}, {}}, nullptr, nullptr);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The bytes are "Ca" and then C3, which opens a two-byte UTF-8 sequence that never ends. The
    // CAST stores them as text without checking, and the export must turn the stray byte into
    // U+FFFD, written EF BF BD in UTF-8.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE clips SET title = CAST(X'4361C3' AS TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto store = open_store(path);
    const std::string text = json_export(*store);
    // The parser itself rejects invalid UTF-8, so getting past parse already shows that the raw
    // byte did not reach the document.
    EXPECT_EQ(json::parse(text)["clips"][0]["title"], "Ca\xEF\xBF\xBD");
    auto copy = open_store(dir / "bytes-copy.db");
    auto fault = backend::import_export(*copy, text, nullptr);
    EXPECT_FALSE(fault) << fault->message;
}

TEST_F(ArchiveTest, BackupWhileClipsAreWrittenHoldsEveryAnsweredClip) {
    constexpr int WRITES = 1000;
    std::mutex mutex;
    std::vector<int64_t> answered;
    // Writes through the service while the main thread copies the database. An ASSERT that fails
    // in here leaves only this lambda, not the test.
    std::thread writer([&] {
        for (int i = 0; i < WRITES; ++i) {
            WriteResult w = client.create_clip("clip " + std::to_string(i));
            ASSERT_TRUE(w.ok()) << w.error;
            std::lock_guard lock(mutex);
            // An id is noted only after the service has answered, so any id in the list belongs to
            // a clip that a backup started later has to contain.
            answered.push_back(w.clip->id);
        }
    });
    auto answered_now = [&] {
        std::lock_guard lock(mutex);
        return answered;
    };
    while (answered_now().size() < WRITES / 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken after at least 250 answers and before the backup starts. These are the clips the copy
    // must hold; later ones may or may not be in it.
    const std::vector<int64_t> before = answered_now();
    std::string error;
    const std::string copy = dir / "backup.db";
    ASSERT_TRUE(backend::backup_database(service.db_path(), copy, &error)) << error;
    // Counted before the join: fewer than 1000 answers at this point means the writer was still
    // busy when the backup finished.
    const size_t during = answered_now().size();
    writer.join();
    EXPECT_LT(during, size_t(WRITES)) << "the backup did not overlap the writes";

    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No write-ahead log lies beside the copy, so the single file is the whole backup.
    EXPECT_FALSE(fs::exists(copy + "-wal"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Gives the first column of the first row, or an empty string when there is no row.
    auto single_text = [db](const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        std::string out = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
        sqlite3_finalize(s);
        return out;
    };
    EXPECT_EQ(single_text("PRAGMA integrity_check"), "ok");
    // rfind with position 0 tests for a prefix. A clip missing from the copy gives an empty
    // string, which lacks the prefix "clip " and fails.
    for (int64_t id : before)
        ASSERT_EQ(single_text("SELECT content FROM clips WHERE id = " + std::to_string(id)).rfind("clip ", 0), 0u) << id;
    sqlite3_close(db);

    // Never over the database itself.
    EXPECT_FALSE(backend::backup_database(service.db_path(), service.db_path(), &error));
    EXPECT_NE(error.find("the database itself"), std::string::npos) << error;
}

TEST_F(ArchiveTest, DailyBackupKeepsTheLastSeven) {
    client.create_clip("kept");
    const std::string folder = dir / "backups";
    fs::create_directory(folder);
    // Opened up to 0755 on purpose: the check near the end expects the backup to have narrowed the
    // folder to its owner, 0700.
    fs::permissions(folder, fs::perms(0755));
    // The first two names are not dated backups and must survive the clean-up. The ".partial" file
    // looks like an unfinished copy and is expected to be gone at the end.
    for (const char* other : {"notes.txt", "tessarin-latest.db", "tessarin-2025-12-31.db.partial"})
        std::ofstream(folder + "/" + other) << "x";

    std::string error;
    // Ten daily copies with a limit of seven: those of days 1 to 3 are removed and days 4 to 10
    // remain.
    for (int day = 1; day <= 10; ++day) {
        char name[16];
        std::snprintf(name, sizeof name, "2026-01-%02d", day);
        ASSERT_TRUE(backend::daily_backup(service.db_path(), folder, name, 7, &error)) << error;
    }
    // A second start on the same day makes no second copy.
    const auto made = fs::last_write_time(folder + "/tessarin-2026-01-10.db");
    ASSERT_TRUE(backend::daily_backup(service.db_path(), folder, "2026-01-10", 7, &error)) << error;
    // Writing the copy again would give it a newer modification time.
    EXPECT_EQ(fs::last_write_time(folder + "/tessarin-2026-01-10.db"), made);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // A directory iterator promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "tessarin-2026-01-04.db", "tessarin-2026-01-05.db",
                                               "tessarin-2026-01-06.db", "tessarin-2026-01-07.db",
                                               "tessarin-2026-01-08.db", "tessarin-2026-01-09.db",
                                               "tessarin-2026-01-10.db", "tessarin-latest.db"}));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/tessarin-2026-01-10.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The backup opens as an ordinary store and holds the one clip created at the start.
    auto copy = open_store(folder + "/tessarin-2026-01-10.db");
    EXPECT_EQ(copy->count_clips({}), 1);
}

}  // namespace
}  // namespace tessarin
