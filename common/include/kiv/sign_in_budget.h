// How long one sign-in request may take, shared by the service (which keeps to it) and the
// logon tile (which waits for it). The tile must wait longer than the service may work, or a
// slow Telegram turns into a time-out on the tile and the answer that follows is lost.
#pragma once

namespace kiv {

// RequestOtp (and the administrator's test send): everything from the moment the service has
// read the request line, group lookup and every Telegram wait included, until it answers.
inline constexpr unsigned kRequestOtpBudgetMs = 30u * 1000u;
// What the tile adds on top: writing the answer, scheduling, a loaded machine.
inline constexpr unsigned kRequestOtpClientMarginMs = 10u * 1000u;
// The tile's read limit for a RequestOtp answer.
inline constexpr unsigned kRequestOtpReadLimitMs = kRequestOtpBudgetMs + kRequestOtpClientMarginMs;

// Directory mode: the longest one sign-in decision waits for the domain controller (finding
// it, binding, one read), and again for the write that spends an authenticator code. Both
// waits together stay well inside the tile's ten seconds for a policy or verify answer, with
// room for the group lookup; past it the cached record decides.
inline constexpr unsigned kDirectoryWaitMs = 3u * 1000u;

}  // namespace kiv
