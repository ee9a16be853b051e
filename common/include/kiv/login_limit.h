// The longest login the configuration holds, in UTF-8 bytes: a user's row, an exemption
// entry or the administrator's name. The service refuses a longer one at every save, so the
// window refuses it where it reads logins itself (a CSV import) rather than let the save fail
// on a file it has already taken.
#pragma once

#include <cstddef>

namespace kiv {

inline constexpr std::size_t kMaxLoginBytes = 512;

}  // namespace kiv
