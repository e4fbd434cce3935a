/*
 * Waits for a hot key and turns each press into at most one new clip: both selections are read,
 * compared, and the selected text is sent only when it is new. A failure during one press is
 * printed and the loop goes on; a failing listener ends it with exit code 1.
 */
#include "agent/tray.h"

#include "backend_link/console.h"
#include "backend_link/records.h"

namespace tessarin::agent {

namespace {

// Unicode white space, no-break and ideographic spaces included.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The loop has no step of its own: next_code_point moves `i` past the character it decodes. Empty
// text comes out as blank.
bool is_blank(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (!is_space(next_code_point(text, i))) return false;
    }
    return true;
}

}  // namespace

// With a prior of "abc", selecting "abc" again sends nothing, while "abc " with a trailing space
// counts as new.
bool decide(const std::string& prior, const std::string& selected) {
    return !selected.empty() && !is_blank(selected) && selected != prior;
}

std::string captured_line(const std::string& text) { return "Captured: " + first_code_points(text, 60); }

void send_clip(const std::string& text, const Client& client) {
    WriteResult r = client.create_clip(text, CAPTURE_TIMEOUT);
    if (r.ok()) {
        print_line(captured_line(text));
    } else {
        print_line("Failed to send clip: " + r.error);
    }
}

void send_clip(const std::string& text) { send_clip(text, Client()); }

void on_capture(SelectionReader& reader, const Client& client) {
    auto readings = reader.read();
    if (!readings) {
        print_line("Failed to read selection: " + readings.error());
        return;
    }
    if (decide(readings->prior, readings->selected)) {
        send_clip(readings->selected, client);
    } else {
        print_line("Nothing new selected");
    }
}

void on_capture() {
    auto reader = ToolSelectionReader::for_session();
    on_capture(*reader, Client());
}

int run(HotkeyListener& listener, SelectionReader& reader, const Client& client) {
    print_line("Tessarin agent running \u2014 press Ctrl+Enter to capture selected text");
    if (Status started = listener.start(); !started) {
        print_error_line("Hot-key listener failed to start: " + started.error());
        return 1;
    }
    // The callback holds `reader` and `client` by reference, so both must stay alive until the
    // listener's run returns.
    Status ended = listener.run([&] { on_capture(reader, client); });
    if (!ended) {
        print_error_line("Hot-key listener stopped: " + ended.error());
        return 1;
    }
    return 0;
}

int main() {
    auto listener = make_x11_listener();
    auto reader = ToolSelectionReader::for_session();
    // The temporary Client lives until the call to run is over, which covers the presses handled
    // inside it.
    return run(*listener, *reader, Client());
}

}  // namespace tessarin::agent
