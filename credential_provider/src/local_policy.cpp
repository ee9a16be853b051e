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

namespace kiv::tile {

namespace {

std::wstring flag(bool value) { return value ? L"1" : L"0"; }

// The parsed document is kept while the file's bytes stay the same: the fallback runs on
// the logon screen's thread on every keystroke in the name field, and a large directory
// takes far longer to decrypt and parse than to read.
kiv::ConfigCache& cache() {
    static kiv::ConfigCache cache(kiv::SnapshotRelease::in_place);
    return cache;
}

// The service's cache of the directory records it used: the tile never talks to the
// directory itself.
kiv::ConfigCache& directory_cache_file() {
    static kiv::ConfigCache cache(kiv::SnapshotRelease::in_place, kiv::MachinePolicyUse::file_only);
    return cache;
}

// What one decision is made from: the configuration, or in directory mode for a domain
// account, its cached directory record (null snapshot: held, see `view`).
struct DecisionSource {
    std::shared_ptr<const kiv::ConfigSnapshot> snapshot;
    std::optional<kiv::OfflineDirectoryView> view;
};

DecisionSource source_for(const std::shared_ptr<const kiv::ConfigSnapshot>& loaded, const kiv::SignInSubject& subject) {
    DecisionSource source{loaded, std::nullopt};
    if (!kiv::directory_settings(loaded->document()).mode) return source;
    const kiv::CachedConfig cache = directory_cache_file().load(kiv::directory_cache_path());
    static const kiv::Json kNoCache = kiv::Json::object();
    const kiv::Json& records = cache.snapshot ? cache.snapshot->document() : kNoCache;
    source.view = kiv::offline_directory_view(loaded->index(), records, subject, kiv::unix_seconds_now());
    if (!source.view) return source;
    log_line(L"Local policy: directory mode, " + kiv::utf8_to_wide(source.view->why) +
             (source.view->held ? L", held" : L""));
    source.snapshot =
        source.view->held ? nullptr : std::make_shared<kiv::ConfigSnapshot>(std::move(source.view->document));
    return source;
}

kiv::SignInSubject subject_of(const std::wstring& user, const std::vector<std::wstring>& groups) {
    std::vector<std::string> client_groups;
    client_groups.reserve(groups.size());
    for (const std::wstring& group : groups) client_groups.push_back(kiv::wide_to_utf8(group));
    kiv::SignInSubject subject = kiv::sign_in_subject(kiv::wide_to_utf8(user), client_groups);
    subject.console_session = kiv::own_session_is_console(remote_credential_arrived());
    return subject;
}

// The document to decide from: the cache's when it holds the file's current one; else the
// few rows and entries that answer to this subject, from the snapshot the service keeps
// beside the file, when it is of this very file (a fresh logon screen decides at once);
// else the configuration itself, read, decrypted and parsed as always. The machine policy
// is over every one of them. In directory mode the whole configuration is read: the
// directory's records are decided with it (source_for), and the snapshot does not carry them.
kiv::CachedConfig decision_document(const kiv::SignInSubject& subject) {
    kiv::CachedConfig cached = cache().load_if_cached();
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
            log_line(lookup == kiv::FallbackLookup::stale
                         ? L"Local policy: snapshot is of an older file; reading the configuration"
                         : L"Local policy: snapshot damaged; reading the configuration");
        }
    }
    return cache().load();
}

}  // namespace

bool local_policy_requires_2fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                               bool& fail_closed, bool& telegram, bool& totp, bool* exempt, bool* offline_totp) {
    fail_closed = true;
    telegram = false;
    totp = false;
    if (exempt != nullptr) *exempt = false;
    if (offline_totp != nullptr) *offline_totp = false;
    if (kiv::trim_wide(user).empty()) {
        required = false;
        return true;
    }
    const kiv::SignInSubject subject = subject_of(user, groups);
    const kiv::CachedConfig loaded = decision_document(subject);
    if (!loaded.snapshot) {
        if (!loaded.error.empty()) log_line(L"Local policy: " + kiv::utf8_to_wide(loaded.error));
        return false;
    }
    const DecisionSource source = source_for(loaded.snapshot, subject);
    if (!source.snapshot) {
        required = true;
        fail_closed =
            !source.view->for_want_of_record ||
            kiv::json_bool(kiv::object_member_or_empty(loaded.snapshot->document(), "global"), "fail_closed", true);
        return true;
    }
    const kiv::PolicyDecision decision = kiv::decide_policy(source.snapshot->index(), subject);
    required = decision.required;
    if (exempt != nullptr) *exempt = decision.exempt;
    if (offline_totp != nullptr) *offline_totp = decision.offline_totp;
    if (decision.console_spared) log_line(L"Local policy: console session, require_for remote");
    fail_closed = decision.fail_closed;
    telegram = decision.methods.telegram_configured();
    totp = decision.methods.totp_configured();
    return true;
}

