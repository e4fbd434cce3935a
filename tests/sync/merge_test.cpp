// The merge rules, each against the in-memory target, records exchanged in
// memory. Device A's id sorts before B's, which decides ties of equal clocks.

#include <gtest/gtest.h>

#include "device.h"

namespace tessarin::sync::testing {
namespace {

const std::string A_ID(32, 'a'), B_ID(32, 'b'), C_ID(32, 'c');
constexpr int64_t T0 = 1'800'000'000'000;

// Two devices that start at the same wall time with nothing exchanged. GoogleTest builds a new
// fixture for each test, but not for each round of a loop inside one, so the table-driven tests
// make their own a2 and b2 per case.
struct SyncMerge : ::testing::Test {
    Device a{A_ID, T0};
    Device b{B_ID, T0};
    // How much of each outbox the other side has taken; take() starts reading at this index.
    size_t a_sent = 0, b_sent = 0;

    // Each takes what the other wrote since the last exchange.
    void exchange() {
        // Edits made on both sides since the last exchange are concurrent: they were written
        // before either side takes the other's. Tests that need one side to see an edit first call
        // take() directly or exchange in between.
        b.take(a, a_sent);
        a.take(b, b_sent);
        a_sent = a.outbox().size();
        b_sent = b.outbox().size();
    }
    void expect_same() {
        EXPECT_EQ(a.target().shown(), b.target().shown());
        EXPECT_EQ(a.target().live_tags(), b.target().live_tags());
        // Compares the stored states as well as what is shown, so devices that look alike but
        // would merge later records differently still fail.
        EXPECT_EQ(a.target().clip_states(), b.target().clip_states());
    }
    std::vector<std::string> contents(Device& d, const std::string& uid) {
        std::vector<std::string> out;
        auto shown = d.target().shown(uid);
        if (!shown) return out;
        for (const ShownVersion& v : shown->clip.versions) {
            // out.size() + 1 is read before the push, so the numbers must run 1, 2, 3 without
            // gaps. A clip that is not shown gives an empty list.
            EXPECT_EQ(v.number, int64_t(out.size() + 1));
            out.push_back(v.version.content);
        }
        return out;
    }
};

// --- Content versions ---

struct VersionCase {
    const char* name;
    int64_t a_after, b_after;  // ms after the exchange at which each adds a version
    // The contents expected on both devices, oldest first; the last one is also the clip's current
    // content.
    std::vector<std::string> order;
};

TEST_F(SyncMerge, VersionsAreAUnionInClockOrderRenumbered) {
    const std::vector<VersionCase> cases = {
        {"b later", 10, 20, {"one", "from A", "from B"}},
        {"a later", 30, 20, {"one", "from B", "from A"}},
        {"same millisecond: device order", 10, 10, {"one", "from A", "from B"}},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Device a2{A_ID, T0}, b2{B_ID, T0};
        const std::string uid = a2.create_clip("Draft", "one");
        b2.take(a2);
        a2.set_wall(T0 + 1000 + c.a_after);
        b2.set_wall(T0 + 1000 + c.b_after);
        a2.add_version(uid, "from A");
        b2.add_version(uid, "from B");
        // Starts at index 1 because b2 already has the creation at index 0. b2's own outbox holds
        // just its new version, so a2 reads that from 0. In the tie case both versions are written
        // at T0 + 1010; A's id is smaller, so "from A" becomes number 2, "from B" number 3 and the
        // shown content.
        b2.take(a2, 1);
        a2.take(b2, 0);
        for (Device* d : {&a2, &b2}) {
            auto shown = d->target().shown(uid);
            ASSERT_TRUE(shown);
            std::vector<std::string> got;
            for (const ShownVersion& v : shown->clip.versions) {
                EXPECT_EQ(v.number, int64_t(got.size() + 1));
                got.push_back(v.version.content);
            }
            EXPECT_EQ(got, c.order);
            EXPECT_EQ(shown->clip.content, c.order.back());
        }
        EXPECT_EQ(a2.target().shown(), b2.target().shown());
    }
}

TEST_F(SyncMerge, RestoreAddsTheNewestVersion) {
    const std::string uid = a.create_clip("Draft", "one");
    exchange();
    b.advance(5);
    b.add_version(uid, "two");
    exchange();
    a.advance(100);
    // Restoring number 1 appends a copy of it as number 3 instead of moving or dropping anything,
    // so "one" appears twice and "two" stays in the history.
    a.restore(uid, 1);
    exchange();
    EXPECT_EQ(contents(a, uid), (std::vector<std::string>{"one", "two", "one"}));
    EXPECT_EQ(a.target().shown(uid)->clip.content, "one");
    expect_same();
}

TEST_F(SyncMerge, ImagesTravelAsBytes) {
    // The length is given because the data holds zero bytes: built from the literal alone, the
    // string would stop after 8 of its 16 bytes. The first byte is not valid UTF-8 either, so
    // handling the content as text would spoil it.
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
    const std::string uid = a.create_clip("Screenshot", png, "image/png");
    exchange();
    auto shown = b.target().shown(uid);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->clip.content, png);
    EXPECT_EQ(shown->clip.content_type, "image/png");
}

// --- Only changed members travel ---

TEST_F(SyncMerge, ARenameNeverCarriesStaleNotes) {
    const std::string uid = a.create_clip("Old title", "text", "text", {}, std::string("old notes"));
    exchange();
    a.advance(10);
    b.advance(20);
    a.set_title(uid, "New title");
    // B's edit has the later clock, 20 against 10. If it carried the title along, "Old title"
    // would beat A's rename; if A's rename carried the notes, "old notes" could turn up as a
    // conflict.
    b.set_notes(uid, std::string("new notes"));
    exchange();
    auto shown = a.target().shown(uid);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->clip.title, "New title");
    EXPECT_EQ(shown->clip.notes, "new notes");
    EXPECT_TRUE(shown->clip.notes_conflicts.empty());
    expect_same();
}

