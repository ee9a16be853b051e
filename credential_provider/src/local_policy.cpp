#include "local_policy.h"
#include "name_for_log.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/config_cache.h"
#include "kiv/config_document.h"
#include "kiv/directory_cache.h"
#include "kiv/fallback_snapshot.h"
#include "kiv/machine_policy.h"
#include "kiv/totp.h"
#include "kiv/event_log.h"
#include "kiv/policy_decision.h"
#include "kiv/secret.h"
#include "kiv/session_origin.h"
#include "kiv/text.h"
#include "kiv/totp_record.h"
#include "tile_log.h"
#include "module_state.h"

namespace {

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

// The parsed document is kept while the file's bytes stay the same: the fallback runs on
// the logon screen's thread on every keystroke in the name field, and a large directory
// takes far longer to decrypt and parse than to read.
kiv::ConfigCache& Cache() {
    static kiv::ConfigCache cache(kiv::SnapshotRelease::in_place);
    return cache;
}

// The service's cache of the directory records it used: the tile never talks to the
// directory itself.
kiv::ConfigCache& DirectoryCacheFile() {
    static kiv::ConfigCache cache(kiv::SnapshotRelease::in_place, kiv::MachinePolicyUse::file_only);
    return cache;
}

// What one decision is made from: the configuration, or in directory mode for a domain
// account, its cached directory record (null snapshot: held, see `view`).
struct DecisionSource {
    std::shared_ptr<const kiv::ConfigSnapshot> snapshot;
    std::optional<kiv::OfflineDirectoryView> view;
};

DecisionSource SourceFor(const std::shared_ptr<const kiv::ConfigSnapshot>& loaded, const kiv::SignInSubject& subject) {
    DecisionSource source{loaded, std::nullopt};
    if (!kiv::directory_settings(loaded->document()).mode) return source;
    const kiv::CachedConfig cache = DirectoryCacheFile().load(kiv::directory_cache_path());
    static const kiv::Json kNoCache = kiv::Json::object();
    const kiv::Json& records = cache.snapshot ? cache.snapshot->document() : kNoCache;
    source.view = kiv::offline_directory_view(loaded->index(), records, subject, kiv::unix_seconds_now());
    if (!source.view) return source;
    LogLine(L"Local policy: directory mode, " + kiv::utf8_to_wide(source.view->why) +
            (source.view->held ? L", held" : L""));
    source.snapshot =
        source.view->held ? nullptr : std::make_shared<kiv::ConfigSnapshot>(std::move(source.view->document));
    return source;
}

kiv::SignInSubject Subject(const std::wstring& user, const std::vector<std::wstring>& groups) {
    std::vector<std::string> clientGroups;
    clientGroups.reserve(groups.size());
    for (const std::wstring& group : groups) clientGroups.push_back(kiv::wide_to_utf8(group));
    kiv::SignInSubject subject = kiv::sign_in_subject(kiv::wide_to_utf8(user), clientGroups);
    subject.console_session = kiv::own_session_is_console(RemoteCredentialArrived());
    return subject;
}

// The document to decide from: the cache's when it holds the file's current one; else the
// few rows and entries that answer to this subject, from the snapshot the service keeps
// beside the file, when it is of this very file (a fresh logon screen decides at once);
// else the configuration itself, read, decrypted and parsed as always. The machine policy
// is over every one of them. In directory mode the whole configuration is read: the
// directory's records are decided with it (SourceFor), and the snapshot does not carry them.
kiv::CachedConfig DecisionDocument(const kiv::SignInSubject& subject) {
    kiv::CachedConfig cached = Cache().load_if_cached();
    if (cached.snapshot || cached.state == kiv::ConfigState::unreadable) return cached;
    const std::wstring path = kiv::configured_config_path();
    kiv::UniqueFile file;
    kiv::ConfigFileIdentity identity;
    unsigned long code = 0;
    if (kiv::open_config_file(path, file, identity, code) == kiv::ConfigState::ok) {
        kiv::Json document;
        const kiv::FallbackLookup lookup =
            kiv::fallback_document(kiv::fallback_snapshot_path(path), identity, kiv::fallback_names(subject), document);
        if (lookup == kiv::FallbackLookup::found && !kiv::directory_settings(document).mode) {
            kiv::apply_machine_policy(document, kiv::read_machine_policy());
            cached.state = kiv::ConfigState::ok;
            cached.snapshot = std::make_shared<const kiv::ConfigSnapshot>(std::move(document));
            return cached;
        }
        if (lookup == kiv::FallbackLookup::stale || lookup == kiv::FallbackLookup::damaged) {
            LogLine(lookup == kiv::FallbackLookup::stale
                        ? L"Local policy: snapshot is of an older file; reading the configuration"
                        : L"Local policy: snapshot damaged; reading the configuration");
        }
    }
    return Cache().load();
}

}  // namespace

