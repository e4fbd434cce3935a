// Records, segments, content files, snapshots and acknowledgements on a real
// folder, read back as another machine would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "backend/archive.h"
#include "backend/store.h"
#include "device.h"
#include "sync/log.h"
#include "sync/record.h"

namespace tessarin::sync::testing {
namespace {

namespace fs = std::filesystem;


const std::string DEV(32, '1'), OTHER(32, '2');

// A record with the members that every kind has. The device is a valid id, and the uid is spelled
// out again in the test of hostile records, which replaces it in the encoded line, so the two must
// stay the same.
Record base(Kind kind, int64_t seq = 1) {
    Record r;
    r.device = DEV;
    r.seq = seq;
    r.hlc = {1'800'000'000'000, 3};
    r.kind = kind;
    r.uid = "5e1fc9a644d41803c5c448c0104e3d36";
    return r;
}

// One record of each kind, in an order other tests rely on: they pick by index, such as 1 for
// version_added, 2 for title_changed, 4 for notes_changed, 5 for clip_deleted, 6 for clip_used and
// 7 for tag_created. Add new kinds at the end.
std::vector<Record> one_of_each() {
    std::vector<Record> out;
    Record created = base(Kind::clip_created);
    created.version = Version{"v1", "2026-12-15T03:36:05.123456", "text", "one\ntwo \"quoted\" \u00e9\0end", {}};
    // Set again with an explicit length, because the literal above ends at its zero byte when it
    // is turned into a string. The content then has a line feed, quotes, a two-byte character and
    // a zero byte to encode.
    created.version->content = std::string("one\ntwo \"quoted\" \xc3\xa9\0end", 22);
    created.created_at = "2026-12-15T03:36:05.123456";
    created.source = "hotkey";
    created.title = "Draft";
    created.tags = {"t1", "t2"};
    created.notes = "check";
    out.push_back(created);
    Record version = base(Kind::version_added);
    version.version = Version{"v2", "2026-12-15T03:36:06", "text", "", {}};
    out.push_back(version);
    Record title = base(Kind::title_changed);
    // An empty title is a value of its own and is written into the line; the hostile cases look
    // for it there.
    title.title = "";
    out.push_back(title);
    Record tags = base(Kind::tags_changed);
    out.push_back(tags);
    Record notes = base(Kind::notes_changed);
    notes.replaces = {Stamp{{5, 1}, OTHER}};
    out.push_back(notes);
    Record deleted = base(Kind::clip_deleted);
    deleted.title = "Draft";
    deleted.seen_versions = {"v1", "v2"};
    out.push_back(deleted);
    Record used = base(Kind::clip_used);
    used.used_at = "2026-12-15T03:36:05";
    out.push_back(used);
    Record tag = base(Kind::tag_created);
    tag.name = "Work";
    tag.color = "#3fb950";
    tag.match_name = true;
    out.push_back(tag);
    Record renamed = base(Kind::tag_renamed);
    renamed.name = "Job";
    out.push_back(renamed);
    Record recoloured = base(Kind::tag_recoloured);
    recoloured.color = "#000000";
    out.push_back(recoloured);
    Record tag_deleted = base(Kind::tag_deleted);
    tag_deleted.name = "Job";
    out.push_back(tag_deleted);
    // Numbers the records from 1 in list order, so title_changed at index 2 has seq 3, the number
    // the "seq zero" case replaces.
    for (size_t i = 0; i < out.size(); ++i) out[i].seq = int64_t(i + 1);
    return out;
}

TEST(SyncRecords, EveryKindRoundTrips) {
    for (const Record& r : one_of_each()) {
        SCOPED_TRACE(std::string(kind_name(r.kind)));
        const std::string line = encode_record(r);
        // A segment holds one record to a line, so a line feed in the content must be escaped.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = decode_record(line);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, r);
    }
}

TEST(SyncRecords, HostileRecordsAreRefusedWithTheirFault) {
    const std::string good = encode_record(one_of_each()[2]);  // title_changed
    // Changes one spot of a valid line, so the fault reported can only come from that spot. The
    // text looked for must be in the line: if it is not, the EXPECT names it and replace() then
    // throws.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string name, line, fault;
    };
    // A hundred arrays inside an object, well past the limit of 64 levels.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // The lengths lie one past their limits: 1001 characters for a title of at most 1000, and 201
    // for a uid of at most 200. Each fault is matched as part of the message, so the wording
    // around it may change.
    const std::vector<Case> cases = {
        {"not JSON", "{\"device\":", "not valid JSON"},
        {"nested too deep", "{\"x\":" + deep + "}", "nested more than 64"},
        {"invalid UTF-8", with("\"title\":\"\"", "\"title\":\"\xff\xfe\""), "not valid JSON"},
        {"unknown kind", with("title_changed", "clip_exploded"), "unknown kind"},
        {"device id", with(DEV, "not-a-device"), "'device' is not a device id"},
        {"seq zero", with("\"seq\":3", "\"seq\":0"), "'seq' is out of range"},
        {"title too long", with("\"title\":\"\"", "\"title\":\"" + std::string(1001, 'x') + "\""), "longer than 1000"},
        {"uid too long", with("5e1fc9a644d41803c5c448c0104e3d36", std::string(201, 'u')), "'uid' is longer than 200"},
        {"title not text", with("\"title\":\"\"", "\"title\":7"), "'title' must be text"},
        {"clock", with("[1800000000000,3]", "[-1,3]"), "out of range"},
    };
    for (const Case& c : cases) {
        auto r = decode_record(c.line);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.name << ": " << r.error();
    }
    // Members checked per kind: tag names, colours, times, a text version's content.
    Record tag = one_of_each()[7];
    tag.name = std::string(201, 'n');
    EXPECT_FALSE(decode_record(encode_record(tag)).ok());
    // Made valid again, so that the colour is the only fault left.
    tag.name = "ok";
    tag.color = "red";
    EXPECT_FALSE(decode_record(encode_record(tag)).ok());
    Record used = one_of_each()[6];
    used.used_at = "yesterday";
    EXPECT_FALSE(decode_record(encode_record(used)).ok());
    Record image = one_of_each()[1];
    image.version->content_type = "image/png";  // without a content file
    EXPECT_FALSE(decode_record(encode_record(image)).ok());
}

TEST(SyncRecords, DamagedRecordsAndStatesAreReadOrRefusedCleanly) {
    // Every record kind and a full clip state, with bytes changed, cut or
    // repeated at random: each reads as some valid value or is refused with a
    // message (the sanitizer build watches the rest).
    std::vector<std::string> lines;
    for (const Record& r : one_of_each()) lines.push_back(encode_record(r));
    // Built from the clip's creation, a notes change and a deletion, so that the encoded state has
    // versions, notes and a delete to damage.
    ClipState state = clip_delta(one_of_each()[0]);
    join(state, clip_delta(one_of_each()[4]));
    join(state, clip_delta(one_of_each()[5]));
    lines.push_back(encode_state(state));
    lines.push_back(encode_state(tag_delta(one_of_each()[7])));
    // A fixed seed, with plain remainders in place of the library's distributions, whose results
    // differ between implementations: a failing line comes up again on the next run.
    std::mt19937 rng(7);
    for (int i = 0; i < 5'000; ++i) {
        std::string line = lines[rng() % lines.size()];
        // One damage per round, and each starting line has at least one character, so the
        // remainders never divide by zero. A cut may leave an empty line; a repeat copies up to 39
        // bytes in front of themselves.
        switch (rng() % 3) {
            case 0: line[rng() % line.size()] = char(rng() % 256); break;
            case 1: line.resize(rng() % line.size()); break;
            case 2: {
                const size_t at = rng() % line.size();
                line.insert(at, line.substr(at, rng() % 40));
                break;
            }
        }
        auto record = decode_record(line);
        if (!record.ok()) {
            EXPECT_FALSE(record.error().empty());
        }
        // Each damaged line goes through both decoders, whichever kind it was, so a state is also
        // tried as a record and a record as a state.
        auto decoded = decode_state(line);
        if (!decoded.ok()) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

// --- The folder ---

struct SyncFolder : ::testing::Test {
    std::string dir = temp_folder("log");
    void SetUp() override { ASSERT_TRUE(create_folder(dir, std::nullopt).ok()); }
    void TearDown() override { fs::remove_all(dir); }

    // Opens the log of `device` without a key. A small `limit` makes the writer start new segments
    // early, so a few records are enough to get several files.
    std::unique_ptr<LogWriter> writer(const std::string& device = DEV, size_t limit = SEGMENT_LIMIT) {
        auto w = LogWriter::open(dir, device, std::nullopt, WriterOptions{limit});
        EXPECT_TRUE(w.ok()) << w.error();
        return w.ok() ? std::move(*w) : nullptr;
    }
    // Valid clips with consecutive numbers from `first` on. The first number has to follow the
    // last one in the log they are appended to, or the writer refuses them.
    std::vector<Record> numbered(size_t n, int64_t first = 1, const std::string& content = "text") {
        std::vector<Record> out;
        for (size_t i = 0; i < n; ++i) {
            Record r = base(Kind::clip_created, first + int64_t(i));
            r.uid = "clip" + std::to_string(first + int64_t(i));
            r.version = Version{"v" + std::to_string(first + int64_t(i)), "2026-12-15T03:36:05", "text", content, {}};
            r.created_at = "2026-12-15T03:36:05";
            out.push_back(r);
        }
        return out;
    }
    // Segment names have eight digits with leading zeros: 1 becomes 00000001.jsonl.
    std::string segment(int64_t n, const std::string& device = DEV) {
        std::string name = std::to_string(n);
        return dir + "/devices/" + device + "/segments/" + std::string(8 - name.size(), '0') + name + ".jsonl";
    }
    static void append(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SyncFolder, RecordsWrittenAreReadInOrderAcrossSegments) {
    auto w = writer(DEV, 2000);
    auto records = numbered(40);
    // Six appends, five of seven records and a last one of five. Each part is a copy, because
    // append() takes a vector it may change.
    for (size_t i = 0; i < records.size(); i += 7) {
        std::vector<Record> part(records.begin() + long(i), records.begin() + long(std::min(i + 7, records.size())));
        ASSERT_TRUE(w->append(part).ok());
    }
    EXPECT_GT(w->segment_number(), 2);  // closed at the size limit
    FolderReader reader(dir, OTHER, std::nullopt);
    std::vector<Record> got;
    // Forty records at nine a poll take five rounds. The other five show that nothing is delivered
    // twice, since the whole result must equal what was written.
    for (int i = 0; i < 10; ++i)
        for (DeviceRead& r : reader.poll(9)) {
            EXPECT_TRUE(r.error.empty()) << r.error;
            got.insert(got.end(), r.records.begin(), r.records.end());
        }
    EXPECT_EQ(got, records);
    EXPECT_EQ(folder_sequence(dir, DEV, std::nullopt).value(), 40);
    // Its own records are not read back by the writing device.
    EXPECT_TRUE(FolderReader(dir, DEV, std::nullopt).poll().empty());
}

TEST_F(SyncFolder, AnIncompleteOrTornLineIsLeftForLater) {
    auto w = writer();
    auto records = numbered(3);
    ASSERT_TRUE(w->append(records).ok());
    const std::string path = segment(1);
    const std::string whole = read(path);
    // The carrying program has copied all but the end of the last line.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << whole.substr(0, whole.size() - 10);
    FolderReader reader(dir, OTHER, std::nullopt);
    auto first = reader.poll();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].records.size(), 2u);
    // A line with its line feed but a wrong checksum (a torn copy) waits too.
    std::string torn = whole;
    // Thirty bytes from the end is still within the last line, so the first two records stay as
    // they were.
    torn[torn.size() - 30] ^= 1;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << torn;
    // The same reader goes on behind the two records it gave before and meets only the torn line.
    // It reports that it is waiting, not an error, because the rest of the copy may still arrive.
    auto second = reader.poll();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].records.empty());
    EXPECT_TRUE(second[0].waiting);
    EXPECT_TRUE(second[0].error.empty());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << whole;
    // Only the third record comes now: waiting did not move the reader past it, nor back to the
    // start.
    auto third = reader.poll();
    ASSERT_EQ(third.size(), 1u);
    ASSERT_EQ(third[0].records.size(), 1u);
    EXPECT_EQ(third[0].records[0], records[2]);
}

