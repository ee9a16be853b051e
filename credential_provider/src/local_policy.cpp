#include "local_policy.h"

#include <string>
#include <vector>

#include "kiv/config_cache.h"
#include "kiv/event_log.h"
#include "kiv/policy_decision.h"
#include "kiv/session_origin.h"
#include "kiv/text.h"
#include "log.h"
#include "module.h"

namespace {

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

// The parsed document is kept while the file's bytes stay the same: the fallback runs on
// the logon screen's thread on every keystroke in the name field, and a large directory
// takes far longer to decrypt and parse than to read.
kiv::ConfigCache& Cache() {
    static kiv::ConfigCache cache(kiv::SnapshotRelease::in_place);
    return cache;
}

}  // namespace

bool LocalPolicyRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                            bool& failClosed, bool& telegram, bool& totp, bool* exempt) {
    failClosed = true;
    telegram = false;
    totp = false;
    if (exempt != nullptr) *exempt = false;
    if (kiv::trim_wide(user).empty()) {
        required = false;
        return true;
    }
    const kiv::CachedConfig loaded = Cache().load();
    if (!loaded.snapshot) {
        if (!loaded.error.empty()) LogLine(L"Local policy: " + kiv::utf8_to_wide(loaded.error));
        return false;
    }
    std::vector<std::string> clientGroups;
    clientGroups.reserve(groups.size());
    for (const std::wstring& group : groups) clientGroups.push_back(kiv::wide_to_utf8(group));
    kiv::SignInSubject subject = kiv::sign_in_subject(kiv::wide_to_utf8(user), clientGroups);
    subject.console_session = kiv::own_session_is_console(RemoteCredentialArrived());
    const kiv::PolicyDecision decision = kiv::decide_policy(loaded.snapshot->index(), subject);
    required = decision.required;
    if (exempt != nullptr) *exempt = decision.exempt;
    if (decision.console_spared) LogLine(L"Local policy: console session, require_for remote");
    failClosed = decision.fail_closed;
    telegram = decision.methods.telegram_configured();
    totp = decision.methods.totp_configured();
    return true;
}

bool LocalFallbackRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                              const std::wstring& reason, bool serviceAbsent, bool* telegramOut, bool* totpOut,
                              bool* exemptOut) {
    bool required = false, failClosed = true, telegram = false, totp = false, exempt = false;
    const bool decided = LocalPolicyRequires2Fa(user, groups, required, failClosed, telegram, totp, &exempt);
    if (telegramOut != nullptr) *telegramOut = telegram;
    if (totpOut != nullptr) *totpOut = totp;
    if (exemptOut != nullptr) *exemptOut = decided && exempt;
    if (decided) {
        // A slow, busy, odd or refused service is no proof that it is gone: only its absence
        // lets the file's fail-open setting apply.
        const bool holds = failClosed || !serviceAbsent;
        const bool effective = required && holds;
        LogLine(L"Policy " + reason + L"; local fallback for " + user + L" required=" + Flag(required) +
                L" fail_closed=" + Flag(holds) + L" configured_fail_closed=" + Flag(failClosed) +
                L" service_absent=" + Flag(serviceAbsent) + L" telegram=" + Flag(telegram) + L" totp=" + Flag(totp) +
                L" effective_required=" + Flag(effective));
        const DWORD event = effective ? KIV_EVENT_TILE_HELD : required ? KIV_EVENT_TILE_FAIL_OPEN : KIV_EVENT_TILE_NOT_REQUIRED;
        kiv::report_event(event, {reason, user});
        return effective;
    }
    LogLine(L"Policy " + reason + L"; local fallback unavailable for " + user + L", fail closed");
    kiv::report_event(KIV_EVENT_TILE_CONFIG_UNREADABLE, {reason, user});
    return true;
}
