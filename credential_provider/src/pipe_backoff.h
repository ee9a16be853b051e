// After a read of the service's answer times out, the tile stops asking for a while: the
// logon screen's thread waits on every exchange, and a service that hangs once would
// otherwise cost that wait again at each keystroke.
#pragma once

#include <cstdint>

namespace kiv::tile {

// How long exchanges fail at once after a time-out (a failure, never an absence).
inline constexpr std::uint64_t kTimeoutBackoffMs = 30 * 1000;

// Times are ticks of the pipe's clock, in milliseconds.
class TimeoutBackoff {
public:
    // True while the back-off runs; one that has run out is disarmed on the way.
    bool holds(std::uint64_t now_ms) {
        if (until_ms_ == 0) return false;
        if (now_ms < until_ms_) return true;
        until_ms_ = 0;
        return false;
    }
    void arm(std::uint64_t now_ms) { until_ms_ = now_ms + kTimeoutBackoffMs; }

private:
    std::uint64_t until_ms_ = 0;  // 0: not armed
};

}  // namespace kiv::tile
