// Writes the manual page and the bash, zsh and fish completions of `tessarin`
// from the command table (cli.h), at build time:
//   tessarin-cli-docs OUTPUT_FOLDER
// -> tessarin.1, tessarin.bash, _tessarin, tessarin.fish

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "launcher/cli.h"

namespace {

using namespace tessarin::cli;

// roff treats a leading dot or quote as a request and backslash as an escape.
std::string roff(std::string_view text) {
    // Hyphens become \- so that they print as plain ASCII minus signs, which can be searched for
    // and copied: "--format" becomes "\-\-format".
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // \& prints nothing but keeps the dot or quote from being first on the line. It is added after
    // the loop, which would otherwise escape its backslash. Only the first character is tested, so
    // the text must be a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// \fB and \fI switch to bold and italic, \fR back to roman. They are added around text that roff()
// has already escaped, because escaping the result would print them as text.
std::string option_roff(const Option& o) {
    std::string s = o.short_name.empty() ? "" : "\\fB" + roff(o.short_name) + "\\fR, ";
    s += "\\fB" + roff(o.name) + "\\fR";
    if (!o.value.empty()) s += " \\fI" + roff(o.value) + "\\fR";
    return s;
}

// Builds the same synopsis as word_usage() in cli.cpp, which is private to that file; change both
// together, or the manual page and --help will differ.
std::string word_title(const Word& w) {
    std::string s = "tessarin";
    if (!w.name.empty()) s += " " + std::string(w.name);
    if (!w.arguments.empty()) s += " " + std::string(w.arguments);
    return s;
}

// A roff request counts only at the start of a line, so each piece ends with a line break. After
// .TP the next line is the label and the one after it the indented text.
std::string man_page() {
    std::string m = ".TH TESSARIN 1 \"\" \"tessarin " + std::string(version()) + "\" \"User Commands\"\n";
    m += ".SH NAME\ntessarin \\- a clip manager for the Linux desktop\n.SH SYNOPSIS\n";
    m += ".B tessarin\n[\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR]\n.br\n";
    for (const Word& w : words()) m += ".B " + roff(word_title(w)) + "\n.br\n";
    m += ".SH DESCRIPTION\nCtrl+Enter stores the selected text as a clip; the window sorts clips with tags.\n";
    m += ".SH OPTIONS\n";
    for (const Option& o : start_options()) m += ".TP\n" + option_roff(o) + "\n" + roff(o.help) + "\n";
    m += ".SH COMMANDS\n";
    for (const Word& w : words()) {
        m += ".TP\n.B " + roff(word_title(w)) + "\n" + roff(w.summary) + ". " + roff(w.details) + "\n";
        // .RS and .RE indent the options below their command; each option opens and closes its own
        // pair, so the next command is back at the margin.
        for (const Option& o : w.options) m += ".RS\n.TP\n" + option_roff(o) + "\n" + roff(o.help) + "\n.RE\n";
    }
    m += ".SH EXIT STATUS\n";
    for (const auto& [status, meaning] : exit_statuses()) m += ".TP\n.B " + std::string(status) + "\n" + roff(meaning) + "\n";
    m += ".SH FILES\n.TP\n.I $XDG_DATA_HOME/tessarin/tessarin.db\n"
         "The clips (\\fI~/.local/share/tessarin/tessarin.db\\fR when XDG_DATA_HOME is unset).\n";
    return m;
}

// Lists long and short names with spaces between, as compgen -W wants them: the start options give
// "--help -h --version".
std::string join_names(std::span<const Option> options) {
    std::string s;
    for (const Option& o : options) {
        s += (s.empty() ? "" : " ") + std::string(o.name);
        if (!o.short_name.empty()) s += " " + std::string(o.short_name);
    }
    return s;
}

// The generated function completes the first argument from the options and commands, and later
// ones by the command in COMP_WORDS[1]. Within a command it tries the value of an option, then
// option names, then files; the first two return early so that files are not mixed in.
std::string bash() {
    std::string b = "# bash completion for tessarin (generated from its command table)\n_tessarin() {\n";
    b += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    b += "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n        COMPREPLY=($(compgen -W '";
    std::string first = join_names(start_options());
    for (const Word& w : words())
        if (!w.name.empty()) first += " " + std::string(w.name);
    b += first + "' -- \"$cur\"))\n        return\n    fi\n    case ${COMP_WORDS[1]} in\n";
    for (const Word& w : words()) {
        if (w.name.empty()) continue;
        b += "    " + std::string(w.name) + ")\n";
        // Only options with a value need this test on the previous word. For export it offers
        // "json markdown" after --format.
        for (const Option& o : w.options)
            if (o.value.size()) {
                std::string choices;
                for (auto c : o.choices) choices += (choices.empty() ? "" : " ") + std::string(c);
                b += "        if [ \"$prev\" = " + std::string(o.name) + " ]; then COMPREPLY=($(compgen -W '" + choices +
                     "' -- \"$cur\")); return; fi\n";
            }
        // The span of length 1 passes the single help option to join_names(). The separating space
        // is added only when the word has options of its own, so export gives "--help -h
        // --format".
        b += "        if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W '" + join_names({&help_option(), 1}) + (w.options.empty() ? "" : " ") + join_names(w.options) +
             "' -- \"$cur\")); return; fi\n";
        // compopt makes readline treat the results as file names, with a slash after a folder; its
        // error is hidden for shells that lack it.
        if (w.operand == Value::file) b += "        COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null\n";
        b += "        ;;\n";
    }
    b += "    esac\n}\ncomplete -F _tessarin tessarin\n";
    return b;
}

// zsh's _arguments wants ':' and ']' escaped in descriptions.
std::string zsh_text(std::string_view text) {
    // The result goes between single quotes in the script. A quote in the text therefore closes
    // the string, adds an escaped quote and opens it again: "it's" becomes "it'\''s".
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else if (c == ':' || c == '[' || c == ']' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out;
}

std::string zsh() {
    std::string z = "#compdef tessarin\n# zsh completion for tessarin (generated from its command table)\n\n";
    z += "_tessarin() {\n    local -a commands\n    commands=(\n";
    // _describe splits each entry at its first unescaped colon into name and description, so the
    // summary goes through zsh_text().
    for (const Word& w : words())
        if (!w.name.empty()) z += "        '" + std::string(w.name) + ":" + zsh_text(w.summary) + "'\n";
    z += "    )\n    if (( CURRENT == 2 )); then\n        _describe -t commands 'tessarin command' commands\n";
    z += "        _arguments";
    for (const Option& o : start_options()) {
        z += " '" + std::string(o.name) + "[" + zsh_text(o.help) + "]'";
        if (!o.short_name.empty()) z += " '" + std::string(o.short_name) + "[" + zsh_text(o.help) + "]'";
    }
    // Dropping "tessarin" from words moves everything one place down, and CURRENT has to follow:
    // for "tessarin export --f" it goes from 3 to 2, and words[1] is then "export".
    z += "\n        return\n    fi\n    # The word's own arguments, as if it were the command.\n    shift words; (( CURRENT-- ))\n    case ${words[1]} in\n";
    for (const Word& w : words()) {
        if (w.name.empty()) continue;
        z += "    " + std::string(w.name) + ")\n        _arguments -s";
        // The (-) prefix tells _arguments to offer no other option once help is on the line.
        for (std::string_view name : {help_option().name, help_option().short_name})
            z += " '(-)" + std::string(name) + "[" + zsh_text(help_option().help) + "]'";
        for (const Option& o : w.options) {
            std::string choices;
            for (auto c : o.choices) choices += (choices.empty() ? "" : " ") + std::string(c);
            // The fields after the bracket are the message and the choices, as in ":FORMAT:(json
            // markdown)".
            z += " '" + std::string(o.name) + "[" + zsh_text(o.help) + "]:" + zsh_text(o.value) + ":(" + choices + ")'";
        }
        if (w.operand == Value::file) z += " '*:file:_files'";
        z += " ;;\n";
    }
    z += "    esac\n}\n\n_tessarin \"$@\"\n";
    return z;
}

// Within fish's single quotes only the quote and the backslash need escaping, so this differs from
// zsh_text().
std::string fish_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string fish() {
    // The -f turns off file names for the whole command; words that take a file turn them on again
    // below with -F.
    std::string f = "# fish completion for tessarin (generated from its command table)\ncomplete -c tessarin -f\n";
    // All command words together, built first because the conditions below need the full list:
    // options of a start and the words themselves are offered only until one of them has been
    // typed.
    std::string all;
    for (const Word& w : words())
        if (!w.name.empty()) all += (all.empty() ? "" : " ") + std::string(w.name);
    for (const Option& o : start_options()) {
        // fish takes names without dashes, so substr() drops two from a long name and one from a
        // short one. A table name without its dashes would lose letters here.
        f += "complete -c tessarin -n 'not __fish_seen_subcommand_from " + all + "' -l " + std::string(o.name.substr(2));
        if (!o.short_name.empty()) f += " -s " + std::string(o.short_name.substr(1));
        f += " -d '" + fish_text(o.help) + "'\n";
    }
    for (const Word& w : words()) {
        if (w.name.empty()) continue;
        const std::string name(w.name);
        f += "complete -c tessarin -n 'not __fish_seen_subcommand_from " + all + "' -a " + name + " -d '" +
             fish_text(w.summary) + "'\n";
        f += "complete -c tessarin -n '__fish_seen_subcommand_from " + name + "' -l " + std::string(help_option().name.substr(2)) +
             " -s " + std::string(help_option().short_name.substr(1)) + " -d '" + fish_text(help_option().help) + "'\n";
        for (const Option& o : w.options) {
            std::string choices;
            for (auto c : o.choices) choices += (choices.empty() ? "" : " ") + std::string(c);
            // -x says that the option needs a value and that files are not offered for it, only
            // the choices.
            f += "complete -c tessarin -n '__fish_seen_subcommand_from " + name + "' -l " + std::string(o.name.substr(2)) +
                 " -x -a '" + choices + "' -d '" + fish_text(o.help) + "'\n";
        }
        if (w.operand == Value::file) f += "complete -c tessarin -n '__fish_seen_subcommand_from " + name + "' -F\n";
    }
    return f;
}

bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so an error such as a full disk may only show now; the stream is
    // tested after this for that reason.
    out.close();
    if (!out) std::fprintf(stderr, "tessarin-cli-docs: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessarin-cli-docs OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    // Stops at the first file that fails: those already written stay, the rest are not tried. The
    // folder must exist, since opening a stream does not create it.
    const bool ok = write(dir + "tessarin.1", man_page()) && write(dir + "tessarin.bash", bash()) &&
                    write(dir + "_tessarin", zsh()) && write(dir + "tessarin.fish", fish());
    return ok ? 0 : 1;
}