TEST_F(SyncFolder, ASegmentOfANewerFormatIsAClearError) {
    auto w = writer();
    auto records = numbered(1);
    ASSERT_TRUE(w->append(records).ok());
    std::string text = read(segment(1));
    const std::string header = text.substr(0, text.find('\n'));
    std::string payload = header.substr(0, header.rfind(' '));
    // The text replaced, "version":1 with its quotes, is 11 characters long. The new header gets a
    // matching checksum, so it is refused for its version and not as a torn line.
    payload.replace(payload.find("\"version\":1"), 11, "\"version\":2");
    std::ofstream(segment(1), std::ios::trunc | std::ios::binary)
        << payload << ' ' << checksum(payload) << '\n'
        << text.substr(text.find('\n') + 1);
    auto reads = FolderReader(dir, OTHER, std::nullopt).poll();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].records.empty());
    EXPECT_NE(reads[0].error.find("newer Tessarin (sync format version 2"), std::string::npos) << reads[0].error;
}

TEST_F(SyncFolder, TheCarryingProgramsFilesAreIgnored) {
    auto w = writer();
    auto records = numbered(2);
    ASSERT_TRUE(w->append(records).ok());
    const std::string seg = dir + "/devices/" + DEV + "/segments/";
    const std::string junk = "garbage that is no segment\n";
    // Temporary files, conflict copies and partial downloads, several of them around the number 2
    // that would follow the real segment. Reading any of them as a segment would meet the junk
    // text and show up as an error or a wait.
    for (const char* name : {".syncthing.00000002.jsonl.tmp", ".~00000002.jsonl", "~00000002.jsonl",
                                    "00000002.sync-conflict-20261215-033605-ABCDEFG.jsonl", "00000002.jsonl.part",
                                    "00000002.jsonl.partial", ".tessarin-0123.tmp"})
        append(seg + name, junk);
    // The same for folders: neither name is a device id, though the second begins with one, so
    // devices() must not list them.
    fs::create_directories(dir + "/devices/.syncthing.tmp");
    fs::create_directories(dir + "/devices/" + OTHER + ".sync-conflict-20261215-033605-ABCDEFG");
    append(dir + "/devices/" + DEV + "/blobs/.syncthing." + std::string(64, 'a') + ".tmp", junk);
    FolderReader reader(dir, OTHER, std::nullopt);
    auto reads = reader.poll();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].error.empty()) << reads[0].error;
    EXPECT_EQ(reads[0].records, records);
    EXPECT_EQ(reader.devices(), std::vector<std::string>{DEV});
}

