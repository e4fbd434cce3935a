#pragma once

// The capture agent: Ctrl+Enter anywhere on the desktop turns the selected
// text into a new, untagged clip.

#include <string>

#include "agent/hotkey.h"
#include "agent/selection.h"
#include "backend_link/client.h"

namespace tessarin::agent {

// The agent's entry, run on its own thread by the launcher. Blocks for the
// life of the process; returns only when the hot-key listener fails, after one
// line on standard error.
int main();
// The same with its parts given (tests, benchmarks).
int run(HotkeyListener& listener, SelectionReader& reader, const Client& client);

// One press of the hot key: reads both selections and sends the selected text
// when it is new.
void on_capture();
void on_capture(SelectionReader& reader, const Client& client);

// Sends `text` as a new clip and reports the outcome on standard output.
void send_clip(const std::string& text);
void send_clip(const std::string& text, const Client& client);

// Whether a selection is worth capturing: not empty, not white space alone,
// and not what the clipboard already held (compared exactly, untrimmed).
bool decide(const std::string& prior, const std::string& selected);

// "Captured: " and the first 60 code points of the text.
std::string captured_line(const std::string& text);

}  // namespace tessarin::agent
