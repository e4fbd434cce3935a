// `tessarin-capture`: what `tessarin capture` and `tessarin pick` run. A
// program of its own so that a key press loads neither Qt nor the service,
// only what it needs.

#include <cstring>

#include "agent/capture.h"
#include "desktop/console.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "pick") == 0) {
        if (argc > 2) {
            tessarin::print_error_line("Usage: tessarin pick");
            return 2;
        }
        return tessarin::agent::pick_command();
    }
    // Run as "tessarin-capture" or as "tessarin capture" would be.
    const int first = argc > 1 && std::strcmp(argv[1], "capture") == 0 ? 2 : 1;
    if (argc > first) {
        tessarin::print_error_line("Usage: tessarin capture");
        return 2;
    }
    return tessarin::agent::capture_command();
}
