#include "agent/capture_agent.h"

#include <cassert>
#include <cstdlib>
#include <string_view>

#include "desktop/console.h"
#include "desktop/session.h"
#include "backend_link/records.h"

namespace tessarin::agent {

namespace {

const std::string BIND_COMMAND = "bind a key to \"tessarin capture\"";

// Unicode white space, no-break and ideographic spaces included.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

bool is_blank(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (!is_space(next_code_point(text, i))) return false;
    }
    return true;
}

}  // namespace

bool decide(const std::string& prior, const std::string& selected) {
    return !selected.empty() && !is_blank(selected) && selected != prior;
}

std::string captured_line(const std::string& text) { return "Captured: " + first_code_points(text, 60); }

Report send_clip(const std::string& text, const Client& client) {
    WriteResult r = client.create_clip(text, CAPTURE_TIMEOUT);
    if (!r.ok()) {
        std::string line = "Failed to send clip: " + r.error;
        print_line(line);
        return {Outcome::failed, std::move(line), {}};
    }
    std::string line = captured_line(text);
    print_line(line);
    return {Outcome::stored, std::move(line), r.clip ? r.clip->title : first_code_points(text, 50)};
}

void send_clip(const std::string& text) { send_clip(text, Client()); }

Report on_capture(SelectionReader& reader, const Client& client) {
    auto readings = reader.read();
    if (!readings) {
        std::string line = "Failed to read selection: " + readings.error();
        print_line(line);
        return {Outcome::failed, std::move(line), {}};
    }
    if (decide(readings->prior, readings->selected)) return send_clip(readings->selected, client);
    print_line("Nothing new selected");
    return {Outcome::nothing_new, "Nothing new selected", {}};
}

void on_capture() {
    auto reader = ToolSelectionReader::for_session();
    on_capture(*reader, Client());
}

int capture_command(SelectionReader& reader, const Client& client, Notifier& notifier) {
    Report report;
    if (client.health(HEALTH_TIMEOUT)) {
        report = on_capture(reader, client);
    } else {
        print_line(NOT_RUNNING_LINE);
        report = {Outcome::failed, NOT_RUNNING_LINE, {}};
    }
    if (auto n = notification_for(report)) (void)notifier.send(*n);
    return report.outcome == Outcome::stored ? 0 : 1;
}

int capture_command() {
    auto reader = ToolSelectionReader::for_session();
    Notifier notifier;
    return capture_command(*reader, Client(), notifier);
}

int run(HotkeyListener* portal, HotkeyListener* x11, SelectionReader& reader, const Client& client,
        Feedback* feedback) {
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
        Report report = on_capture(reader, client);
        if (feedback) feedback->report(report);
    });
    if (!ended) return unavailable("Hot-key listener stopped: " + ended.error());
    return 0;
}

int run(HotkeyListener& listener, SelectionReader& reader, const Client& client) {
    return run(nullptr, &listener, reader, client, nullptr);
}

int main(Options options) {
    std::unique_ptr<HotkeyListener> portal;
    if (desktop::is_wayland_session()) portal = make_portal_listener({options.application_ready, TESSARIN_APP_ID});
    std::unique_ptr<HotkeyListener> x11;
    const char* display = std::getenv("DISPLAY");
    if (!portal || (display && *display)) x11 = make_x11_listener();
    auto reader = ToolSelectionReader::for_session();
    return run(portal.get(), x11.get(), *reader, Client(), options.feedback.get());
}

int main() { return main(Options{}); }

}  // namespace tessarin::agent
