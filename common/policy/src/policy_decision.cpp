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
            if (!resolved.empty()) subject.user = std::move(resolved);
        }
    }
    subject.groups = resolve_windows_groups(subject.user, client_groups);
    return subject;
}

PolicyDecision decide_policy(const PolicyIndex& index, const SignInSubject& subject) {
    PolicyDecision decision;
    decision.methods = index.methods(subject.user);
    decision.required = index.requires_2fa(subject.user, subject.groups, decision.methods);
    decision.fail_closed = json_bool(object_member_or_empty(index.document(), "global"), "fail_closed", true);
    return decision;
}

}  // namespace kiv
