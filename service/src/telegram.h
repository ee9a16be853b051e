// Delivery of one-time codes through a Telegram bot: one synchronous HTTPS sendMessage
// request per chat, and the short form of a chat identifier that log lines show.
#pragma once

#include <string>

#include "json.h"

namespace kiv {

// Where sendMessage requests go. The public Bot API unless the configuration's top-level
// `telegram_api` object names another server (a self-hosted Bot API server). A
// default-constructed endpoint is not valid, so nothing is sent through it by accident.
struct TelegramEndpoint {
    std::string host;
    int port = 0;
    bool valid = false;
};

constexpr const char* kTelegramDefaultHost = "api.telegram.org";
constexpr int kTelegramDefaultPort = 443;

// Reads `telegram_api` { "host", "port" } of the configuration document. Missing members
// take the public host and port 443. A member of the wrong kind or out of range makes the
// whole endpoint invalid: it never falls back to the public host, where a mistyped
// self-hosted address would otherwise send codes.
TelegramEndpoint telegram_endpoint(const Json& config);

// True when Telegram accepted the message; else false with a short reason for the log
// (reason is left unchanged on success). The token is never logged.
bool telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                   const std::string& text, std::string& reason);

// The text to the user's chat, then to the group chat; an empty identifier is skipped. True
// when Telegram accepted it in either. Each refusal is logged under `log_component` as
// "<failure_text> reason=<reason> target=<masked identifier>".
bool telegram_send_to_chats(const TelegramEndpoint& endpoint, const std::string& bot_token,
                            const std::string& user_chat, const std::string& group_chat, const std::string& text,
                            const char* log_component, const char* failure_text);

// "***" plus the last four bytes of the identifier ("***" alone for four bytes or fewer).
std::string mask_target(const std::string& chat_id);

}  // namespace kiv
