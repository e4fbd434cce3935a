#include "agent/capture_agent.h"

#include <cassert>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "contract/text.h"
#include "desktop/console.h"
#include "desktop/session.h"

namespace tessarin::agent {

namespace {

const std::string BIND_COMMAND = "bind a key to \"tessarin capture\"";

// Ctrl+Alt+V asks the interface for its picker through the service, as
// `tessarin pick` does, on a thread of its own for the life of the process.
// X11 only: elsewhere the desktop binds `tessarin pick`.
void start_pick_key() {
    std::thread([] {
        auto listener = make_x11_listener({}, HotKey::pick);
        if (Status started = listener->start(); !started) {
            print_error_line("The picker's key is not available: " + started.error() +
                             "; bind a key to \"tessarin pick\" instead");
            return;
        }
        const Client client;
        Status ended = listener->run([&] { (void)client.open_pick(); });
        if (!ended) print_error_line("The picker's key stopped: " + ended.error());
    }).detach();
}

}  // namespace

int run(HotkeyListener* portal, HotkeyListener* x11, SelectionReader& reader, const Client& client,
        CaptureMemory& memory, Feedback* feedback) {
    assert(portal || x11);
    print_line("Tessarin agent running \u2014 press Ctrl+Enter to capture selected text");
    auto unavailable = [&](const std::string& line) {
        print_error_line(line);
        if (feedback) feedback->report({Outcome::hotkey_unavailable, line, {}});
        return 1;
    };
    HotkeyListener* listener = nullptr;
    if (portal) {
        if (Status bound = portal->start(); bound) {
            listener = portal;
        } else if (!x11) {
            return unavailable("No global hot key: " + bound.error() + "; " + BIND_COMMAND +
                               " in the desktop's keyboard settings");
        } else {
            // XWayland sees key presses only while one of its own windows has the focus.
            print_error_line("Global shortcuts portal unavailable: " + bound.error() +
                             "; Ctrl+Enter works in X11 windows only (for the others, " + BIND_COMMAND + ")");
        }
    }
    if (!listener) {
        if (Status started = x11->start(); !started) {
            return unavailable("Hot-key listener failed to start: " + started.error());
        }
        listener = x11;
    }
    Status ended = listener->run([&] {
        Report report = on_capture(reader, client, memory);
        if (feedback) feedback->report(report);
    });
    if (!ended) return unavailable("Hot-key listener stopped: " + ended.error());
    return 0;
}

int run(HotkeyListener& listener, SelectionReader& reader, const Client& client, CaptureMemory& memory) {
    return run(nullptr, &listener, reader, client, memory, nullptr);
}

int main(Options options) {
    std::unique_ptr<HotkeyListener> portal;
    if (desktop::is_wayland_session()) portal = make_portal_listener({options.application_ready, TESSARIN_APP_ID});
    std::unique_ptr<HotkeyListener> x11;
    const char* display = std::getenv("DISPLAY");
    if (!portal || (display && *display)) x11 = make_x11_listener();
    if (!desktop::is_wayland_session() && display && *display) start_pick_key();
    // The reader follows the selection from the start, so that "something new
    // since the last capture" is known before a press.
    auto reader = session_reader(true);
    auto memory = shared_memory();
    return run(portal.get(), x11.get(), *reader, Client(), *memory, options.feedback.get());
}

int main() { return main(Options{}); }

}  // namespace tessarin::agent
