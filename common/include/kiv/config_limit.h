// The one size limit of the configuration. The stored file may not exceed it: every reader
// refuses a larger file, so every writer (the service's saves, the command line, the
// window) refuses to produce one, and the pipe carries any request or answer that holds a
// document this size. A save that would cross it is refused before anything is written,
// with a sentence that tells the administrator how many users fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

// 100,000 users with a bot token, a chat and an authenticator key each take about 32 MB
// stored (the DPAPI envelope is base64, a third larger than the document); this leaves
// room for about twice as many.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{64} * 1024 * 1024;

// What the stored file of a document whose compact text is `text_bytes` long takes at
// most: the DPAPI blob (the text, padded, and a header of a few hundred bytes) in base64
// after the two prefixes. The service refuses on the exact size; the window, which cannot
// seal, on this.
inline std::size_t sealed_config_estimate(std::size_t text_bytes) {
    constexpr std::size_t kPrefixes = 26;       // "KIVRDP_CONFIG_V1:" "ENCdpapi:"
    constexpr std::size_t kBlobOverhead = 512;  // header, padding and MAC of the blob
    return kPrefixes + (text_bytes + kBlobOverhead + 2) / 3 * 4;
}

// Digits in groups of three ("100,000"), as the sentence below shows them.
inline std::string grouped_digits(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

// Users of the same kind that fit under `limit` when `users` of them take `stored_bytes`
// (the rest of the document taken as if it grew with them: settings beside the rows are
// small, so the figure is close).
inline std::uint64_t users_that_fit(std::uint64_t stored_bytes, std::uint64_t users,
                                    std::uint64_t limit = kMaxConfigBytes) {
    if (stored_bytes == 0 || users == 0) return 0;
    return users * limit / stored_bytes;
}

// The refusal of a save whose stored file would take `stored_bytes`, for a document of
// `users` rows.
inline std::string config_too_large_text(std::uint64_t stored_bytes, std::uint64_t users,
                                         std::uint64_t limit = kMaxConfigBytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    std::string text = "the configuration would take " + grouped_digits(stored_bytes) +
                       " bytes on disk, more than the limit of " + grouped_digits(limit) + " bytes";
    if (limit % kMiB == 0) text += " (" + grouped_digits(limit / kMiB) + " MiB)";
    text += " that every reader enforces; ";
    if (users == 0) return text + "nothing was saved";
    return text + grouped_digits(users) + (users == 1 ? " user" : " users") + " of this kind take that, about " +
           grouped_digits(users_that_fit(stored_bytes, users, limit)) + " fit; nothing was saved";
}

}  // namespace kiv
