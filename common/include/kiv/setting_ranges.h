// The numeric members of the configuration's "global": each one's default and the range
// every reader holds it to. The command line and the administrator's save refuse or clamp
// against this table, the window checks its fields against it, and the service, the OTP
// store and the tile's offline record read stored values through it, so a bound changed
// here changes for all of them at once.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

namespace kiv {

struct NumericSetting {
    const char* key;
    int fallback;
    int low;
    int high;
};

inline constexpr NumericSetting kOtpLength{"otp_length", 6, 4, 12};
inline constexpr NumericSetting kOtpTtlSec{"otp_ttl_sec", 90, 15, 3600};
inline constexpr NumericSetting kMaxAttempts{"max_attempts", 5, 1, 20};
// 0: no pause between two sends to one user.
inline constexpr NumericSetting kResendCooldownSec{"resend_cooldown_sec", 30, 0, 3600};

inline constexpr NumericSetting kNumericSettings[] = {kOtpLength, kOtpTtlSec, kMaxAttempts, kResendCooldownSec};

// directory.cache_days (not a member of "global"): how many days a cached directory record
// may decide while the directory does not answer; 0 keeps none.
inline constexpr NumericSetting kDirectoryCacheDays{"cache_days", 7, 0, 365};

inline const NumericSetting* find_numeric_setting(std::string_view key) {
    for (const NumericSetting& setting : kNumericSettings) {
        if (key == setting.key) return &setting;
    }
    return nullptr;
}

constexpr bool in_range(const NumericSetting& setting, long long value) {
    return value >= setting.low && value <= setting.high;
}

// A stored value as the readers use it: whole numbers only (the fraction is dropped), and
// a value outside the range at its nearest bound. A hand-edited or older file must still
// give a working system, so such a value is never refused when read, only reported.
struct RangedValue {
    int value;
    bool adjusted;  // the stored number lay outside the range
};
inline RangedValue nearest_in_range(const NumericSetting& setting, double stored) {
    if (std::isnan(stored)) return {setting.fallback, true};
    const double whole = std::trunc(stored);
    if (whole < setting.low) return {setting.low, true};
    if (whole > setting.high) return {setting.high, true};
    return {static_cast<int>(whole), false};
}

// "otp_length 13 read as 12": the report of an adjusted value, for a log line or a notice.
inline std::string adjusted_text(const NumericSetting& setting, double stored, int used) {
    const double whole = std::trunc(stored);
    const std::string shown = std::abs(whole) < 1e15 ? std::to_string(static_cast<long long>(whole)) : "out of range";
    return std::string(setting.key) + " " + shown + " read as " + std::to_string(used);
}

}  // namespace kiv
