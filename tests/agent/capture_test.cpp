// The capture decision, the cuts of title and console line, and the send,
// against the real service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdout_capture.h"
#include "agent/capture_agent.h"
#include "support/test_service.h"

namespace tessarin::agent {
namespace {

using testing::StdoutCapture;
using testing::TestService;

struct FixedReader : SelectionReader {
    Result<Readings> readings = Readings{};
    Result<Readings> read() override { return readings; }
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string alphabet(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

std::vector<Clip> stored(const TestService& service) {
    ClipQuery q;
    q.untagged_only = true;
    auto list = service.client().list_clips(q);
    EXPECT_TRUE(list.ok()) << list.error;
    return list.items;
}

TEST(AgentCapture, DecisionAndCutsTable) {
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
    struct Case {
        const char* name;
        std::string prior, selected;
        bool sent;
        std::string title, line;  // when sent
    };
    const std::vector<Case> cases = {
        {"empty", "", "", false, "", ""},
        {"white space only", "x", " \t\n\xC2\xA0\xE3\x80\x80 ", false, "", ""},
        {"equal to prior", "same text", "same text", false, "", ""},
        {"differs only in white space", "same text", " same text\n", true, " same text\n",
         "Captured:  same text\n"},
        {"120 characters", "", alphabet(120), true, alphabet(50), "Captured: " + alphabet(60)},
        {"outside the BMP", "", repeat(clef, 70) + "!", true, repeat(clef, 50), "Captured: " + repeat(clef, 60)},
    };

    TestService service;
    size_t expected_count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.prior, c.selected), c.sent);
        FixedReader reader;
        reader.readings = Readings{c.prior, c.selected};
        StdoutCapture out;
        on_capture(reader, service.client());
        const std::string printed = out.take();
        auto clips = stored(service);
        if (!c.sent) {
            EXPECT_EQ(printed, "Nothing new selected\n");
            EXPECT_EQ(clips.size(), expected_count);
            continue;
        }
        EXPECT_EQ(printed, c.line + "\n");
        ASSERT_EQ(clips.size(), ++expected_count);
        const Clip& clip = clips.back();
        EXPECT_EQ(clip.title, c.title);
        EXPECT_EQ(clip.content.str(), c.selected);
        EXPECT_EQ(clip.content_type.value_or(""), "text");
        EXPECT_EQ(clip.source.value_or(""), "hotkey");
        EXPECT_TRUE(clip.tags.empty());
    }
}

TEST(AgentCapture, ToolThatCannotStartPrintsOneLineAndSendsNothing) {
    TestService service;
    FixedReader reader;
    reader.readings = Result<Readings>::failure("wl-paste not found");
    StdoutCapture out;
    on_capture(reader, service.client());
    EXPECT_EQ(out.take(), "Failed to read selection: wl-paste not found\n");
    EXPECT_TRUE(stored(service).empty());
}

TEST(AgentSend, AnsweredErrorStatusAndUnreachable) {
    TestService service;
    {
        StdoutCapture out;
        send_clip("first line\nsecond line", service.client());
        EXPECT_EQ(out.take(), "Captured: first line\nsecond line\n");
        auto clips = stored(service);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].title, "first line\nsecond line");
        EXPECT_EQ(clips[0].content.str(), "first line\nsecond line");
        EXPECT_EQ(clips[0].content_type.value_or(""), "text");
        EXPECT_EQ(clips[0].source.value_or(""), "hotkey");
    }
    {
        // Over the service's body limit: it stores nothing, so this is no capture.
        StdoutCapture out;
        send_clip(std::string(17u << 20, 'x'), service.client());
        const std::string printed = out.take();
        EXPECT_EQ(printed.rfind("Failed to send clip: HTTP 413: ", 0), 0u) << printed;
        EXPECT_EQ(stored(service).size(), 1u);
    }
    {
        StdoutCapture out;
        send_clip("lost", Client(testing::dead_port()));
        const std::string printed = out.take();
        EXPECT_EQ(printed.rfind("Failed to send clip: ", 0), 0u) << printed;
        EXPECT_GT(printed.size(), std::string("Failed to send clip: \n").size());
        EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    }
}

}  // namespace
}  // namespace tessarin::agent