// --- Later clock wins ---

struct LwwCase {
    const char* name;
    int64_t a_after, b_after;
    // Whether B's value is expected for the title, the tag list, the tag name and the colour
    // alike.
    bool b_wins;
};

TEST_F(SyncMerge, TitleTagsTagNameAndColourTakeTheLaterClock) {
    const std::vector<LwwCase> cases = {
        {"b later", 5, 10, true},
        {"a later", 10, 5, false},
        {"same millisecond: the larger device id", 7, 7, true},
    };
    for (const LwwCase& c : cases) {
        SCOPED_TRACE(c.name);
        Device a2{A_ID, T0}, b2{B_ID, T0};
        const std::string red = a2.create_tag("Red", "#ff0000"), blue = a2.create_tag("Blue", "#0000ff");
        const std::string uid = a2.create_clip("Title", "text", "text", {red});
        b2.take(a2);
        // Taken after the setup, so that b2 later reads just A's four edits and not the tags and
        // clip it already has.
        const size_t mark = a2.outbox().size();
        a2.set_wall(T0 + 1000 + c.a_after);
        b2.set_wall(T0 + 1000 + c.b_after);
        a2.set_title(uid, "title A");
        a2.set_tags(uid, {red, blue});
        a2.rename_tag(red, "Crimson A");
        a2.recolour_tag(blue, "#00000a");
        b2.set_title(uid, "title B");
        // The same two tags as A's list in the other order. The result must be one whole list, so
        // a union of the two or a sorted set would fail here.
        b2.set_tags(uid, {blue, red});
        b2.rename_tag(red, "Crimson B");
        // The name is changed on one tag and the colour on the other, on both devices, so the two
        // members are each checked apart. In the tie both devices write at T0 + 1007 and B wins
        // everything through its larger id.
        b2.recolour_tag(blue, "#00000b");
        b2.take(a2, mark);
        a2.take(b2, 0);
        for (Device* d : {&a2, &b2}) {
            auto shown = d->target().shown(uid);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->clip.title, c.b_wins ? "title B" : "title A");
            EXPECT_EQ(shown->clip.tags, c.b_wins ? (std::vector<std::string>{blue, red}) : (std::vector<std::string>{red, blue}));
            auto tags = d->target().live_tags();
            EXPECT_EQ(tags.at(red).name, c.b_wins ? "Crimson B" : "Crimson A");
            EXPECT_EQ(tags.at(blue).color, c.b_wins ? "#00000b" : "#00000a");
        }
        EXPECT_EQ(a2.target().shown(), b2.target().shown());
    }
}

