/*
 * Copies the user rows of a host's configuration into directory records. import_rows reads the
 * fleet's defaults first, then takes each row through account lookup, a check for duplicates, a
 * fresh judgement of its verified mark and a look at the existing record, and creates a record
 * where there is none. Existing records are not changed, so an import can be repeated. Each row
 * leaves a line in the report and a count, unless an error ends the run; then stopped is set and
 * the remaining rows are not tried.
 */
#include "kiv/fleet_import.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kiv/config_document.h"
#include "kiv/directory_record.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// The record members that say what a record does; who enrolled it and when do not count
// when an import asks whether the directory already holds what it would write.
constexpr const char* kComparedMembers[] = {"v",         "sid",         "user_id",  "group_id",
                                            "bot_token", "totp_secret", "verified", "revoked"};

// Compares what a row comes to once defaults are applied: the bot, both chats and the key. A
// difference in any of them means that an earlier proof no longer covers the row.
bool same_methods(const Methods& a, const Methods& b) {
    return a.bot_token == b.bot_token && a.chat_id == b.chat_id && a.group_chat_id == b.group_chat_id &&
           a.totp_secret == b.totp_secret;
}

// Compares the parsed members and not the raw text, which differs on every run because it holds
// the time of enrolment. A member missing on both sides counts as equal, one missing on a single
// side does not. Text that can't be parsed counts as different, so such a record is reported as
// kept.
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

}  // namespace

std::string ImportReport::summary(bool dry_run) const {
    return std::string(dry_run ? "would add " : "added ") + std::to_string(added) + ", unchanged " +
           std::to_string(unchanged) + ", kept as enrolled " + std::to_string(kept) + ", left out " +
           std::to_string(left_out) + ", failed " + std::to_string(failed);
}

// A dry run does the same lookups and reads as a real one and leaves out the create alone, so its
// report can differ from the real run where a create fails or the directory changes in between.
ImportReport import_rows(DirectoryEnrolment& directory, const Json& config, bool dry_run) {
    ImportReport report;
    // The fleet's default target stands where the host's stood for rows without their own.
    StoredRecord fleet;
    bool fleet_exists = false;
    const DirectoryOutcome fleet_read = directory.read_record(directory.fleet_settings_dn(), fleet, fleet_exists);
    if (!fleet_read.ok()) {
        report.lines.push_back({"cannot read the fleet's defaults: " + directory.sentence(fleet_read), true});
        report.stopped = true;
        return report;
    }
    Json fleet_document = Json::object();
    // Missing fleet settings are no error: an empty list makes fleet_defaults return empty
    // strings, and rows are then judged against a fleet without a default target.
    fleet_document["default_telegram"] = fleet_defaults(fleet_exists ? fleet.settings : std::vector<std::string>{});

    const std::string enrolled_by = wide_to_utf8(directory.caller());
    const long long now = static_cast<long long>(std::time(nullptr));
    std::map<std::string, std::string> imported_sids;  // SID -> the login of the row that took it
    for (const auto& [key, row] : object_member_or_empty(config, "per_user").object_value) {
        // The map key serves as the login when the row has none, and also names an entry that is
        // not an object at all.
        const std::string login = row.is_object() ? json_string(row, "login", key) : key;
        if (!row.is_object()) {
            report.lines.push_back({"left out  " + login + ": not a user row"});
            ++report.left_out;
            continue;
        }
        DirectoryAccount account;
        std::string why;
        const AccountFinding finding = directory.find_account(utf8_to_wide(login), account, why);
        // Here the directory itself did not answer properly, so the run ends. The other results
        // below concern this one login, and the row is just left out.
        if (finding == AccountFinding::failed) {
            report.lines.push_back({login + ": " + why, true});
            report.stopped = true;
            return report;
        }
        if (finding != AccountFinding::found) {
            report.lines.push_back({"left out  " + login + ": " + why});
            ++report.left_out;
            continue;
        }
        const std::string name = wide_to_utf8(account.login);
        // Two rows can spell one account differently, such as anna and CORP\anna, so they are
        // matched by SID. The first row in the map's order wins. Without this check a dry run
        // would count both as added, since it creates no record for the second one to find.
        if (const auto taken = imported_sids.find(account.sid); taken != imported_sids.end()) {
            report.lines.push_back(
                {"left out  " + login + ": the row " + taken->second + " is for the same account (" + name + ")"});
            ++report.left_out;
            continue;
        }
        // Noted before the record is read or created, so a later row for the same account is left
        // out even if this one fails.
        imported_sids.emplace(account.sid, login);

        // The row's own targets and key, nothing of the host's defaults: the fleet has its own.
        Json copied = record_methods(row);
        // A code was proven to reach what the host would use; in the directory the row may
        // reach something else (the fleet's default chat or bot instead of the host's).
        const bool same = same_methods(methods_of_row(config, &row), methods_of_row(fleet_document, &copied));
        copied["verified"] = json_bool(row, "verified", false) && same;
        const std::string text = record_settings_text(account.sid, copied, enrolled_by, now, false);
        // Tells a row that lost its mark in this import from one that was not verified before, so
        // the administrator can see whom the move affects.
        const char* verified_text = copied["verified"].bool_value ? "verified"
                                    : json_bool(row, "verified", false)
                                        ? "unverified (its target or key changes with the fleet's defaults)"
                                        : "unverified";

        const std::wstring dn = directory.record_dn(account.sid);
        StoredRecord stored;
        bool exists = false;
        const DirectoryOutcome read = directory.read_record(dn, stored, exists);
        if (!read.ok()) {
            report.lines.push_back({name + ": " + directory.sentence(read), true});
            report.stopped = true;
            return report;
        }
        if (exists) {
            // Both cases leave the directory as it is; the comparison decides just how the row is
            // reported and counted.
            if (same_record(stored.settings, text)) {
                report.lines.push_back({"unchanged " + name + ": the directory holds this record already"});
                ++report.unchanged;
            } else {
                report.lines.push_back(
                    {"kept      " + name + ": enrolled in the directory with other values, left as it is"});
                ++report.kept;
            }
            continue;
        }
        if (dry_run) {
            report.lines.push_back({"would add " + name + " (" + login + "), " + verified_text});
            // Counted as added in a dry run too; summary then words the number as "would add".
            ++report.added;
            continue;
        }
        const DirectoryOutcome made = directory.create_record(dn, account.dn, text);
        // Other failures, such as a record that appeared since the read above, concern this row
        // alone: they are counted as failed and the import goes on.
        if (!made.ok()) {
            report.lines.push_back({name + ": " + directory.sentence(made), true});
            // A refusal repeats for every row: stop at the first rather than list it 300 times.
            if (made.status == DirectoryStatus::denied || made.status == DirectoryStatus::unreachable ||
                made.status == DirectoryStatus::no_such_object) {
                report.stopped = true;
                return report;
            }
            ++report.failed;
            continue;
        }
        report.lines.push_back({"added     " + name + " (" + login + "), " + verified_text});
        ++report.added;
    }
    return report;
}

}  // namespace kiv
