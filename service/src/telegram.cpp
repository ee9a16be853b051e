#include "telegram.h"

#include <windows.h>

#include <cstddef>
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kiv/bot_api_endpoint.h"
#include "kiv/winhttp_handle.h"
#include "kiv/event_log.h"
#include "kiv/machine_policy.h"
#include "log.h"
#include "kiv/text.h"
#include "winhttp_read.h"

namespace kiv {
namespace {

constexpr wchar_t kUserAgent[] = L"KivRdpNative/2.0";
constexpr wchar_t kContentTypeHeader[] = L"Content-Type: application/json\r\n";
// A sendMessage reply is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxResponseBytes = 0x8000;
constexpr DWORD kTooManyRequests = 429;
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT
// A description is a short sentence; a longer one is cut, so a log line stays a line.
constexpr std::size_t kMaxDescriptionBytes = 200;

const TelegramEndpoint kInvalidEndpoint{};

std::mutex& timeouts_mutex() {
    static std::mutex mutex;
    return mutex;
}

TelegramTimeouts& timeouts_slot() {
    static TelegramTimeouts timeouts;
    return timeouts;
}

TelegramTimeouts current_timeouts() {
    std::lock_guard<std::mutex> lock(timeouts_mutex());
    return timeouts_slot();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool read_port(const Json& value, int& port) {
    if (!value.is_number()) return false;
    const double number = value.number_value;
    // Range first, so that the cast below is defined; NaN fails both comparisons.
    if (!(number >= 1 && number <= kMaxBotApiPort)) return false;
    const int whole = static_cast<int>(number);
    if (static_cast<double>(whole) != number) return false;
    port = whole;
    return true;
}

bool is_usable(const TelegramEndpoint& endpoint) {
    return endpoint.valid && is_bot_api_host(endpoint.host) && is_bot_api_port(endpoint.port);
}

// The reason text then says only "status 0"; the numeric code tells a refused connection
// from a certificate failure.
void log_winhttp_failure(const char* call) {
    const DWORD error = ::GetLastError();
    log_line("Telegram", std::string(call) + " failed error=" + std::to_string(error));
}

// Each phase of the request ends by itself: WinHTTP's own defaults let a send wait for
// minutes (no limit at all on name resolution).
// `session` may be null once the request has been sent.
bool set_time_limits(HINTERNET session, HINTERNET request, const TelegramTimeouts& limits) {
    DWORD response_ms = static_cast<DWORD>(limits.receive_ms);
    if ((session != nullptr &&
         !::WinHttpSetTimeouts(session, limits.resolve_ms, limits.connect_ms, limits.send_ms, limits.receive_ms)) ||
        !::WinHttpSetTimeouts(request, limits.resolve_ms, limits.connect_ms, limits.send_ms, limits.receive_ms) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms)) {
        log_winhttp_failure("WinHttpSetTimeouts");
        return false;
    }
    return true;
}

// Sends the request and reads the status. Returns 0 when sending, receiving or reading
// the status failed.
DWORD exchange(HINTERNET request, std::string& payload) {
    if (!::WinHttpSendRequest(request, kContentTypeHeader, static_cast<DWORD>(-1), payload.data(),
                              static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0)) {
        log_winhttp_failure("WinHttpSendRequest");
        return 0;
    }
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        log_winhttp_failure("WinHttpReceiveResponse");
        return 0;
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        log_winhttp_failure("WinHttpQueryHeaders");
        return 0;
    }
    return status;
}

// Reads at most kMaxResponseBytes; a reply that would cross the limit stops before the
// chunk that crosses it and then fails to parse. Every wait for more of the reply is held to
// what is left of the deadline, so a reply trickling in byte by byte cannot outlast it;
// `timed_out` tells that the deadline ended the reading.
std::string read_body(HINTERNET request, const TelegramTimeouts& limits, const RequestDeadline& deadline,
                      bool& timed_out) {
    std::string body;
    timed_out = false;
    for (;;) {
        const int remaining_ms = deadline.remaining_ms();
        // Set as a whole: Wine passes a changed receive limit on to the open connection only
        // through WinHttpSetTimeouts.
        if (remaining_ms == 0 || !set_time_limits(nullptr, request, telegram_request_limits(limits, remaining_ms))) {
            timed_out = true;
            break;
        }
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) {
            // WinHTTP reports its own time-out code; Wine's passes on the socket's.
            const DWORD error = ::GetLastError();
            timed_out = error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut || deadline.remaining_ms() == 0;
            break;
        }
        if (available == 0 || !append_available(request, available, kMaxResponseBytes, body)) break;
    }
    return body;
}