// --- Notes ---

TEST_F(SyncMerge, ConcurrentNotesKeepTheLosingText) {
    const std::string uid = a.create_clip("Clip", "text");
    exchange();
    a.advance(5);
    b.advance(10);
    a.set_notes(uid, std::string("written on A"));
    b.set_notes(uid, std::string("written on B"));
    exchange();
    auto shown = a.target().shown(uid);
    ASSERT_TRUE(shown);
    // B wrote at 10 ms and A at 5, so B's text is the one shown. Unlike a title, the losing notes
    // are not dropped but kept beside the winner.
    EXPECT_EQ(shown->clip.notes, "written on B");
    ASSERT_EQ(shown->clip.notes_conflicts.size(), 1u);
    EXPECT_EQ(shown->clip.notes_conflicts[0].text, "written on A");
    expect_same();

    // Taking the conflict in hand clears it everywhere.
    a.advance(100);
    // A has taken B's text by now, so this write follows both versions. The last argument marks
    // the conflict as dealt with, and B must drop its own copy of it when the record arrives.
    a.set_notes(uid, std::string("written on A and B"), true);
    exchange();
    EXPECT_TRUE(b.target().shown(uid)->clip.notes_conflicts.empty());
    EXPECT_EQ(b.target().shown(uid)->clip.notes, "written on A and B");
    expect_same();
}

struct NotesCase {
    const char* name;
    bool b_saw_a;   // B took A's notes before writing its own
    bool same_text;
    // Number of conflicts expected on both devices.
    size_t conflicts;
};

TEST_F(SyncMerge, NotesConflictOnlyWhenConcurrentAndDifferent) {
    const std::vector<NotesCase> cases = {
        {"concurrent, different", false, false, 1},
        {"sequential", true, false, 0},
        {"concurrent, same text", false, true, 0},
    };
    for (const NotesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Device a2{A_ID, T0}, b2{B_ID, T0};
        const std::string uid = a2.create_clip("Clip", "text");
        b2.take(a2);
        a2.advance(5);
        a2.set_notes(uid, std::string("A's"));
        // In the sequential case B has read A's notes before it writes, so its text replaces them
        // knowingly and nothing needs keeping.
        if (c.b_saw_a) b2.take(a2, 1);
        b2.advance(10);
        b2.set_notes(uid, std::string(c.same_text ? "A's" : "B's"));
        a2.take(b2, 0);
        // A's outbox is the creation at 0 and the notes at 1. A b2 that took the notes above has
        // nothing left to read from index 2; otherwise it reads them now.
        b2.take(a2, c.b_saw_a ? 2 : 1);
        EXPECT_EQ(a2.target().shown(uid)->clip.notes_conflicts.size(), c.conflicts);
        EXPECT_EQ(a2.target().shown(), b2.target().shown());
    }
}

TEST_F(SyncMerge, NotesSeenByAnyLaterWriterAreNoConflictWhateverTheOrder) {
    // A writes n1; B builds n2 on it and then n4 on n2; A writes n3 on n1
    // concurrently. Only n3 was never seen: it is the one conflict.
    const std::string uid = a.create_clip("Clip", "text");
    exchange();
    a.advance(1);
    a.set_notes(uid, std::string("n1"));
    b.take(a, 1);
    b.advance(2);
    b.set_notes(uid, std::string("n2"));
    a.advance(3);
    a.set_notes(uid, std::string("n3"));
    b.advance(10);
    b.set_notes(uid, std::string("n4"));
    Device c{C_ID, T0}, d{std::string(32, 'd'), T0};
    // c gets the notes as n1, n3, n2, n4 and d as n2, n4, n1, n3. d also gets edits to a clip
    // whose creation, in A's outbox, it does not have yet. n1 was seen by the writer of n2, and n2
    // by the writer of n4, so neither may be left as a conflict in either order.
    c.take(a);
    c.take(b);
    d.take(b);
    d.take(a);
    for (Device* x : {&c, &d}) {
        auto shown = x->target().shown(uid);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->clip.notes, "n4");
        ASSERT_EQ(shown->clip.notes_conflicts.size(), 1u);
        EXPECT_EQ(shown->clip.notes_conflicts[0].text, "n3");
    }
    // Equal text is not enough: the stored states must match too, or a later record could part the
    // two devices.
    EXPECT_EQ(c.target().clip_states(), d.target().clip_states());
}

