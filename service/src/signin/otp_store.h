// Pending one-time codes, in memory only: issued for one user and one challenge (a logon
// tile's GUID, or empty for clients that send none), checked a limited number of times,
// consumed by the first correct check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "clock.h"
#include "json.h"
#include "totp_replay.h"

namespace kiv {

struct OtpSessionKey {
    std::string user;          // normalize_identity of the caller's user name
    std::string challenge_id;  // empty for the legacy scope

    bool operator==(const OtpSessionKey& other) const {
        return user == other.user && challenge_id == other.challenge_id;
    }
};

struct OtpSessionKeyHash {
    std::size_t operator()(const OtpSessionKey& key) const;
};

struct OtpRecord {
    std::string code;
    std::int64_t expires_at = 0;
    std::int32_t attempts_left = 0;
};

class OtpStore {
public:
    explicit OtpStore(UnixClock clock = system_clock());
    ~OtpStore();
    OtpStore(const OtpStore&) = delete;
    OtpStore& operator=(const OtpStore&) = delete;

    // Creates or fully overwrites the key's record: the old code stops working, attempts
    // and expiry start afresh. Time to live and attempts are held to their ranges
    // (kiv/setting_ranges.h).
    void replace(const std::string& user, const std::string& challenge_id, std::string code, int ttl_sec,
                 int max_attempts);

    // {"ok":true}, or {"ok":false,"reason":...} with reason no_session, expired,
    // no_attempts, invalid_format, or invalid_code (then also attempts_left).
    // Never throws for bad input.
    Json verify(const std::string& user, const std::string& challenge_id, const std::string& typed);

    static Json error(const char* reason);

private:
    using Map = std::unordered_map<OtpSessionKey, OtpRecord, OtpSessionKeyHash>;
    void erase(Map::iterator it);

    UnixClock clock_;
    std::mutex mutex_;
    Map records_;
};

// One random byte into `out`; false when the generator failed.
using RandomByteSource = std::function<bool(unsigned char& out)>;

// A decimal code of 4..12 digits (the length is clamped), every digit equally likely.
// Throws std::runtime_error("CSPRNG failed") when the system generator fails.
std::string random_digits(int length);
// The same over another byte source, so that its failure and rejected bytes can be shown.
std::string random_digits(int length, const RandomByteSource& next_byte);

// Canonical (lower-case 8-4-4-4-12, no braces) form of a challenge identifier; the empty
// identifier is valid. False for anything else, and then `output` must not be used.
bool normalize_challenge_id(const std::string& input, std::string& output);

}  // namespace kiv
