#pragma once

// Copying a stored clip back to the desktop: its content as the service holds
// it now (read afresh on a pool thread, never taken from a card's copy of the
// record), set as both the clipboard and the primary selection in the form its
// content type gives (content_types.h). The capture agent's "nothing new
// selected" rule compares those two, so a copied clip is not captured again by
// the next Ctrl+Enter. Interface thread only; nothing here waits for the service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend_link/client.h"
#include "contract/result.h"

class QObject;

namespace tessarin::gui {

class ContentView;

// Sets both selections through the toolkit; this process owns them from then on.
void set_selections(const ContentView& view, const SharedText& content);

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

// Reads the clip on a pool thread and sets both selections: through the
// toolkit, or by the tools of `route` (which then run on the pool thread too).
// `done` runs on `receiver`'s thread once the selections are set or the copy
// failed. Only the newest copy asked for lands: an older one that answers
// later is dropped, `done` included. A copy that is set records the clip's use.
void copy_clip_later(QObject* receiver, const Client& client, int64_t id,
                     const std::optional<std::string>& content_type, std::function<void(const Status&)> done,
                     const UnfocusedCopy& route = {});

}  // namespace tessarin::gui
