// Reading the clipboard and the primary selection with the real tools: xclip
// under Xvfb and wl-clipboard under a headless sway.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/selection.h"
#include "sway.h"
#include "xvfb.h"

namespace tessarin::agent {
namespace {

using Desktop = ToolSelectionReader::Desktop;

TEST(AgentSelection, ToolOutputIsNormalisedText) {
    EXPECT_EQ(decode_tool_text("a\r\nb\rc\xff"), "a\nb\nc\xEF\xBF\xBD");
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) old_ = old;
        had_ = old != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Whether `read` (a shell command) prints what printf makes of `text`, within
// a few seconds: a bounded wait for a forked tool to take the selection.
bool reads_back(const std::string& read, const std::string& text) {
    const std::string same = "[ \"$(" + read + " 2>/dev/null | od -An -tx1)\" = \"$(printf '" + text +
                             "' | od -An -tx1)\" ]";
    for (int i = 0; i < 100; ++i) {
        if (std::system(same.c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
bool reads_back(const testing::Xvfb& x, const std::string& read, const std::string& text) {
    return reads_back("DISPLAY=" + x.display() + " " + read, text);
}

// `set` runs a shell command that places its standard input into "clipboard"
// or "primary".
template <class Set>
void check_reader(Desktop desktop, const std::string& tool, Set set) {
    ToolSelectionReader reader(desktop);
    {
        SCOPED_TRACE("both selections empty");
        auto prior = reader.prior_text();
        auto selected = reader.selected_text();
        ASSERT_TRUE(prior) << prior.error();
        ASSERT_TRUE(selected) << selected.error();
        EXPECT_EQ(*prior, "");
        EXPECT_EQ(*selected, "");
    }
    {
        SCOPED_TRACE("text in both, with CR line ends, an emoji and an invalid byte");
        ASSERT_TRUE(set("clipboard", "copied\\r\\nbefore"));
        ASSERT_TRUE(set("primary", "line one\\r\\nline two\\rend \xF0\x9F\x98\x80 \\377"));
        auto both = reader.read();
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(both->prior, "copied\nbefore");
        EXPECT_EQ(both->selected, "line one\nline two\nend \xF0\x9F\x98\x80 \xEF\xBF\xBD");
        // Reading changes neither selection.
        auto again = reader.read();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->prior, both->prior);
        EXPECT_EQ(again->selected, both->selected);
    }
    {
        SCOPED_TRACE("tool missing");
        ScopedEnv path("PATH", "/nonexistent");
        auto both = reader.read();
        ASSERT_FALSE(both);
        EXPECT_EQ(both.error(), tool + " not found");
    }
}

TEST(AgentSelection, X11WithXclip) {
    testing::Xvfb x;
    ScopedEnv display("DISPLAY", x.display());
    ::unsetenv("WAYLAND_DISPLAY");
    check_reader(Desktop::x11, "xclip", [&](const std::string& which, const std::string& text) {
        // xclip leaves a forked copy to serve the text, which may not own the
        // selection yet when xclip returns: wait until it reads back.
        return x.sh("printf '" + text + "' | xclip -selection " + which + " -target UTF8_STRING -i >/dev/null") &&
               reads_back(x, "xclip -o -selection " + which + " -target UTF8_STRING", text);
    });
}

TEST(AgentSelection, WaylandWithWlClipboard) {
    testing::Sway sway;
    if (!sway.running()) GTEST_SKIP() << "headless sway could not start here";
    ScopedEnv wayland("WAYLAND_DISPLAY", sway.wayland_display());
    check_reader(Desktop::wayland, "wl-paste", [&](const std::string& which, const std::string& text) {
        const std::string flag = which == "primary" ? " --primary" : "";
        const std::string env = "WAYLAND_DISPLAY=" + sway.wayland_display();
        return std::system(("printf '" + text + "' | " + env + " wl-copy" + flag + " --type text/plain").c_str()) == 0 &&
               reads_back(env + " wl-paste" + flag + " --no-newline --type text/plain", text);
    });
}

}  // namespace
}  // namespace tessarin::agent
