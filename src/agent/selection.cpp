/*
 * Reads the primary selection on Wayland by running wl-paste, turns raw bytes into clean text, and
 * picks the reader for the session. WaylandSelectionReader::read runs one tool for the offered
 * types and one for the text, then combines the two results. A failure to start a tool or a
 * time-out is an error, while a selection nobody holds is empty text. The decode functions end in
 * the same normalization, so that line ends come out alike from every source.
 */
#include "agent/selection.h"

#include <cstdlib>
#include <future>
#include <system_error>

#include "desktop/process.h"
#include "contract/text.h"

namespace tessarin::agent {

namespace {

using Clock = std::chrono::steady_clock;

// CR line ends made LF; NULs that some owners put at the end dropped.
std::string normalized(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is skipped, so a pair does not count as
        // two line ends.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Timed {
    Result<desktop::ToolOutput> run;
    bool timed_out = false;
};

// run_tool, telling a tool that ran out of time from one that failed.
Timed run_timed(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    auto run = desktop::run_tool(argv, TOOL_TIME_LIMIT);
    // Only a failed run that used up the whole limit counts as late. This must be worked out
    // before `run` is moved from below.
    const bool late = run && !run->succeeded && Clock::now() - start >= TOOL_TIME_LIMIT;
    return {std::move(run), late};
}

bool is_text_type(const std::string& type) {
    // The prefix test lets parameters through, such as "text/plain;charset=utf-8".
    return type.rfind("text/plain", 0) == 0 || type == "UTF8_STRING" || type == "STRING" || type == "TEXT";
}

}  // namespace

std::string decode_tool_text(std::string_view bytes) { return normalized(to_valid_utf8(bytes)); }

std::string decode_latin1_text(std::string_view bytes) {
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // Latin-1 bytes equal their code points, so two UTF-8 bytes suffice: 0xE9 gives 0xC0 |
            // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return normalized(std::move(utf8));
}

WaylandSelectionReader::WaylandSelectionReader(std::string display) : display_(std::move(display)) {
    if (display_.empty()) {
        const char* env = std::getenv("WAYLAND_DISPLAY");
        if (env) display_ = env;
    }
}

Result<Selection> WaylandSelectionReader::read() {
    const std::vector<std::string> list = {"wl-paste", "--primary", "--list-types"};
    const std::vector<std::string> text = {"wl-paste", "--primary", "--no-newline", "--type", "text/plain"};
    // Each tool spends most of its time starting up and connecting: the two
    // run side by side.
    std::future<Timed> types;
    try {
        types = std::async(std::launch::async, [&] { return run_timed(list); });
    } catch (const std::system_error&) {
        // Deferred, the listing runs inside get() below, after the text was read; its time limit
        // starts only then.
        types = std::async(std::launch::deferred, [&] { return run_timed(list); });  // no thread to spare
    }
    Timed content = run_timed(text);
    Timed offered = types.get();
    // Both results are checked before either is used, the type list first, so its error is the one
    // reported when both fail.
    for (const Timed* t : {&offered, &content}) {
        if (!t->run) return Result<Selection>::failure(t->run.error());
        if (t->timed_out)
            return Result<Selection>::failure("the application that holds it did not answer within " +
                                              std::to_string(TOOL_TIME_LIMIT.count() / 1000) + " seconds");
    }
    Selection s;
    s.stamp.display = display_;
    // wl-paste fails when nobody holds the selection: empty, as on X11.
    if (!offered.run->succeeded) {
        s.text = std::string();
        return s;
    }
    std::string_view lines = offered.run->out;
    while (!lines.empty()) {
        const size_t eol = lines.find('\n');
        // With no line end left, substr takes the rest, so an unterminated last line still counts.
        std::string line(lines.substr(0, eol));
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
        if (!line.empty()) s.targets.push_back(std::move(line));
    }
    bool has_text = false;
    for (const auto& t : s.targets) has_text = has_text || is_text_type(t);
    // Without a text type s.text stays unset, which differs from the empty string given when text
    // was offered but its read failed.
    if (has_text) s.text = content.run->succeeded ? decode_tool_text(content.run->out) : std::string();
    return s;
}

Result<std::unique_ptr<SelectionReader>> reader_for_session() {
    using R = Result<std::unique_ptr<SelectionReader>>;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Wayland wins when both displays are set; an empty variable counts as unset.
    if (wayland && *wayland) return R(std::make_unique<WaylandSelectionReader>());
    auto x11 = X11SelectionReader::connect();
    if (!x11) return R::failure(x11.error());
    return R(std::unique_ptr<SelectionReader>(std::move(*x11)));
}

}  // namespace tessarin::agent
