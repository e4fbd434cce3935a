#include "agent/tray.h"

#include <thread>
#include <chrono>

#include "backend_link/console.h"

namespace tessarin::agent {

int main() {
    print_line("Tessarin agent running \u2014 press Ctrl+Enter to capture selected text");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tessarin::agent
