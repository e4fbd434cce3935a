#pragma once

// A selection reader that answers what the test sets.

#include <optional>
#include <string>

#include "agent/selection.h"

namespace tessarin::testing {

struct FixedReader : agent::SelectionReader {
    FixedReader() = default;
    // Held by X11 window `owner` since `time` (0: not known).
    explicit FixedReader(std::optional<std::string> text, uint32_t owner = 1, uint32_t time = 0) {
        select(std::move(text), owner, time);
    }
    void select(std::optional<std::string> text, uint32_t owner = 1, uint32_t time = 0) {
        agent::Selection s;
        s.stamp = {":test", owner, time};
        s.text = std::move(text);
        selection = std::move(s);
    }
    Result<agent::Selection> read() override { return selection; }

    Result<agent::Selection> selection = agent::Selection{};
};

}  // namespace tessarin::testing
