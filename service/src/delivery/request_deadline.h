// The end of the time one request may take, on the tick clock. It starts when the request
// line has been read, so everything after (group lookup, every Telegram wait) spends from
// one budget, and the tile, which waits for that budget and a margin, gets its answer.
#pragma once

#include <cstdint>

namespace kiv {

class RequestDeadline {
public:
    // budget_ms after start_tick_ms (a GetTickCount64 value).
    RequestDeadline(std::uint64_t start_tick_ms, unsigned budget_ms) : end_(start_tick_ms + budget_ms) {}
    static RequestDeadline from_now(unsigned budget_ms) { return RequestDeadline(now_tick_ms(), budget_ms); }

    // Milliseconds left, 0 once the deadline has passed.
    int remaining_ms() const;
    static std::uint64_t now_tick_ms();

private:
    std::uint64_t end_;
};

}  // namespace kiv
