// The one client of the Telegram Bot API: where its requests go, how long each kind of call
// may take, and one HTTPS POST /bot<token>/<method> with a JSON body and a JSON answer. The
// code delivery (sendMessage) and the administrator's chat pairing (getMe, getUpdates) both
// call through it, so the token check and the time limits hold for every call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "json.h"
#include "kiv/scoped_override.h"
#include "kiv/sign_in_budget.h"
#include "request_deadline.h"

namespace kiv {

// Where Bot API requests go. The public Bot API unless the configuration's top-level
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
// resolve, connect, send and receive limits, each cut to what is left of the call's
// deadline. A code's sendMessage spends from the sign-in's budget (budget_ms after the
// request line was read), so a sign-in answers in time however the network behaves; the
// pairing's calls each have a budget of their own.
struct TelegramTimeouts {
    int resolve_ms = 5000;
    int connect_ms = 5000;
    int send_ms = 10000;
    int receive_ms = 10000;
    int budget_ms = static_cast<int>(kRequestOtpBudgetMs);  // sendMessage
    int updates_budget_ms = 15000;                          // getUpdates
    int me_budget_ms = 10000;                               // getMe
};

// The sendMessage budget in force (tests shorten it with TestOnlyScopedTelegramTimeouts).
unsigned telegram_budget_ms();

// Pays once, before the first code is sent, what the first request of a process costs (the
// HTTP stack, name resolution, the TLS handshake and the server's certificate chain): one
// GET of "/" on the endpoint, nothing sent, the answer ignored. Blocks up to the resolve,
// connect, send and receive limits; the service calls it on a thread of its own at start.
// True when the server answered at all.
bool warm_telegram_connection(const TelegramEndpoint& endpoint);

// The limits one request is given when remaining_ms of its call's budget are left: each
// shortened to what is left, none below 1 ms (WinHTTP takes 0 as "no limit").
TelegramTimeouts telegram_request_limits(const TelegramTimeouts& limits, int remaining_ms);

// Replaces the limits for the lifetime of the scope (tests shorten them), then puts the
// previous ones back.
class TestOnlyScopedTelegramTimeouts : public ScopedOverride<TelegramTimeouts> {
public:
    explicit TestOnlyScopedTelegramTimeouts(const TelegramTimeouts& timeouts);
};

enum class BotApiMethod { send_message, get_updates, get_me };

// The most updates one getUpdates hands out; its answer limit is sized for that many.
inline constexpr int kBotApiMaxUpdates = 100;

// What one call gave.
struct BotApiReply {
    bool ok = false;     // status 200 and "ok" true
    std::string reason;  // short, for the log ("telegram_http_409", ...); empty when ok
    int status = 0;      // the HTTP status; 0 when none was read
    Json answer;         // the parsed answer whenever there was one (a refusal's too)
    // What the Bot API said about a refusal: its `description` (control characters removed,
    // shortened) and `parameters.retry_after` in whole seconds, when it gave them.
    std::string description;
    std::optional<long long> retry_after;
};

// A token of the Bot API's alphabet (letters, digits, ':', '_', '-'): it is written into the
// request's path, where any other character could change what is asked.
bool is_bot_token(const std::string& token);

// One call, done by the deadline; no retry. A token or endpoint that fails its check sends
// nothing. The token is never logged.
BotApiReply bot_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, BotApiMethod method,
                         const Json& body, const RequestDeadline& deadline);
// The same within the method's own budget, from now.
BotApiReply bot_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, BotApiMethod method,
                         const Json& body);

}  // namespace kiv
