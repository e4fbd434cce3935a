#pragma once

// A private Xvfb server for one test, on a display number it picks itself.

#include <cstdlib>
#include <string>

#include "child.h"

namespace tessarin::testing {

class Xvfb {
public:
    Xvfb() {
        // -noreset: a server resets when its last client leaves, and a client
        // connecting meanwhile may hang or be refused.
        display_ = ':';
        display_ += start_reading_fd3(
            {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}, pid_);
    }
    ~Xvfb() { end_child(pid_); }

    const std::string& display() const { return display_; }

    // Runs a shell command with DISPLAY set to this server; true on status 0.
    bool sh(const std::string& command) const {
        return std::system(("DISPLAY=" + display_ + " " + command).c_str()) == 0;
    }

private:
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace tessarin::testing
