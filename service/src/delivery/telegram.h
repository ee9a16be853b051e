// Delivery of one-time codes through a Telegram bot: one sendMessage call of the Bot API
// client (bot_api.h) per chat, and the short form of a chat identifier that log lines show.
#pragma once

#include <optional>
#include <string>

#include "bot_api.h"
#include "request_deadline.h"

namespace kiv {

// What became of one message.
struct TelegramOutcome {
    bool delivered = false;
    std::string reason;  // short, for the log; empty when delivered
    // What the Bot API said about a refusal: its `description` (control characters removed,
    // shortened) and `parameters.retry_after` in whole seconds, when it gave them.
    std::string description;
    std::optional<long long> retry_after;
};

// One message, done by the deadline. A refusal with 429 (too many requests) whose
// retry_after fits in the time left is tried once more after that wait. The token is never
// logged, and one outside the Bot API's alphabet sends nothing. A request that runs out of
// time fails like any other, with the Windows code in the log.
TelegramOutcome telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token,
                              const std::string& chat_id, const std::string& text, const RequestDeadline& deadline);

// The same within a budget of its own: true when Telegram accepted the message; else false
// with the short reason (left unchanged on success).
bool telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                   const std::string& text, std::string& reason);

// The text to the user's chat, then to the group chat; an empty identifier is skipped. True
// when Telegram accepted it in either. Each refusal is logged under `log_component` as
// "<failure_text> reason=<reason> target=<masked identifier>", followed by what Telegram said
// (description="...", retry_after=N) when it said it, and reported to the Event Log as a code
// for `user` that could not be sent. `refusal`, when given, learns the last refusal that came
// with a description (else the last one).
bool telegram_send_to_chats(const TelegramEndpoint& endpoint, const std::string& bot_token,
                            const std::string& user_chat, const std::string& group_chat, const std::string& text,
                            const char* log_component, const char* failure_text, const std::string& user,
                            const RequestDeadline& deadline, TelegramOutcome* refusal = nullptr);

// The log's form of a refusal's details: " description=\"...\" retry_after=N", each part
// only when Telegram gave it; "" for none.
std::string telegram_refusal_details(const TelegramOutcome& outcome);

// "***" plus the last four bytes of the identifier ("***" alone for four bytes or fewer).
std::string mask_target(const std::string& chat_id);

}  // namespace kiv
