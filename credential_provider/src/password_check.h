// Windows checks the name and password before any code is sent or counted: otherwise anyone
// who knows a user name can spend that user's code requests and wrong-code holds, or flood a
// shared chat, without knowing the password.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "kiv/scoped_override.h"

namespace kiv::tile {

enum class PasswordVerdict {
    proven,     // Windows took the password (or said only that this logon type is not granted,
                // or that the password must change or has expired: it checked the password)
    refused,    // the password is wrong, or the account is locked out or disabled
    unchecked,  // Windows could not say (no logon server, or any error that is not about the password)
};

// What a LogonUserExW result means for the second factor.
PasswordVerdict password_verdict_of(DWORD error);

struct PasswordCheck {
    PasswordVerdict verdict = PasswordVerdict::unchecked;
    DWORD error = ERROR_SUCCESS;  // what Windows answered
};

// A network logon for `logon_name` (DOMAIN\name, or name@domain) with the password, the token
// closed at once; a name without a domain is not checked (its domain is Windows' choice at
// logon). Counts against Windows' own lock-out as a wrong password at logon would.
PasswordCheck check_password(const std::wstring& logon_name, const std::wstring& password);

// Windows' own sentence for a refusal (FormatMessage), else a plain one.
std::wstring password_refusal_text(DWORD error);

// The check itself: the Win32 error of LogonUserExW(user, domain, password, network logon)
// for domain (null for a user principal name) and user. Under Wine, which keeps no account
// database to check against, the default answers ERROR_NO_LOGON_SERVERS (cannot check);
// tests install Windows' answers.
using PasswordLogon =
    std::function<DWORD(const wchar_t* domain, const std::wstring& user, const std::wstring& password)>;
class TestOnlyScopedPasswordLogon : public kiv::ScopedOverride<PasswordLogon> {
public:
    explicit TestOnlyScopedPasswordLogon(PasswordLogon logon);
};

}  // namespace kiv::tile