// --- Deletes ---

struct DeleteCase {
    const char* name;
    int edit;  // 0: new version, 1: title, 2: notes, 3: a version A had seen before deleting
    bool a_first;  // the device that deletes takes the edit first (else the editor takes the delete first)
    // Whether a copy is expected under the recovered uid on both devices; the original uid must be
    // gone in every case.
    bool recovered;
};

TEST_F(SyncMerge, DeleteAgainstAConcurrentEditInBothOrders) {
    const std::vector<DeleteCase> cases = {
        {"version, delete applied first", 0, false, true},
        {"version, edit applied first", 0, true, true},
        {"title", 1, false, false},
        {"title, edit first", 1, true, false},
        {"notes", 2, false, false},
        {"seen version", 3, true, false},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Device a2{A_ID, T0}, b2{B_ID, T0};
        const std::string uid = a2.create_clip("Doomed", "one");
        b2.take(a2);
        b2.advance(5);
        switch (c.edit) {
            case 0: case 3: b2.add_version(uid, "typed on B"); break;
            case 1: b2.set_title(uid, "renamed on B"); break;
            case 2: b2.set_notes(uid, std::string("noted on B")); break;
        }
        // This makes B's version one that A deletes knowingly, so it must not be recovered. It is
        // also why the later a2.take calls leave this case out.
        if (c.edit == 3) a2.take(b2, 0);
        a2.advance(10);
        // The delete is written at 10 ms, after B's edit at 5, and yet an unseen version survives
        // it. What counts is whether the deleting device had seen the version, not which clock is
        // later. Title and notes edits do not bring a clip back.
        a2.delete_clip(uid);
        if (c.a_first) {
            if (c.edit != 3) a2.take(b2, 0);
            b2.take(a2, 1);
        } else {
            b2.take(a2, 1);
            if (c.edit != 3) a2.take(b2, 0);
        }
        for (Device* d : {&a2, &b2}) {
            EXPECT_FALSE(d->target().shown(uid));
            auto recovered = d->target().shown(uid + std::string(RECOVERED_SUFFIX));
            EXPECT_EQ(recovered.has_value(), c.recovered);
            if (recovered) {
                EXPECT_EQ(recovered->clip.content, "typed on B");
                EXPECT_EQ(recovered->clip.title, "Doomed");
                // Just the version the delete had not seen is recovered: "one" was known to A and
                // stays deleted, while the title comes along from the original.
                EXPECT_EQ(recovered->clip.versions.size(), 1u);
            }
        }
        EXPECT_EQ(a2.target().shown(), b2.target().shown());
        EXPECT_EQ(a2.target().clip_states(), b2.target().clip_states());
    }
}

TEST_F(SyncMerge, ARecoveredClipIsEditedAndDeletedLikeAnyOther) {
    const std::string uid = a.create_clip("Doomed", "one");
    exchange();
    b.advance(5);
    b.add_version(uid, "typed on B");
    a.advance(10);
    a.delete_clip(uid);
    exchange();
    const std::string recovered = uid + std::string(RECOVERED_SUFFIX);
    ASSERT_TRUE(a.target().shown(recovered));
    a.advance(10);
    a.set_title(recovered, "Kept after all");
    exchange();
    EXPECT_EQ(b.target().shown(recovered)->clip.title, "Kept after all");
    b.advance(20);
    // B has taken the new title, so this delete leaves nothing unseen. That is why no further
    // recovered copy appears and A's list ends empty.
    b.delete_clip(recovered);
    exchange();
    EXPECT_TRUE(a.target().shown().empty());
    expect_same();
}

TEST_F(SyncMerge, ATombstoneStopsAClipComingBackFromOldRecordsOrSnapshots) {
    const std::string uid = a.create_clip("Gone", "one");
    exchange();
    b.advance(5);
    b.delete_clip(uid);
    exchange();
    // A new device reads the delete first and the old creation after.
    Device c{C_ID, T0};
    // c meets a delete for a clip it has never heard of and has to remember it, or the creation
    // from A would bring the clip back. B had seen "one" before deleting, so no recovered copy
    // appears either.
    c.take(b);
    c.take(a);
    EXPECT_TRUE(c.target().shown().empty());
    // An old snapshot that still holds the clip changes nothing.
    Merger merger(b.target());
    // The creation record is turned into a state and goes in through apply_states. Through apply
    // it would be skipped as already applied, and the tombstone itself would not be tested.
    std::vector<DecodedState> old{{clip_delta(a.outbox().front()), std::nullopt}};
    ASSERT_TRUE(merger.apply_states(old, {}).ok());
    EXPECT_TRUE(b.target().shown().empty());
    expect_same();
}

