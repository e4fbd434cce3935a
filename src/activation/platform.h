#pragma once

// The desktop-specific halves of bring_forward.

#include <string>

#include "activation/activate.h"

namespace tessarin::activation {

void ask_for_focus(QWindow* window, const Activation& activation);
void x11_activate(QWindow* window, const Activation& activation);
void wayland_activate(QWindow* window, const std::string& token);

}  // namespace tessarin::activation