TEST_F(SyncFolder, ContentFilesAreWrittenFirstCheckedAndAwaited) {
    auto w = writer();
    std::vector<Record> records = numbered(1);
    records[0].version->content_type = "image/png";
    records[0].version->content = std::string("\x89PNG\0\1\2", 7);
    // The append writes the content file and puts its name into the caller's record, which is why
    // the name can be read from records[0] below.
    ASSERT_TRUE(w->append(records).ok());
    const std::string blob = dir + "/devices/" + DEV + "/blobs/" + records[0].version->blob;
    EXPECT_EQ(records[0].version->blob, content_name(records[0].version->content, nullptr));
    EXPECT_EQ(read(blob), records[0].version->content);

    // Not here yet: the record waits for it.
    fs::rename(blob, blob + ".held");
    FolderReader reader(dir, OTHER, std::nullopt);
    auto waiting = reader.poll();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(waiting[0].waiting);
    EXPECT_TRUE(waiting[0].records.empty());
    // Not what its name says: refused.
    std::ofstream(blob, std::ios::binary) << "other bytes";
    // A file that is there with the wrong bytes is an error, unlike one that is missing, which
    // only makes the reader wait.
    auto bad = reader.poll();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].error.find("does not match its name"), std::string::npos) << bad[0].error;
    // The rename puts the true file over the false one. The same reader then delivers the record,
    // so neither the wait nor the error made it skip ahead.
    fs::rename(blob + ".held", blob);
    auto good = reader.poll();
    ASSERT_EQ(good.size(), 1u);
    ASSERT_EQ(good[0].records.size(), 1u);
    EXPECT_EQ(good[0].records[0].version->content, records[0].version->content);
}

