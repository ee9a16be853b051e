// Authenticator-app codes: HMAC-SHA-1, 30-second steps, six digits, one step of
// tolerance either way for clock drift between the phone and this machine.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kiv {

// Base32 (A-Z, 2-7) without required padding; blanks are skipped and a '=' ends the text.
// Appends the decoded bytes; true only when the text is valid and gave at least one byte.
// On failure `out` may hold part of the bytes and must be discarded.
bool base32_decode(const std::string& text, std::vector<unsigned char>& out);

// The six-digit code of `secret` at a time (what the user's authenticator app shows then);
// false for a key verify_totp_at would refuse.
bool totp_code_at(const std::string& secret, std::int64_t unix_seconds, std::string& code);

// Seconds since 1970-01-01 UTC by this machine's clock.
std::int64_t unix_seconds_now();

// True when `code` (its ASCII digits, which must be exactly six) is the code of the
// current step or of the step before or after it.
bool verify_totp(const std::string& secret, const std::string& code);

// The same check at a given time. Steps at or below `min_step_exclusive` are not tried,
// so a caller that remembers the last accepted step can refuse replays. On success the
// first matching step (tried in the order T-1, T, T+1) goes to `matched_step`.
bool verify_totp_at(const std::string& secret, const std::string& code, std::int64_t unix_seconds,
                    std::int64_t* matched_step = nullptr,
                    std::int64_t min_step_exclusive = std::numeric_limits<std::int64_t>::min());

}  // namespace kiv
