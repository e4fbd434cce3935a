// The capture rule ("something new since the last capture"), the memory of
// the last capture, the cuts of title and console line, and the send, against
// the real service.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/capture_agent.h"
#include "child.h"
#include "fixed_selection.h"
#include "stdout_capture.h"
#include "support/test_service.h"

namespace tessarin::agent {
namespace {

using testing::FixedReader;
using testing::StdoutCapture;
using testing::TestService;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Wraps after 'z' and depends only on the index, so a shorter result is a prefix of a longer one:
// alphabet(50) is what a cut of alphabet(120) to 50 characters must give.
std::string alphabet(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a fatal
// gtest assertion; a failed listing is reported and the caller goes on with whatever items came
// back.
std::vector<Clip> stored(const TestService& service) {
    ClipQuery q;
    q.untagged_only = true;
    auto list = service.client().list_clips(q);
    EXPECT_TRUE(list.ok()) << list.error;
    return list.items;
}

// Runs each text through on_capture() and compares the printed line and the stored clip. The title
// is cut at 50 characters and the console line at 60, while the content must stay whole.
TEST(AgentCapture, TextCutsTable) {
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
    struct Case {
        const char* name;
        std::string selected;
        bool sent;
        std::string title, line;  // when sent
    };
    const std::vector<Case> cases = {
        {"empty", "", false, "", ""},
        {"white space only", " \t\n\xC2\xA0\xE3\x80\x80 ", false, "", ""},
        {"byte-order marks only", "\xEF\xBB\xBF \xEF\xBB\xBF", false, "", ""},
        {"separators are not white space", "\x1c\x1f", true, "\x1c\x1f", "Captured: \x1c\x1f"},
        {"white space around", " same text\n", true, " same text\n", "Captured:  same text\n"},
        {"120 characters", alphabet(120), true, alphabet(50), "Captured: " + alphabet(60)},
        {"outside the BMP", repeat(clef, 70) + "!", true, repeat(clef, 50), "Captured: " + repeat(clef, 60)},
    };

    // The service is shared by all rows, so expected_count carries over from row to row, while
    // each row gets a fresh memory and another owner so that no earlier row can make its text look
    // already captured.
    TestService service;
    size_t expected_count = 0;
    uint32_t owner = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedReader reader(c.selected, ++owner);
        CaptureMemory memory("");
        StdoutCapture out;
        on_capture(reader, service.client(), memory);
        const std::string printed = out.take();
        auto clips = stored(service);
        if (!c.sent) {
            EXPECT_EQ(printed, "Nothing new selected\n");
            EXPECT_EQ(clips.size(), expected_count);
            continue;
        }
        EXPECT_EQ(printed, c.line + "\n");
        ASSERT_EQ(clips.size(), ++expected_count);
        // The row's clip is taken to be the last in the list, which holds only while the service
        // lists the newest clip last.
        const Clip& clip = clips.back();
        EXPECT_EQ(clip.title, c.title);
        EXPECT_EQ(clip.content.str(), c.selected);
        EXPECT_EQ(clip.content_type.value_or(""), "text");
        EXPECT_EQ(clip.source.value_or(""), "hotkey");
        EXPECT_TRUE(clip.tags.empty());
    }
}

// Presses in a row, each against what the one before left: the selection is
// new when its owner, its owner's time or its text changed since the last
// capture; the clipboard plays no part.
TEST(AgentCapture, SomethingNewTable) {
    struct Press {
        const char* name;
        // nullopt stands for a selection without text, such as an image, and gives a different
        // line from an empty string.
        std::optional<std::string> text;
        uint32_t owner, time;
        std::string line;
    };
    // The order matters, as each row is judged against the mark left by the rows before it. Time 0
    // means unknown, so 0 followed by 500 is no change, but 500 must then be remembered: otherwise
    // 600 in the next row would also pass as a time just learnt. The last row repeats the "beta"
    // capture to show that the image, the white space and the empty selection in between did not
    // replace the mark.
    const std::vector<Press> presses = {
        {"a first selection", "alpha", 10, 0, "Captured: alpha"},
        {"the same selection again", "alpha", 10, 0, "Nothing new selected"},
        {"the same text, another owner", "alpha", 11, 0, "Captured: alpha"},
        {"the owner's time learnt meanwhile", "alpha", 11, 500, "Nothing new selected"},
        {"the same owner taking it again", "alpha", 11, 600, "Captured: alpha"},
        {"held key: the same again", "alpha", 11, 600, "Nothing new selected"},
        {"the same owner and time, other text", "beta", 11, 600, "Captured: beta"},
        {"an image", std::nullopt, 12, 700, "The selection holds no text"},
        {"white space alone", " \n", 13, 800, "Nothing new selected"},
        {"nobody holds it", "", 0, 0, "Nothing new selected"},
        {"back to the last captured", "beta", 11, 600, "Nothing new selected"},
    };
    // One service, reader and memory serve the whole table; a new memory per row would make every
    // text count as new.
    TestService service;
    FixedReader reader;
    CaptureMemory memory("");
    size_t count = 0;
    for (const auto& p : presses) {
        SCOPED_TRACE(p.name);
        reader.select(p.text, p.owner, p.time);
        StdoutCapture out;
        const Report report = on_capture(reader, service.client(), memory);
        EXPECT_EQ(out.take(), p.line + "\n");
        EXPECT_EQ(report.line, p.line);
        // Only lines that start with "Captured: " add a clip, so the count ends at four: "alpha"
        // three times and "beta" once.
        if (p.line.rfind("Captured: ", 0) == 0) ++count;
        EXPECT_EQ(stored(service).size(), count);
    }
}

// A capture that failed is not remembered: the next press sends it again.
TEST(AgentCapture, AFailedSendIsNotTheLastCapture) {
    TestService service;
    FixedReader reader("kept for later", 5);
    CaptureMemory memory("");
    StdoutCapture out;
    // The same reader and memory go through all three calls, so only the outcome of the call
    // before can change the answer: failed, then stored, then nothing new.
    EXPECT_EQ(on_capture(reader, Client(testing::dead_port()), memory).outcome, Outcome::failed);
    EXPECT_EQ(on_capture(reader, service.client(), memory).outcome, Outcome::stored);
    EXPECT_EQ(on_capture(reader, service.client(), memory).outcome, Outcome::nothing_new);
    // Takes the printed lines without comparing them; the outcomes are what this test checks.
    out.take();
}

TEST(AgentCapture, ReadFailureIsOneLine) {
    TestService service;
    FixedReader reader;
    // Set directly, because select() can only build a successful result.
    reader.selection = Result<Selection>::failure("wl-paste not found");
    CaptureMemory memory("");
    StdoutCapture out;
    on_capture(reader, service.client(), memory);
    EXPECT_EQ(out.take(), "Failed to read selection: wl-paste not found\n");
    EXPECT_TRUE(stored(service).empty());
}

TEST(AgentCaptureMemory, MarkFileRoundTripAndDamage) {
    // The digest has its top bit set and uses all 16 hex digits, so a signed or narrower
    // conversion would fail the round trip.
    const CaptureMark mark{":0", 4194305, 123456, 42, 0xfedcba9876543210ull};
    EXPECT_EQ(format_mark(mark), "display=:0\nowner=4194305\ntime=123456\nsize=42\ndigest=fedcba9876543210\n");
    EXPECT_EQ(parse_mark(format_mark(mark)), mark);
    // In turn: an empty file, missing lines, an owner that is not a number, and a text that ends
    // without its final newline. Each must give no mark at all rather than a partly filled one.
    for (const char* damaged : {"", "display=:0\nowner=1\n", "display=:0\nowner=x\ntime=1\nsize=1\ndigest=1\n",
                                "display=:0\nowner=1\ntime=1\nsize=1\ndigest=1"}) {
        SCOPED_TRACE(damaged);
        EXPECT_FALSE(parse_mark(damaged).has_value());
    }
}

// The user's private folder: made 0700 with a 0600 file, shared by every
// process; a folder that is not private is refused.
TEST(AgentCaptureMemory, SharedFileInThePrivateRuntimeFolder) {
    testing::TempDir dir;
    const std::string runtime = dir.file("runtime");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The value is copied before setenv(), which may invalidate the pointer from getenv(); after
    // that the pointer only tells whether the variable was set.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::string problem;
    auto memory = CaptureMemory::shared(&problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(memory->path(), runtime + "/tessarin/last-capture");
    const CaptureMark mark{":5", 3, 4, 5, 6};
    // The hold is a temporary that ends with this statement, so the lock is free again for the
    // checks below.
    memory->hold().remember(mark);
    struct stat st {};
    ASSERT_EQ(::stat((runtime + "/tessarin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(memory->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another process sees it, and waits for the lock while this one holds it.
    EXPECT_EQ(CaptureMemory::shared()->hold().last(), mark);
    {
        // Held until the end of this block, past waitpid(), so the child cannot get the lock
        // during its 300 ms.
        auto hold = memory->hold();
        const pid_t child = ::fork();
        // The child reports through its exit status, 0 when hold() took at least 300 ms. It leaves
        // with _exit() so that the parent's destructors and gtest's own ending do not run twice;
        // the TempDir destructor would delete the folder still in use.
        if (child == 0) {
            auto other = CaptureMemory::shared();
            const auto start = std::chrono::steady_clock::now();
            auto waited = other->hold(std::chrono::milliseconds(300));
            ::_exit(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(300) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process did not wait";
    }

    ASSERT_EQ(::chmod((runtime + "/tessarin").c_str(), 0755), 0);
    // A refusal still returns a usable object, but with an empty path and no remembered mark, and
    // the reason goes to `problem`.
    auto refused = CaptureMemory::shared(&problem);
    EXPECT_EQ(problem, runtime + "/tessarin is not a private folder of this user");
    EXPECT_EQ(refused->path(), "");
    EXPECT_FALSE(refused->hold().last().has_value());

    // The environment belongs to the whole test process, so later tests must find the variable as
    // it was, including unset.
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(AgentSend, AnsweredErrorStatusAndUnreachable) {
    TestService service;
    {
        StdoutCapture out;
        // Neither the title nor the console line stops at the line break; both texts are under the
        // 50 and 60 character cuts.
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
        // 17u << 20 is 17 MiB, or 17,825,792 bytes.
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
        // The bare prefix with its newline is the shortest possible output, so anything longer
        // must name a reason; the next check finds the first newline at the very end, so the
        // message is a single line.
        EXPECT_GT(printed.size(), std::string("Failed to send clip: \n").size());
        EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    }
}

// `tessarin capture` sends with Beast, not the client library: the same
// answers for the same cases.
TEST(AgentSend, LoopbackSinkAnswersAsTheClient) {
    TestService service;
    const LoopbackSink sink(service.port());
    EXPECT_TRUE(sink.health());
    WriteResult r = sink.create_clip("sent by the command\nsecond line");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(r.clip.has_value());
    EXPECT_EQ(r.clip->title, "sent by the command\nsecond line");
    auto clips = stored(service);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].source.value_or(""), "hotkey");
    EXPECT_EQ(clips[0].content.str(), "sent by the command\nsecond line");

    // r is reused, so from here on it holds the refused send; the count below stays at the one
    // clip stored before.
    r = sink.create_clip(std::string(17u << 20, 'x'));
    EXPECT_EQ(r.error.rfind("HTTP 413: ", 0), 0u) << r.error;
    EXPECT_EQ(stored(service).size(), 1u);

    const LoopbackSink nobody(testing::dead_port());
    EXPECT_FALSE(nobody.health());
    r = nobody.create_clip("lost");
    // Only the start is compared, because the port and what follows it can differ between runs.
    EXPECT_EQ(r.error.rfind("cannot connect to 127.0.0.1:", 0), 0u) << r.error;
}

}  // namespace
}  // namespace tessarin::agent