TEST_F(SyncFolder, AWriterCutsOffALineACrashLeftAndCarriesOn) {
    {
        auto w = writer();
        auto records = numbered(2);
        ASSERT_TRUE(w->append(records).ok());
    }
    // Half a record without a line feed, added after the first writer has gone out of scope and
    // closed the segment.
    append(segment(1), "{\"device\":\"half a rec");
    auto w = writer();
    // Opening counts only the whole lines, so the last number is 2 and the next record must be 3.
    EXPECT_EQ(w->last_seq(), 2);
    // Numbers 3 and 4. Had the half line stayed, record 3 would have been written onto its end and
    // lost with it.
    auto more = numbered(2, 3);
    ASSERT_TRUE(w->append(more).ok());
    FolderReader reader(dir, OTHER, std::nullopt);
    auto reads = reader.poll();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].records.size(), 4u);
    EXPECT_TRUE(reads[0].error.empty()) << reads[0].error;
    // Numbers must follow on.
    auto wrong = numbered(1, 9);
    EXPECT_FALSE(w->append(wrong).ok());
}

TEST_F(SyncFolder, SnapshotsRoundTripAndANewDeviceJoinsFromThem) {
    Device a(DEV, 1'800'000'000'000, dir);
    // Five records follow, one for each change: tag, clip, version, second clip and its deletion.
    // The snapshot's number 5 below comes from them.
    const std::string tag = a.create_tag("Work");
    const std::string uid = a.create_clip("Clip", "one", "text", {tag}, std::string("notes"));
    a.add_version(uid, std::string("\x01\x02", 2), "application/octet-stream");
    const std::string gone = a.create_clip("Gone", "x");
    a.delete_clip(gone);

    // Kept as copies, because the iterators below must stay valid while the snapshot is written.
    const auto states = a.target().clip_states();
    const auto tags = a.target().tag_states();
    auto clip_it = states.begin();
    auto tag_it = tags.begin();
    // The callback hands over one state a call, first the clips and then the tags, and returns
    // false when both are used up. The comma makes the return value true after the assignment.
    ASSERT_TRUE(write_snapshot(dir, DEV, std::nullopt, a.target().applied_map(), [&](DecodedState& s) {
                    if (clip_it != states.end()) return s.clip = (clip_it++)->second, true;
                    if (tag_it != tags.end()) return s.tag = (tag_it++)->second, true;
                    return false;
                }).ok());
    auto snapshots = list_snapshots(dir);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].seq, 5);

    Device b(OTHER, 1'800'000'000'000, dir);
    std::vector<DecodedState> states_read;
    auto covers = read_snapshot(snapshots[0], std::nullopt, [&](DecodedState&& s) { states_read.push_back(std::move(s)); });
    ASSERT_TRUE(covers.ok()) << covers.error();
    EXPECT_EQ(covers->at(DEV), 5);
    Merger merger(b.target());
    // The numbers the snapshot covers are applied with its states, so b counts the other device's
    // records up to 5 as applied without having read them one by one.
    ASSERT_TRUE(merger.apply_states(states_read, {covers->begin(), covers->end()}).ok());
    EXPECT_EQ(b.target().shown(), a.target().shown());
    EXPECT_EQ(b.target().clip_states(), a.target().clip_states());
    // The tail after the snapshot follows.
    a.set_title(uid, "After the snapshot");
    FolderReader reader(dir, OTHER, std::nullopt);
    // Starts behind record 5, so only the title change, number 6, is read from the segment.
    reader.start_after(DEV, b.target().applied(DEV));
    auto tail = reader.poll();
    ASSERT_EQ(tail.size(), 1u);
    ASSERT_EQ(tail[0].records.size(), 1u);
    ASSERT_TRUE(Merger(b.target()).apply(tail[0].records).ok());
    EXPECT_EQ(b.target().shown(), a.target().shown());

    // A cut-off snapshot is not used.
    const std::string text = read(snapshots[0].path);
    // Cuts off the last line only: the search starts before the final line feed and so finds the
    // end of the line before. The lines that remain are whole, and the snapshot must still be
    // refused because its end is missing.
    std::ofstream(snapshots[0].path, std::ios::trunc | std::ios::binary) << text.substr(0, text.rfind('\n', text.size() - 2) + 1);
    EXPECT_FALSE(read_snapshot(snapshots[0], std::nullopt, [](DecodedState&&) {}).ok());
}

