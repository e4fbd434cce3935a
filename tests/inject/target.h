#pragma once

// The recording window (paste_target.cpp) as a child of a test, and reads of
// what it recorded.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/child.h"

namespace tessarin::testing {

class PasteTarget {
public:
    // `env`: NAME=VALUE settings for the window's platform and display.
    PasteTarget(const std::vector<std::string>& env, const std::string& record) : record_(record) {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(TESSARIN_PASTE_TARGET);
        argv.push_back(record_);
        child_ = std::make_unique<Child>(argv);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool has_line(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // The field's text now ("" before any change).
    std::string text() const {
        std::string last;
        for (const auto& l : lines())
            if (l.rfind("text ", 0) == 0) last = l.substr(5);
        return last;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind("key ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }
    // Everything recorded, for a failure's message.
    std::string dump() const {
        std::string out;
        for (const auto& l : lines()) out += "\n  " + l;
        return out;
    }
    bool wait_active() const { return wait_until([&] { return has_line("active"); }); }
    bool wait_text(const std::string& text) const { return wait_until([&] { return this->text() == text; }); }

private:
    std::string record_;
    std::unique_ptr<Child> child_;
};

}  // namespace tessarin::testing
