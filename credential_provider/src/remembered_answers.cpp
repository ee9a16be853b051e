#include "remembered_answers.h"

#include <optional>

#include "kiv/account_lookup.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv::tile {

namespace {

// The accounts the service last answered "required" for: the account's SID (its DOMAIN\name
// when Windows gives no SID), or "name:" and the bare name for a name that resolves to no
// account, each with its bare name. Only a fresh answer of the service for that very account
// takes it out; no failure, and no answer for another account of the same name, ever does.
std::map<std::string, std::string> required_accounts;

struct AccountKey {
    std::string key;   // empty: nothing to remember
    std::string bare;  // normalize_username
    bool resolved = false;
};

// "root.", a fullwidth "ｒｏｏｔ" or a user principal name with another prefix are the account
// Windows resolves them to, not texts of their own.
AccountKey key_of(const std::wstring& user) {
    AccountKey key;
    if (const std::optional<kiv::ResolvedAccount> account = kiv::resolve_account(kiv::trim_wide(user))) {
        key.resolved = true;
        key.bare = kiv::normalize_username(kiv::wide_to_utf8(account->name));
        key.key = !account->sid.empty() ? kiv::wide_to_utf8(account->sid)
                                        : kiv::normalize_identity(kiv::wide_to_utf8(account->qualified()));
        return key;
    }
    key.bare = kiv::normalize_username(kiv::wide_to_utf8(user));
    if (!key.bare.empty()) key.key = "name:" + key.bare;
    return key;
}

}  // namespace

void remember_answer(const std::wstring& user, bool required) {
    const AccountKey key = key_of(user);
    if (key.key.empty()) return;
    if (required) {
        required_accounts[key.key] = key.bare;
    } else {
        required_accounts.erase(key.key);
    }
}

bool required_earlier(const std::wstring& user) {
    const AccountKey key = key_of(user);
    if (key.key.empty()) return false;
    if (required_accounts.count(key.key) != 0) return true;
    if (key.resolved) return false;
    for (const auto& [remembered, bare] : required_accounts) {
        if (bare == key.bare) return true;
    }
    return false;
}

TestOnlyScopedRequiredMemory::TestOnlyScopedRequiredMemory() : ScopedOverride(required_accounts, {}) {}

}  // namespace kiv::tile