// Printable text of the Bot API's description: control characters (line breaks among them)
// dropped, quotes made plain, at most kMaxDescriptionBytes without cutting a character.
std::string clean_description(std::string_view text) {
    std::string clean;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        clean.push_back(c == '"' ? '\'' : c);
    }
    if (clean.size() > kMaxDescriptionBytes) {
        std::size_t cut = kMaxDescriptionBytes;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
        clean.resize(cut);
    }
    // Whatever is left must still be valid UTF-8 for the log and the pipe.
    return utf8_to_wide(clean).empty() ? std::string() : clean;
}

// The description and retry_after of a refusal's reply, when it is a Bot API error object.
void read_refusal(const std::string& body, TelegramOutcome& outcome) {
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!reply.is_object()) return;
    outcome.description = clean_description(json_string(reply, "description", ""));
    const Json* parameters = reply.find("parameters");
    const Json* retry = parameters != nullptr ? parameters->find("retry_after") : nullptr;
    if (retry != nullptr && retry->is_number() && retry->number_value >= 0 && retry->number_value <= 86400) {
        outcome.retry_after = static_cast<long long>(retry->number_value);
    }
}

}  // namespace

TelegramEndpoint telegram_endpoint(const Json& config) {
    TelegramEndpoint endpoint{kBotApiDefaultHost, kBotApiDefaultPort, true};
    const Json* api = config.find("telegram_api");
    if (api == nullptr) return endpoint;
    if (!api->is_object()) return kInvalidEndpoint;
    if (const Json* host = api->find("host")) {
        if (!host->is_string() || !is_bot_api_host(host->string_value)) return kInvalidEndpoint;
        endpoint.host = host->string_value;
    }
    if (const Json* port = api->find("port")) {
        if (!read_port(*port, endpoint.port)) return kInvalidEndpoint;
    }
    return endpoint;
}

namespace {

// One request, no retry.
TelegramOutcome send_once(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                          const std::string& text, const RequestDeadline& deadline) {
    TelegramOutcome outcome;
    if (!is_usable(endpoint)) {
        outcome.reason = "telegram_endpoint_invalid";
        return outcome;
    }

    Json message = Json::object();
    message["chat_id"] = chat_id;
    message["text"] = text;
    std::string payload = message.dump();
    const std::wstring path = L"/bot" + utf8_to_wide(bot_token) + L"/sendMessage";
    const std::wstring host = utf8_to_wide(endpoint.host);

    // Declared in this order so that they close as request, connection, session.
    UniqueInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        log_winhttp_failure("WinHttpOpen");
        outcome.reason = "winhttp_open_failed";
        return outcome;
    }
    UniqueInternet connection(
        ::WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(endpoint.port), 0));
    if (!connection) {
        log_winhttp_failure("WinHttpConnect");
        outcome.reason = "winhttp_connect_failed";
        return outcome;
    }
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) {
        log_winhttp_failure("WinHttpOpenRequest");
        outcome.reason = "winhttp_request_failed";
        return outcome;
    }

    const int remaining_ms = deadline.remaining_ms();
    if (remaining_ms == 0) {
        log_line("Telegram", "send not started: time limit reached error=" + std::to_string(ERROR_TIMEOUT));
        outcome.reason = "telegram_timeout";
        return outcome;
    }
    if (!set_time_limits(session.get(), request.get(), telegram_request_limits(current_timeouts(), remaining_ms))) {
        outcome.reason = "winhttp_request_failed";
        return outcome;
    }
    const DWORD status = exchange(request.get(), payload);
    bool timed_out = false;
    const std::string body =
        status != 0 ? read_body(request.get(), current_timeouts(), deadline, timed_out) : std::string();
    request.reset();
    connection.reset();
    session.reset();

    if (timed_out) {
        log_line("Telegram", "reply not read in time error=" + std::to_string(ERROR_TIMEOUT));
        outcome.reason = "telegram_timeout";
        return outcome;
    }
    if (status != 200) {
        outcome.reason = "telegram_http_" + std::to_string(status);
        read_refusal(body, outcome);
        return outcome;
    }
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const std::runtime_error&) {
        outcome.reason = "telegram_invalid_response";
        return outcome;
    }
    if (!json_bool(reply, "ok", false)) {
        outcome.reason = "telegram_rejected";
        read_refusal(body, outcome);
        return outcome;
    }
    log_line("Telegram", "message delivered target=" + mask_target(chat_id));
    outcome.delivered = true;
    return outcome;
}

}  // namespace

