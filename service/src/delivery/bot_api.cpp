#include "bot_api.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "kiv/bot_api_endpoint.h"
#include "kiv/machine_policy.h"
#include "kiv/text.h"
#include "kiv/winhttp_handle.h"
#include "log.h"

namespace kiv {
namespace {

constexpr wchar_t kUserAgent[] = L"KivRdpNative/2.0";
constexpr wchar_t kContentTypeHeader[] = L"Content-Type: application/json\r\n";
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT
// A description is a short sentence; a longer one is cut, so a log line stays a line.
constexpr std::size_t kMaxDescriptionBytes = 200;
// One update is at most a message of 4096 characters, written with \u escapes, with the
// message it answers inside: well under this.
constexpr std::size_t kMaxUpdateBytes = 64 * 1024;

// Each kind of call: its path, how much of an answer it may take (a reply that would cross
// the limit stops before the chunk that crosses it and then fails to parse) and its budget.
struct MethodRule {
    BotApiMethod method;
    const wchar_t* name;
    std::size_t max_answer_bytes;
    int TelegramTimeouts::*budget_ms;
};
constexpr MethodRule kMethodRules[] = {
    // A sendMessage reply is a few hundred bytes; anything near this is not one.
    {BotApiMethod::send_message, L"sendMessage", 0x8000, &TelegramTimeouts::budget_ms},
    {BotApiMethod::get_updates, L"getUpdates", kBotApiMaxUpdates* kMaxUpdateBytes,
     &TelegramTimeouts::updates_budget_ms},
    {BotApiMethod::get_me, L"getMe", 0x8000, &TelegramTimeouts::me_budget_ms},
};

const MethodRule& rule_of(BotApiMethod method) {
    for (const MethodRule& rule : kMethodRules) {
        if (rule.method == method) return rule;
    }
    return kMethodRules[0];
}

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

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-';
}

// The reason text then says only "status 0"; the numeric code tells a refused connection
// from a certificate failure.
void log_winhttp_failure(const char* call) {
    const DWORD error = ::GetLastError();
    log_line("Telegram", std::string(call) + " failed error=" + std::to_string(error));
}

// Each phase of the request ends by itself: WinHTTP's own defaults let a request wait for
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

// Appends the `available` bytes WinHTTP reported ready to `body`. False when they would
// take the body past `max_bytes` or the read fails; the body then keeps what it had, so
// the reader stops with the reply as far as it came.
bool append_available(HINTERNET request, DWORD available, std::size_t max_bytes, std::string& body) {
    if (body.size() + available > max_bytes) return false;
    const std::size_t held = body.size();
    body.resize(held + available);
    DWORD read = 0;
    if (!::WinHttpReadData(request, &body[held], available, &read) || read == 0) {
        body.resize(held);
        return false;
    }
    body.resize(held + read);
    return true;
}

// Reads at most max_bytes. Every wait for more of the reply is held to what is left of the
// deadline, so a reply trickling in byte by byte cannot outlast it; `timed_out` tells that
// the deadline ended the reading.
std::string read_body(HINTERNET request, std::size_t max_bytes, const TelegramTimeouts& limits,
                      const RequestDeadline& deadline, bool& timed_out) {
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
        if (available == 0 || !append_available(request, available, max_bytes, body)) break;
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

// The description and retry_after of a refusal, when its answer is a Bot API error object.
void read_refusal(BotApiReply& reply) {
    if (!reply.answer.is_object()) return;
    reply.description = clean_description(json_string(reply.answer, "description", ""));
    const Json* parameters = reply.answer.find("parameters");
    const Json* retry = parameters != nullptr ? parameters->find("retry_after") : nullptr;
    if (retry != nullptr && retry->is_number() && retry->number_value >= 0 && retry->number_value <= 86400) {
        reply.retry_after = static_cast<long long>(retry->number_value);
    }
}

BotApiReply refused(const char* reason) {
    BotApiReply reply;
    reply.reason = reason;
    return reply;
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

TelegramEndpoint policy_telegram_endpoint(const Json& config) {
    Json view = Json::object();
    if (const Json* api = config.find("telegram_api"); api != nullptr) view["telegram_api"] = *api;
    apply_machine_policy(view, read_machine_policy());
    return telegram_endpoint(view);
}

TelegramTimeouts telegram_request_limits(const TelegramTimeouts& limits, int remaining_ms) {
    // At least 1 ms: WinHTTP takes 0 as "no limit".
    auto cap = [&](int limit_ms) { return std::max(1, std::min(limit_ms, remaining_ms)); };
    TelegramTimeouts capped = limits;
    capped.resolve_ms = cap(limits.resolve_ms);
    capped.connect_ms = cap(limits.connect_ms);
    capped.send_ms = cap(limits.send_ms);
    capped.receive_ms = cap(limits.receive_ms);
    capped.budget_ms = std::max(0, std::min(limits.budget_ms, remaining_ms));
    return capped;
}

TestOnlyScopedTelegramTimeouts::TestOnlyScopedTelegramTimeouts(const TelegramTimeouts& timeouts)
    : ScopedOverride(timeouts_slot(), timeouts, &timeouts_mutex()) {}

unsigned telegram_budget_ms() { return static_cast<unsigned>(std::max(0, current_timeouts().budget_ms)); }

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

bool is_bot_token(const std::string& token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), is_token_char);
}

BotApiReply bot_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, BotApiMethod method,
                         const Json& body, const RequestDeadline& deadline) {
    if (!is_usable(endpoint)) return refused("telegram_endpoint_invalid");
    if (!is_bot_token(bot_token)) return refused("telegram_token_invalid");
    const MethodRule& rule = rule_of(method);
    std::string payload = body.dump();
    const std::wstring path = L"/bot" + utf8_to_wide(bot_token) + L"/" + rule.name;
    const std::wstring host = utf8_to_wide(endpoint.host);

    // Declared in this order so that they close as request, connection, session.
    UniqueInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        log_winhttp_failure("WinHttpOpen");
        return refused("winhttp_open_failed");
    }
    UniqueInternet connection(
        ::WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(endpoint.port), 0));
    if (!connection) {
        log_winhttp_failure("WinHttpConnect");
        return refused("winhttp_connect_failed");
    }
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) {
        log_winhttp_failure("WinHttpOpenRequest");
        return refused("winhttp_request_failed");
    }

    const int remaining_ms = deadline.remaining_ms();
    if (remaining_ms == 0) {
        log_line("Telegram", "send not started: time limit reached error=" + std::to_string(ERROR_TIMEOUT));
        return refused("telegram_timeout");
    }
    const TelegramTimeouts limits = current_timeouts();
    if (!set_time_limits(session.get(), request.get(), telegram_request_limits(limits, remaining_ms))) {
        return refused("winhttp_request_failed");
    }
    BotApiReply reply;
    reply.status = static_cast<int>(exchange(request.get(), payload));
    bool timed_out = false;
    const std::string text = reply.status != 0
                                 ? read_body(request.get(), rule.max_answer_bytes, limits, deadline, timed_out)
                                 : std::string();
    request.reset();
    connection.reset();
    session.reset();

    if (timed_out) {
        log_line("Telegram", "reply not read in time error=" + std::to_string(ERROR_TIMEOUT));
        reply.reason = "telegram_timeout";
        return reply;
    }
    bool parsed = true;
    try {
        reply.answer = Json::parse(text);
    } catch (const std::runtime_error&) {
        reply.answer = Json();
        parsed = false;
    }
    if (reply.status != 200) {
        reply.reason = "telegram_http_" + std::to_string(reply.status);
    } else if (!parsed) {
        reply.reason = "telegram_invalid_response";
    } else if (!json_bool(reply.answer, "ok", false)) {
        reply.reason = "telegram_rejected";
    } else {
        reply.ok = true;
        return reply;
    }
    read_refusal(reply);
    return reply;
}

BotApiReply bot_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, BotApiMethod method,
                         const Json& body) {
    const int budget_ms = std::max(0, current_timeouts().*rule_of(method).budget_ms);
    return bot_api_call(endpoint, bot_token, method, body, RequestDeadline::from_now(static_cast<unsigned>(budget_ms)));
}

}  // namespace kiv
