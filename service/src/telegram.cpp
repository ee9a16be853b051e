#include "telegram.h"

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "kiv/winhttp_handle.h"
#include "log.h"
#include "text.h"

namespace kiv {
namespace {

constexpr wchar_t kUserAgent[] = L"KivRdpNative/2.0";
constexpr wchar_t kContentTypeHeader[] = L"Content-Type: application/json\r\n";
// A sendMessage reply is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxResponseBytes = 0x8000;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr int kMaxPort = 65535;

const TelegramEndpoint kInvalidEndpoint{};

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and inner hyphens: a scheme, a path, a port suffix, blanks or line breaks
// cannot slip into the host name WinHTTP connects to.
bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostBytes) return false;
    for (;;) {
        const std::size_t dot = host.find('.');
        if (!is_dns_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

bool is_port(int port) { return port >= 1 && port <= kMaxPort; }

bool read_port(const Json& value, int& port) {
    if (!value.is_number()) return false;
    const double number = value.number_value;
    // Range first, so that the cast below is defined; NaN fails both comparisons.
    if (!(number >= 1 && number <= kMaxPort)) return false;
    const int whole = static_cast<int>(number);
    if (static_cast<double>(whole) != number) return false;
    port = whole;
    return true;
}

bool is_usable(const TelegramEndpoint& endpoint) {
    return endpoint.valid && is_dns_name(endpoint.host) && is_port(endpoint.port);
}

// The reason text then says only "status 0"; the numeric code tells a refused connection
// from a certificate failure.
void log_winhttp_failure(const char* call) {
    const DWORD error = ::GetLastError();
    log_line("Telegram", std::string(call) + " failed error=" + std::to_string(error));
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
// chunk that crosses it and then fails to parse.
std::string read_body(HINTERNET request) {
    std::string body;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available) || available == 0) break;
        if (body.size() + available > kMaxResponseBytes) break;
        const std::size_t held = body.size();
        body.resize(held + available);
        DWORD read = 0;
        if (!::WinHttpReadData(request, &body[held], available, &read) || read == 0) {
            body.resize(held);
            break;
        }
        body.resize(held + read);
    }
    return body;
}

}  // namespace

TelegramEndpoint telegram_endpoint(const Json& config) {
    TelegramEndpoint endpoint{kTelegramDefaultHost, kTelegramDefaultPort, true};
    const Json* api = config.find("telegram_api");
    if (api == nullptr) return endpoint;
    if (!api->is_object()) return kInvalidEndpoint;
    if (const Json* host = api->find("host")) {
        if (!host->is_string() || !is_dns_name(host->string_value)) return kInvalidEndpoint;
        endpoint.host = host->string_value;
    }
    if (const Json* port = api->find("port")) {
        if (!read_port(*port, endpoint.port)) return kInvalidEndpoint;
    }
    return endpoint;
}

bool telegram_send(const TelegramEndpoint& endpoint, const std::string& bot_token, const std::string& chat_id,
                   const std::string& text, std::string& reason) {
    if (!is_usable(endpoint)) {
        reason = "telegram_endpoint_invalid";
        return false;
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
        reason = "winhttp_open_failed";
        return false;
    }
    UniqueInternet connection(
        ::WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(endpoint.port), 0));
    if (!connection) {
        log_winhttp_failure("WinHttpConnect");
        reason = "winhttp_connect_failed";
        return false;
    }
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                WINHTTP_FLAG_SECURE));
    if (!request) {
        log_winhttp_failure("WinHttpOpenRequest");
        reason = "winhttp_request_failed";
        return false;
    }

    const DWORD status = exchange(request.get(), payload);
    const std::string body = status != 0 ? read_body(request.get()) : std::string();
    request.reset();
    connection.reset();
    session.reset();

    if (status != 200) {
        reason = "telegram_http_" + std::to_string(status);
        return false;
    }
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const std::runtime_error&) {
        reason = "telegram_invalid_response";
        return false;
    }
    if (!json_bool(reply, "ok", false)) {
        reason = "telegram_rejected";
        return false;
    }
    log_line("Telegram", "message delivered target=" + mask_target(chat_id));
    return true;
}

bool telegram_send_to_chats(const TelegramEndpoint& endpoint, const std::string& bot_token,
                            const std::string& user_chat, const std::string& group_chat, const std::string& text,
                            const char* log_component, const char* failure_text) {
    bool delivered = false;
    for (const std::string* target : {&user_chat, &group_chat}) {
        if (target->empty()) continue;
        std::string reason;
        if (telegram_send(endpoint, bot_token, *target, text, reason)) {
            delivered = true;
        } else {
            log_line(log_component, std::string(failure_text) + " reason=" + reason + " target=" + mask_target(*target));
        }
    }
    return delivered;
}

std::string mask_target(const std::string& chat_id) {
    constexpr std::size_t kShown = 4;
    if (chat_id.size() <= kShown) return "***";
    return "***" + chat_id.substr(chat_id.size() - kShown);
}

}  // namespace kiv
