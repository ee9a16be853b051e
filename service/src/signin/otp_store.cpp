#include "otp_store.h"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "kiv/identity.h"
#include "kiv/protocol.h"
#include "kiv/setting_ranges.h"
#include "kiv/secret.h"

namespace kiv {

namespace {

// A code nobody came back for is forgotten this long after its expiry; until then a
// late check still learns "expired" rather than "no_session".
constexpr std::int64_t kForgetAfterExpirySec = 3600;
// 250 is the largest multiple of 10 that fits a byte; bytes at or above it would favour 0..5.
constexpr unsigned kRandomByteLimit = 250;

constexpr std::size_t kGuidLength = 36;
constexpr std::size_t kGuidHyphens[] = {8, 13, 18, 23};

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits of the typed text with blanks skipped; false when anything else is in it.
bool typed_digits(const std::string& typed, std::string& digits) {
    for (const char ch : typed) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') {
            digits.push_back(ch);
        } else if (!is_blank(c)) {
            return false;
        }
    }
    return true;
}

bool system_random_byte(unsigned char& out) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, &out, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::size_t OtpSessionKeyHash::operator()(const OtpSessionKey& key) const {
    std::uint64_t h = std::hash<std::string>{}(key.user);
    h ^= std::hash<std::string>{}(key.challenge_id) + 0x9e3779b9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

OtpStore::OtpStore(UnixClock clock) : clock_(std::move(clock)) {}

OtpStore::~OtpStore() {
    for (auto& entry : records_) wipe(entry.second.code);
}

void OtpStore::erase(Map::iterator it) {
    wipe(it->second.code);
    records_.erase(it);
}

void OtpStore::replace(const std::string& user, const std::string& challenge_id, std::string code, int ttl_sec,
                       int max_attempts) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();

    // Without this a service that runs for months keeps every code nobody came back for.
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.expires_at < now - kForgetAfterExpirySec) {
            auto next = std::next(it);
            erase(it);
            it = next;
        } else {
            ++it;
        }
    }

    OtpRecord& record = records_[OtpSessionKey{normalize_identity(user), challenge_id}];
    wipe(record.code);
    record.code = std::move(code);
    record.expires_at = now + std::clamp(ttl_sec, kOtpTtlSec.low, kOtpTtlSec.high);
    record.attempts_left = std::clamp(max_attempts, kMaxAttempts.low, kMaxAttempts.high);
}

Json OtpStore::verify(const std::string& user, const std::string& challenge_id, const std::string& typed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = records_.find(OtpSessionKey{normalize_identity(user), challenge_id});
    if (it == records_.end()) return error(protocol::kNoSession);
    OtpRecord& record = it->second;

    // Strictly less: a code is still good during its last second.
    if (record.expires_at < clock_()) {
        erase(it);
        return error(protocol::kExpired);
    }
    if (record.attempts_left < 1) {
        erase(it);
        return error(protocol::kNoAttempts);
    }

    // A typo in the format is not a guess: it costs no attempt.
    std::string digits;
    if (!typed_digits(typed, digits) || digits.empty() || digits.size() != record.code.size()) {
        return error(protocol::kInvalidFormat);
    }

    const int remaining = record.attempts_left - 1;
    record.attempts_left = remaining;
    const bool match = equal_constant_time(digits, record.code);
    wipe(digits);
    if (match) {
        erase(it);
        Json accepted = Json::object();
        accepted["ok"] = true;
        return accepted;
    }
    if (remaining <= 0) erase(it);
    Json refused = error(protocol::kInvalidCode);
    refused["attempts_left"] = remaining > 0 ? remaining : 0;
    return refused;
}

Json OtpStore::error(const char* reason) { return protocol::code_refusal_answer(reason); }

std::string random_digits(int length, const RandomByteSource& next_byte) {
    const auto wanted = static_cast<std::size_t>(std::clamp(length, kOtpLength.low, kOtpLength.high));
    std::string digits;
    digits.reserve(wanted);
    while (digits.size() < wanted) {
        unsigned char byte = 0;
        if (!next_byte(byte)) throw std::runtime_error("CSPRNG failed");
        if (byte >= kRandomByteLimit) continue;
        digits.push_back(static_cast<char>('0' + byte % 10));
    }
    return digits;
}

std::string random_digits(int length) { return random_digits(length, system_random_byte); }

bool normalize_challenge_id(const std::string& input, std::string& output) {
    output.clear();
    if (input.empty()) return true;
    if (input.size() != kGuidLength) return false;
    for (std::size_t i = 0; i < kGuidLength; ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (std::find(std::begin(kGuidHyphens), std::end(kGuidHyphens), i) != std::end(kGuidHyphens)) {
            if (c != '-') return false;
            output.push_back('-');
            continue;
        }
        if (!is_hex_digit(c)) return false;
        output.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    }
    return true;
}

}  // namespace kiv
