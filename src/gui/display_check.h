#pragma once

// Whether the interface can reach a display, found out before Qt is asked:
// Qt's platform plugin ends the whole process (abort, status 134, no line)
// when it cannot connect.

#include <optional>
#include <string>

namespace tessarin::gui {

// Nothing when one of the platforms Qt would try (the "-platform" argument,
// else QT_QPA_PLATFORM, else Wayland and X11) has a display to connect to;
// otherwise the reason. Platforms without a display of their own (offscreen,
// minimal...) always count as usable.
std::optional<std::string> display_problem(int argc, char** argv);

}  // namespace tessarin::gui
