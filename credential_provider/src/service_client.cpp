#include "service_client.h"

#include <lm.h>
#include <objbase.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/win_handle.h"
#include "local_policy.h"
#include "log.h"
#include "text.h"

namespace {

constexpr DWORD kResponseBufferBytes = 4096;

PipeSettings g_pipe;
// Until this tick (of the pipe clock) every exchange fails at once; 0 when not armed.
std::uint64_t g_backoffUntil = 0;
LocalGroupQuery g_groupQuery;  // empty: the Windows lookup

std::uint64_t NowMs() { return g_pipe.clockMs ? g_pipe.clockMs() : ::GetTickCount64(); }

// The request as it may be logged: the value of "code" replaced by a mask.
std::wstring Redacted(const std::wstring& request) {
    const std::wstring key = L"\"code\":\"";
    const std::size_t at = request.find(key);
    if (at == std::wstring::npos) return request;
    std::size_t end = at + key.size();
    while (end < request.size() && request[end] != L'"') end += request[end] == L'\\' ? 2 : 1;
    if (end > request.size()) end = request.size();
    return request.substr(0, at + key.size()) + L"***" + request.substr(end);
}

// The server end belongs to LocalSystem or to a member of the local Administrators.
bool ServerIsTrusted(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
    kiv::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    kiv::UniqueHandle token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put())) return false;

    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
    if (::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid)) return true;

    BYTE adminSid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof adminSid;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &sidSize)) return false;
    kiv::UniqueHandle impersonation;
    if (!::DuplicateToken(token.get(), SecurityIdentification, impersonation.put())) return false;
    BOOL member = FALSE;
    return ::CheckTokenMembership(impersonation.get(), adminSid, &member) && member;
}

enum class IoResult { Done, Failed, TimedOut };

// One overlapped read or write that ends within the limit or is cancelled.
IoResult FinishIo(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD limitMs, DWORD& transferred) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return IoResult::Failed;
    if (::WaitForSingleObject(overlapped.hEvent, limitMs) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
        ::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
        ::SetLastError(ERROR_TIMEOUT);
        return IoResult::TimedOut;
    }
    return ::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) ? IoResult::Done : IoResult::Failed;
}

void ArmBackoff() { g_backoffUntil = NowMs() + kTimeoutBackoffMs; }

// Opens the pipe, waiting for a free instance within the busy budget.
kiv::UniqueFile OpenPipe(DWORD& error) {
    const std::uint64_t start = ::GetTickCount64();
    for (;;) {
        kiv::UniqueFile pipe(::CreateFileW(g_pipe.pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING,
                                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                           nullptr));
        if (pipe) return pipe;
        error = ::GetLastError();
        const std::uint64_t spent = ::GetTickCount64() - start;
        if (error != ERROR_PIPE_BUSY || spent >= kBusyWaitTotalMs) return pipe;
        if (g_pipe.onPipeBusy) g_pipe.onPipeBusy();
        // Another client may take the instance first; then the loop waits again.
        ::WaitNamedPipeW(g_pipe.pipeName.c_str(), static_cast<DWORD>(kBusyWaitTotalMs - spent));
    }
}

std::vector<std::wstring> LookUpGroups(const std::wstring& name) {
    const LocalGroupAnswer answer = g_groupQuery ? g_groupQuery(name) : WindowsLocalGroupQuery()(name);
    if (answer.status != 0) {
        LogLine(L"NetUserGetLocalGroups failed user=" + name + L" status=" + std::to_wstring(answer.status));
        return {};
    }
    return answer.names;
}

// The tile's own fallback when the service cannot decide: the file's answer about the
// user's methods goes to the tile; every decision is logged.
bool TileFallback(const std::wstring& user, const std::vector<std::wstring>& groups, const std::wstring& reason,
                  TileServiceState& tile) {
    return LocalFallbackRequires2Fa(user, groups, reason, &tile.telegramAvailable, &tile.totpAvailable);
}

void ReconcileMethod(TileServiceState& tile) {
    if (tile.selectedMethod == kMethodTelegram) {
        if (!tile.telegramAvailable && tile.totpAvailable) tile.selectedMethod = kMethodTotp;
    } else if (!tile.totpAvailable) {
        tile.selectedMethod = kMethodTelegram;
    }
}

