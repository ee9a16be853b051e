// Wall-clock seconds since 1970-01-01 UTC, behind a function so that tests can move time
// without sleeping. Every time-dependent piece of the service takes one of these.
#pragma once

#include <cstdint>
#include <functional>

namespace kiv {

using UnixClock = std::function<std::int64_t()>;

std::int64_t system_unix_seconds();

inline UnixClock system_clock() { return &system_unix_seconds; }

}  // namespace kiv
