#pragma once

// Copying a stored clip back to the desktop: its content as the service holds
// it now (read afresh, never taken from a card's copy of the record), set as
// both the clipboard and the primary selection. The capture agent's "nothing
// new selected" rule compares those two, so a copied clip is not captured again
// by the next Ctrl+Enter. Interface thread only; `copy_clip` blocks it for up
// to 3 s while it reads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>

class QObject;

#include "backend_link/client.h"
#include "contract/result.h"

namespace tessarin::gui {

// Sets both selections through the toolkit; this process owns them from then on.
void set_selections(const QString& text);

// Reads the clip and sets both selections through the toolkit: for a window
// that has the keyboard focus.
Status copy_clip(const Client& client, int64_t id);

// The same with the read on a pool thread, so that a clip of megabytes never
// holds the window; `done` runs on `receiver`'s thread once the selections are
// set or the read failed. Only the newest copy asked for lands: an older one
// that answers later is dropped, `done` included.
void copy_clip_later(QObject* receiver, const Client& client, int64_t id, std::function<void(const Status&)> done);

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
