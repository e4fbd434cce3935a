#pragma once

// The capture agent: Ctrl+Enter anywhere on the desktop turns the selected
// text into a new, untagged clip.

#include <latch>
#include <memory>
#include <string>

#include "agent/capture.h"
#include "agent/hotkey.h"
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
int run(HotkeyListener& listener, SelectionReader& reader, const Client& client, CaptureMemory& memory);
// Takes the hot key through `portal` when given, falling back to `x11` when
// given; with neither, one line names `tessarin capture` instead.
int run(HotkeyListener* portal, HotkeyListener* x11, SelectionReader& reader, const Client& client,
        CaptureMemory& memory, Feedback* feedback);

}  // namespace tessarin::agent
