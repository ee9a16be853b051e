/*
 * Turns a fixed end tick into the milliseconds left.
 */
#include "request_deadline.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace kiv {

int RequestDeadline::remaining_ms() const {
    const std::uint64_t now = now_tick_ms();
    // Testing first keeps the unsigned subtraction from wrapping past the end.
    return now >= end_ ? 0 : static_cast<int>(std::min<std::uint64_t>(end_ - now, INT_MAX));
}

std::uint64_t RequestDeadline::now_tick_ms() { return ::GetTickCount64(); }

}  // namespace kiv
