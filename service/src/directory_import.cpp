// Moving a host's enrolment into the directory. Every row is checked against the directory
// before anything is written; a record already in the directory is never replaced (the
// directory is the fleet's, a host's file may be older), so a second run writes nothing.
#include "directory_import.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clock.h"
#include "kiv/directory_record.h"
#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/directory_enrolment.h"
#include "kiv/identity.h"
#include "kiv/machine_policy.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// Import talks to the directory from a console, not at a sign-in: a slow controller may take
// its time, within reason.
constexpr unsigned kImportWaitMs = 20000;

enum ImportExit : int { kImportOk = 0, kImportFailed = 1, kImportUsage = 2 };

constexpr const char* kMethodMembers[] = {"user_id", "group_id", "bot_token"};

// The record members that say what a record does; who enrolled it and when do not count
// when an import asks whether the directory already holds what it would write.
constexpr const char* kComparedMembers[] = {"v",         "sid",         "user_id",  "group_id",
                                            "bot_token", "totp_secret", "verified", "revoked"};

// This host's directory switches: the local configuration under Group Policy, as the
// service reads them.
DirectorySettings host_directory_settings() {
    Json document = load_config().config;
    if (!document.is_object()) document = Json::object();
    apply_machine_policy(document, read_machine_policy());
    return directory_settings(document);
}

// The row as the record carries it: the row's own targets and key, nothing of the host's
// defaults (the fleet has defaults of its own).
Json record_row(const Json& row) {
    Json copied = Json::object();
    for (const char* name : kMethodMembers) {
        const Json* value = row.find(name);
        copied[name] = value != nullptr && value->is_string() ? value->string_value : std::string();
    }
    const Json* secret = row.find("totp_secret");
    copied["totp_secret"] = secret != nullptr && secret->is_string() ? canonical_totp_text(secret->string_value) : "";
    return copied;
}

bool same_methods(const Methods& a, const Methods& b) {
    return a.bot_token == b.bot_token && a.user_id == b.user_id && a.group_id == b.group_id &&
           a.totp_secret == b.totp_secret;
}

