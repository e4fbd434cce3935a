/*
 * Looks argv[1] up in a fixed table of command words and returns the exit status of the runner it
 * finds; a miss gives nullopt, which the caller can tell from every status, 0 included.
 */
#include "launcher/commands.h"

#include <string_view>

#include "agent/capture_agent.h"
#include "desktop/console.h"
#include "launcher/data_commands.h"

namespace tessarin::launcher {

namespace {

int capture(int argc, char**) {
    if (argc != 0) {
        print_error_line("Usage: tessarin capture");
        return 2;
    }
    return agent::capture_command();
}

int pick(int argc, char**) {
    if (argc != 0) {
        print_error_line("Usage: tessarin pick");
        return 2;
    }
    return agent::pick_command();
}

// Each runner gets the arguments after its word and returns the exit status.
struct Command {
    std::string_view word;
    int (*run)(int argc, char** argv);
};

// One entry per command word.
const Command COMMANDS[] = {
    {"capture", capture},
    {"pick", pick},
    {"export", run_export},
    {"import", run_import},
    {"backup", run_backup},
};

}  // namespace

std::optional<int> run_command(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return std::nullopt;
    const std::string_view word = argv[1];
    // The runner sees neither the program name nor the word: `tessarin export --format json`
    // reaches run_export with argc 2 and argv[0] "--format".
    for (const Command& c : COMMANDS)
        if (word == c.word) return c.run(argc - 2, argv + 2);
    return std::nullopt;
}

}  // namespace tessarin::launcher
