// An encrypted folder: the passphrase, sealed lines and content files, and
// what a wrong key or an altered byte does.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device.h"
#include "sync/crypto.h"
#include "sync/keyring.h"
#include "sync/log.h"

namespace tessarin::sync::testing {
namespace {

namespace fs = std::filesystem;

const std::string A_ID(32, 'a'), B_ID(32, 'b');
constexpr int64_t T0 = 1'800'000'000'000;
const std::string SECRET_TEXT = "the launch code is 0000";
const std::string SECRET_TITLE = "Very private title";
const std::string IMAGE("\x89PNG private pixels", 18);

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with a folder that device A has written with a key: a segment of one header
// line and three records (clip, picture version, notes), a content file for the picture, and an
// acknowledgement.
struct SyncEncrypted : ::testing::Test {
    std::string dir = temp_folder("crypto");
    std::optional<Key> key;
    std::vector<Record> written;

    void SetUp() override {
        auto keying = new_keying("correct horse battery staple", KdfCost::interactive());
        ASSERT_TRUE(keying.ok()) << keying.error();
        ASSERT_TRUE(create_folder(dir, keying->first).ok());
        key = keying->second;
        Device a(A_ID, T0, dir, key);
        const std::string uid = a.create_clip(SECRET_TITLE, SECRET_TEXT);
        a.add_version(uid, IMAGE, "image/png");
        a.set_notes(uid, std::string("secret notes"));
        written = a.outbox();
        ASSERT_TRUE(write_ack(dir, key, Ack{A_ID, "desktop", "", {}}).ok());
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string segment() const { return dir + "/devices/" + A_ID + "/segments/00000001.jsonl"; }
    // Reads as B, because a reader leaves out its own device's records. The reader is new on each
    // call and so starts from the first record again.
    std::vector<DeviceRead> read_with(const std::optional<Key>& k) { return FolderReader(dir, B_ID, k).poll(); }
    void rewrite_line(size_t index, const std::function<std::string(std::string)>& change) {
        std::string text = slurp(segment());
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        std::string payload = lines[index].substr(0, lines[index].rfind(' '));
        payload = change(payload);
        lines[index] = payload + " " + checksum(payload);
        std::ofstream out(segment(), std::ios::trunc | std::ios::binary);
        for (const std::string& l : lines) out << l << '\n';
    }
};

TEST_F(SyncEncrypted, ThePassphraseGivesTheKeyAndAWrongOneIsNamed) {
    auto header = read_folder_header(dir);
    ASSERT_TRUE(header.ok());
    ASSERT_TRUE(header->keying);
    auto again = derive_key("correct horse battery staple", *header->keying);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(*again == *key);
    auto wrong = derive_key("correct horse battery stapler", *header->keying);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "wrong passphrase for this sync folder");
    // A header asking for an absurd derivation is refused before any work.
    Keying greedy = *header->keying;
    // 64 << 30 is 68,719,476,736, too large for a 32-bit int, so the cast has to come before the
    // shift.
    greedy.cost.memlimit = uint64_t(64) << 30;
    EXPECT_FALSE(derive_key("x", greedy).ok());
}

TEST_F(SyncEncrypted, TheFolderShowsNothingButSizesTimesAndDeviceIds) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string bytes = slurp(e.path());
        // A record kind is looked for as well as the user's text: clip_created in the bytes would
        // mean that the form of a record shows, not only its content.
        for (const std::string& secret : {SECRET_TEXT, SECRET_TITLE, IMAGE, std::string("secret notes"),
                                          std::string("desktop"), std::string("clip_created")})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path() << " shows " << secret;
    }
    // Content files are named by a keyed hash, not the plain one.
    const std::string keyed = content_name(IMAGE, &*key);
    EXPECT_NE(keyed, content_name(IMAGE, nullptr));
    EXPECT_TRUE(fs::exists(dir + "/devices/" + A_ID + "/blobs/" + keyed));
    // Under the plain name, anyone holding the same picture could hash it and tell that the folder
    // has it.
    EXPECT_FALSE(fs::exists(dir + "/devices/" + A_ID + "/blobs/" + content_name(IMAGE, nullptr)));
}

TEST_F(SyncEncrypted, TheRightKeyReadsEverything) {
    auto reads = read_with(key);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].error.empty()) << reads[0].error;
    EXPECT_EQ(reads[0].records, written);
    auto acks = read_acks(dir, key);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].name, "desktop");
}

