#pragma once

#include <cstdint>

namespace tessarin::gui {

// Tests of the widgets' other behaviour run every piece of background work at
// once, on the calling thread, so that a load has landed when the call returns.
void set_background_inline(bool on);
bool background_inline();

// Counts the loads of one view: each load takes a new number, and a result
// whose number is not the latest belongs to a view that has moved on.
class Generation {
public:
    uint64_t next() { return ++current_; }
    bool is_current(uint64_t n) const { return n == current_; }
    uint64_t current() const { return current_; }

private:
    uint64_t current_ = 0;
};

}  // namespace tessarin::gui