// A fresh challenge identifier: 36 upper-case hexadecimal characters and hyphens.
std::wstring NewChallengeId() {
    GUID guid{};
    if (FAILED(::CoCreateGuid(&guid))) return std::wstring();
    wchar_t text[40];
    if (::StringFromGUID2(guid, text, 40) != 39) return std::wstring();
    return std::wstring(text + 1, 36);
}

struct VerifyReason {
    const wchar_t* reason;
    const wchar_t* text;
};
constexpr VerifyReason kVerifyReasons[] = {
    {L"2fa_not_configured", L"\u0412 \u0430\u043a\u043a\u0430\u0443\u043d\u0442\u0435 \u043d\u0435 \u043d\u0430\u0441\u0442\u0440\u043e\u0435\u043d\u0430 2FA \u0430\u0432\u0442\u043e\u0440\u0438\u0437\u0430\u0446\u0438\u044f"},
    {L"no_session", L"Request a one-time code first"},
    {L"expired", L"One-time code expired"},
    {L"no_attempts", L"No 2FA attempts left"},
    {L"invalid_code", L"\u041d\u0435\u0432\u0435\u0440\u043d\u044b\u0439 \u043e\u0434\u043d\u043e\u0440\u0430\u0437\u043e\u0432\u044b\u0439 \u043a\u043e\u0434. \u041f\u0440\u043e\u0432\u0435\u0440\u044c\u0442\u0435 \u043f\u043e\u0441\u043b\u0435\u0434\u043d\u0438\u0439 \u043a\u043e\u0434 \u0438 \u043f\u043e\u0432\u0442\u043e\u0440\u0438\u0442\u0435."},
    {L"invalid_format", L"\u041e\u0434\u043d\u043e\u0440\u0430\u0437\u043e\u0432\u044b\u0439 \u043a\u043e\u0434 \u0434\u043e\u043b\u0436\u0435\u043d \u0441\u043e\u0441\u0442\u043e\u044f\u0442\u044c \u0442\u043e\u043b\u044c\u043a\u043e \u0438\u0437 \u0446\u0438\u0444\u0440."},
    {L"invalid_challenge", L"One-time code session is invalid. Request a new code."},
};

}  // namespace

LocalGroupQuery WindowsLocalGroupQuery() {
    return [](const std::wstring& name) {
        LocalGroupAnswer answer;
        LPBYTE buffer = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        answer.status = ::NetUserGetLocalGroups(nullptr, name.c_str(), 0, LG_INCLUDE_INDIRECT, &buffer,
                                                MAX_PREFERRED_LENGTH, &read, &total);
        if (answer.status == NERR_Success && buffer != nullptr) {
            const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
            for (DWORD i = 0; i < read; ++i) {
                if (entries[i].lgrui0_name != nullptr) answer.names.emplace_back(entries[i].lgrui0_name);
            }
        }
        if (buffer != nullptr) ::NetApiBufferFree(buffer);
        return answer;
    };
}

ScopedLocalGroupQuery::ScopedLocalGroupQuery(LocalGroupQuery query) : previous_(std::move(g_groupQuery)) {
    g_groupQuery = std::move(query);
}
ScopedLocalGroupQuery::~ScopedLocalGroupQuery() { g_groupQuery = std::move(previous_); }

ScopedPipeSettings::ScopedPipeSettings(PipeSettings settings)
    : previous_(std::move(g_pipe)), previousBackoffUntil_(g_backoffUntil) {
    g_pipe = std::move(settings);
    g_backoffUntil = 0;
}
ScopedPipeSettings::~ScopedPipeSettings() {
    g_pipe = std::move(previous_);
    g_backoffUntil = previousBackoffUntil_;
}