// --- Clocks ---

TEST_F(SyncMerge, ASkewedClockWinsOnlyWhatWasConcurrentAndNotForLong) {
    constexpr int64_t HOURS_5 = 5 * 3600 * 1000;
    a.set_skew(HOURS_5);
    const std::string uid = a.create_clip("Title A", "text");
    // B takes records stamped about five hours past its own wall. It may follow them by at most
    // MAX_AHEAD_MS, or one wrong clock would spread to every device it meets.
    exchange();
    // B's clock is not dragged hours ahead by A's records.
    EXPECT_LE(b.clock().last().wall_ms, T0 + 1000 + HybridClock::MAX_AHEAD_MS);

    // An edit made after seeing A's value wins, however far ahead A's clock is.
    b.advance(10);
    // B's wall is still hours behind the clock on A's title, so the wall time alone would make
    // this edit lose.
    b.set_title(uid, "Title B");
    exchange();
    EXPECT_EQ(a.target().shown(uid)->clip.title, "Title B");
    expect_same();

    // Concurrent edits: A's clock wins while it is wrong ...
    a.advance(10);
    b.advance(1000);
    a.set_title(uid, "concurrent A");
    b.set_title(uid, "concurrent B");
    exchange();
    EXPECT_EQ(b.target().shown(uid)->clip.title, "concurrent A");
    expect_same();

    // ... and once it is set right, its clock falls back to at most
    // MAX_AHEAD_MS past its wall: a later concurrent edit elsewhere wins again.
    a.set_skew(0);
    // A clip made after the clock was set right, so its title has no stamp from the skewed time
    // that could decide the outcome.
    const std::string fresh = a.create_clip("fresh", "text");
    exchange();
    a.advance(10);
    // B moves on by more than MAX_AHEAD_MS while A moves 10 ms. Whatever lead A's clock has kept
    // is within that allowance, so B's edit is the later one.
    b.advance(HybridClock::MAX_AHEAD_MS + 1000);
    a.set_title(fresh, "set-right A");
    b.set_title(fresh, "later B");
    EXPECT_LE(a.clock().last().wall_ms, a.clock().wall_now() + HybridClock::MAX_AHEAD_MS);
    exchange();
    EXPECT_EQ(a.target().shown(fresh)->clip.title, "later B");
    expect_same();
}

// --- Tags ---

TEST_F(SyncMerge, TagsFromBeforeSyncAreMatchedByName) {
    // The last argument marks the tag as one to match by name. "Work" and "work" then count as the
    // same name, since case is ignored.
    const std::string work_a = a.create_tag("Work", "#111111", true);
    const std::string work_b = b.create_tag("work", "#222222", true);
    const std::string other_a = a.create_tag("Later", "#333333");
    const std::string other_b = b.create_tag("Later", "#444444");
    const std::string clip_a = a.create_clip("from A", "a", "text", {work_a});
    const std::string clip_b = b.create_clip("from B", "b", "text", {work_b});
    exchange();
    // The smaller uid stands for the group. Each device knows its own tag first, so choosing by
    // order of arrival would give A and B different answers.
    const std::string canonical = std::min(work_a, work_b);
    auto tags = a.target().live_tags();
    EXPECT_EQ(tags.count(std::max(work_a, work_b)), 0u);
    EXPECT_EQ(tags.at(canonical).members.size(), 2u);
    EXPECT_EQ(a.target().shown(clip_a)->clip.tags, std::vector<std::string>{canonical});
    // B's clip was written with work_b, but both clips must show the one canonical uid whichever
    // tag they were given.
    EXPECT_EQ(a.target().shown(clip_b)->clip.tags, std::vector<std::string>{canonical});
    // Tags made after sync was on are not merged by name.
    EXPECT_EQ(tags.count(other_a) + tags.count(other_b), 2u);
    expect_same();
}

