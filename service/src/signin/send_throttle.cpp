/*
 * Two in-memory gates for sending codes, each a map behind its own mutex. The first marks an
 * account as sending in try_begin, and finish clears the mark and stamps a delivery, from which
 * the next wait is counted. The second counts sends over a sliding window. Both sweep stale
 * entries on each counted call, which keeps the maps from growing forever.
 */
#include "send_throttle.h"

#include <iterator>
#include <utility>

#include "kiv/setting_ranges.h"

namespace kiv {

namespace {

constexpr std::int64_t kMaxCooldownSec = kResendCooldownSec.high;
constexpr std::int64_t kChatWindowSec = 60;

}  // namespace

SendThrottle::SendThrottle(UnixClock clock) : clock_(std::move(clock)) {}

std::int64_t SendThrottle::try_begin(const std::string& account, int cooldown_sec) {
    if (cooldown_sec <= 0) return 0;
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);

    // Entries past the longest cooldown say nothing any more.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        // An entry still sending stays whatever its age, since finish has yet to clear it; one
        // that never delivered has time 0 and goes.
        if (!entry.sending && now - entry.delivered_at >= kMaxCooldownSec) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }

    Entry& entry = entries_[account];
    if (entry.sending) return cooldown_sec;
    // The cooldown in force now decides, so lowering it takes effect at once.
    if (entry.delivered_at != 0) {
        // Delivered at 1000 with a cooldown of 60: a request at 1045 gets 15, one at 1060 may
        // send.
        const std::int64_t ready_at = entry.delivered_at + cooldown_sec;
        if (now < ready_at) return ready_at - now;
    }
    entry.sending = true;
    return 0;
}

void SendThrottle::finish(const std::string& account, bool delivered) {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(account);
    if (found == entries_.end()) {
        // With a cooldown of 0 try_begin stored nothing; the delivery is still noted, so a
        // cooldown switched on later counts from it.
        if (delivered) entries_[account].delivered_at = now;
        return;
    }
    found->second.sending = false;
    if (delivered) found->second.delivered_at = now;
}

ChatSendLimit::ChatSendLimit(UnixClock clock) : clock_(std::move(clock)) {}

bool ChatSendLimit::try_take(const std::string& bot_token, const std::string& chat_id, const std::string& user) {
    const std::int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    // Chats with no send in the window say nothing any more.
    for (auto it = sends_.begin(); it != sends_.end();) {
        std::deque<std::int64_t>& times = it->second;
        while (!times.empty() && now - times.front() >= kChatWindowSec) times.pop_front();
        it = times.empty() ? sends_.erase(it) : std::next(it);
    }
    std::deque<std::int64_t>& times = sends_[bot_token + '\n' + chat_id + '\n' + user];
    // A refusal is not recorded, so repeated requests do not prolong the wait.
    if (times.size() >= static_cast<std::size_t>(kMessagesPerMinute)) return false;
    times.push_back(now);
    return true;
}

}  // namespace kiv
