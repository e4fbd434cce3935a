/*
 * Judges the session from two environment variables, read anew on each call; an empty
 * WAYLAND_DISPLAY counts as unset.
 */
#include "desktop/session.h"

#include <cstdlib>
#include <string_view>

namespace tessarin::desktop {

bool is_wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return (wayland && *wayland) || (platform && std::string_view(platform).starts_with("wayland"));
}

}  // namespace tessarin::desktop