TEST(SyncCompaction, WhichSegmentsMayBeRemoved) {
    // Number, first record and last record of each segment. A segment may go when its last record
    // is covered by the snapshot and acknowledged by every other device.
    const std::vector<SegmentInfo> own = {{1, 1, 100, "1"}, {2, 101, 200, "2"}, {3, 201, 300, "3"}, {4, 301, 350, "4"}};
    struct Case {
        const char* name;
        int64_t snapshot;
        std::map<std::string, int64_t> acked;
        std::vector<int64_t> removable;
    };
    const std::vector<std::string> others = {"b", "c"};
    // With c at 150, segment 1 (up to 100) may go but segment 2 (up to 200) may not. A snapshot at
    // 210 covers segments 1 and 2 and only part of 3. A device without an acknowledgement counts
    // as having nothing. Segment 4 stays even when all 350 records are covered, as it is the
    // newest.
    const std::vector<Case> cases = {
        {"no snapshot", 0, {{"b", 350}, {"c", 350}}, {}},
        {"snapshot, everyone acknowledged", 350, {{"b", 350}, {"c", 350}}, {1, 2, 3}},
        {"one device behind", 350, {{"b", 350}, {"c", 150}}, {1}},
        {"one device never acknowledged", 350, {{"b", 350}}, {}},
        {"snapshot behind the acknowledgements", 210, {{"b", 350}, {"c", 350}}, {1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> got;
        for (const SegmentInfo& s : removable_segments(own, c.snapshot, others, c.acked)) got.push_back(s.number);
        EXPECT_EQ(got, c.removable) << c.name;
    }
    // The newest segment stays even when alone.
    EXPECT_TRUE(removable_segments({own[0]}, 1000, {}, {}).empty());
}

TEST_F(SyncFolder, CompactionRemovesWhatEveryoneHasAndReadersTurnToTheSnapshot) {
    Device a(DEV, 1'800'000'000'000, dir);
    for (int i = 0; i < 3; ++i) a.create_clip("clip", "x");
    // The laptop has all three records, so from here on only the missing snapshot holds compaction
    // back.
    ASSERT_TRUE(write_ack(dir, std::nullopt, Ack{OTHER, "laptop", "", {{DEV, 3}}}).ok());
    // No snapshot yet: nothing goes.
    EXPECT_EQ(compact(dir, DEV, std::nullopt).value(), 0);
    // A limit of one byte makes the append below open a second segment. Segment 1 is then no
    // longer the newest and can be removed.
    auto w = LogWriter::open(dir, DEV, std::nullopt, WriterOptions{1});
    ASSERT_TRUE(w.ok());
    // The snapshot holds no states; compaction needs only the number it covers, and the readers
    // below do not open it.
    ASSERT_TRUE(write_snapshot(dir, DEV, std::nullopt, {{DEV, 3}}, [](DecodedState&) { return false; }).ok());
    auto segments = list_segments(dir, DEV, std::nullopt);
    ASSERT_TRUE(segments.ok());
    std::vector<Record> more;
    Record r = base(Kind::clip_used, 4);
    r.uid = "x";
    r.used_at = "2026-12-15T03:36:05";
    more.push_back(r);
    ASSERT_TRUE((*w)->append(more).ok());
    EXPECT_EQ(compact(dir, DEV, std::nullopt).value(), 1);
    EXPECT_FALSE(fs::exists(segment(1)));
    // A device that had applied nothing must read the snapshot first.
    auto reads = FolderReader(dir, std::string(32, '3'), std::nullopt).poll();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].needs_snapshot);
    // One that had applied the snapshot's records reads on.
    FolderReader reader(dir, OTHER, std::nullopt);
    reader.start_after(DEV, 3);
    auto tail = reader.poll();
    ASSERT_EQ(tail.size(), 1u);
    ASSERT_EQ(tail[0].records.size(), 1u);
    EXPECT_EQ(tail[0].records[0].seq, 4);
    // The count goes on from the highest number, not from how many records are left, so removing
    // segments never makes a number free again.
    EXPECT_EQ(folder_sequence(dir, DEV, std::nullopt).value(), 4);
}

