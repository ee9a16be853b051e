#include "verify_backoff.h"

namespace kiv {

namespace {

constexpr std::int64_t kSweepIntervalSec = 60;

}  // namespace

VerifyBackoff::VerifyBackoff(UnixClock clock) : clock_(std::move(clock)) {}

void VerifyBackoff::drop_idle(std::int64_t now, bool force) {
    if (!force && now >= last_sweep_ && now - last_sweep_ < kSweepIntervalSec) return;
    last_sweep_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (guess_count_idle(it->second, now)) {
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
    std::lock_guard<std::mutex> lock(mutex_);
    drop_idle(now);
    return count_wrong_guess(entries_[account], now, max_attempts);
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