TelegramTimeouts telegram_request_limits(const TelegramTimeouts& limits, int remaining_ms) {
    // At least 1 ms: WinHTTP takes 0 as "no limit".
    auto cap = [&](int limit_ms) { return std::max(1, std::min(limit_ms, remaining_ms)); };
    TelegramTimeouts capped;
    capped.resolve_ms = cap(limits.resolve_ms);
    capped.connect_ms = cap(limits.connect_ms);
    capped.send_ms = cap(limits.send_ms);
    capped.receive_ms = cap(limits.receive_ms);
    capped.budget_ms = std::max(0, std::min(limits.budget_ms, remaining_ms));
    return capped;
}

TestOnlyScopedTelegramTimeouts::TestOnlyScopedTelegramTimeouts(const TelegramTimeouts& timeouts)
    : ScopedOverride(timeouts_slot(), timeouts, &timeouts_mutex()) {}

bool warm_telegram_connection(const TelegramEndpoint& endpoint) {
    if (!is_usable(endpoint)) return false;
    const std::wstring host = utf8_to_wide(endpoint.host);
    UniqueInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return false;
    UniqueInternet connection(
        ::WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(endpoint.port), 0));
    if (!connection) return false;
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    const TelegramTimeouts limits = current_timeouts();
    if (!request ||
        !::WinHttpSetTimeouts(session.get(), limits.resolve_ms, limits.connect_ms, limits.send_ms, limits.receive_ms)) {
        return false;
    }
    const bool answered =
        ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request.get(), nullptr);
    log_line("Telegram", answered ? "connection to the Bot API warmed"
                                  : "connection to the Bot API not warmed error=" + std::to_string(::GetLastError()));
    return answered;
}

unsigned telegram_budget_ms() { return static_cast<unsigned>(std::max(0, current_timeouts().budget_ms)); }

TelegramOutcome telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token,
                              const std::string& chat_id, const std::string& text, const RequestDeadline& deadline) {
    TelegramOutcome outcome = send_once(endpoint, bot_token, chat_id, text, deadline);
    if (outcome.delivered || outcome.reason != "telegram_http_" + std::to_string(kTooManyRequests) ||
        !outcome.retry_after) {
        return outcome;
    }
    // Worth waiting only when the second try still has time for its own request after it.
    const long long wait_ms = *outcome.retry_after * 1000;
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
            delivered = true;
            continue;
        }
        const std::string masked = mask_target(*target);
        const std::string details = telegram_refusal_details(outcome);
        log_line(log_component,
                 std::string(failure_text) + " reason=" + outcome.reason + " target=" + masked + details);
        report_event_utf8(KIV_EVENT_CODE_NOT_SENT, {user, outcome.reason + details, masked});
        if (refusal != nullptr && (refusal->description.empty() || !outcome.description.empty())) {
            *refusal = std::move(outcome);
        }
    }
    return delivered;
}

TelegramEndpoint policy_telegram_endpoint(const Json& config) {
    Json view = Json::object();
    if (const Json* api = config.find("telegram_api"); api != nullptr) view["telegram_api"] = *api;
    apply_machine_policy(view, read_machine_policy());
    return telegram_endpoint(view);
}

std::string telegram_refusal_details(const TelegramOutcome& outcome) {
    std::string details;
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
