#include "totp_replay.h"

#include "kiv/identity.h"
#include "kiv/totp.h"

namespace kiv {

TotpGuardVerdict TotpReplayGuard::check(const std::string& user, const std::string& secret, const std::string& code,
                                        std::int64_t now_unix) {
    const std::string account = normalize_username(user);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = last_step_.find(account);
    std::int64_t step = 0;
    if (found == last_step_.end()) {
        if (!verify_totp_at(secret, code, now_unix, &step)) return TotpGuardVerdict::wrong;
        last_step_.emplace(account, step);
        return TotpGuardVerdict::accepted;
    }
    if (verify_totp_at(secret, code, now_unix, &step, found->second)) {
        found->second = step;
        return TotpGuardVerdict::accepted;
    }
    return verify_totp_at(secret, code, now_unix) ? TotpGuardVerdict::replayed : TotpGuardVerdict::wrong;
}

}  // namespace kiv
