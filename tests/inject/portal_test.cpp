// The portal's RemoteDesktop injector against a stand-in portal
// (remote_desktop_standin.py) on a private session bus, and the factory's
// choice of injector from the session.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/child.h"
#include "agent/sway.h"
#include "inject/paste.h"

namespace tessarin::inject {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::SessionBus;

// Each portal test runs a Python child that owns the bus name below, pastes through the real
// injector, and judges the result by the calls the child wrote to a record file. start_portal()
// replaces that child, with a chosen answer and interface version, and begins an empty record.
// calls() and keys() read the record afresh at each use, so a test can poll them while the
// injector works. The bus is shared by the whole process, while the application, the folder and
// the portal child belong to one test. The factory test steers the choice through environment
// variables, and the last test needs no bus at all.
const std::string PORTAL_NAME = "org.freedesktop.portal.Desktop";
const std::string APP_ID = "io.github.tessarin.Tessarin";

// Holds a variable at a value for one scope, then puts the former state back. Two instances for
// the same name may nest, since they unwind in reverse order. The name's pointer is kept, not its
// text, so it must outlive the object; the callers here pass literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because a later setenv() may invalidate the pointer getenv()
        // returned. had_ tells a variable that was unset from one set to "", as old_ is empty in
        // both cases.
        if (const char* old = std::getenv(name)) old_ = old;
        had_ = std::getenv(name) != nullptr;
        // A null value unsets the variable, which is not the same as setting it to "".
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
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

class PortalPaste : public ::testing::Test {
protected:
    // The former child goes first: otherwise its hold on the name would satisfy the wait below at
    // once, and it could still write to the record being removed. A failed wait returns from this
    // helper only, and the calling test runs on.
    void start_portal(const std::string& answer, int version = 1) {
        portal_.reset();
        std::filesystem::remove(record_);
        portal_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", TESSARIN_REMOTE_DESKTOP_STANDIN, record_, answer, std::to_string(version)});
        ASSERT_TRUE(testing::wait_until([] { return SessionBus::has_owner(PORTAL_NAME); }))
            << "the stand-in portal did not start";
    }
    static bool close_sessions() {
        return testing::sh("dbus-send --session --print-reply --dest=" + PORTAL_NAME +
                           " /org/freedesktop/portal/desktop io.github.tessarin.PortalStandIn.CloseSession >/dev/null");
    }

    // Parses one JSON object per line, in the order written. An empty method selects every call,
    // and a record that does not exist yet gives an empty list, not an error.
    std::vector<nlohmann::json> calls(const std::string& method = {}) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            auto call = nlohmann::json::parse(line);
            if (method.empty() || call["method"] == method) out.push_back(call);
        }
        return out;
    }
    // The keys sent, as "code:state".
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& c : calls("NotifyKeyboardKeycode"))
            out.push_back(std::to_string(c["keycode"].get<int>()) + ":" + std::to_string(c["state"].get<int>()));
        return out;
    }

    // The 60 s default outlasts a normal test, so a session closes for idleness only where a test
    // passes a shorter time. Injectors made in one test share the token file and nothing else from
    // here.
    std::unique_ptr<Injector> injector(std::chrono::milliseconds idle = 60s) {
        return make_portal_injector({APP_ID, token_file_, idle});
    }

    // One bus for the whole process: libdbus reads the session bus address once.
    static SessionBus& bus() {
        static SessionBus bus;
        return bus;
    }

    // Declared first, so that the bus exists before the application and any portal child are made.
    SessionBus& bus_ = bus();
    // QCoreApplication takes argc by reference and goes on using argv, so these three must be
    // declared before app_ and outlive it.
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
    testing::TempDir dir_;
    const std::string record_ = dir_.file("calls");
    const std::filesystem::path token_file_ = dir_.file("state/tessarin/remote-desktop-token");
    std::unique_ptr<Child> portal_;  // after dir_: ends before it is removed
};

