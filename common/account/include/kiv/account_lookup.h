// Which Windows account a typed user name signs in. Windows accepts many spellings of one
// account (CORP\ipetrov, ipetrov, ivan.p@corp.example for a user principal name whose prefix
// differs from the account name); decisions about a user are made for the account Windows
// will actually log on, not for the text typed at the logon screen.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/scoped_override.h"

namespace kiv {

struct ResolvedAccount {
    std::wstring domain;  // the account's domain, or the computer name for a local account
    std::wstring name;    // the account name as Windows stores it
    std::wstring sid;     // string form, "S-1-5-21-..."

    // DOMAIN\name, as Windows names the account.
    std::wstring qualified() const { return domain.empty() ? name : domain + L"\\" + name; }
};

// LookupAccountNameW for the typed name. Only a user account counts: a group, an alias, a
// well-known principal or a name Windows cannot map gives nullopt, and so does any failure of
// the lookup itself (the caller then decides for the name as typed).
std::optional<ResolvedAccount> resolve_account(std::wstring_view typed);

// Where resolve_account gets its answers from. Wine knows hardly any accounts, so tests install
// a resolver with the accounts they need; it lives for the scope, then the previous one (the
// real lookup by default) is back. The process-wide resolver is swapped under a lock.
using AccountResolver = std::function<std::optional<ResolvedAccount>(std::wstring_view typed)>;

class TestOnlyScopedAccountResolver : public ScopedOverride<AccountResolver> {
public:
    explicit TestOnlyScopedAccountResolver(AccountResolver resolver);
};

}  // namespace kiv
