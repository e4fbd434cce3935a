#pragma once

// Reading the user's texts for a capture: the clipboard (the prior text) and
// the primary selection (what is selected right now).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contract/result.h"

namespace tessarin::agent {

inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{2000};

struct Readings {
    std::string prior;     // the clipboard
    std::string selected;  // the primary selection
};

class SelectionReader {
public:
    virtual ~SelectionReader() = default;
    // An empty selection, a tool that fails or runs out of time all read as
    // empty text; only a tool that cannot be started is a failure.
    virtual Result<Readings> read() = 0;
};

// Reads both selections with the desktop's clipboard tools: wl-paste when a
// Wayland display is set, xclip otherwise. Neither read changes a selection.
class ToolSelectionReader : public SelectionReader {
public:
    enum class Desktop { wayland, x11 };

    explicit ToolSelectionReader(Desktop desktop);
    // Picks the tools from WAYLAND_DISPLAY.
    static std::unique_ptr<ToolSelectionReader> for_session();

    // Both selections at once: the two tools run side by side.
    Result<Readings> read() override;
    Result<std::string> prior_text() const;
    Result<std::string> selected_text() const;

private:
    std::vector<std::string> clipboard_command_;
    std::vector<std::string> primary_command_;
};

// Tool output as text: invalid UTF-8 replaced, "\r\n" and "\r" made "\n".
std::string decode_tool_text(std::string_view bytes);

}  // namespace tessarin::agent
