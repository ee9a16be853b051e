// Bounds how fast anyone can guess sign-in codes for one account. The code store limits
// the tries of one issued code, but a caller can ask for a fresh code as often as it
// likes; this table counts the failed checks per account across all codes and tiles
// and holds the account back for a growing time once too many have failed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "clock.h"
#include "kiv/totp_record.h"

namespace kiv {

class VerifyBackoff {
public:
    // Failed checks an account may make before the first hold, at the least.
    // The same bound as the record the logon tile keeps while the service is stopped.
    static constexpr int kMinFailures = kGuessMinFailures;
    // An account with no failure and no hold for this long starts afresh.
    static constexpr std::int64_t kIdleSec = kGuessIdleSec;

    explicit VerifyBackoff(UnixClock clock = system_clock());
    VerifyBackoff(const VerifyBackoff&) = delete;
    VerifyBackoff& operator=(const VerifyBackoff&) = delete;

    // True while the account is held back; the caller then answers without checking.
    bool blocked(const std::string& account);

    // Counts one failed check. max_attempts is the per-code attempt limit in force (it
    // raises the threshold above kMinFailures). Returns the length of the hold that this
    // failure started, or 0 when it started none.
    std::int64_t record_failure(const std::string& account, int max_attempts);

    // A successful check: the account's count and escalation start afresh.
    void record_success(const std::string& account);

    // Accounts with a count or a hold (idle ones are dropped first).
    std::size_t tracked_accounts();

private:
    void drop_idle(std::int64_t now, bool force = false);

    UnixClock clock_;
    // Leaf lock: nothing else is locked or called out to while it is held.
    std::mutex mutex_;
    std::unordered_map<std::string, GuessCount> entries_;
    std::int64_t last_sweep_ = 0;
};

}  // namespace kiv
