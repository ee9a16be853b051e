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

// Time limits of the Bot API requests, in milliseconds. Every request is held to its
// resolve, connect, send and receive limits, and all the requests of one call (the user's
// chat and the group chat) together to the budget, so a sign-in answers in time however
// the network behaves.
struct TelegramTimeouts {
    int resolve_ms = 5000;
    int connect_ms = 5000;
    int send_ms = 10000;
    int receive_ms = 10000;
    int budget_ms = 30000;
};

// The limits one request is given when remaining_ms of its call's budget are left: each
// shortened to what is left, none below 1 ms (WinHTTP takes 0 as "no limit").
TelegramTimeouts telegram_request_limits(const TelegramTimeouts& limits, int remaining_ms);

// Replaces the limits for the lifetime of the scope (tests shorten them), then puts the
// previous ones back.
class ScopedTelegramTimeouts {
public:
    explicit ScopedTelegramTimeouts(const TelegramTimeouts& timeouts);
    ~ScopedTelegramTimeouts();
    ScopedTelegramTimeouts(const ScopedTelegramTimeouts&) = delete;
    ScopedTelegramTimeouts& operator=(const ScopedTelegramTimeouts&) = delete;

private:
    TelegramTimeouts previous_;
};

// True when Telegram accepted the message; else false with a short reason for the log
// (reason is left unchanged on success). The token is never logged. A request that runs
// out of time fails like any other, with the Windows code in the log.
bool telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                   const std::string& text, std::string& reason);

// The text to the user's chat, then to the group chat; an empty identifier is skipped. True
// when Telegram accepted it in either. Each refusal is logged under `log_component` as
// "<failure_text> reason=<reason> target=<masked identifier>" and reported to the Event Log
// as a code for `user` that could not be sent.
bool telegram_send_to_chats(const TelegramEndpoint& endpoint, const std::string& bot_token,
                            const std::string& user_chat, const std::string& group_chat, const std::string& text,
                            const char* log_component, const char* failure_text, const std::string& user);

// "***" plus the last four bytes of the identifier ("***" alone for four bytes or fewer).
std::string mask_target(const std::string& chat_id);

}  // namespace kiv