bool LocalPolicyRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                            bool& failClosed, bool& telegram, bool& totp, bool* exempt, bool* offlineTotp) {
    failClosed = true;
    telegram = false;
    totp = false;
    if (exempt != nullptr) *exempt = false;
    if (offlineTotp != nullptr) *offlineTotp = false;
    if (kiv::trim_wide(user).empty()) {
        required = false;
        return true;
    }
    const kiv::SignInSubject subject = Subject(user, groups);
    const kiv::CachedConfig loaded = DecisionDocument(subject);
    if (!loaded.snapshot) {
        if (!loaded.error.empty()) LogLine(L"Local policy: " + kiv::utf8_to_wide(loaded.error));
        return false;
    }
    const DecisionSource source = SourceFor(loaded.snapshot, subject);
    if (!source.snapshot) {
        required = true;
        failClosed =
            !source.view->for_want_of_record ||
            kiv::json_bool(kiv::object_member_or_empty(loaded.snapshot->document(), "global"), "fail_closed", true);
        return true;
    }
    const kiv::PolicyDecision decision = kiv::decide_policy(source.snapshot->index(), subject);
    required = decision.required;
    if (exempt != nullptr) *exempt = decision.exempt;
    if (offlineTotp != nullptr) *offlineTotp = decision.offline_totp;
    if (decision.console_spared) LogLine(L"Local policy: console session, require_for remote");
    failClosed = decision.fail_closed;
    telegram = decision.methods.telegram_configured();
    totp = decision.methods.totp_configured();
    return true;
}

bool LocalFallbackRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                              const std::wstring& reason, bool serviceAbsent, bool* telegramOut, bool* totpOut,
                              bool* exemptOut, FallbackEvent* eventOut) {
    FallbackEvent ignored;
    FallbackEvent& event = eventOut != nullptr ? *eventOut : ignored;
    event = FallbackEvent{0, reason, user};
    bool required = false, failClosed = true, telegram = false, totp = false, exempt = false, offlineTotp = false;
    const bool decided =
        LocalPolicyRequires2Fa(user, groups, required, failClosed, telegram, totp, &exempt, &offlineTotp);
    if (telegramOut != nullptr) *telegramOut = telegram;
    if (totpOut != nullptr) *totpOut = totp;
    if (exemptOut != nullptr) *exemptOut = decided && exempt;
    if (decided) {
        // A slow, busy, odd or refused service is no proof that it is gone: only its absence
        // lets the file's fail-open setting apply.
        // A user whose codes the tile can check is asked for one: strictly safer than open.
        const bool holds = failClosed || !serviceAbsent || offlineTotp;
        const bool effective = required && holds;
        LogLine(L"Policy " + reason + L"; local fallback for " + NameForLog(user) + L" required=" + Flag(required) +
                L" fail_closed=" + Flag(holds) + L" configured_fail_closed=" + Flag(failClosed) + L" service_absent=" +
                Flag(serviceAbsent) + L" telegram=" + Flag(telegram) + L" totp=" + Flag(totp) + L" offline_totp=" +
                Flag(offlineTotp) + L" effective_required=" + Flag(effective));
        event.id = effective ? KIV_EVENT_TILE_HELD : required ? KIV_EVENT_TILE_FAIL_OPEN : KIV_EVENT_TILE_NOT_REQUIRED;
        return effective;
    }
    LogLine(L"Policy " + reason + L"; local fallback unavailable for " + NameForLog(user) + L", fail closed");
    event.id = KIV_EVENT_TILE_CONFIG_UNREADABLE;
    return true;
}

OfflineCode LocalTotpCheck(const std::wstring& user, const std::vector<std::wstring>& groups,
                           const std::wstring& code) {
    struct Outcome {
        kiv::TotpVerdict verdict;
        OfflineCode code;
    };
    static constexpr Outcome kOutcomes[] = {
        {kiv::TotpVerdict::accepted, OfflineCode::accepted}, {kiv::TotpVerdict::wrong, OfflineCode::wrong},
        {kiv::TotpVerdict::replayed, OfflineCode::replayed}, {kiv::TotpVerdict::held, OfflineCode::held},
        {kiv::TotpVerdict::failed, OfflineCode::failed},
    };
    const kiv::SignInSubject subject = Subject(user, groups);
    const kiv::CachedConfig loaded = DecisionDocument(subject);
    if (!loaded.snapshot) {
        LogLine(L"Offline TOTP: no configuration for " + NameForLog(user) + L", code not checked");
        return OfflineCode::not_offered;
    }
    const DecisionSource source = SourceFor(loaded.snapshot, subject);
    if (!source.snapshot) {
        LogLine(L"Offline TOTP: no usable directory record for " + user + L", code not checked");
        return OfflineCode::not_offered;
    }
    const kiv::PolicyIndex& index = source.snapshot->index();
    const kiv::PolicyDecision decision = kiv::decide_policy(index, subject);
    if (!decision.offline_totp) {
        LogLine(L"Offline TOTP: not offered for " + NameForLog(user));
        return OfflineCode::not_offered;
    }
    const kiv::Json& config = index.document();
    const std::string row = kiv::user_row_key(config, index.row_for(subject.user, subject.account));
    const kiv::CodeLimits limits = kiv::code_limits(config);
    if (!limits.adjusted.empty())
        LogLine(L"Offline TOTP: stored settings out of range: " + kiv::utf8_to_wide(limits.adjusted));
    const int maxAttempts = limits.max_attempts;
    std::string typed = kiv::wide_to_utf8(code);
    const kiv::TotpRecordResult result =
        kiv::check_totp_code(kiv::totp_record_folder(), row, decision.methods.totp_secret, typed,
                             kiv::unix_seconds_now(), maxAttempts, true);
    kiv::wipe(typed);
    std::wstring line = L"Offline TOTP: " + kiv::utf8_to_wide(kiv::totp_verdict_name(result.verdict)) + L" for " +
                        NameForLog(user) + L" row=" + kiv::utf8_to_wide(row);
    if (result.hold_sec > 0) line += L" hold_seconds=" + std::to_wstring(result.hold_sec);
    if (!result.error.empty()) line += L" error=" + kiv::utf8_to_wide(result.error);
    LogLine(line);
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.verdict == result.verdict) return outcome.code;
    }
    return OfflineCode::failed;
}
