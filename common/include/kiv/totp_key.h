// Whether an authenticator key can ever verify, judged alike wherever a key comes in (the
// command line, the administrator's save, the window's form) and where one is used (sign-in),
// so that no tool stores a key that the check then refuses, nor the other way round.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// 16 base32 characters carry 80 bits, the least RFC 4226 allows; the keys the window makes
// are 160 bits.
inline constexpr std::size_t kMinTotpKeyChars = 16;

namespace totp_key_detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline bool is_base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// How a character is named in a message: itself when printable ASCII, else its byte value.
inline std::string describe(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0x0f];
}

}  // namespace totp_key_detail

// True when the text holds no key at all (empty or blanks only): the user has no
// authenticator, which is not a fault of the key.
inline bool totp_key_is_blank(std::string_view text) {
    for (char c : text) {
        if (!totp_key_detail::is_blank(c)) return false;
    }
    return true;
}

// What is wrong with a key, or nothing when it can verify. Blanks anywhere and '=' padding at
// the end are ignored; what is left must be at least kMinTotpKeyChars characters of the base32
// alphabet, in either case. Positions count from 1 in the text as given.
inline std::optional<std::string> totp_key_problem(std::string_view text) {
    using namespace totp_key_detail;
    std::size_t characters = 0;
    bool padding = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_blank(c)) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        if (padding) return "'=' may only pad the end of the key (position " + std::to_string(i + 1) + ")";
        if (!is_base32(c)) {
            return "character " + describe(c) + " at position " + std::to_string(i + 1) +
                   " is not base32 (letters A-Z and digits 2-7)";
        }
        ++characters;
    }
    if (characters < kMinTotpKeyChars) {
        return "the key has " + std::to_string(characters) + " base32 characters; at least " +
               std::to_string(kMinTotpKeyChars) + " are needed";
    }
    return std::nullopt;
}

}  // namespace kiv
