// Bot API methods other than sendMessage (the administrator's chat pairing reads the bot's
// updates with getUpdates): one POST with a JSON body and a JSON answer.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kiv/winhttp_handle.h"
#include "log.h"
#include "telegram_api.h"
#include "winhttp_read.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr wchar_t kUserAgent[] = L"KivRdpNative/2.0";
constexpr wchar_t kJsonHeader[] = L"Content-Type: application/json\r\n";
// getUpdates hands out at most 100 updates of a few hundred bytes each.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

// '/', '?', '%' and blanks all fail here, so a token cannot end its path segment or add a query to
// the request.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-';
}

// Returns false so that a call site can log, set the reason and leave in one statement. It reads
// the thread's last error, so it has to follow the failed WinHTTP call directly; in a return
// statement it runs before the local handles close and can change that code.
bool fail(const char* call, const char* why, std::string& reason) {
    log_line("Telegram", std::string(call) + " failed error=" + std::to_string(::GetLastError()));
    reason = why;
    return false;
}

// Collects the reply chunk by chunk until 0 bytes are available. A failed wait or a chunk that
// append_available turns down also ends the loop; what has arrived by then is returned, and the
// parse in telegram_api_call decides whether it is usable.
std::string read_answer(HINTERNET request) {
    std::string body;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available) || available == 0) break;
        if (!append_available(request, available, kMaxAnswerBytes, body)) break;
    }
    return body;
}

}  // namespace

bool telegram_api_call(const TelegramEndpoint& endpoint, const std::string& bot_token, const char* method,
                       const Json& body, Json& reply, std::string& reason) {
    // Cleared first, so that an early return does not leave a previous call's answer in a reused
    // object.
    reply = Json();
    // The same endpoint rules as a send: nothing goes to a host that telegram_endpoint refused.
    if (!endpoint.valid || endpoint.host.empty() || endpoint.port < 1 || endpoint.port > 65535) {
        reason = "telegram_endpoint_invalid";
        return false;
    }
    // The empty test is separate because all_of is true for an empty range.
    if (bot_token.empty() || !std::all_of(bot_token.begin(), bot_token.end(), is_token_char)) {
        reason = "telegram_token_invalid";
        return false;
    }
    std::string payload = body.dump();
    const std::wstring path = L"/bot" + utf8_to_wide(bot_token) + L"/" + utf8_to_wide(method);
    const std::wstring host = utf8_to_wide(endpoint.host);
    // Limits per phase: 5 s each to resolve and connect, 10 s each to send and receive. budget_ms
    // is not applied here.
    const TelegramTimeouts limits;

    UniqueInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail("WinHttpOpen", "winhttp_open_failed", reason);
    // Set on the session before the request is opened, because request handles inherit the
    // session's limits when they are created.
    if (!::WinHttpSetTimeouts(session.get(), limits.resolve_ms, limits.connect_ms, limits.send_ms, limits.receive_ms)) {
        return fail("WinHttpSetTimeouts", "winhttp_open_failed", reason);
    }
    UniqueInternet connection(
        ::WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(endpoint.port), 0));
    if (!connection) return fail("WinHttpConnect", "winhttp_connect_failed", reason);
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return fail("WinHttpOpenRequest", "winhttp_request_failed", reason);

    DWORD status = 0;
    DWORD size = sizeof status;
    // The chain stops at the first call that fails, so the logged error belongs to that call. A
    // header length of -1 means the string is null-terminated. The reason has status 0, as in
    // telegram_send, because no status was read.
    if (!::WinHttpSendRequest(request.get(), kJsonHeader, static_cast<DWORD>(-1), payload.data(),
                              static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr) ||
        !::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail("WinHttp exchange", "telegram_http_0", reason);
    }
    const std::string text = read_answer(request.get());
    // Parsed before the status is judged, so that a refusal's description reaches the caller. An
    // unreadable body with status 502 still gives "telegram_http_502"; only with 200 does it
    // become "telegram_invalid_response".
    try {
        reply = Json::parse(text);
    } catch (const std::runtime_error&) {
        reply = Json();
        if (status == 200) {
            reason = "telegram_invalid_response";
            return false;
        }
    }
    if (status != 200) {
        reason = "telegram_http_" + std::to_string(status);
        return false;
    }
    if (!json_bool(reply, "ok", false)) {
        reason = "telegram_rejected";
        return false;
    }
    return true;
}

}  // namespace kiv
