// Random work on two or three devices that sync through a real folder now and then,
// with clocks that drift apart: once everything has been read everywhere, every
// device holds the same state and shows the same clips and tags.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "device.h"

namespace tessarin::sync::testing {
namespace {

namespace fs = std::filesystem;

// Each step picks one device, moves its clock, then either syncs it or makes one random change;
// two closing sync rounds over all devices come before the comparison. The device choice, clock
// steps, edits and sync arguments all draw from one generator, so adding or removing a draw
// anywhere shifts every later choice for that seed. Edits pick their targets from what the chosen
// device currently shows, which ties them to the syncs that came before.
struct Workload {
    std::mt19937 rng;
    explicit Workload(unsigned seed) : rng(seed) {}
    // Needs n of at least 1, since the range is inclusive from 0 to n - 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    template <class T>
    const T* pick(const std::vector<T>& v) {
        // An empty list gives null and uses no draw; otherwise the pointer is valid only while the
        // caller's vector stays unchanged.
        return v.empty() ? nullptr : &v[size_t(below(int(v.size())))];
    }
};

// One random change on `d`, using only what `d` shows now.
void random_change(Workload& w, Device& d) {
    // The uids are copied, so the picked pointers stay valid while the calls below change the
    // device.
    std::vector<std::string> clips, tags;
    for (const auto& [uid, shown] : d.target().shown()) clips.push_back(uid);
    for (const auto& [uid, tag] : d.target().live_tags()) tags.push_back(uid);
    const std::string* clip = w.pick(clips);
    const std::string* tag = w.pick(tags);
    const std::string word = "w" + std::to_string(w.below(50));
    switch (w.below(14)) {
        case 0: case 1:
            d.create_clip("title " + word, "content " + word, "text", tag ? std::vector{*tag} : std::vector<std::string>{},
                          w.below(2) ? std::optional<std::string>("notes " + word) : std::nullopt);
            break;
        case 2:
            // The explicit length 5 keeps the trailing zero byte, which a plain C string would
            // lose.
            d.create_clip("image " + word, std::string("\x89PNG\0", 5) + word, "image/png");
            break;
        case 3: if (clip) d.add_version(*clip, "edit " + word); break;
        case 4: if (clip) d.set_title(*clip, "renamed " + word); break;
        case 5: if (clip) d.set_notes(*clip, "notes " + word, w.below(4) == 0); break;
        case 6: {
            if (!clip) break;
            std::vector<std::string> chosen;
            for (const std::string& t : tags)
                if (w.below(2)) chosen.push_back(t);
            // Lets the tags arrive out of listing order: x, y, z becomes z, y, x. With a single
            // tag the swap changes nothing.
            if (!chosen.empty() && w.below(2)) std::swap(chosen.front(), chosen.back());
            d.set_tags(*clip, chosen);
            break;
        }
        // The extra draw halves deletions, so creation, with three of the fourteen cases, outpaces
        // them.
        case 7: if (clip && w.below(2)) d.delete_clip(*clip); break;
        case 8: if (clip) d.use(*clip); break;
        case 9: if (tags.size() < 6) d.create_tag("Tag " + word, "#123456", w.below(2) == 0); break;
        case 10: if (tag) d.rename_tag(*tag, "Tag " + word); break;
        // Adding 10 keeps the number at two digits, so the colour always has six: #000010 to
        // #000099.
        case 11: if (tag) d.recolour_tag(*tag, "#0000" + std::to_string(10 + w.below(90))); break;
        case 12: if (tag && w.below(3) == 0) d.delete_tag(*tag); break;
        case 13: {
            if (!clip) break;
            auto shown = d.target().shown(*clip);
            if (shown && shown->clip.versions.size() > 1) d.restore(*clip, 1);
            break;
        }
    }
}

// At least two devices are needed, because the test sets the skew of the second one
// unconditionally.
struct Run {
    unsigned seed;
    int devices;
};

class SyncRandomWork : public ::testing::TestWithParam<Run> {};

TEST_P(SyncRandomWork, DevicesConverge) {
    const unsigned seed = GetParam().seed;
    const int count = GetParam().devices;
    Workload w(seed);
    const std::string dir = temp_folder("random");
    ASSERT_TRUE(create_folder(dir, std::nullopt).ok());
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(std::make_unique<Device>(std::string(32, char('a' + i)), 1'800'000'000'000, dir));
    // One clock runs hours ahead, another a few seconds behind.
    devices[1]->set_skew(3 * 3600 * 1000);
    if (count > 2) devices[2]->set_skew(-5000);

    for (int step = 0; step < 600; ++step) {
        Device& d = *devices[size_t(w.below(count))];
        // A draw of 0 leaves the clock where it was. All 600 advances together stay below
        // 1,200,000, so they cannot make up the 10,800,000 skew.
        d.advance(w.below(2000));
        if (w.below(8) == 0) d.sync(size_t(1 + w.below(20)));
        else random_change(w, d);
        // A fatal assertion inside a helper returns only from that helper, so the loop has to
        // check for it.
        if (HasFatalFailure()) break;
    }
    // In one round the first device syncs before the others take their turn; the second round lets
    // it read anything they wrote then.
    for (int round = 0; round < 2; ++round)
        for (auto& d : devices) d->sync();

    const auto& first = devices[0]->target();
    // Devices that are all empty would also compare equal, so at least six clips must remain.
    EXPECT_GT(first.shown().size(), 5u);
    for (size_t i = 1; i < devices.size(); ++i) {
        const auto& other = devices[i]->target();
        EXPECT_EQ(other.clip_states(), first.clip_states()) << "device " << i << ", seed " << seed;
        EXPECT_EQ(other.tag_states(), first.tag_states()) << "device " << i << ", seed " << seed;
        EXPECT_EQ(other.shown(), first.shown()) << "device " << i << ", seed " << seed;
        EXPECT_EQ(other.live_tags(), first.live_tags()) << "device " << i << ", seed " << seed;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRandomWork,
                         ::testing::Values(Run{1, 2}, Run{2, 2}, Run{3, 2}, Run{42, 3}, Run{2026, 3}, Run{65537, 3}),
                         [](const ::testing::TestParamInfo<Run>& info) {
                             // Test names must be unique within the suite, so each seed and device
                             // count pair may appear once; Run{42, 3} becomes seed42_3devices.
                             return "seed" + std::to_string(info.param.seed) + "_" + std::to_string(info.param.devices) + "devices";
                         });

}  // namespace
}  // namespace tessarin::sync::testing