TEST_F(PortalPaste, OneSessionServesSeveralPastesOfOneChordEach) {
    start_portal("accept");
    auto paste = injector();
    EXPECT_EQ(paste->kind(), "portal");
    for (Chord chord : {Chord::shift_insert, Chord::ctrl_v, Chord::ctrl_shift_v}) {
        PasteResult r = paste->paste(chord);
        ASSERT_TRUE(r) << r.reason;
    }
    const auto all = calls();
    // Register, CreateSession, SelectDevices and Start make four calls before any key. The
    // assertion also keeps all[0] in range.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0]["method"], "Register");
    EXPECT_EQ(all[0]["app_id"], APP_ID);
    ASSERT_EQ(calls("CreateSession").size(), 1u);
    ASSERT_EQ(calls("Start").size(), 1u);
    const auto select = calls("SelectDevices");
    ASSERT_EQ(select.size(), 1u);
    // The keyboard alone, and no persistence on a version-1 portal (1.16).
    EXPECT_EQ(select[0]["options"]["types"], 1);
    EXPECT_FALSE(select[0]["options"].contains("persist_mode"));
    EXPECT_FALSE(select[0]["options"].contains("restore_token"));
    // Shift=42 Insert=110, Ctrl=29 V=47: pressed, then released in reverse.
    const std::vector<std::string> expected{
        "42:1", "110:1", "110:0", "42:0",
        "29:1", "47:1",  "47:0",  "29:0",
        "29:1", "42:1",  "47:1",  "47:0", "42:0", "29:0"};
    EXPECT_EQ(keys(), expected);
    // The keys must go to the very session for which the keyboard was selected.
    for (const auto& c : calls("NotifyKeyboardKeycode")) EXPECT_EQ(c["session_handle"], select[0]["session_handle"]);
    EXPECT_TRUE(calls("NotifyKeyboardKeysym").empty());
    // The injector is still alive and far from its idle limit, so its session must still be open.
    EXPECT_TRUE(calls("Close").empty());
    EXPECT_FALSE(std::filesystem::exists(token_file_));
}

TEST_F(PortalPaste, IdleSessionIsClosedAndTheNextPasteOpensAnother) {
    start_portal("accept");
    auto paste = injector(300ms);
    ASSERT_TRUE(paste->paste(Chord::shift_insert));
    ASSERT_TRUE(paste->paste(Chord::shift_insert));  // within the idle time: same session
    // The close comes from the injector's own idle timing, with no paste to prompt it, so the
    // record is polled for up to 5 s, well beyond the 300 ms limit.
    ASSERT_TRUE(testing::wait_until([&] { return calls("Close").size() == 1; }, 5s));
    EXPECT_EQ(calls("CreateSession").size(), 1u);
    EXPECT_EQ(calls("Close")[0]["session"], calls("SelectDevices")[0]["session_handle"]);
    ASSERT_TRUE(paste->paste(Chord::ctrl_v));
    EXPECT_EQ(calls("CreateSession").size(), 2u);
    EXPECT_EQ(calls("Start").size(), 2u);
    // Three pastes of two keys each, pressed and released: 3 x 4 = 12 events, with none lost or
    // sent twice across the two sessions.
    EXPECT_EQ(keys().size(), 12u);
}

TEST_F(PortalPaste, SessionClosedByTheDesktopIsOpenedAgain) {
    start_portal("accept");
    auto paste = injector();
    ASSERT_TRUE(paste->paste(Chord::shift_insert));
    ASSERT_TRUE(close_sessions());
    // Whether or not its Closed came first, the paste goes through a new session.
    PasteResult r = paste->paste(Chord::ctrl_v);
    ASSERT_TRUE(r) << r.reason;
    EXPECT_EQ(calls("CreateSession").size(), 2u);
    EXPECT_EQ(calls("Start").size(), 2u);
    // Only the last four events are compared, so what was recorded before them, such as the first
    // paste's keys, does not matter.
    const auto k = keys();
    ASSERT_GE(k.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(k.end() - 4, k.end()), (std::vector<std::string>{"29:1", "47:1", "47:0", "29:0"}));
}

// Both answers must lead to the same outcome and reason. The injector has to remember the refusal:
// a second paste with another chord leaves the count of Start calls at one. Each answer gets a new
// injector and an empty record, so neither the memory nor the count carries over.
TEST_F(PortalPaste, RefusalsAreUnavailableAndNotAskedAgain) {
    for (const char* answer : {"decline", "no-keyboard"}) {
        SCOPED_TRACE(answer);
        start_portal(answer);
        auto paste = injector();
        PasteResult r = paste->paste(Chord::shift_insert);
        EXPECT_EQ(r.outcome, PasteOutcome::unavailable);
        EXPECT_EQ(r.reason, "remote control of the keyboard was refused");
        PasteResult again = paste->paste(Chord::ctrl_v);
        EXPECT_EQ(again.outcome, PasteOutcome::unavailable);
        EXPECT_EQ(calls("Start").size(), 1u);
        EXPECT_TRUE(keys().empty());
    }
}