bool PipeRequest(const std::wstring& request, std::wstring& response, DWORD readLimitMs) {
    response.clear();
    if (g_backoffUntil != 0) {
        if (NowMs() < g_backoffUntil) {
            LogLine(L"Pipe skipped after a recent time-out, request=" + Redacted(request));
            return false;
        }
        g_backoffUntil = 0;
    }
    const DWORD limit = g_pipe.readLimitOverrideMs != 0 ? g_pipe.readLimitOverrideMs : readLimitMs;

    DWORD error = 0;
    kiv::UniqueFile pipe = OpenPipe(error);
    if (pipe && !ServerIsTrusted(pipe.get())) {
        error = ::GetLastError();
        if (error == 0) error = ERROR_ACCESS_DENIED;
        pipe.reset();
    }
    if (!pipe) {
        LogLine(L"Pipe open failed, error=" + std::to_wstring(error) + L", request=" + Redacted(request));
        return false;
    }

    std::string bytes = WideToUtf8(request);
    bytes += '\n';
    kiv::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event || bytes.size() > MAXDWORD) {
        SecureClear(bytes);
        LogLine(L"Pipe write failed, error=" + std::to_wstring(::GetLastError()));
        return false;
    }

    OVERLAPPED writeOp{};
    writeOp.hEvent = event.get();
    const DWORD size = static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    const BOOL writeStarted = ::WriteFile(pipe.get(), bytes.data(), size, nullptr, &writeOp);
    IoResult wrote = FinishIo(pipe.get(), writeOp, writeStarted, limit, written);
    SecureClear(bytes);
    if (wrote == IoResult::TimedOut) ArmBackoff();
    if (wrote == IoResult::Done && written != size) {
        ::SetLastError(ERROR_WRITE_FAULT);
        wrote = IoResult::Failed;
    }
    if (wrote != IoResult::Done) {
        LogLine(L"Pipe write failed, error=" + std::to_wstring(::GetLastError()));
        return false;
    }

    std::string buffer(kResponseBufferBytes, '\0');
    OVERLAPPED readOp{};
    readOp.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD read = 0;
    const BOOL readStarted = ::ReadFile(pipe.get(), buffer.data(), kResponseBufferBytes - 1, nullptr, &readOp);
    const IoResult got = FinishIo(pipe.get(), readOp, readStarted, limit, read);
    const DWORD readError = ::GetLastError();
    pipe.reset();
    if (got == IoResult::TimedOut) {
        ArmBackoff();
        LogLine(L"Pipe read timed out after " + std::to_wstring(limit) + L" ms; the service is skipped for " +
                std::to_wstring(kTimeoutBackoffMs / 1000) + L" s");
        return false;
    }
    if (got != IoResult::Done || read == 0) {
        LogLine(L"Pipe read failed, error=" + std::to_wstring(got == IoResult::Done ? 0 : readError));
        return false;
    }
    buffer.resize(read);
    response = Utf8ToWide(buffer);
    SecureClear(buffer);
    LogLine(L"Pipe response=" + response);
    return true;
}

std::vector<std::wstring> UserGroups(const std::wstring& user) {
    std::wstring name = Trim(user);
    const std::size_t sep = name.find_last_of(L"\\/");
    if (sep != std::wstring::npos && sep + 1 < name.size()) name = name.substr(sep + 1);
    const std::size_t at = name.find(L'@');
    if (at != std::wstring::npos) name.resize(at);
    if (name.empty()) return {};
    return LookUpGroups(name);
}

std::wstring GroupsJson(const std::vector<std::wstring>& groups) {
    std::wstring json = L"[";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i != 0) json += L",";
        json += L"\"" + JsonEscape(groups[i]) + L"\"";
    }
    return json + L"]";
}

std::wstring GetPolicyRequest(const std::wstring& user, const std::vector<std::wstring>& groups) {
    return L"{\"action\":\"GetPolicy\",\"username\":\"" + JsonEscape(user) + L"\",\"groups\":" + GroupsJson(groups) +
           L"}";
}

std::wstring RequestOtpRequest(const std::wstring& user, const std::wstring& challengeId,
                               const std::vector<std::wstring>& groups) {
    return L"{\"action\":\"RequestOtp\",\"username\":\"" + JsonEscape(user) + L"\",\"challenge_id\":\"" +
           JsonEscape(challengeId) + L"\",\"groups\":" + GroupsJson(groups) + L"}";
}

std::wstring VerifyOtpRequest(const std::wstring& user, const std::wstring& code, const std::wstring& challengeId,
                              const std::vector<std::wstring>& groups) {
    return L"{\"action\":\"VerifyOtp\",\"username\":\"" + JsonEscape(user) + L"\",\"code\":\"" + JsonEscape(code) +
           L"\",\"challenge_id\":\"" + JsonEscape(challengeId) + L"\",\"groups\":" + GroupsJson(groups) + L"}";
}

