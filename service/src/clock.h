// Wall-clock seconds since 1970-01-01 UTC, behind a function so that tests can move time
// without sleeping. Every time-dependent piece of the service takes one of these.
#pragma once

#include <cstdint>
#include <functional>

#include "kiv/totp.h"

namespace kiv {

using UnixClock = std::function<std::int64_t()>;

inline UnixClock system_clock() { return &unix_seconds_now; }

}  // namespace kiv
