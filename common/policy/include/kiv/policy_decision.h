// The sign-in decision for one user, in one place for its two callers: the auth service
// answering GetPolicy (and checking RequestOtp and VerifyOtp against it) and the logon tile
// deciding from the configuration file itself when the service cannot answer. Both start from
// what the tile has (the typed name and the local groups it looked up) and end with the same
// answer for the same file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/account_lookup.h"
#include "kiv/identity.h"
#include "kiv/policy_index.h"

namespace kiv {

// Who a sign-in is decided for, and the groups that decision sees.
struct SignInSubject {
    SignInSubject() = default;
    // A name decided as given, with these groups: no account, not the console.
    SignInSubject(std::string user_name, std::vector<std::string> user_groups)
        : user(std::move(user_name)), groups(std::move(user_groups)) {}

    // The account Windows signs in for the typed name (DOMAIN\name, through resolve_account
    // of common/account) when the name resolves to a user account; else the name as typed.
    std::string user;
    // The client's groups completed from the Windows account database for that user
    // (resolve_windows_groups).
    std::vector<std::string> groups;
    // The account the typed name resolved to; nullopt when it did not resolve (such a name
    // is never exempt: without the account there is nothing exact to match).
    std::optional<ResolvedAccount> account;
    // That account's own groups (account_windows_groups), the only ones an exempt group is
    // looked for in; empty without an account.
    std::vector<std::string> account_groups;
    // The sign-in comes from this machine's console session (session_origin.h). The caller
    // sets it; false asks as every other session is asked.
    bool console_session = false;
};
// What the service counts a user's requests and wrong guesses by: the resolved account
// (normalize_identity of DOMAIN\name), so that two accounts of one bare name never share a
// hold; the bare name for a name that did not resolve, so that spellings share one.
std::string subject_key(const SignInSubject& subject);
// The subject's name as logs and events may carry it: the account's DOMAIN\name, or for a
// name that resolved to no account only its length (people type passwords into the name
// field by mistake).
std::string subject_name_for_log(const SignInSubject& subject);
// typed and client_groups are UTF-8. Text that is not valid UTF-8 resolves to nothing and is
// kept as it is (it matches no row: the normalisations give "" for it).
SignInSubject sign_in_subject(std::string_view typed, const std::vector<std::string>& client_groups);

struct PolicyDecision {
    bool required = false;
    // global.fail_closed; true when it is absent or not a boolean.
    bool fail_closed = true;
    Methods methods;
    // rules.exempt_users or exempt_groups name the account: never asked, whatever else says.
    bool exempt = false;
    // global.require_for is "remote" and the sign-in comes from the console.
    bool console_spared = false;
    // Required, the user's TOTP key is verified and global.offline_totp is not false: while
    // the service is stopped the logon tile checks the user's authenticator codes itself.
    bool offline_totp = false;
};

// global.offline_totp: on unless it is exactly false.
bool offline_totp_enabled(const Json& config);

// global.require_for: exactly "remote" asks remote sessions only; any other value, or none,
// asks all.
bool requires_remote_only(const Json& config);
// The decision for a subject from one parsed configuration.
PolicyDecision decide_policy(const PolicyIndex& index, const SignInSubject& subject);

}  // namespace kiv
