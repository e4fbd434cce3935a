// The XTest injector under Xvfb and the virtual keyboard under a headless
// sway, each pasting into a real Qt window (paste_target.cpp) that records the
// keys and text it receives, with the clipboard set by the desktop's own tools.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/sway.h"
#include "agent/xvfb.h"
#include "inject/paste.h"
#include "target.h"

namespace tessarin::inject {
namespace {

using testing::PasteTarget;
using testing::TempDir;

// Waits until the shell command `read` prints `text` exactly.
bool reads_back(const std::string& read, const std::string& text) {
    return testing::wait_until([&] { return testing::sh("[ \"$(" + read + " 2>/dev/null)\" = '" + text + "' ]"); });
}

struct ChordCase {
    Chord chord;
    const char* key;  // as the window saw it
    bool pastes;      // a QLineEdit pastes on it
};
const ChordCase CHORDS[] = {
    {Chord::shift_insert, "Shift+Ins", true},
    {Chord::ctrl_v, "Ctrl+V", true},
    {Chord::ctrl_shift_v, "Ctrl+Shift+V", false},
};

class X11Paste : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = std::make_unique<PasteTarget>(
            std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x_.display()}, dir_.file("target"));
        ASSERT_TRUE(target_->wait_active()) << "the target window never had the focus";
    }
    // CLIPBOARD holds `text`, PRIMARY something else: the chords paste the clipboard.
    void select(const std::string& text) {
        for (const auto& [which, value] : {std::pair<std::string, std::string>{"clipboard", text}, {"primary", "primary text"}}) {
            ASSERT_TRUE(testing::sh("printf %s '" + value + "' | DISPLAY=" + x_.display() + " xclip -selection " + which +
                                   " -target UTF8_STRING -i >/dev/null 2>&1"));
            ASSERT_TRUE(reads_back("DISPLAY=" + x_.display() + " xclip -o -selection " + which + " -target UTF8_STRING", value));
        }
    }

    testing::Xvfb x_;
    TempDir dir_;
    std::unique_ptr<PasteTarget> target_;
};

TEST_F(X11Paste, EachChordArrivesAndTheFieldPastesTheClipboard) {
    auto injector = make_x11_injector(x_.display());
    EXPECT_EQ(injector->kind(), "x11");
    select("pasted by X11");
    std::string expected;
    std::vector<std::string> keys;
    for (const auto& c : CHORDS) {
        SCOPED_TRACE(std::string(chord_name(c.chord)));
        PasteResult r = injector->paste(c.chord);
        ASSERT_TRUE(r) << r.reason;
        keys.push_back(c.key);
        ASSERT_TRUE(testing::wait_until([&] { return target_->keys() == keys; })) << target_->dump();
        if (c.pastes) {
            expected += "pasted by X11";
            ASSERT_TRUE(target_->wait_text(expected)) << target_->dump();
        }
    }
    EXPECT_EQ(target_->text(), expected);
}

TEST_F(X11Paste, HeldModifiersAreReleasedAndStayReleased) {
    auto injector = make_x11_injector(x_.display());
    select("clean chord");
    // The picker's hot key, still held.
    ASSERT_TRUE(x_.sh("xdotool keydown ctrl keydown alt keydown super"));
    PasteResult r = injector->paste(Chord::shift_insert);
    ASSERT_TRUE(r) << r.reason;
    ASSERT_TRUE(target_->wait_text("clean chord"));
    EXPECT_EQ(target_->keys(), std::vector<std::string>{"Shift+Ins"});
    // Nothing is pressed again afterwards: the next key is plain.
    ASSERT_TRUE(x_.sh("xdotool key x"));
    ASSERT_TRUE(target_->wait_text("clean chordx"));
    EXPECT_EQ(target_->keys(), (std::vector<std::string>{"Shift+Ins", "X"}));
}

TEST(X11PasteErrors, NoDisplayIsUnavailable) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    ::unsetenv("DISPLAY");
    PasteResult r = make_x11_injector()->paste(Chord::shift_insert);
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(r.outcome, PasteOutcome::unavailable);
    EXPECT_EQ(r.reason, "no X11 display (DISPLAY is not set)");

    PasteResult gone = make_x11_injector(":9999")->paste(Chord::shift_insert);
    EXPECT_EQ(gone.outcome, PasteOutcome::failed);
    EXPECT_EQ(gone.reason, "cannot connect to the X server :9999");
}

TEST(WaylandPaste, VirtualKeyboardChordsArriveInAQtWindow) {
    testing::Sway sway;
    if (!sway.running()) GTEST_SKIP() << "headless sway could not start here";
    TempDir dir;
    const std::string wl = "WAYLAND_DISPLAY=" + sway.wayland_display();
    // A headless seat has no keyboard until ours, and a client binds one only
    // when the seat announces it: ours comes first, as a desktop's own would.
    auto injector = make_virtual_keyboard_injector(sway.wayland_display());
    EXPECT_EQ(injector->kind(), "virtual-keyboard");
    ASSERT_TRUE(injector->paste(Chord::shift_insert));  // no window has the focus yet

    PasteTarget target({"QT_QPA_PLATFORM=wayland", wl, "XDG_RUNTIME_DIR=" + dir.file("")}, dir.file("target"));
    ASSERT_TRUE(target.wait_active()) << "the target window never had the focus";
    ASSERT_TRUE(testing::sh("printf %s 'pasted by Wayland' | " + wl + " wl-copy --type text/plain"));
    ASSERT_TRUE(reads_back(wl + " wl-paste --no-newline --type text/plain", "pasted by Wayland"));

    std::string expected;
    std::vector<std::string> keys;
    for (const auto& c : CHORDS) {
        SCOPED_TRACE(std::string(chord_name(c.chord)));
        PasteResult r = injector->paste(c.chord);
        ASSERT_TRUE(r) << r.reason;
        keys.push_back(c.key);
        ASSERT_TRUE(testing::wait_until([&] { return target.keys() == keys; })) << target.dump();
        if (c.pastes) {
            expected += "pasted by Wayland";
            ASSERT_TRUE(target.wait_text(expected)) << target.dump();
        }
    }
    // The clipboard is left as it was.
    EXPECT_TRUE(reads_back(wl + " wl-paste --no-newline --type text/plain", "pasted by Wayland"));
}

TEST(WaylandPaste, NoCompositorFails) {
    PasteResult r = make_virtual_keyboard_injector("/nonexistent/wayland-9")->paste(Chord::ctrl_v);
    EXPECT_EQ(r.outcome, PasteOutcome::failed);
    EXPECT_EQ(r.reason, "cannot connect to the Wayland compositor");
}

}  // namespace
}  // namespace tessarin::inject