TEST_F(SyncMerge, ADeletedTagLeavesEveryClip) {
    const std::string tag = a.create_tag("Temp");
    const std::string uid = a.create_clip("Clip", "text");
    exchange();
    a.advance(10);
    a.delete_tag(tag);
    b.advance(5);
    // B puts the tag on the clip without knowing of the delete. The tag list itself may arrive,
    // but a dead tag must neither show on the clip nor come back to life through being used.
    b.set_tags(uid, {tag});
    exchange();
    EXPECT_TRUE(a.target().shown(uid)->clip.tags.empty());
    EXPECT_TRUE(a.target().live_tags().empty());
    expect_same();
}

TEST_F(SyncMerge, ATagArrivingAfterTheClipsThatUseItIsLinkedThen) {
    const std::string tag = a.create_tag("Late");
    const std::string uid = a.create_clip("Clip", "text", "text", {tag});
    Device c{C_ID, T0};
    Merger merger(c.target());
    // outbox()[0] is the tag and [1] the clip that uses it; applying just the second gives c a
    // clip that names an unknown tag.
    std::vector<DecodedState> clip_first{{clip_delta(a.outbox()[1]), std::nullopt}};
    ASSERT_TRUE(merger.apply_states(clip_first, {}).ok());
    EXPECT_TRUE(c.target().shown(uid)->clip.tags.empty());
    c.take(a);
    // The tag uid was kept with the clip while unresolved, so it shows once the tag exists. Had
    // the merge dropped it as unknown, this list would be empty.
    EXPECT_EQ(c.target().shown(uid)->clip.tags, std::vector<std::string>{tag});
}

// --- Batches ---

TEST_F(SyncMerge, ApplyingABatchTwiceChangesNothing) {
    a.create_clip("one", "1");
    a.create_clip("two", "2");
    const auto first = b.take(a);
    EXPECT_EQ(first.applied, 2);
    // auto makes a copy here. A reference would follow the target's live map, and the comparison
    // below would hold whatever the second take did.
    const auto states = b.target().clip_states();
    const auto again = b.take(a);
    EXPECT_EQ(again.applied, 0);
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(b.target().clip_states(), states);
}

TEST_F(SyncMerge, AFailureMidBatchAppliesNothingAndTheBatchIsAppliedAgain) {
    for (int i = 0; i < 5; ++i) a.create_clip("clip " + std::to_string(i), "x");
    // Three clips are written before the fourth write throws, so there is real work to undo.
    b.target().fail_after = 3;
    Merger merger(b.target());
    auto failed = merger.apply(a.outbox());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("nothing applied"), std::string::npos);
    EXPECT_TRUE(b.target().clip_states().empty());
    EXPECT_EQ(b.target().applied(A_ID), 0);
    // All five count as applied, not two: the first three were rolled back together with the
    // applied sequence. The failure happens once, so nothing has to be reset before this take.
    EXPECT_EQ(b.take(a).applied, 5);
    EXPECT_EQ(b.target().shown(), a.target().shown());
}

TEST_F(SyncMerge, AGapInADevicesRecordsIsRefused) {
    for (int i = 0; i < 3; ++i) a.create_clip("clip", "x");
    Merger merger(b.target());
    // The first record would be fine alone, but the third cannot follow it. The batch is refused
    // as a whole, so not even the first clip may be stored.
    auto result = merger.apply({a.outbox()[0], a.outbox()[2]});
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("does not follow"), std::string::npos);
    EXPECT_TRUE(b.target().clip_states().empty());
}

// --- Device ids ---

TEST(SyncDeviceId, ANewIdWhenTheFolderIsAheadOfTheDatabase) {
    struct Case {
        int64_t database, folder;
        bool new_id;
    };
    // A new id is due just when the folder's number is the larger: (7, 10) needs one, (10, 7) and
    // (10, 10) do not. (0, 1) shows that a database at 0 is no exception.
    for (const Case& c : std::vector<Case>{{0, 0, false}, {10, 10, false}, {10, 7, false}, {7, 10, true}, {0, 1, true}})
        EXPECT_EQ(must_take_new_device_id(c.database, c.folder), c.new_id) << c.database << " " << c.folder;
}

}  // namespace
}  // namespace tessarin::sync::testing
