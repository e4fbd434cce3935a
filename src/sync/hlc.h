#pragma once

// Hybrid logical clocks: a wall-clock reading in milliseconds and a counter
// that orders events within one millisecond, or while the wall clock stands
// still or runs behind what this device has seen. A stamp adds the device id,
// so that two devices never produce equal stamps.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace tessarin::sync {

struct Hlc {
    int64_t wall_ms = 0;
    uint32_t counter = 0;
    auto operator<=>(const Hlc&) const = default;
    bool operator==(const Hlc&) const = default;
};

struct Stamp {
    Hlc hlc;
    std::string device;
    auto operator<=>(const Stamp&) const = default;
    bool operator==(const Stamp&) const = default;
    bool empty() const { return device.empty() && hlc == Hlc{}; }
};

// "1734567890123.7@<device>", for messages and tests.
std::string to_string(const Stamp& stamp);

class HybridClock {
public:
    using WallClock = std::function<int64_t()>;  // milliseconds since 1970

    // How far past this device's own wall clock the clock may run. A remote
    // stamp further ahead is not adopted, and a clock restored from a stamp
    // further ahead falls back: a machine whose clock is hours ahead cannot
    // drag every other machine's clock along with it.
    static constexpr int64_t MAX_AHEAD_MS = 60'000;

    explicit HybridClock(WallClock wall = {});

    // The stamp of a new local event: after every earlier one (within
    // MAX_AHEAD_MS of the wall clock) and never before the wall clock.
    Hlc tick();
    // A stamp for a change that replaces a value stamped `replaced`: after
    // both tick() and `replaced`, however far ahead that one is. The clock
    // itself is not moved past MAX_AHEAD_MS by it.
    Hlc after(const Hlc& replaced);
    // Takes in a stamp read from another device.
    void observe(const Hlc& remote);
    // Restores the clock from the newest stamp this device has written.
    void restore(const Hlc& last) { observe(last); }

    Hlc last() const { return last_; }
    int64_t wall_now() const { return wall_(); }

private:
    WallClock wall_;
    Hlc last_;
};

int64_t system_wall_ms();

}  // namespace tessarin::sync
