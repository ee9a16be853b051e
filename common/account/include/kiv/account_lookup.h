// Which Windows account a typed user name signs in. Windows accepts many spellings of one
// account (CORP\ipetrov, ipetrov, ivan.p@corp.example for a user principal name whose prefix
// differs from the account name); decisions about a user are made for the account Windows
// will actually log on, not for the text typed at the logon screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
// the lookup itself (the caller then decides for the name as typed). The answers of the real
// lookup, nullopt included, are kept for a while (AccountAnswerCache).
std::optional<ResolvedAccount> resolve_account(std::wstring_view typed);

// Where resolve_account gets its answers from. Wine knows hardly any accounts, so tests install
// a resolver with the accounts they need; it lives for the scope, then the previous one (the
// real lookup by default) is back. The process-wide resolver is swapped under a lock.
using AccountResolver = std::function<std::optional<ResolvedAccount>(std::wstring_view typed)>;

class TestOnlyScopedAccountResolver : public ScopedOverride<AccountResolver> {
public:
    explicit TestOnlyScopedAccountResolver(AccountResolver resolver);
};

// What a name maps to changes only when an account is made, renamed or deleted, while one
// sign-in asks for the same name many times (the tile at every change of the name field and
// at submit, the service for each of its requests) and the lookup asks the LSA, under a
// domain a domain controller. Answers are kept by the exact typed text for kLifetimeMs; a
// name that did not resolve is kept as well, which can only decide it more strictly (no
// exemption, every row of its bare name). Group memberships are not kept here: a change of
// them must apply to the very next decision.
class AccountAnswerCache {
public:
    static constexpr std::uint64_t kLifetimeMs = 30000;
    // Past this many names the expired ones go, and if that is not enough, all of them: a
    // name is whatever anyone types at a logon screen.
    static constexpr std::size_t kCapacity = 4096;

    AccountAnswerCache(AccountResolver lookup, std::function<std::uint64_t()> now_ms);
    std::optional<ResolvedAccount> resolve(std::wstring_view typed);

private:
    struct Answer {
        std::optional<ResolvedAccount> account;
        std::uint64_t at_ms;
    };
    AccountResolver lookup_;
    std::function<std::uint64_t()> now_ms_;
    std::mutex mutex_;
    std::unordered_map<std::wstring, Answer> answers_;
};

}  // namespace kiv
