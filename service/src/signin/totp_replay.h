// Remembers, per user, the last authenticator step that signed in, so that a code seen
// once (shoulder-surfed, or replayed from a captured request) cannot sign in again
// while it is still inside the tolerance window.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv {

enum class TotpGuardVerdict {
    accepted,  // valid, in a step above the last one accepted
    replayed,  // valid for the key, but its step (or a later one) has signed in already
    wrong,     // not a code of the key inside the window
};

class TotpReplayGuard {
public:
    // Accepted only when `code` is valid for `secret` at `now_unix` in a step above the last
    // step accepted for this user; that step then becomes the last accepted one. Users
    // are told apart by their bare account name, so every spelling of one account
    // shares one memory.
    TotpGuardVerdict check(const std::string& user, const std::string& secret, const std::string& code,
                           std::int64_t now_unix);
    bool accept(const std::string& user, const std::string& secret, const std::string& code, std::int64_t now_unix) {
        return check(user, secret, code, now_unix) == TotpGuardVerdict::accepted;
    }

private:
    // Leaf lock: held across check and record so that two submissions of one code
    // cannot both pass; nothing else is locked or called out to while it is held.
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> last_step_;
};

}  // namespace kiv