bool same_record(const std::vector<std::string>& stored, const std::string& wanted) {
    if (stored.size() != 1) return false;
    try {
        const Json a = Json::parse(stored.front());
        const Json b = Json::parse(wanted);
        for (const char* name : kComparedMembers) {
            const Json* x = a.find(name);
            const Json* y = b.find(name);
            if ((x == nullptr) != (y == nullptr)) return false;
            if (x != nullptr && x->dump() != y->dump()) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct Counts {
    int written = 0;
    int unchanged = 0;
    int kept = 0;
    int left_out = 0;
    int failed = 0;
};

}  // namespace

int run_directory_import(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "--dry-run")) {
        err << "usage: --directory import <config.json> [--dry-run]\n";
        return kImportUsage;
    }
    const bool dry_run = words.size() == 3;
    const LoadedConfig source = load_config_file(utf8_to_wide(words[1]));
    if (source.state != ConfigState::ok) {
        err << "cannot read " << words[1] << ": "
            << (source.state == ConfigState::missing ? std::string("no such file") : source.error) << '\n';
        return kImportFailed;
    }
    const Json& config = source.config;

    const DirectorySettings settings = host_directory_settings();
    std::string error;
    std::unique_ptr<DirectoryEnrolment> directory =
        DirectoryEnrolment::open(DirectoryServerChoice{utf8_to_wide(settings.server), DcRole::any},
                                 utf8_to_wide(settings.container), kImportWaitMs, error);
    if (!directory) {
        err << error << '\n';
        return kImportFailed;
    }
    out << (dry_run ? "dry run, nothing is written: " : "") << "directory " << wide_to_utf8(directory->container())
        << " on " << wide_to_utf8(directory->server()) << ", as " << wide_to_utf8(directory->caller()) << '\n';

    // The fleet's default target stands where the host's stood for rows without their own.
    StoredRecord fleet;
    bool fleet_exists = false;
    const DirectoryOutcome fleet_read = directory->read_record(directory->fleet_settings_dn(), fleet, fleet_exists);
    if (!fleet_read.ok()) {
        err << "cannot read the fleet's defaults: " << directory->sentence(fleet_read) << '\n';
        return kImportFailed;
    }
    Json fleet_document = Json::object();
    fleet_document["default_telegram"] = fleet_defaults(fleet_exists ? fleet.settings : std::vector<std::string>{});

    const std::string enrolled_by = wide_to_utf8(directory->caller());
    const std::int64_t now = unix_seconds_now();
    std::map<std::string, std::string> imported_sids;  // SID -> the login of the row that took it
    Counts counts;
    for (const auto& [key, row] : object_member_or_empty(config, "per_user").object_value) {
        const std::string login = row.is_object() ? json_string(row, "login", key) : key;
        if (!row.is_object()) {
            out << "left out  " << login << ": not a user row\n";
            ++counts.left_out;
            continue;
        }
        DirectoryAccount account;
        std::string why;
        const AccountFinding finding = directory->find_account(utf8_to_wide(login), account, why);
        if (finding == AccountFinding::failed) {
            err << login << ": " << why << '\n';
            return kImportFailed;
        }
        if (finding != AccountFinding::found) {
            out << "left out  " << login << ": " << why << '\n';
            ++counts.left_out;
            continue;
        }
        const std::string name = wide_to_utf8(account.login);
        if (const auto taken = imported_sids.find(account.sid); taken != imported_sids.end()) {
            out << "left out  " << login << ": the row " << taken->second << " is for the same account (" << name
                << ")\n";
            ++counts.left_out;
            continue;
        }
        imported_sids.emplace(account.sid, login);

        Json copied = record_row(row);
        // A code was proven to reach what the host would use; in the directory the row may
        // reach something else (the fleet's default chat or bot instead of the host's).
        const bool same = same_methods(methods_of_row(config, &row), methods_of_row(fleet_document, &copied));
        copied["verified"] = json_bool(row, "verified", false) && same;
        const std::string text = record_settings_text(account.sid, copied, enrolled_by, now, false);
        const char* verified_text = copied["verified"].bool_value ? "verified"
                                    : json_bool(row, "verified", false)
                                        ? "unverified (its target or key changes with the fleet's defaults)"
                                        : "unverified";

        const std::wstring dn = directory->record_dn(account.sid);
        StoredRecord stored;
        bool exists = false;
        const DirectoryOutcome read = directory->read_record(dn, stored, exists);
        if (!read.ok()) {
            err << name << ": " << directory->sentence(read) << '\n';
            return kImportFailed;
        }
        if (exists) {
            if (same_record(stored.settings, text)) {
                out << "unchanged " << name << ": the directory holds this record already\n";
                ++counts.unchanged;
            } else {
                out << "kept      " << name << ": enrolled in the directory with other values, left as it is\n";
                ++counts.kept;
            }
            continue;
        }
        if (dry_run) {
            out << "would add " << name << " (" << login << "), " << verified_text << '\n';
            ++counts.written;
            continue;
        }
        const DirectoryOutcome made = directory->create_record(dn, account.dn, text);
        if (!made.ok()) {
            err << name << ": " << directory->sentence(made) << '\n';
            // A refusal repeats for every row: stop at the first rather than list it 300 times.
            if (made.status == DirectoryStatus::denied || made.status == DirectoryStatus::unreachable ||
                made.status == DirectoryStatus::no_such_object) {
                return kImportFailed;
            }
            ++counts.failed;
            continue;
        }
        out << "added     " << name << " (" << login << "), " << verified_text << '\n';
        ++counts.written;
    }
    out << (dry_run ? "would add " : "added ") << counts.written << ", unchanged " << counts.unchanged
        << ", kept as enrolled " << counts.kept << ", left out " << counts.left_out << ", failed " << counts.failed
        << '\n';
    return counts.failed == 0 ? kImportOk : kImportFailed;
}

}  // namespace kiv
