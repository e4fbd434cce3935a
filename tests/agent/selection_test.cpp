// Reading the primary selection: in-process on X11 from owners of every kind
// under Xvfb, and with wl-clipboard under a headless sway.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "agent/last_capture.h"
#include "agent/selection.h"
#include "selection_owner.h"
#include "support/test_service.h"
#include "sway.h"
#include "xvfb.h"

namespace tessarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::SelectionOwner;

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

std::string pattern(size_t size) {
    std::string s;
    s.reserve(size);
    for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " of a large selection\n";
    s.resize(size);
    return s;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

SelectionOwner::Options answering() { return {}; }

SelectionOwner::Options without_targets() {
    SelectionOwner::Options o;
    o.lists_targets = false;
    return o;
}

SelectionOwner::Options silent(std::string wm_class = {}) {
    SelectionOwner::Options o;
    o.answers = false;
    o.wm_class = std::move(wm_class);
    return o;
}

std::unique_ptr<X11SelectionReader> connect(const testing::Xvfb& x, X11ReadLimits limits = {}) {
    auto reader = X11SelectionReader::connect(x.display(), limits);
    EXPECT_TRUE(reader) << reader.error();
    return reader ? std::move(*reader) : nullptr;
}

TEST(AgentSelection, X11OwnersOfEveryKind) {
    testing::Xvfb x;
    X11ReadLimits limits;
    limits.answer = 500ms;
    auto reader = connect(x, limits);
    ASSERT_TRUE(reader);
    const std::string large = pattern(5u << 20);
    const struct Case {
        const char* name;
        std::vector<SelectionOwner::Offer> offers;
        SelectionOwner::Options options;
        std::optional<std::string> text;  // nullopt: no text
        std::string error;                // a failure instead
        std::string listed;               // a target the result lists
    } cases[] = {
        {"UTF8_STRING, preferred to STRING",
         {{"STRING", "latin"}, {"UTF8_STRING", "ünïcode \xE2\x9C\x93 \xF0\x9F\x98\x80"}},
         answering(),
         "ünïcode \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "",
         "UTF8_STRING"},
        {"text/plain;charset=utf-8 only", {{"text/plain;charset=utf-8", "plain \xC3\xA9"}}, answering(), "plain é", "",
         "text/plain;charset=utf-8"},
        {"STRING only, Latin-1", {{"STRING", "caf\xE9 \xA9"}}, answering(), "café ©", "", "STRING"},
        {"CR line ends, an invalid byte and a NUL at the end",
         {{"UTF8_STRING", std::string("one\r\ntwo\rend \xFF\0", 14)}},
         answering(),
         "one\ntwo\nend \xEF\xBF\xBD",
         "",
         ""},
        {"only image/png", {{"image/png", "\x89PNG\r\n\x1a\n"}}, answering(), std::nullopt, "", "image/png"},
        {"no TARGETS, UTF8_STRING asked for directly", {{"UTF8_STRING", "old program"}}, without_targets(), "old program",
         "", ""},
        {"several MiB in INCR pieces", {{"UTF8_STRING", large}}, answering(), large, "", "UTF8_STRING"},
        {"never answers, with WM_CLASS", {{"UTF8_STRING", "x"}}, silent("Stubborn"), std::nullopt,
         "Stubborn did not answer within 500 ms", ""},
        // Without WM_CLASS the server names the process that made the window.
        {"never answers, without WM_CLASS", {{"UTF8_STRING", "x"}}, silent(), std::nullopt,
         "agent_selection did not answer within 500 ms", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionOwner owner(x.display(), c.offers, c.options);
        auto read = reader->read();
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->stamp.display, x.display());
        EXPECT_EQ(read->stamp.owner, owner.window());
        ASSERT_EQ(read->text.has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(read->text->size(), c.text->size());
            EXPECT_TRUE(*read->text == *c.text);
        }
        if (!c.listed.empty()) {
            EXPECT_TRUE(has(read->targets, c.listed));
            EXPECT_TRUE(has(read->targets, "TARGETS"));
        }
    }
    {
        SCOPED_TRACE("nobody holds it");
        auto read = reader->read();  // the last owner is gone
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->stamp.owner, 0u);
        EXPECT_EQ(read->text, std::string());
        EXPECT_TRUE(read->targets.empty());
    }
}

// The owner's time comes from XFixes; a reader that follows it tells news
// from what the server said, without asking the owner.
TEST(AgentSelection, X11FollowsTheOwnerForNews) {
    testing::Xvfb x;
    auto reader = connect(x);
    ASSERT_TRUE(reader);
    reader->watch();
    EXPECT_EQ(reader->news_since(std::nullopt), News::yes);

    auto first = std::make_unique<SelectionOwner>(x.display(), std::vector<SelectionOwner::Offer>{{"UTF8_STRING", "one"}},
                                                  SelectionOwner::Options{});
    ASSERT_TRUE(testing::wait_until([&] { return reader->news_since(std::nullopt) == News::yes; }, 5s));
    auto read = reader->read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(read->stamp.time, 0u);
    const CaptureMark mark = CaptureMark::of(read->stamp, *read->text);
    EXPECT_EQ(reader->news_since(mark), News::no);
    const int asked = first->requests();
    EXPECT_EQ(reader->news_since(mark), News::no);
    EXPECT_EQ(first->requests(), asked);  // the owner was not asked

    // Another owner, then nobody: both are news.
    SelectionOwner second(x.display(), {{"UTF8_STRING", "one"}}, {});
    ASSERT_TRUE(testing::wait_until([&] { return reader->news_since(mark) == News::yes; }, 5s));
    auto again = reader->read();
    ASSERT_TRUE(again);
    EXPECT_TRUE(is_new(CaptureMark::of(again->stamp, *again->text), mark));
}

TEST(AgentSelection, X11WithoutADisplay) {
    auto none = X11SelectionReader::connect(":987654");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "cannot connect to the X display :987654");
}

// wl-paste under a headless sway (as root, which runs sway as nobody).
TEST(AgentSelection, WaylandWithWlClipboard) {
    testing::Sway sway;
    if (!sway.running()) GTEST_SKIP() << "headless sway could not start here";
    const std::string env = "WAYLAND_DISPLAY=" + sway.wayland_display();
    ScopedEnv wayland("WAYLAND_DISPLAY", sway.wayland_display());
    WaylandSelectionReader reader;
    {
        SCOPED_TRACE("empty");
        auto read = reader.read();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->text, std::string());
        EXPECT_EQ(read->stamp.display, sway.wayland_display());
    }
    // Each wl-copy stays to serve its selection until the next one takes it.
    auto set = [&](const std::string& type, const std::string& printf_text) {
        return testing::sh("printf '" + printf_text + "' | " + env + " wl-copy --primary --type " + type) &&
               testing::wait_until([&] {
                   auto r = reader.read();
                   return r && has(r->targets, type);
               }, 5s);
    };
    {
        SCOPED_TRACE("text with CR line ends and an invalid byte");
        ASSERT_TRUE(set("text/plain", "line one\\r\\nline two\\rend \\377"));
        auto read = reader.read();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->text, "line one\nline two\nend \xEF\xBF\xBD");
    }
    {
        SCOPED_TRACE("only image/png");
        ASSERT_TRUE(set("image/png", "\\211PNG"));
        auto read = reader.read();
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(read->text.has_value());
    }
    {
        SCOPED_TRACE("tool missing");
        ScopedEnv path("PATH", "/nonexistent");
        auto read = reader.read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "wl-paste not found");
    }
    testing::sh(env + " wl-copy --primary --clear");
}

}  // namespace
}  // namespace tessarin::agent
