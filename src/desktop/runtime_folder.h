#pragma once

// Tessarin's folder for what lives as long as the session: locks and the last
// capture's mark. Nobody else may enter it, so nothing in it can be planted,
// read or replaced by another account.

#include <string>

namespace tessarin::desktop {

// $XDG_RUNTIME_DIR/tessarin, or without XDG_RUNTIME_DIR /tmp/tessarin-<uid>
// (as the session bus does), made 0700 when missing. Empty, with the reason,
// when it is a link or not a folder of this user's own.
std::string runtime_folder(std::string* error);

// `path` made 0700 when missing; then it must be a folder of this user (not a
// link) that nobody else may enter. False with the reason.
bool private_folder(const std::string& path, std::string* error);

}  // namespace tessarin::desktop