bool local_fallback_requires_2fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                                 const std::wstring& reason, bool service_absent, bool* telegram_out, bool* totp_out,
                                 bool* exempt_out, FallbackEvent* event_out) {
    FallbackEvent ignored;
    FallbackEvent& event = event_out != nullptr ? *event_out : ignored;
    event = FallbackEvent{0, reason, user};
    bool required = false, fail_closed = true, telegram = false, totp = false, exempt = false, offline_totp = false;
    const bool decided =
        local_policy_requires_2fa(user, groups, required, fail_closed, telegram, totp, &exempt, &offline_totp);
    if (telegram_out != nullptr) *telegram_out = telegram;
    if (totp_out != nullptr) *totp_out = totp;
    if (exempt_out != nullptr) *exempt_out = decided && exempt;
    if (decided) {
        // A slow, busy, odd or refused service is no proof that it is gone: only its absence
        // lets the file's fail-open setting apply.
        // A user whose codes the tile can check is asked for one: strictly safer than open.
        const bool holds = fail_closed || !service_absent || offline_totp;
        const bool effective = required && holds;
        log_line(L"Policy " + reason + L"; local fallback for " + name_for_log(user) + L" required=" + flag(required) +
                 L" fail_closed=" + flag(holds) + L" configured_fail_closed=" + flag(fail_closed) +
                 L" service_absent=" + flag(service_absent) + L" telegram=" + flag(telegram) + L" totp=" + flag(totp) +
                 L" offline_totp=" + flag(offline_totp) + L" effective_required=" + flag(effective));
        event.id = effective ? KIV_EVENT_TILE_HELD : required ? KIV_EVENT_TILE_FAIL_OPEN : KIV_EVENT_TILE_NOT_REQUIRED;
        return effective;
    }
    log_line(L"Policy " + reason + L"; local fallback unavailable for " + name_for_log(user) + L", fail closed");
    event.id = KIV_EVENT_TILE_CONFIG_UNREADABLE;
    return true;
}

OfflineCode local_totp_check(const std::wstring& user, const std::vector<std::wstring>& groups,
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
    const kiv::SignInSubject subject = subject_of(user, groups);
    const kiv::CachedConfig loaded = decision_document(subject);
    if (!loaded.snapshot) {
        log_line(L"Offline TOTP: no configuration for " + name_for_log(user) + L", code not checked");
        return OfflineCode::not_offered;
    }
    const DecisionSource source = source_for(loaded.snapshot, subject);
    if (!source.snapshot) {
        log_line(L"Offline TOTP: no usable directory record for " + user + L", code not checked");
        return OfflineCode::not_offered;
    }
    const kiv::PolicyIndex& index = source.snapshot->index();
    const kiv::PolicyDecision decision = kiv::decide_policy(index, subject);
    if (!decision.offline_totp) {
        log_line(L"Offline TOTP: not offered for " + name_for_log(user));
        return OfflineCode::not_offered;
    }
    const kiv::Json& config = index.document();
    const std::string row = kiv::user_row_key(config, index.row_for(subject.user, subject.account));
    const kiv::CodeLimits limits = kiv::code_limits(config);
    if (!limits.adjusted.empty())
        log_line(L"Offline TOTP: stored settings out of range: " + kiv::utf8_to_wide(limits.adjusted));
    const int max_attempts = limits.max_attempts;
    std::string typed = kiv::wide_to_utf8(code);
    const kiv::TotpRecordResult result =
        kiv::check_totp_code(kiv::totp_record_folder(), row, decision.methods.totp_secret, typed,
                             kiv::unix_seconds_now(), max_attempts, true);
    kiv::wipe(typed);
    std::wstring line = L"Offline TOTP: " + kiv::utf8_to_wide(kiv::totp_verdict_name(result.verdict)) + L" for " +
                        name_for_log(user) + L" row=" + kiv::utf8_to_wide(row);
    if (result.hold_sec > 0) line += L" hold_seconds=" + std::to_wstring(result.hold_sec);
    if (!result.error.empty()) line += L" error=" + kiv::utf8_to_wide(result.error);
    log_line(line);
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.verdict == result.verdict) return outcome.code;
    }
    return OfflineCode::failed;
}

}  // namespace kiv::tile
