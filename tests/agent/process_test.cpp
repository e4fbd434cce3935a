// Running the clipboard tools: output, failures, the time limit, no zombies.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/process.h"
#include "agent/selection.h"

namespace tessarin::agent {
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

TEST(AgentTools, OutputExitStatusAndMissingTool) {
    auto ok = run_tool({"printf", "a\\r\\nb\\rc\\xff"}, 2s);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->succeeded);
    EXPECT_EQ(ok->out, "a\r\nb\rc\xff");
    EXPECT_EQ(decode_tool_text(ok->out), "a\nb\nc\xEF\xBF\xBD");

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

TEST(AgentTools, TimeLimitKillsAndReaps) {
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

}  // namespace
}  // namespace tessarin::agent
