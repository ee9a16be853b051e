/*
 * Decides from a local cache of directory records how a sign-in is to be judged while the
 * directory cannot be asked. offline_directory_view first returns no view for sign-ins that
 * directory mode does not govern, then finds the account's record by SID, or by login if the name
 * did not resolve. A record that is absent, out of date or of another verdict than "usable" or
 * "none" holds the sign-in. Otherwise directory_decision_document merges the record with the
 * file's settings into a document for the decision.
 */
#include "kiv/directory_cache.h"

#include <windows.h>

#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/identity.h"
#include "kiv/policy_decision.h"
#include "kiv/policy_index.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"

namespace kiv {

DirectorySettings directory_settings(const Json& config) {
    const Json& section = object_member_or_empty(config, "directory");
    DirectorySettings settings;
    settings.mode = json_bool(section, "mode", false);
    settings.container = json_string(section, "container", "");
    settings.server = json_string(section, "server", "");
    const Json* days = section.find(kDirectoryCacheDays.key);
    // A number out of range is moved to the nearest bound without a note, unlike in code_limits.
    settings.cache_days = days != nullptr && days->is_number()
                              ? nearest_in_range(kDirectoryCacheDays, days->number_value).value
                              : kDirectoryCacheDays.fallback;
    return settings;
}

std::wstring directory_cache_path() {
    std::wstring path = configured_config_path();
    const std::size_t slash = path.find_last_of(L"\\/");
    // Keeps the folder with its slash, so the cache lies beside the config file. A path without a
    // slash is erased whole, which leaves the bare file name.
    path.erase(slash == std::wstring::npos ? 0 : slash + 1);
    return path + L"directory-cache.json";
}

std::optional<CachedDirectoryRecord> cached_directory_record(const Json& cache, const std::string& sid,
                                                             std::int64_t now, int cache_days) {
    // No days: the administrator wants no record to decide without the directory.
    if (cache_days <= 0) return std::nullopt;
    const Json& entry = object_member_or_empty(object_member_or_empty(cache, "records"), sid);
    const Json* at = entry.find("at");
    if (at == nullptr || !at->is_number()) return std::nullopt;
    CachedDirectoryRecord record;
    record.at = static_cast<std::int64_t>(at->number_value);
    // A record from the future (a clock set back) is as unknown as an old one.
    if (record.at > now || now - record.at > static_cast<std::int64_t>(cache_days) * 86400) return std::nullopt;
    // A record without a verdict reads as damaged, so offline_directory_view holds the sign-in and
    // does not take the row as usable.
    record.verdict = json_string(entry, "verdict", "damaged");
    record.row = object_member_or_empty(entry, "row");
    record.defaults = object_member_or_empty(entry, "defaults");
    if (const Json* steps = entry.find("steps")) {
        for (const Json& step : steps->array_or_empty()) {
            if (step.is_number()) record.steps.push_back(static_cast<long long>(step.number_value));
        }
    }
    return record;
}

// Goes through the records one by one and returns the first whose login matches in normalised
// form. A login that normalises to nothing is turned away first, so it cannot match a record that
// has no login.
std::string cached_directory_sid(const Json& cache, const std::string& login) {
    const std::string wanted = normalize_identity(login);
    if (wanted.empty()) return {};
    for (const auto& [sid, entry] : object_member_or_empty(cache, "records").object_value) {
        if (normalize_identity(json_string(entry, "login", "")) == wanted) return sid;
    }
    return {};
}

Json directory_decision_document(const Json& config, const std::string& sid, const Json* row, const Json& defaults) {
    // Everything but the file's rows, which the record stands in for: a copy of those would
    // make every directory decision cost as much as the local file is long.
    Json document = Json::object();
    if (config.is_object()) {
        for (const auto& [name, value] : config.object_value) {
            if (name != "per_user") document[name] = value;
        }
    }
    // Both references stay valid while further members are added, because the map does not move
    // its elements.
    Json& rows = document["per_user"];
    rows = Json::object();
    Json& telegram = document["default_telegram"];
    telegram = Json::object();
    // The record's defaults take the place of the file's own, and a name the record lacks becomes
    // an empty string.
    for (const char* name : {"bot_token", "user_id", "group_id"}) telegram[name] = json_string(defaults, name, "");
    if (row == nullptr || !row->is_object()) return document;
    // Keyed by the SID: the shared record of used authenticator codes is kept per row key.
    rows[sid] = *row;
    // Only a verified row puts its login among the enabled users, after those the file already
    // lists.
    if (json_bool(*row, "verified", false)) {
        Json& enabled = ensure_object_member(document, "rules")["enabled_users"];
        if (!enabled.is_array()) enabled = Json::array();
        enabled.array_value.push_back(json_string(*row, "login", ""));
    }
    return document;
}

bool is_local_account_domain(const std::wstring& domain) {
    return normalize_identity(wide_to_utf8(domain)) == normalize_identity(computer_name());
}

// Judged by the typed form alone: anna, \anna and .\anna name no other domain, while OTHER\anna
// does unless OTHER is this computer. An @ anywhere counts as another domain.
bool names_other_domain(const std::string& user) {
    const std::wstring typed = utf8_to_wide(user);
    if (typed.find(L'@') != std::wstring::npos) return true;
    const std::size_t slash = typed.find_first_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0) return false;
    const std::wstring domain = typed.substr(0, slash);
    return domain != L"." && !is_local_account_domain(domain);
}

std::optional<OfflineDirectoryView> offline_directory_view(const PolicyIndex& index, const Json& cache,
                                                           const SignInSubject& subject, std::int64_t now) {
    const Json& config = index.document();
    const DirectorySettings settings = directory_settings(config);
    if (!settings.mode) return std::nullopt;
    OfflineDirectoryView view;
    std::string sid;
    if (!subject.account) {
        if (!names_other_domain(subject.user)) return std::nullopt;
        // With the domain away Windows may not resolve the name: the record cached for that
        // login still decides, as the service's does.
        sid = cached_directory_sid(cache, subject.user);
        if (sid.empty()) {
            view.held = true;
            // Set where no record was found, so the caller can tell this from a record that exists
            // but whose verdict holds the sign-in.
            view.for_want_of_record = true;
            view.why = "the name resolves to no account";
            return view;
        }
    } else {
        if (is_local_account_domain(subject.account->domain)) return std::nullopt;
        // Accounts the rules never ask are never held by a record either (as in the service).
        if (index.exempt(*subject.account, subject.account_groups)) return std::nullopt;
        sid = wide_to_utf8(subject.account->sid);
    }
    // Comes before the cache is read, so a console sign-in that is not to be asked needs no
    // record.
    if (subject.console_session && requires_remote_only(config)) return std::nullopt;
    const std::optional<CachedDirectoryRecord> record = cached_directory_record(cache, sid, now, settings.cache_days);
    if (!record) {
        view.held = true;
        view.for_want_of_record = true;
        view.why = "no cached directory record";
        return view;
    }
    if (record->verdict != "usable" && record->verdict != "none") {
        view.held = true;
        view.why = "the cached directory record is " + record->verdict;
        return view;
    }
    // With the verdict "none" no row is passed on, so the document has an empty per_user and the
    // file's settings and the record's defaults decide.
    view.document = directory_decision_document(config, sid, record->verdict == "usable" ? &record->row : nullptr,
                                                record->defaults);
    view.why = "cached directory record";
    return view;
}

}  // namespace kiv
