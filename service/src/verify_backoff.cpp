#include "verify_backoff.h"

#include <algorithm>

namespace kiv {

namespace {

constexpr std::int64_t kSweepIntervalSec = 60;

// Idle counts from the last failure or from the end of the hold, whichever is later, so
// waiting out a long hold does not also wipe the escalation.
bool is_idle(std::int64_t now, std::int64_t last_seen, std::int64_t blocked_until) {
    return now - std::max(last_seen, blocked_until) >= VerifyBackoff::kIdleSec;
}

}  // namespace

VerifyBackoff::VerifyBackoff(UnixClock clock) : clock_(std::move(clock)) {}

void VerifyBackoff::drop_idle(std::int64_t now, bool force) {
    if (!force && now >= last_sweep_ && now - last_sweep_ < kSweepIntervalSec) return;
    last_sweep_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        if (is_idle(now, entry.last_seen, entry.blocked_until)) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool VerifyBackoff::blocked(const std::string& account) {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    drop_idle(now);
    const auto found = entries_.find(account);
    return found != entries_.end() && now < found->second.blocked_until;
}

std::int64_t VerifyBackoff::record_failure(const std::string& account, int max_attempts) {
    const std::int64_t now = clock_();
    const int threshold = guess_threshold(max_attempts);
    std::lock_guard<std::mutex> lock(mutex_);
    drop_idle(now);
    Entry& entry = entries_[account];
    // An entry the sweep has not reached yet is as good as gone.
    if (entry.last_seen != 0 && is_idle(now, entry.last_seen, entry.blocked_until)) entry = Entry{};
    entry.last_seen = now;
    if (++entry.failures < threshold) return 0;
    const std::int64_t length = guess_hold_length(entry.holds);
    entry.blocked_until = now + length;
    entry.failures = 0;
    if (entry.holds < 30) ++entry.holds;
    return length;
}

void VerifyBackoff::record_success(const std::string& account) {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    drop_idle(now);
    entries_.erase(account);
}

std::size_t VerifyBackoff::tracked_accounts() {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    drop_idle(now, true);
    return entries_.size();
}

}  // namespace kiv
