/*
 * Keeps a device's clock in last_: tick() issues stamps from it, observe() raises it to what was
 * read from elsewhere, and after() compares a fresh tick with one given stamp.
 */
#include "sync/hlc.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tessarin::sync {

std::string to_string(const Stamp& stamp) {
    return std::to_string(stamp.hlc.wall_ms) + "." + std::to_string(stamp.hlc.counter) + "@" + stamp.device;
}

int64_t system_wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

HybridClock::HybridClock(WallClock wall) : wall_(wall ? std::move(wall) : WallClock(system_wall_ms)) {}

namespace {

Hlc next_after(const Hlc& h) {
    // A full counter carries into the next millisecond, so the result is still greater than h.
    if (h.counter == std::numeric_limits<uint32_t>::max()) return {h.wall_ms + 1, 0};
    return {h.wall_ms, h.counter + 1};
}

}  // namespace

Hlc HybridClock::tick() {
    const int64_t wall = wall_();
    // With wall at 1000, a last_ of 5000 keeps its millisecond and raises the counter, while a
    // last_ of 500000 falls back to 61000 with counter 0.
    const int64_t l = std::max(wall, std::min(last_.wall_ms, wall + MAX_AHEAD_MS));
    last_ = l == last_.wall_ms ? next_after(last_) : Hlc{l, 0};
    return last_;
}

Hlc HybridClock::after(const Hlc& replaced) {
    const Hlc own = tick();
    // The stamp built from replaced is returned but not stored, so last_ holds the tick alone.
    return own > replaced ? own : next_after(replaced);
}

void HybridClock::observe(const Hlc& remote) {
    const int64_t cap = wall_() + MAX_AHEAD_MS;
    const Hlc bounded = remote.wall_ms > cap ? Hlc{cap, 0} : remote;
    last_ = std::max(last_, bounded);
}

}  // namespace tessarin::sync
