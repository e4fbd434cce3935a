#pragma once

// The command line of `tessarin`: its words and options in one table, from
// which --help, the manual page and the shell completions are all written, so
// that none of them can drift from the others. Free of Qt: the front reads it
// before it decides which program to start.

#include <span>
#include <string>
#include <string_view>

namespace tessarin::cli {

// What an option or a word takes after it, for the completions.
enum class Value { none, file, choice };

struct Option {
    std::string_view name;        // "--format"
    std::string_view short_name;  // "-h", or empty
    std::string_view value;       // "FORMAT", or empty when it takes none
    std::span<const std::string_view> choices;
    std::string_view help;
};

struct Word {
    std::string_view name;       // empty: a start of Tessarin itself
    std::string_view arguments;  // the synopsis after the word
    std::string_view summary;    // one line
    std::string_view details;    // a paragraph for the manual and the word's --help
    std::span<const Option> options;
    Value operand = Value::none;  // what its FILE-like argument completes to
};

std::string_view version();
std::span<const Word> words();
// The options every start of Tessarin takes (--help, --version).
std::span<const Option> start_options();
// --help, which every word takes as well.
const Option& help_option();
// The exit statuses of every command, "0" first.
std::span<const std::pair<std::string_view, std::string_view>> exit_statuses();

std::string help_text();                   // `tessarin --help`
std::string usage_text();                  // the synopsis alone, for mistakes
std::string word_help_text(const Word& w); // `tessarin WORD --help`

// What the front does with argv.
struct Decision {
    enum Kind { start, run_word, print_out, usage_error } kind = start;
    std::string text;  // print_out: for standard output; usage_error: standard error
};
Decision decide(int argc, const char* const* argv);

}  // namespace tessarin::cli