TEST_F(SyncFolder, AcknowledgementsAndStatus) {
    Device a(DEV, 1'800'000'000'000, dir);
    a.create_clip("one", "1");
    a.create_clip("two", "2");
    ASSERT_TRUE(write_ack(dir, std::nullopt, Ack{DEV, "desktop", "", {{OTHER, 0}}}).ok());
    std::vector<std::string> faults;
    auto acks = read_acks(dir, std::nullopt, &faults);
    EXPECT_TRUE(faults.empty());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].name, "desktop");
    // Seen from the laptop, which has applied one of the desktop's two records: 2 available less 1
    // applied leaves 1 pending. The peer's name comes from its acknowledgement.
    SyncStatus s = describe(dir, OTHER, "laptop", std::nullopt, {{DEV, 1}}, "");
    ASSERT_EQ(s.peers.size(), 1u);
    EXPECT_EQ(s.peers[0].name, "desktop");
    EXPECT_EQ(s.peers[0].available, 2);
    EXPECT_EQ(s.peers[0].applied, 1);
    EXPECT_EQ(s.pending, 1);
    EXPECT_FALSE(s.peers[0].last_heard.empty());
}

TEST_F(SyncFolder, TheFolderHeaderIsWrittenOnceAndANewerOneIsRefused) {
    auto first = read_folder_header(dir);
    ASSERT_TRUE(first.ok());
    auto again = create_folder(dir, std::nullopt);
    ASSERT_TRUE(again.ok());
    // A second create_folder returns the header that is there. A new id would cut devices off from
    // keys they saved, which are stored under the folder's id.
    EXPECT_EQ(again->folder_id, first->folder_id);
    std::string text = read(dir + "/tessarin-sync.json");
    // Unlike a segment's header, this file is changed without a new checksum: the version alone
    // must cause the refusal.
    text.replace(text.find("\"version\":1"), 11, "\"version\":7");
    std::ofstream(dir + "/tessarin-sync.json", std::ios::trunc) << text;
    auto newer = read_folder_header(dir);
    ASSERT_FALSE(newer.ok());
    EXPECT_NE(newer.error().find("newer Tessarin"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::sync::testing
