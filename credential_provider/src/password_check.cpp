#include "password_check.h"

#include <mutex>
#include <utility>

#include "kiv/win_handle.h"
#include "wine_seam.h"
#include "serialization.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

struct Meaning {
    DWORD error;
    PasswordVerdict verdict;
};
// Only these say anything about the password; every other answer leaves the code first, as
// when no logon server can be reached.
constexpr Meaning kMeanings[] = {
    {ERROR_SUCCESS, PasswordVerdict::proven},
    {ERROR_LOGON_TYPE_NOT_GRANTED, PasswordVerdict::proven},  // 1385: right password, no network logon right
    {ERROR_PASSWORD_MUST_CHANGE, PasswordVerdict::proven},    // 1907
    {ERROR_PASSWORD_EXPIRED, PasswordVerdict::proven},        // 1330
    {ERROR_LOGON_FAILURE, PasswordVerdict::refused},          // 1326: unknown name or wrong password
    {ERROR_ACCOUNT_LOCKED_OUT, PasswordVerdict::refused},     // 1909
    {ERROR_ACCOUNT_DISABLED, PasswordVerdict::refused},       // 1331
};

DWORD windows_logon(const wchar_t* domain, const std::wstring& user, const std::wstring& password) {
    if (running_under_wine()) return ERROR_NO_LOGON_SERVERS;
    kiv::UniqueHandle token;
    if (::LogonUserExW(user.c_str(), domain, password.c_str(), LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT,
                       token.put(), nullptr, nullptr, nullptr, nullptr)) {
        return ERROR_SUCCESS;
    }
    return ::GetLastError();
}

std::mutex logon_mutex;
PasswordLogon logon_check = windows_logon;

PasswordLogon current_logon() {
    std::lock_guard<std::mutex> lock(logon_mutex);
    return logon_check;
}

}  // namespace

PasswordVerdict password_verdict_of(DWORD error) {
    for (const Meaning& meaning : kMeanings) {
        if (meaning.error == error) return meaning.verdict;
    }
    return PasswordVerdict::unchecked;
}

PasswordCheck check_password(const std::wstring& logon_name, const std::wstring& password) {
    PasswordCheck check;
    const LogonNameParts parts = split_logon_name(logon_name);
    const bool principal_name = parts.domain.empty() && parts.user.find(L'@') != std::wstring::npos;
    if (parts.user.empty() || (parts.domain.empty() && !principal_name)) {
        check.error = ERROR_NO_SUCH_DOMAIN;
        return check;
    }
    check.error = current_logon()(principal_name ? nullptr : parts.domain.c_str(), parts.user, password);
    check.verdict = password_verdict_of(check.error);
    return check;
}

std::wstring password_refusal_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring result = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    while (!result.empty() && (result.back() == L'\r' || result.back() == L'\n' || result.back() == L' ')) {
        result.pop_back();
    }
    return result.empty() ? std::wstring(tile_text(IDS_PASSWORD_REFUSED)) : result;
}

TestOnlyScopedPasswordLogon::TestOnlyScopedPasswordLogon(PasswordLogon logon)
    : ScopedOverride(logon_check, std::move(logon), &logon_mutex) {}

}  // namespace kiv::tile
