/*
 * Sends a text to Telegram chats and turns refusals into log and event entries.
 * telegram_send_to_chats takes the chats one after the other, telegram_send makes the first try
 * and decides on a second, and send_once does the single call through bot_api_call. One
 * RequestDeadline is handed down through them, so the time one chat uses, a wait included, is gone
 * for the next.
 */
#include "telegram.h"

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "kiv/event_log.h"
#include "log.h"

namespace kiv {
namespace {

constexpr DWORD kTooManyRequests = 429;

// One request, no retry.
TelegramOutcome send_once(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                          const std::string& text, const RequestDeadline& deadline) {
    Json message = Json::object();
    message["chat_id"] = chat_id;
    message["text"] = text;
    BotApiReply reply = bot_api_call(endpoint, bot_token, BotApiMethod::send_message, message, deadline);
    TelegramOutcome outcome;
    if (!reply.ok) {
        outcome.reason = std::move(reply.reason);
        outcome.description = std::move(reply.description);
        outcome.retry_after = reply.retry_after;
        return outcome;
    }
    log_line("Telegram", "message delivered target=" + mask_target(chat_id));
    outcome.delivered = true;
    return outcome;
}

}  // namespace

TelegramOutcome telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token,
                              const std::string& chat_id, const std::string& text, const RequestDeadline& deadline) {
    TelegramOutcome outcome = send_once(endpoint, bot_token, chat_id, text, deadline);
    // The outcome carries no HTTP status, so a 429 is recognised by its reason text,
    // telegram_http_429, which must match what bot_api_call writes. Without a retry_after there is
    // no wait to go by, and the refusal stands.
    if (outcome.delivered || outcome.reason != "telegram_http_" + std::to_string(kTooManyRequests) ||
        !outcome.retry_after) {
        return outcome;
    }
    // Worth waiting only when the second try still has time for its own request after it.
    const long long wait_ms = *outcome.retry_after * 1000;
    // With retry_after 3 and 2500 ms left, 3000 >= 2500 returns the first refusal at once; with
    // 5000 ms left the second try gets about 2000.
    if (wait_ms >= deadline.remaining_ms()) return outcome;
    log_line("Telegram", "too many requests; one more try in " + std::to_string(*outcome.retry_after) +
                             " s target=" + mask_target(chat_id));
    ::Sleep(static_cast<DWORD>(wait_ms));
    return send_once(endpoint, bot_token, chat_id, text, deadline);
}

bool telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                   const std::string& text, std::string& reason) {
    const TelegramOutcome outcome =
        telegram_send(endpoint, bot_token, chat_id, text, RequestDeadline::from_now(telegram_budget_ms()));
    if (!outcome.delivered) reason = outcome.reason;
    return outcome.delivered;
}

bool telegram_send_to_chats(const TelegramEndpoint& endpoint, const std::string& bot_token,
                            const std::string& user_chat, const std::string& group_chat, const std::string& text,
                            const char* log_component, const char* failure_text, const std::string& user,
                            const RequestDeadline& deadline, TelegramOutcome* refusal) {
    bool delivered = false;
    for (const std::string* target : {&user_chat, &group_chat}) {
        if (target->empty()) continue;
        TelegramOutcome outcome = telegram_send(endpoint, bot_token, *target, text, deadline);
        if (outcome.delivered) {
            // Success in the user's chat does not end the loop: the group chat gets the text too.
            delivered = true;
            continue;
        }
        const std::string masked = mask_target(*target);
        const std::string details = telegram_refusal_details(outcome);
        log_line(log_component,
                 std::string(failure_text) + " reason=" + outcome.reason + " target=" + masked + details);
        report_event_utf8(KIV_EVENT_CODE_NOT_SENT, {user, outcome.reason + details, masked});
        // A refusal without a description never replaces one that has it: if the user's chat is
        // refused with a description and the group chat then fails without one, the first stays.
        // The move comes last because the log and event lines above still read outcome.
        if (refusal != nullptr && (refusal->description.empty() || !outcome.description.empty())) {
            *refusal = std::move(outcome);
        }
    }
    return delivered;
}

std::string telegram_refusal_details(const TelegramOutcome& outcome) {
    std::string details;
    // Each part opens with a space, so the result can be appended directly to the target or the
    // reason.
    if (!outcome.description.empty()) details += " description=\"" + outcome.description + "\"";
    if (outcome.retry_after) details += " retry_after=" + std::to_string(*outcome.retry_after);
    return details;
}

std::string mask_target(const std::string& chat_id) {
    constexpr std::size_t kShown = 4;
    if (chat_id.size() <= kShown) return "***";
    return "***" + chat_id.substr(chat_id.size() - kShown);
}

}  // namespace kiv
