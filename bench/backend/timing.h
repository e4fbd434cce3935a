#pragma once

// Timing helpers of the backend benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tessarin::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// "what: n=… p50=… p90=… p99=… max=…" and `extra`, in milliseconds.
inline void report(const std::string& what, std::vector<double> samples, const std::string& extra = "") {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
    std::printf("%s: n=%zu p50=%.3f ms p90=%.3f ms p99=%.3f ms max=%.3f ms%s\n", what.c_str(), samples.size(),
                at(0.5), at(0.9), at(0.99), samples.back(), extra.c_str());
}

}  // namespace tessarin::bench