TEST_F(SyncEncrypted, AWrongOrMissingKeyIsAClearErrorAndNothingIsRead) {
    auto other = new_keying("another passphrase", KdfCost::interactive());
    ASSERT_TRUE(other.ok());
    struct Case {
        const char* name;
        std::optional<Key> key;
        const char* fault;
    };
    for (const Case& c : std::vector<Case>{{"another key", other->second, "does not open with this key"},
                                           {"no key", std::nullopt, "encrypted and no key"}}) {
        auto reads = read_with(c.key);
        ASSERT_EQ(reads.size(), 1u) << c.name;
        EXPECT_TRUE(reads[0].records.empty()) << c.name;
        EXPECT_NE(reads[0].error.find(c.fault), std::string::npos) << c.name << ": " << reads[0].error;
    }
    std::vector<std::string> faults;
    EXPECT_TRUE(read_acks(dir, other->second, &faults).empty());
    // One fault for the one acknowledgement SetUp wrote: a file that does not open is reported,
    // not silently left out.
    EXPECT_EQ(faults.size(), 1u);
}

TEST_F(SyncEncrypted, AnAlteredByteIsRefusedEvenWithAMatchingChecksum) {
    // Index 2 is the picture version. The byte is changed in the sealed bytes, beneath the base64,
    // so the line still decodes and its checksum matches; only opening it can find the change.
    rewrite_line(2, [](std::string payload) {
        std::string sealed = *from_base64(payload);
        sealed[sealed.size() / 2] ^= 0x01;
        return to_base64(sealed);
    });
    // Reading ends at the refused line, so the untouched notes record behind it is not delivered
    // either.
    auto reads = read_with(key);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(reads[0].records.size(), 1u);  // the line before it only
    EXPECT_NE(reads[0].error.find("line 3: does not open"), std::string::npos) << reads[0].error;
}

TEST_F(SyncEncrypted, ALineMovedToAnotherPlaceIsRefused) {
    const std::string text = slurp(segment());
    std::string second;
    // The first call changes nothing and only captures the payload of the first record; the second
    // puts that copy in place of the second record. The copy was sealed with the right key and has
    // a matching checksum, so its place is all that is wrong with it.
    rewrite_line(1, [&](std::string payload) { return second = payload; });
    rewrite_line(2, [&](std::string) { return second; });
    auto reads = read_with(key);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].records.size(), 1u);
    EXPECT_FALSE(reads[0].error.empty());
}

TEST_F(SyncEncrypted, APlainSegmentInAnEncryptedFolderIsNotTrusted) {
    const std::string intruder(32, 'e');
    ASSERT_TRUE(create_folder(dir, std::nullopt).ok());  // the header stays as it was
    {
        auto w = LogWriter::open(dir, intruder, std::nullopt);
        ASSERT_TRUE(w.ok());
        Device fake(intruder, T0);
        fake.create_clip("injected", "x");
        std::vector<Record> records = fake.outbox();
        ASSERT_TRUE((*w)->append(records).ok());
    }
    // Starts as false, so the test also fails if the reader does not report the intruding device
    // at all.
    bool refused = false;
    for (const DeviceRead& r : read_with(key))
        if (r.device == intruder) {
            EXPECT_TRUE(r.records.empty());
            refused = r.error.find("not encrypted in an encrypted folder") != std::string::npos;
        }
    EXPECT_TRUE(refused);
}

TEST_F(SyncEncrypted, AnAlteredContentFileIsRefused) {
    const std::string path = dir + "/devices/" + A_ID + "/blobs/" + content_name(IMAGE, &*key);
    std::string bytes = slurp(path);
    // The picture's record line is left alone; only its content file changes. The clip before it
    // is still read, while the picture's record is held back with the error.
    bytes[bytes.size() - 1] ^= 0x01;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << bytes;
    auto reads = read_with(key);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].records.size(), 1u);
    EXPECT_NE(reads[0].error.find("does not open"), std::string::npos) << reads[0].error;
}

// --- Clocks ---

TEST(SyncClock, Table) {
    // The steps below share one clock, so each starts from the state the one before it left, and
    // reordering them would change the expected stamps.
    constexpr int64_t W = 1'800'000'000'000, MAX = HybridClock::MAX_AHEAD_MS;
    int64_t wall = W;
    HybridClock clock([&] { return wall; });
    struct Step {
        const char* name;
        int64_t wall;
        std::optional<Hlc> observe;
        Hlc expect;
    };
    // A stamp is wall milliseconds and a counter. Two ticks at W give {W, 0} and {W, 1}; at W + 2,
    // behind the last stamp {W + 5, 0}, only the counter rises, to {W + 5, 1}. The stamp five
    // hours ahead is cut to W + 7 + MAX, and the tick after it has counter 1.
    const std::vector<Step> steps = {
        {"first tick", W, std::nullopt, {W, 0}},
        {"wall stands still", W, std::nullopt, {W, 1}},
        {"wall moves on", W + 5, std::nullopt, {W + 5, 0}},
        {"wall steps back a little: still after", W + 2, std::nullopt, {W + 5, 1}},
        {"a remote stamp a little ahead is taken in", W + 6, Hlc{W + 30'000, 4}, {W + 30'000, 5}},
        {"one hours ahead is taken in only up to the bound", W + 7, Hlc{W + 5 * 3'600'000, 0}, {W + 7 + MAX, 1}},
        {"wall steps back hours: the clock falls back to the bound", W - 3'600'000, std::nullopt, {W - 3'600'000 + MAX, 0}},
    };
    for (const Step& s : steps) {
        wall = s.wall;
        if (s.observe) clock.observe(*s.observe);
        EXPECT_EQ(clock.tick(), s.expect) << s.name;
    }
    // A change always passes what it replaces, however far ahead that is,
    // without moving the clock itself past the bound.
    const Hlc far{W + 10 * 3'600'000, 7};
    // The wall still stands at W minus one hour from the last step, so `far` is eleven hours ahead
    // of it.
    const Hlc after = clock.after(far);
    EXPECT_GT(after, far);
    EXPECT_LE(clock.last().wall_ms, wall + MAX);
    EXPECT_GT(clock.after(Hlc{}), Hlc{});
}

