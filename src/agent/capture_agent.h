#pragma once

// The capture agent: Ctrl+Enter anywhere on the desktop turns the selected
// text into a new, untagged clip.

#include <latch>
#include <memory>
#include <string>

#include "agent/hotkey.h"
#include "agent/notify.h"
#include "agent/selection.h"
#include "backend_link/client.h"

namespace tessarin::agent {

// What the launcher hands the agent.
struct Options {
    // Counted down once the process's QCoreApplication exists (the portal needs it).
    std::shared_ptr<std::latch> application_ready;
    // Where each outcome goes besides standard output; null: nowhere.
    std::shared_ptr<Feedback> feedback;
};

// The agent's entry, run on its own thread by the launcher. Blocks for the
// life of the process; returns only when no hot key can be had or its listener
// fails, after one line on standard error.
int main();
int main(Options options);
// The same with its parts given (tests, benchmarks).
int run(HotkeyListener& listener, SelectionReader& reader, const Client& client);
// Takes the hot key through `portal` when given, falling back to `x11` when
// given; with neither, one line names `tessarin capture` instead.
int run(HotkeyListener* portal, HotkeyListener* x11, SelectionReader& reader, const Client& client,
        Feedback* feedback);

// One press of the hot key: reads both selections and sends the selected text
// when it is new. Prints the outcome's line and returns it.
void on_capture();
Report on_capture(SelectionReader& reader, const Client& client);

// Sends `text` as a new clip and reports the outcome on standard output.
void send_clip(const std::string& text);
Report send_clip(const std::string& text, const Client& client);

// `tessarin capture`: one capture into the running Tessarin's service, exactly
// as the hot key makes it, with its notification. 0 when stored, 1 otherwise,
// also when no Tessarin is running (one line says so).
int capture_command();
int capture_command(SelectionReader& reader, const Client& client, Notifier& notifier);
inline const std::string NOT_RUNNING_LINE = "Tessarin is not running: start it, then capture again";

// Whether a selection is worth capturing: not empty, not white space alone,
// and not what the clipboard already held (compared exactly, untrimmed).
bool decide(const std::string& prior, const std::string& selected);

// "Captured: " and the first 60 code points of the text.
std::string captured_line(const std::string& text);

}  // namespace tessarin::agent
