/*
 * Checks a typed six-digit code against a base32 key by computing the HMAC-SHA1 code of the
 * 30-second steps around a given time. The typed text and the key are checked first, so malformed
 * input is refused before any CNG call; then the key is decoded once and each candidate step gets
 * its own HMAC. No state is kept between calls: a caller that wants a code to work once stores the
 * matched step and passes it back as the exclusive minimum. A CNG failure looks the same as a
 * wrong code, since both return false.
 */
#include "totp.h"

#include <cstdio>

#include "clock.h"
#include "kiv/bcrypt_handle.h"
#include "kiv/secret.h"
#include "kiv/totp_key.h"

namespace kiv {

namespace {

constexpr std::int64_t kStepSeconds = 30;
constexpr std::size_t kCodeDigits = 6;
constexpr ULONG kSha1DigestBytes = 20;
// One step either side tolerates clock drift and slow typing, so a code is accepted for 90 seconds
// in all. The oldest step is tried first and is the one reported if two steps share a code.
constexpr std::int64_t kStepOffsets[] = {-1, 0, 1};

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 'A' to 'Z' give 0 to 25 and '2' to '7' give 26 to 31, in either letter case; -1 marks anything
// else, such as '0' or '1'.
int base32_value(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Division truncates toward zero: -1 / 30 is 0 with remainder -1, so the step is lowered to -1.
// For 59 the step is 1.
std::int64_t step_of(std::int64_t unix_seconds) {
    std::int64_t step = unix_seconds / kStepSeconds;
    if (unix_seconds % kStepSeconds < 0) --step;  // floor, also before 1970
    return step;
}

// HOTP value of one counter, six digits with leading zeros. False when a CNG call fails.
bool hotp_code(const std::vector<unsigned char>& key, std::int64_t step, std::string& code) {
    const UniqueBcryptAlgorithm alg = open_bcrypt_algorithm(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!alg) return false;
    DWORD object_length = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(::BCryptGetProperty(alg.get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                                            sizeof(object_length), &got, 0))) {
        return false;
    }
    WipedBytes hash_object(object_length);
    UniqueBcryptHash hash;  // destroyed before its object buffer and the provider
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg.get(), hash.put(), hash_object.data(), object_length,
                                           const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0))) {
        return false;
    }
    unsigned char message[8];
    // The counter is hashed as eight bytes, highest first: step 1 becomes seven zero bytes and a
    // 1. Going through the unsigned type keeps the shifts well defined for negative steps.
    const auto counter = static_cast<std::uint64_t>(step);
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), message, sizeof(message), 0))) return false;
    unsigned char digest[kSha1DigestBytes];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest, kSha1DigestBytes, 0))) return false;

    // The low four bits of the last byte choose where to read: 0x5a gives offset 10. The offset is
    // at most 15, so the four bytes end at index 18, inside the 20-byte digest. Masking with 0x7f
    // keeps the value to 31 bits. Bytes 00 01 00 07 make 65543, printed as "065543".
    const unsigned offset = digest[kSha1DigestBytes - 1] & 0x0f;
    const std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7f) << 24) |
                                (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(digest[offset + 3]);
    wipe(digest, sizeof(digest));
    char text[16];
    std::snprintf(text, sizeof(text), "%06u", static_cast<unsigned>(value % 1000000u));
    code.assign(text, kCodeDigits);
    return true;
}

}  // namespace

// Appends to out without clearing it, and bytes decoded before a bad character stay there on
// failure. Decoding ends at the first '=', and leftover bits short of a byte are dropped. "MY" is
// 12 and 24, ten bits, giving the byte 0x66; "M" alone yields no byte and so returns false.
bool base32_decode(const std::string& text, std::vector<unsigned char>& out) {
    std::uint32_t buffer = 0;
    int bits = 0;
    bool emitted = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') break;
        if (is_blank(c)) continue;
        const int value = base32_value(c);
        if (value < 0) return false;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
            bits -= 8;
            emitted = true;
        }
        buffer &= (1u << bits) - 1;  // only the bits not yet emitted are kept
    }
    return emitted;
}

bool verify_totp_at(const std::string& secret, const std::string& code, std::int64_t unix_seconds,
                    std::int64_t* matched_step, std::int64_t min_step_exclusive) {
    // Only the digits count, so "123 456" is read as "123456".
    std::string typed;
    for (const char c : code) {
        if (c >= '0' && c <= '9') typed.push_back(c);
    }
    if (typed.size() != kCodeDigits) return false;

    // The rule every tool stores keys by: a key they would refuse (too short to be secret,
    // or not base32 at all) opens nothing here either.
    if (totp_key_problem(secret)) return false;
    WipedBytes key;
    key.bytes().reserve(secret.size());  // no reallocation leaves key bytes behind unwiped
    if (!base32_decode(secret, key.bytes())) return false;

    const std::int64_t now_step = step_of(unix_seconds);
    std::string expected;
    for (const std::int64_t offset : kStepOffsets) {
        const std::int64_t step = now_step + offset;
        // With the current step and the minimum both 100, steps 99 and 100 are skipped and only
        // 101 can still match.
        if (step <= min_step_exclusive) continue;
        if (!hotp_code(key.bytes(), step, expected)) return false;
        if (equal_constant_time(expected, typed)) {
            if (matched_step) *matched_step = step;
            return true;
        }
    }
    return false;
}

// The matched step is not handed back; a caller that has to remember it uses verify_totp_at.
bool verify_totp(const std::string& secret, const std::string& code) {
    return verify_totp_at(secret, code, system_unix_seconds());
}

}  // namespace kiv
