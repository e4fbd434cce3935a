#pragma once

// Copying a stored clip back to the desktop: its content as the service holds
// it now (read afresh, never taken from a card's copy of the record), set as
// both the clipboard and the primary selection. The capture agent's "nothing
// new selected" rule compares those two, so a copied clip is not captured again
// by the next Ctrl+Enter. Interface thread only; the read blocks it for up to 3 s.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "backend_link/client.h"
#include "backend_link/result.h"

namespace tessarin::gui {

// Sets both selections through the toolkit; this process owns them from then on.
void set_selections(const QString& text);

// Reads the clip and sets both selections through the toolkit: for a window
// that has the keyboard focus.
Status copy_clip(const Client& client, int64_t id);

// Runs a tool with `input` on its standard input; ok when it exited with
// status 0 within its time limit.
using CopyTool = std::function<Status(const std::vector<std::string>& argv, const std::string& input)>;

// How a caller without the keyboard focus (the tray menu) copies. A Wayland
// compositor ignores a selection set by a client without focus, so in a Wayland
// session `wl-copy` and `wl-copy --primary` set them instead.
struct UnfocusedCopy {
    bool wayland = false;
    CopyTool run;  // empty: the real tools, each given COPY_TOOL_LIMIT
    static UnfocusedCopy for_session();
};
inline constexpr std::chrono::milliseconds COPY_TOOL_LIMIT{2000};

Status copy_clip(const Client& client, int64_t id, const UnfocusedCopy& route);

}  // namespace tessarin::gui
