#include "agent/selection.h"

#include <cstdlib>
#include <future>
#include <system_error>

#include "desktop/process.h"
#include "backend_link/records.h"

namespace tessarin::agent {

namespace {

Result<std::string> read_with(const std::vector<std::string>& command) {
    auto run = desktop::run_tool(command, TOOL_TIME_LIMIT);
    if (!run) return Result<std::string>::failure(run.error());
    return decode_tool_text(run->out);
}

}  // namespace

ToolSelectionReader::ToolSelectionReader(Desktop desktop) {
    if (desktop == Desktop::wayland) {
        clipboard_command_ = {"wl-paste", "--no-newline", "--type", "text/plain"};
        primary_command_ = {"wl-paste", "--primary", "--no-newline", "--type", "text/plain"};
    } else {
        clipboard_command_ = {"xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"};
        primary_command_ = {"xclip", "-o", "-selection", "primary", "-target", "UTF8_STRING"};
    }
}

std::unique_ptr<ToolSelectionReader> ToolSelectionReader::for_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::make_unique<ToolSelectionReader>(wayland && *wayland ? Desktop::wayland : Desktop::x11);
}

Result<std::string> ToolSelectionReader::prior_text() const { return read_with(clipboard_command_); }

Result<std::string> ToolSelectionReader::selected_text() const { return read_with(primary_command_); }

Result<Readings> ToolSelectionReader::read() {
    // Each tool spends most of its time starting up and connecting; running the
    // two side by side halves the wait after a press.
    std::future<Result<std::string>> prior;
    try {
        prior = std::async(std::launch::async, [this] { return prior_text(); });
    } catch (const std::system_error&) {
        prior = std::async(std::launch::deferred, [this] { return prior_text(); });  // no thread to spare
    }
    Result<std::string> selected = selected_text();
    Result<std::string> prior_result = prior.get();
    if (!prior_result) return Result<Readings>::failure(prior_result.error());
    if (!selected) return Result<Readings>::failure(selected.error());
    return Readings{std::move(*prior_result), std::move(*selected)};
}

std::string decode_tool_text(std::string_view bytes) {
    std::string text = sanitize_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tessarin::agent
