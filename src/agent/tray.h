#pragma once

namespace tessarin::agent {

// The capture agent's entry, run on its own thread by the launcher. Blocks for
// the life of the process; returns only when the hot-key listener fails.
int main();

}  // namespace tessarin::agent