// --- Key storage ---

struct SyncKeyFiles : ::testing::Test {
    std::string dir = temp_folder("keys");
    // The keyring is off unless a test turns it on. The config folder does not exist yet: save_key
    // has to make it, with its private mode.
    KeyStoreOptions options{false, dir + "/config/tessarin"};
    Key key = [] {
        std::array<unsigned char, Key::SIZE> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
        return Key(bytes);
    }();
    void TearDown() override { fs::remove_all(dir); }
    // The permission bits of the path itself: lstat does not follow a link, so a link is never
    // judged by its target's mode. If the path is missing, the zeroed struct gives 0, which
    // matches none of the expected modes.
    static unsigned mode(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 0777;
    }
};

TEST_F(SyncKeyFiles, WithoutAKeyringTheKeyGoesToAPrivateFile) {
    const std::string folder_id(32, 'f');
    auto place = save_key(folder_id, key, options);
    ASSERT_TRUE(place.ok()) << place.error();
    EXPECT_EQ(*place, KeyPlace::file);
    const std::string path = key_file_path(folder_id, options);
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(options.config_dir), 0700u);
    auto loaded = load_key(folder_id, options);
    // Two levels: ok() says that the lookup worked, the optional inside whether there is a key.
    // After forget_key the lookup still succeeds and the optional is empty.
    ASSERT_TRUE(loaded.ok() && *loaded);
    EXPECT_TRUE(**loaded == key);
    // Saved again (a new passphrase): replaced.
    ASSERT_TRUE(save_key(folder_id, Key{}, options).ok());
    EXPECT_TRUE(**load_key(folder_id, options) == Key{});
    ASSERT_TRUE(forget_key(folder_id, options).ok());
    auto gone = load_key(folder_id, options);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(*gone);
}

TEST_F(SyncKeyFiles, AKeyFileOthersCanReadIsNotUsed) {
    const std::string folder_id(32, 'f');
    ASSERT_TRUE(save_key(folder_id, key, options).ok());
    ::chmod(key_file_path(folder_id, options).c_str(), 0644);
    // Group and others may now read the file. That must be an error and not an empty result, or it
    // would look like a key that was never saved.
    auto loaded = load_key(folder_id, options);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("not private"), std::string::npos);
}

TEST_F(SyncKeyFiles, ALinkPlantedAtTheKeysPlaceIsReplacedNotFollowed) {
    const std::string folder_id(32, 'f');
    fs::create_directories(options.config_dir);
    const std::string elsewhere = dir + "/elsewhere";
    std::ofstream(elsewhere) << "untouched";
    fs::create_symlink(elsewhere, key_file_path(folder_id, options));
    ASSERT_TRUE(save_key(folder_id, key, options).ok());
    // Writing through the link would have changed this file and left the key outside the config
    // folder.
    EXPECT_EQ(slurp(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(key_file_path(folder_id, options)));
    EXPECT_TRUE(**load_key(folder_id, options) == key);
}

TEST_F(SyncKeyFiles, AKeyringThatDoesNotAnswerFallsBackToTheFile) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    KeyStoreOptions with_keyring = options;
    with_keyring.use_keyring = true;
    auto place = save_key(std::string(32, 'f'), key, with_keyring);
    auto loaded = load_key(std::string(32, 'f'), with_keyring);
    // Put back before the first ASSERT, which would return from the test and leave the variable
    // changed for later ones.
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(place.ok()) << place.error();
    EXPECT_EQ(*place, KeyPlace::file);
    ASSERT_TRUE(loaded.ok() && *loaded);
    EXPECT_TRUE(**loaded == key);
}

}  // namespace
}  // namespace tessarin::sync::testing
