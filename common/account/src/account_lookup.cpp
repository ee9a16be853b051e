#include "kiv/account_lookup.h"

#include <windows.h>
#include <sddl.h>

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv {
namespace {

std::optional<ResolvedAccount> lookup_with_windows(std::wstring_view typed) {
    if (typed.empty()) return std::nullopt;
    const std::wstring name(typed);
    DWORD sid_bytes = 0;
    DWORD domain_chars = 0;
    SID_NAME_USE use = SidTypeUnknown;
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_bytes, nullptr, &domain_chars, &use);
    // The call without buffers is expected to fail with this error and leave the needed sizes
    // behind; any other outcome ends the lookup.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || sid_bytes == 0) return std::nullopt;
    std::vector<BYTE> sid(sid_bytes);
    std::wstring domain(domain_chars, L'\0');
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_bytes, domain.data(), &domain_chars, &use))
        return std::nullopt;
    if (use != SidTypeUser) return std::nullopt;
    domain.resize(domain_chars);

    // The name as Windows stores it: the typed text may be a user principal name or differ in case.
    DWORD account_chars = 0;
    DWORD again_domain_chars = 0;
    SID_NAME_USE again_use = SidTypeUnknown;
    ::LookupAccountSidW(nullptr, sid.data(), nullptr, &account_chars, nullptr, &again_domain_chars, &again_use);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || account_chars == 0) return std::nullopt;
    std::wstring account(account_chars, L'\0');
    std::wstring again_domain(again_domain_chars, L'\0');
    if (!::LookupAccountSidW(nullptr, sid.data(), account.data(), &account_chars, again_domain.data(),
                             &again_domain_chars, &again_use))
        return std::nullopt;
    // The size query counts the terminating null and the successful call does not: ipetrov needs 8
    // characters and comes back as 7.
    account.resize(account_chars);
    again_domain.resize(again_domain_chars);

    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(sid.data(), &sid_text)) return std::nullopt;
    ResolvedAccount resolved{std::move(again_domain), std::move(account), sid_text};
    ::LocalFree(sid_text);
    return resolved;
}

std::mutex& resolver_lock() {
    static std::mutex lock;
    return lock;
}

AccountResolver& resolver_slot() {
    static AccountResolver resolver = [](std::wstring_view typed) {
        static AccountAnswerCache* answers =
            new AccountAnswerCache(lookup_with_windows, [] { return ::GetTickCount64(); });
        return answers->resolve(typed);
    };
    return resolver;
}

}  // namespace

std::optional<ResolvedAccount> resolve_account(std::wstring_view typed) {
    // The lock covers only the copy, so a slow lookup holds up no other thread and a resolver may
    // itself call resolve_account.
    AccountResolver resolver;
    {
        const std::lock_guard<std::mutex> hold(resolver_lock());
        resolver = resolver_slot();
    }
    return resolver ? resolver(typed) : std::nullopt;
}

AccountAnswerCache::AccountAnswerCache(AccountResolver lookup, std::function<std::uint64_t()> now_ms)
    : lookup_(std::move(lookup)), now_ms_(std::move(now_ms)) {}

std::optional<ResolvedAccount> AccountAnswerCache::resolve(std::wstring_view typed) {
    const std::wstring key(typed);
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto found = answers_.find(key);
        if (found != answers_.end() && now_ms_() - found->second.at_ms < kLifetimeMs) return found->second.account;
    }
    // Asked outside the lock: one slow lookup must not hold up the others.
    std::optional<ResolvedAccount> account = lookup_ ? lookup_(typed) : std::nullopt;
    const std::uint64_t now = now_ms_();
    const std::lock_guard<std::mutex> hold(mutex_);
    if (answers_.size() >= kCapacity && answers_.find(key) == answers_.end()) {
        for (auto it = answers_.begin(); it != answers_.end();) {
            it = now - it->second.at_ms < kLifetimeMs ? std::next(it) : answers_.erase(it);
        }
        if (answers_.size() >= kCapacity) answers_.clear();
    }
    answers_[key] = Answer{account, now};
    return account;
}

TestOnlyScopedAccountResolver::TestOnlyScopedAccountResolver(AccountResolver resolver)
    : ScopedOverride(resolver_slot(), std::move(resolver), &resolver_lock()) {}

}  // namespace kiv
