// Running helper tools: output, failures, the time limit, no zombies.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "desktop/process.h"

namespace tessarin::desktop {
namespace {

using namespace std::chrono_literals;

// Children of this process that have ended but were not reaped.
int zombie_children() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == ::getpid()) ++count;
    }
    ::closedir(proc);
    return count;
}

TEST(Tools, OutputExitStatusAndMissingTool) {
    auto ok = run_tool({"printf", "a\\r\\nb\\rc\\xff"}, 2s);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->succeeded);
    EXPECT_EQ(ok->out, "a\r\nb\rc\xff");

    // An empty selection makes the tools exit 1: that is empty text, not a failure.
    auto failed = run_tool({"sh", "-c", "printf partial; exit 1"}, 2s);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->succeeded);
    EXPECT_EQ(failed->out, "");

    // Standard input is /dev/null, so a tool reading it ends at once.
    auto cat = run_tool({"cat"}, 2s);
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->succeeded);

    auto missing = run_tool({"tessarin-no-such-tool", "-o"}, 2s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "tessarin-no-such-tool not found");
    EXPECT_EQ(zombie_children(), 0);
}

TEST(Tools, TimeLimitKillsAndReaps) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"silent", {"sleep", "30"}},
        {"output then hangs", {"sh", "-c", "printf some; exec sleep 30"}},
        {"closes its output, keeps running", {"sh", "-c", "exec sleep 30 >/dev/null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto r = run_tool(c.argv, 300ms);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->succeeded);
        EXPECT_EQ(r->out, "");
        EXPECT_LT(took, 10s);  // bounded by the limit, not by the child
        EXPECT_EQ(zombie_children(), 0);
    }
}

// Handing text to a tool (wl-copy): all of it arrives, byte for byte; a tool
// that fails, stops reading or hangs is reported within the limit and reaped;
// one that leaves a copy of itself behind (as wl-copy does) holds nothing of ours.
TEST(Tools, InputReachesTheToolWithinTheLimit) {
    char dir_template[] = "/tmp/tessarin-input.XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    const std::string file = std::string(dir_template) + "/got";
    const std::string text = "line one\nline two\n\xc3\xa4" + std::string(1 << 20, 'x');
    auto stored = run_tool_with_input({"sh", "-c", "cat > '" + file + "'"}, text, 5s);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(*stored);
    std::ifstream got(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), text);

    auto failing = run_tool_with_input({"sh", "-c", "cat >/dev/null; exit 3"}, text, 5s);
    ASSERT_TRUE(failing);
    EXPECT_FALSE(*failing);
    auto not_reading = run_tool_with_input({"sh", "-c", "exit 0"}, text, 5s);
    ASSERT_TRUE(not_reading);
    EXPECT_FALSE(*not_reading);
    auto start = std::chrono::steady_clock::now();
    auto hanging = run_tool_with_input({"sleep", "30"}, "x", 300ms);
    ASSERT_TRUE(hanging);
    EXPECT_FALSE(*hanging);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Reads everything, then leaves a child behind that keeps running.
    start = std::chrono::steady_clock::now();
    auto forked = run_tool_with_input({"sh", "-c", "cat >/dev/null; (sleep 30 &) ; exit 0"}, text, 5s);
    ASSERT_TRUE(forked);
    EXPECT_TRUE(*forked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    auto missing = run_tool_with_input({"tessarin-no-such-tool"}, "x", 2s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "tessarin-no-such-tool not found");
    EXPECT_EQ(zombie_children(), 0);
    std::system(("rm -rf " + std::string(dir_template)).c_str());
}

}  // namespace
}  // namespace tessarin::desktop
