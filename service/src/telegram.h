// Delivery of one-time codes through a Telegram bot: one synchronous HTTPS sendMessage
// request per chat, and the short form of a chat identifier that log lines show.
#pragma once

#include <optional>
#include <string>

#include "json.h"
#include "kiv/sign_in_budget.h"
#include "request_deadline.h"
#include "kiv/scoped_override.h"

namespace kiv {

// Where sendMessage requests go. The public Bot API unless the configuration's top-level
// `telegram_api` object names another server (a self-hosted Bot API server). A
// default-constructed endpoint is not valid, so nothing is sent through it by accident.
struct TelegramEndpoint {
    std::string host;
    int port = 0;
    bool valid = false;
};

// Reads `telegram_api` { "host", "port" } of the configuration document. Missing members
// take the public host and port 443. A member of the wrong kind or out of range makes the
// whole endpoint invalid: it never falls back to the public host, where a mistyped
// self-hosted address would otherwise send codes.
TelegramEndpoint telegram_endpoint(const Json& config);
// The same for a document read from the file itself (the administrator actions): the
// server Group Policy names wins, as it does for the sign-ins.
TelegramEndpoint policy_telegram_endpoint(const Json& config);

// Time limits of the Bot API requests, in milliseconds. Every request is held to its
// resolve, connect, send and receive limits, each cut to what is left of the request's
// deadline; the deadline is budget_ms after the request line was read, so a sign-in answers
// in time however the network behaves.
struct TelegramTimeouts {
    int resolve_ms = 5000;
    int connect_ms = 5000;
    int send_ms = 10000;
    int receive_ms = 10000;
    int budget_ms = static_cast<int>(kRequestOtpBudgetMs);
};

// The budget in force (tests shorten it with TestOnlyScopedTelegramTimeouts).
unsigned telegram_budget_ms();

// The limits one request is given when remaining_ms of its call's budget are left: each
// shortened to what is left, none below 1 ms (WinHTTP takes 0 as "no limit").
TelegramTimeouts telegram_request_limits(const TelegramTimeouts& limits, int remaining_ms);

// Replaces the limits for the lifetime of the scope (tests shorten them), then puts the
// previous ones back.
class TestOnlyScopedTelegramTimeouts : public ScopedOverride<TelegramTimeouts> {
public:
    explicit TestOnlyScopedTelegramTimeouts(const TelegramTimeouts& timeouts);
};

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
// logged. A request that runs out of time fails like any other, with the Windows code in the
// log.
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

// Pays once, before the first code is sent, what the first request of a process costs (the
// HTTP stack, name resolution, the TLS handshake and the server's certificate chain): one
// GET of "/" on the endpoint, nothing sent, the answer ignored. Blocks up to the resolve,
// connect, send and receive limits; the service calls it on a thread of its own at start.
// True when the server answered at all.
bool warm_telegram_connection(const TelegramEndpoint& endpoint);

// "***" plus the last four bytes of the identifier ("***" alone for four bytes or fewer).
std::string mask_target(const std::string& chat_id);

}  // namespace kiv