bool ShouldRequire2Fa(const std::wstring& user, TileServiceState& tile) {
    tile.telegramAvailable = false;
    tile.totpAvailable = false;
    if (Trim(user).empty()) return false;
    if (user.size() > kMaxUserNameChars) {
        // Never sent (the service would refuse the line); held to a second factor it cannot give.
        LogLine(L"Policy not asked: user name too long length=" + std::to_wstring(user.size()));
        return true;
    }

    const std::vector<std::wstring> groups = UserGroups(user);
    std::wstring response;
    if (!PipeRequest(GetPolicyRequest(user, groups), response, kPolicyReadLimitMs)) {
        return TileFallback(user, groups, L"pipe unavailable", tile);
    }
    const std::wstring error = JsonStringValue(response, L"error");
    if (error == L"policy_error" || error == L"service_unavailable") {
        return TileFallback(user, groups, L"backend unavailable", tile);
    }
    bool required = false;
    if (JsonBool(response, L"required", required)) {
        JsonBool(response, L"telegramConfigured", tile.telegramAvailable);
        JsonBool(response, L"totpConfigured", tile.totpAvailable);
        return required;
    }
    return TileFallback(user, groups, L"malformed policy response", tile);
}

ServiceCallResult RequestOtp(const std::wstring& user, TileServiceState& tile) {
    ServiceCallResult result;
    if (tile.challengeId.empty()) tile.challengeId = NewChallengeId();
    if (tile.challengeId.empty()) {
        tile.statusText = L"Could not initialize one-time code session";
        LogLine(L"OTP challenge initialization failed username=" + user);
        result.statusSet = true;
        return result;
    }

    const std::vector<std::wstring> groups = UserGroups(user);
    std::wstring response;
    if (!PipeRequest(RequestOtpRequest(user, tile.challengeId, groups), response, kRequestOtpReadLimitMs)) {
        return result;
    }
    const std::wstring status = JsonStringValue(response, L"status");
    if (status == L"skipped") {
        result.ok = true;
        return result;
    }
    if (status == L"totp_available") {
        tile.telegramAvailable = false;
        tile.totpAvailable = true;
        if (tile.selectedMethod == kMethodTelegram) tile.selectedMethod = kMethodTotp;
        tile.statusText = L"\u0412\u0432\u0435\u0434\u0438\u0442\u0435 \u043a\u043e\u0434 \u0438\u0437 Google Authenticator";
        result.ok = true;
        result.statusSet = true;
        return result;
    }

    const std::wstring reason = JsonStringValue(response, L"reason");
    if (reason == L"2fa_not_configured") {
        tile.selectedMethod = kMethodTelegram;
        tile.telegramAvailable = false;
        tile.totpAvailable = false;
        tile.statusText.clear();
        result.statusSet = true;
    } else if (reason == L"telegram_not_configured") {
        tile.telegramAvailable = false;
        ReconcileMethod(tile);
        tile.statusText = tile.totpAvailable
                              ? L"\u0412\u0432\u0435\u0434\u0438\u0442\u0435 \u043a\u043e\u0434 \u0438\u0437 Google Authenticator"
                              : L"Telegram is not configured for this user";
        result.statusSet = true;
    } else if (reason == L"telegram_send_failed") {
        tile.statusText = L"Telegram send failed";
        result.statusSet = true;
    } else if (reason == L"resend_cooldown") {
        // The code already sent stays valid; the challenge is kept for it.
        unsigned long seconds = 0;
        if (JsonUnsignedValue(response, L"retry_after", seconds)) {
            tile.statusText = L"\u041f\u043e\u0434\u043e\u0436\u0434\u0438\u0442\u0435 " + std::to_wstring(seconds) +
                              L" \u0441 \u043f\u0435\u0440\u0435\u0434 \u043f\u043e\u0432\u0442\u043e\u0440\u043d\u043e\u0439 "
                              L"\u043e\u0442\u043f\u0440\u0430\u0432\u043a\u043e\u0439 \u043a\u043e\u0434\u0430";
            result.statusSet = true;
        }
    }
    result.ok = status == L"sent";
    return result;
}

ServiceCallResult VerifyOtp(const std::wstring& user, const std::wstring& code, TileServiceState& tile) {
    ServiceCallResult result;
    const std::vector<std::wstring> groups = UserGroups(user);
    std::wstring request = VerifyOtpRequest(user, code, tile.challengeId, groups);
    std::wstring response;
    const bool answered = PipeRequest(request, response, kVerifyReadLimitMs);
    SecureClear(request);
    if (!answered) return result;
    const std::wstring reason = JsonStringValue(response, L"reason");
    for (const VerifyReason& entry : kVerifyReasons) {
        if (reason == entry.reason) {
            tile.statusText = entry.text;
            result.statusSet = true;
        }
    }
    bool ok = false;
    result.ok = JsonBool(response, L"ok", ok) && ok;
    return result;
}
