#pragma once

// The command words that run instead of a start (`tessarin capture`, ...).
// Only an exact word in argv[1] is a command; every other argument still goes
// to the interface's Qt application.

#include <optional>

namespace tessarin::launcher {

// The command's exit status, or nullopt when argv[1] names no command.
std::optional<int> run_command(int argc, char** argv);

}  // namespace tessarin::launcher
