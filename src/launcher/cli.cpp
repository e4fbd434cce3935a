/*
 * Decides from argv what a start of tessarin does, and builds the usage and help texts from
 * constant tables. decide() looks for a command in the first argument; without one it checks the
 * arguments as options of Tessarin or Qt, and anything it does not know ends in usage_error(). The
 * texts share small helpers for synopsis lines, option lists and line breaking, so a new table
 * entry shows up in them without further code. The accessors hand the same tables to other code.
 */
#include "launcher/cli.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessarin::cli {

namespace {

constexpr std::string_view FORMATS[] = {"json", "markdown"};

// --help must stay first: is_help() and help_option() read entry 0.
constexpr Option START_OPTIONS[] = {
    {"--help", "-h", "", {}, "Print this help and exit."},
    {"--version", "", "", {}, "Print the version and exit."},
};

constexpr Option EXPORT_OPTIONS[] = {
    {"--format", "", "FORMAT", FORMATS, "json (the default, which import reads back) or markdown."},
};

// The entry with the empty name stands for a plain start; it appears in the usage and help texts,
// but decide() never matches it. The order here is the order in those texts. A summary has no full
// stop, because word_help_text() adds one.
constexpr Word WORDS[] = {
    {"", "[QT-OPTION...]", "Start Tessarin",
     "Starts the service, the capture hot key (Ctrl+Enter) and the window, which lives in the system tray. "
     "When Tessarin already runs, its window comes to the front and this start ends with status 0. "
     "Qt's own options (-platform NAME, -display DISPLAY, -style STYLE, -reverse, -session ID, "
     "-qwindowgeometry GEOMETRY, ...) go to the interface unchanged.",
     {}, Value::none},
    {"capture", "", "Store the current selection as a clip",
     "Reads the selected text and stores it in the running Tessarin's inbox, exactly as the hot key does, "
     "with its notification. Meant for a key binding of the desktop where Tessarin cannot take the hot key "
     "itself. Status 1 when nothing was stored, also when Tessarin is not running.",
     {}, Value::none},
    {"pick", "", "Open the picker of the running Tessarin",
     "Asks the running Tessarin to open its picker, as Ctrl+Alt+V does on X11: type to filter, Enter pastes the "
     "clip into the window that was in use. Meant for a key binding of the desktop (sway, GNOME, KDE). "
     "Status 1 when Tessarin is not running.",
     {}, Value::none},
    {"export", "[--format json|markdown] [FILE]", "Write every clip to FILE",
     "Writes every clip, its tags and notes to FILE, or to standard output when FILE is - or missing. "
     "FILE appears whole or not at all.",
     EXPORT_OPTIONS, Value::file},
    {"import", "FILE", "Add the clips of an export",
     "Adds the clips of a JSON export; clips already present are skipped. "
     "A running Tessarin takes them itself, and its window shows them at once.",
     {}, Value::file},
    {"backup", "FILE", "Copy the database to FILE",
     "Writes a consistent copy of the database to FILE, also while Tessarin runs.",
     {}, Value::file},
};

constexpr std::pair<std::string_view, std::string_view> EXIT_STATUSES[] = {
    {"0", "Done (a start: Tessarin ended normally or handed over to the running one)."},
    {"1", "Failed; one line on standard error says why."},
    {"2", "Wrong command line; the usage is printed on standard error."},
};

// Qt's documented options (QGuiApplication, QApplication and the xcb
// platform), with or without a value; they reach the interface untouched.
constexpr std::string_view QT_WITH_VALUE[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "title", "icon", "name", "style", "stylesheet",
    "visual", "ncols", "cmap", "im", "inputstyle", "qmljsdebugger",
};
// Names stand without dashes in both Qt lists, since decide() strips one or two before it looks
// them up.
constexpr std::string_view QT_FLAGS[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

template <typename List>
bool contains(const List& list, std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The synopsis of one entry, such as "tessarin import FILE"; the empty name gives "tessarin
// [QT-OPTION...]".
std::string word_usage(const Word& w) {
    std::string line = "tessarin";
    if (!w.name.empty()) line += " " + std::string(w.name);
    if (!w.arguments.empty()) line += " " + std::string(w.arguments);
    return line;
}

// Gives "-h, --help" for an option with a short name and "--format FORMAT" for one with a value.
std::string option_label(const Option& o) {
    std::string label = o.short_name.empty() ? "" : std::string(o.short_name) + ", ";
    label += o.name;
    if (!o.value.empty()) label += " " + std::string(o.value);
    return label;
}

std::string option_lines(std::span<const Option> options) {
    std::string text;
    for (const Option& o : options) {
        std::string label = "  " + option_label(o);
        // Help starts at column 24, or two spaces after a label too long for that: "  -h, --help"
        // has 12 characters and grows to 24, while one of 30 would grow to 32.
        label.resize(std::max<size_t>(label.size() + 2, 24), ' ');
        text += label + std::string(o.help) + "\n";
    }
    return text;
}

bool is_help(std::string_view arg) { return arg == START_OPTIONS[0].name || arg == START_OPTIONS[0].short_name; }

// Puts the message first, then the synopsis and a hint. The message comes without a prefix or line
// end, as both are added here.
Decision usage_error(const std::string& what) {
    return {Decision::usage_error, "tessarin: " + what + "\n" + usage_text() + "Try 'tessarin --help'.\n"};
}

// Breaks a paragraph into lines of at most 78 characters, at spaces.
std::string wrapped(std::string_view paragraph) {
    std::string text, line;
    while (!paragraph.empty()) {
        // The last word has no space after it, so find() gives npos and min() turns that into the
        // length. For "ab cd" the first turn removes three characters, the second the remaining
        // two, and the loop ends.
        const size_t end = std::min(paragraph.find(' '), paragraph.size());
        const std::string_view word = paragraph.substr(0, end);
        paragraph.remove_prefix(std::min(end + 1, paragraph.size()));
        // The 1 is the space that would join the word: a line of 70 takes a word of 7 and is 78
        // long, but a word of 8 starts a new line. A word longer than 78 is not cut and gets a
        // line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > 78) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
    }
    return text + line + "\n";
}

}  // namespace

std::string_view version() { return TESSARIN_VERSION; }
// This span and the ones below view static arrays, so they stay valid for the whole run.
std::span<const Word> words() { return WORDS; }
std::span<const Option> start_options() { return START_OPTIONS; }
const Option& help_option() { return START_OPTIONS[0]; }
std::span<const std::pair<std::string_view, std::string_view>> exit_statuses() { return EXIT_STATUSES; }

std::string usage_text() {
    std::string text = "Usage: tessarin [--help | --version]\n";
    // Seven spaces, the width of "Usage: ", line up every synopsis under the first.
    for (const Word& w : WORDS) text += "       " + word_usage(w) + "\n";
    return text;
}

std::string help_text() {
    std::string text = usage_text() + "\nA clip manager: Ctrl+Enter stores the selected text, the window sorts it.\n\n";
    text += "Commands:\n";
    for (const Word& w : WORDS) {
        std::string label = "  " + (w.name.empty() ? std::string("(none)") : std::string(w.name));
        // The same column rule as in option_lines(), so commands and options line up.
        label.resize(std::max<size_t>(label.size() + 2, 24), ' ');
        text += label + std::string(w.summary) + "\n";
    }
    text += "\nOptions:\n" + option_lines(START_OPTIONS);
    text += "\nExit status:\n";
    for (const auto& [status, meaning] : EXIT_STATUSES) text += "  " + std::string(status) + "  " + std::string(meaning) + "\n";
    text += "\n'tessarin COMMAND --help' describes one command; man tessarin says more.\n";
    return text;
}

std::string word_help_text(const Word& w) {
    std::string text = "Usage: " + word_usage(w) + "\n\n" + wrapped(std::string(w.summary) + ". " + std::string(w.details));
    if (!w.options.empty()) text += "\nOptions:\n" + option_lines(w.options);
    return text;
}

// The first argument settles the reading: a command word there leaves the rest to that command,
// otherwise every argument must be an option. No arguments at all give the default Decision, a
// start.
Decision decide(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return {};
    const std::string_view first = argv[1];
    for (const Word& w : WORDS) {
        // Without the test for an empty name, an empty first argument would match the plain start;
        // now it is reported as an unknown command.
        if (w.name.empty() || first != w.name) continue;
        // A help option anywhere after the word wins over running it. Nothing else is checked
        // here, so mistakes in the other arguments are left to the command.
        for (int i = 2; i < argc; ++i)
            if (is_help(argv[i])) return {Decision::print_out, word_help_text(w)};
        return {Decision::run_word, {}};
    }
    // A start: Tessarin's help and version, and Qt's options alone, in order
    // (the value of a Qt option is never read as one of ours).
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (is_help(arg)) return {Decision::print_out, help_text()};
        if (arg == "--version") return {Decision::print_out, "tessarin " + std::string(version()) + "\n"};
        // A single "-" counts as an unknown command too, as it has no option name.
        if (arg.size() < 2 || arg[0] != '-') return usage_error("unknown command '" + std::string(arg) + "'");
        // "-platform" and "--platform" both become "platform".
        std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
        const size_t equals = name.find('=');
        const bool joined = equals != std::string_view::npos;
        name = name.substr(0, equals);
        if (contains(QT_WITH_VALUE, name)) {
            // In "-style fusion" the value is the next argument and is skipped; in "-style=fusion"
            // it is already part of this one. When the value is missing at the end, the index
            // passes argc and the loop stops.
            if (!joined) ++i;
        } else if (joined || !contains(QT_FLAGS, name)) {
            // Also reached by a flag with a value, such as "-reverse=1", since flags take none.
            return usage_error("unknown option '" + std::string(arg) + "'");
        }
    }
    return {};
}

}  // namespace tessarin::cli