TEST_F(PortalPaste, NoPortalIsUnavailable) {
    portal_.reset();
    PasteResult r = injector()->paste(Chord::shift_insert);
    EXPECT_EQ(r.outcome, PasteOutcome::unavailable);
    EXPECT_EQ(r.reason, "no desktop portal is running");
}

TEST_F(PortalPaste, RestoreTokenIsKeptPrivateAndHandedBack) {
    start_portal("accept", 2);
    {
        auto paste = injector();
        ASSERT_TRUE(paste->paste(Chord::shift_insert));
    }
    auto select = calls("SelectDevices");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(select[0]["options"]["persist_mode"], 2);
    EXPECT_FALSE(select[0]["options"].contains("restore_token"));
    std::string token;
    std::getline(std::ifstream(token_file_), token);
    EXPECT_EQ(token, "token-1");
    struct stat st{};
    ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the owner
    // and nothing to the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run hands it back, and keeps the one that replaces it.
    auto paste = injector();
    ASSERT_TRUE(paste->paste(Chord::shift_insert));
    select = calls("SelectDevices");
    // The portal was not restarted, so the record covers both injectors: entry 0 is the first
    // one's request and entry 1 the second's.
    ASSERT_EQ(select.size(), 2u);
    EXPECT_EQ(select[1]["options"]["restore_token"], "token-1");
    std::getline(std::ifstream(token_file_), token);
    EXPECT_EQ(token, "token-2");
}

// The rows fix an order of preference. A running portal does not displace X11 or serve when no
// display is set; a Wayland display wins over DISPLAY=":5"; and the virtual keyboard wins over the
// portal where the compositor has it.
TEST_F(PortalPaste, FactoryPicksTheInjectorFromTheSession) {
    testing::Sway sway;
    const struct {
        const char* name;
        const char* display;
        const char* wayland;  // "sway": the headless sway's socket
        bool portal;
        Kind kind;
        const char* injector;
    } cases[] = {
        {"X11 session", ":5", nullptr, true, Kind::x11, "x11"},
        {"no session", nullptr, nullptr, true, Kind::none, "none"},
        {"wlroots compositor", ":5", "sway", true, Kind::virtual_keyboard, "virtual-keyboard"},
        {"Wayland without virtual keyboard", ":5", "/nonexistent/wayland-9", true, Kind::portal, "portal"},
        {"Wayland without either", nullptr, "/nonexistent/wayland-9", false, Kind::none, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a running sway this row cannot be tried, and the others still are.
        if (c.wayland && std::string(c.wayland) == "sway" && !sway.running()) continue;
        if (c.portal) {
            start_portal("accept");
        } else {
            portal_.reset();
        }
        // Set after the portal has started, so the child does not inherit these values. They are
        // undone at the end of each round, before the next row starts its own.
        ScopedEnv display("DISPLAY", c.display);
        // The string behind c_str() need only last until the constructor returns, as setenv()
        // copies the value.
        ScopedEnv wayland("WAYLAND_DISPLAY",
                          c.wayland && std::string(c.wayland) == "sway" ? sway.wayland_display().c_str() : c.wayland);
        // Unset so that a Qt platform chosen for the test run cannot influence the result.
        ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
        EXPECT_EQ(session_kind(), c.kind);
        EXPECT_EQ(make_injector(APP_ID)->kind(), c.injector);
    }
}

TEST(PasteTokenFile, DefaultPlace) {
    ScopedEnv state("XDG_STATE_HOME", "/state");
    EXPECT_EQ(default_token_file(), "/state/tessarin/remote-desktop-token");
    // A relative XDG_STATE_HOME is passed over and the path is built from HOME instead. This
    // object hides the "/state" value set above and gives it back first.
    ScopedEnv relative("XDG_STATE_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_token_file(), "/home/u/.local/state/tessarin/remote-desktop-token");
}

}  // namespace
}  // namespace tessarin::inject
