#pragma once

// Runs helper tools (clipboard tools, notify-send) as child processes without a
// shell, each with a time limit, and reaps them.

#include <chrono>
#include <string>
#include <vector>

#include "contract/result.h"

namespace tessarin::desktop {

struct ToolOutput {
    std::string out;       // raw bytes of standard output
    bool succeeded = false;  // exited with status 0 before the time limit
};

// Starts argv[0] (looked up in PATH, no shell) with standard input from
// /dev/null and standard error discarded, and waits at most `limit`; past it
// the child is killed. The child is always reaped. Fails only when the tool
// cannot be started: "{argv[0]} not found", or "{argv[0]}: {reason}".
Result<ToolOutput> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts argv[0] the same way with `input` on its standard input (a local
// socket, so a child that stops reading cannot raise SIGPIPE here) and its
// output discarded: a tool that leaves a copy of itself behind to serve a
// selection (wl-copy) holds no pipe of ours open. Waits at most `limit`, then
// kills it; always reaps it. True when it read what it needed and exited with
// status 0 in time. Fails only when the tool cannot be started, as run_tool.
Result<bool> run_tool_with_input(const std::vector<std::string>& argv, const std::string& input,
                                 std::chrono::milliseconds limit);

// Starts argv[0] the same way and lets it run: its output goes nowhere and
// nothing waits for it. False when it cannot be started.
bool start_detached(const std::vector<std::string>& argv);

}  // namespace tessarin::desktop
