/*
 * Turns a typed sign-in name into a subject, and a subject into a decision on the second factor.
 * sign_in_subject looks the name up and collects the account's groups; decide_policy then works
 * from that subject and the index alone. Exemption is tested first, then the console rule, then
 * the requirement itself, and the first two end the decision early.
 */
#include "kiv/policy_decision.h"

#include "kiv/account_lookup.h"
#include "kiv/config_document.h"
#include "kiv/text.h"

namespace kiv {

SignInSubject sign_in_subject(std::string_view typed, const std::vector<std::string>& client_groups) {
    SignInSubject subject;
    subject.user = std::string(typed);
    const std::wstring wide = utf8_to_wide(typed);
    if (!wide.empty()) {
        if (const std::optional<ResolvedAccount> account = resolve_account(wide)) {
            std::string resolved = wide_to_utf8(account->qualified());
            // User, account and account_groups change together, so a set account means that user
            // holds the resolved spelling. If the lookup or a conversion yields nothing, user
            // stays as typed.
            if (!resolved.empty()) {
                subject.user = std::move(resolved);
                subject.account = *account;
                subject.account_groups = account_windows_groups(account->qualified());
            }
        }
    }
    // The account's own groups were just asked; its spelling is not asked again.
    subject.groups = subject.account ? resolve_windows_groups(subject.user, client_groups, subject.account->qualified(),
                                                              subject.account_groups)
                                     : resolve_windows_groups(subject.user, client_groups);
    return subject;
}

std::string subject_key(const SignInSubject& subject) {
    if (subject.account) {
        // Spellings that resolve to one account share this key; without an account only the
        // normalized typed name is left.
        std::string identity = normalize_identity(wide_to_utf8(subject.account->qualified()));
        if (!identity.empty()) return identity;
    }
    return normalize_username(subject.user);
}

std::string subject_name_for_log(const SignInSubject& subject) {
    if (subject.account) return subject.user;
    // An unresolved name is raw typed text, so only its count of UTF-16 units is written: "ivan"
    // gives length 4.
    return "(unresolved name, length " + std::to_string(utf8_to_wide(subject.user).size()) + ")";
}

bool requires_remote_only(const Json& config) {
    return json_string_view(object_member_or_empty(config, "global"), "require_for") == "remote";
}

bool offline_totp_enabled(const Json& config) {
    const Json* member = object_member_or_empty(config, "global").find("offline_totp");
    // Only a literal false turns this off; a missing or non-boolean member counts as on.
    return !(member != nullptr && member->is_bool() && !member->bool_value);
}

PolicyDecision decide_policy(const PolicyIndex& index, const SignInSubject& subject) {
    PolicyDecision decision;
    // Filled before the early returns, so exempt and spared decisions carry the methods too.
    decision.methods = index.methods(subject.user, subject.account);
    decision.fail_closed = json_bool(object_member_or_empty(index.document(), "global"), "fail_closed", true);
    if (subject.account) {
        // The exempt groups are the account's own, never the client's list nor those of
        // another spelling of the name.
        if (index.exempt(*subject.account, subject.account_groups)) {
            decision.exempt = true;
            return decision;
        }
    }
    // sign_in_subject does not set console_session; the caller has to do so before this call.
    if (subject.console_session && requires_remote_only(index.document())) {
        decision.console_spared = true;
        return decision;
    }
    decision.required = index.requires_2fa(subject.user, subject.groups, decision.methods);
    decision.offline_totp = decision.required && decision.methods.totp_configured() && decision.methods.verified &&
                            offline_totp_enabled(index.document());
    return decision;
}

}  // namespace kiv
