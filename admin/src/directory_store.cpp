/*
 * Backs an editor for per-account records kept in a directory container: it lists them page by
 * page, looks one up, and creates, changes, verifies or deletes them through one
 * DirectoryEnrolment. Record text becomes a DirectoryEntry in read_entry, and record_problem
 * judges whether that entry can decide for its account. Edits take the entry the caller holds, and
 * its stored values travel with each update beside the new text, so callers keep the entry a
 * successful call hands back. Paging keeps its position in cookie_, which starts with first_page.
 * Failures return false, or null from open, with a sentence for the user in error.
 */
#include "directory_store.h"

#include <algorithm>
#include <ctime>
#include <cwctype>
#include <map>

#include "kiv/config_document.h"
#include "kiv/directory_record.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// The window works at a person's pace; a slow controller may take a while to answer.
constexpr unsigned kEditorWaitMs = 20000;
// Names for a page are asked for this many SIDs at a time, so no filter grows without bound.
constexpr std::size_t kNamesPerSearch = 100;

// Both sides pass through record_methods before their text is compared, so a row that also carries
// the verified flag can be compared with one that doesn't.
bool same_methods(const Json& a, const Json& b) { return record_methods(a).dump() == record_methods(b).dump(); }

// Used to compare distinguished names, which the directory treats without regard to case.
std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The CN of a record's DN: its SID.
std::string record_sid(const std::wstring& dn) {
    // rfind with position 0 matches at the very start only, so this is a prefix test. A DN that
    // starts otherwise yields an empty SID.
    if (dn.rfind(L"CN=", 0) != 0) return {};
    const std::size_t comma = dn.find(L',');
    // The three characters of "CN=" are skipped. For "CN=S-1-5,OU=x" the comma is at 8, so 8 - 3 =
    // 5 characters are taken: "S-1-5". Without a comma the rest of the string is the SID.
    return wide_to_utf8(dn.substr(3, comma == std::wstring::npos ? std::wstring::npos : comma - 3));
}

// Fills the parts of an entry that come from the msDS-Settings values. The SID, login, display
// name and problem are left for the caller to set. The lookup key is lower case, so callers that
// build a DirectoryObject by hand must use "msds-settings" too.
void read_entry(DirectoryEntry& entry, const DirectoryObject& object) {
    entry.stored =
        object.values.count("msds-settings") ? object.values.at("msds-settings") : std::vector<std::string>();
    // A readable record has exactly one value. With none or several, the raw values stay in
    // entry.stored and the parsed fields keep what the entry already held.
    if (entry.stored.size() != 1) return;
    try {
        // Rejecting duplicate keys means a text that names "revoked" twice, say, is not read as
        // either of its two meanings. The exception ends in the empty catch below, and the raw
        // text is still in entry.stored.
        const Json parsed = Json::parse(entry.stored.front(), Json::DuplicateKeys::reject);
        if (!parsed.is_object()) return;
        entry.row = record_methods(parsed);
        // Set separately because row is rebuilt from the methods alone; a record without the flag
        // reads as unverified.
        entry.row["verified"] = json_bool(parsed, "verified", false);
        entry.revoked = json_bool(parsed, "revoked", false);
        entry.enrolled_by = json_string(parsed, "enrolled_by", "");
        const Json* at = parsed.find("enrolled_at");
        entry.enrolled_at = at != nullptr && at->is_number() ? static_cast<long long>(at->number_value) : 0;
    } catch (const std::exception&) {
    }
}

// Why a record cannot decide for its account (empty when it can): what check_record says of a
// record found for an account that exists.
std::string record_problem(const DirectoryEntry& entry, bool reference_matches,
                           const std::vector<std::string>& settings, const std::vector<std::string>& steps) {
    // The account reference is handed over as a SID: the entry's own when the caller matched the
    // DN, an empty string when it didn't. That lets check_record compare SIDs without knowing
    // about DNs.
    const DirectoryRecord checked = check_record(entry.sid, wide_to_utf8(entry.login), settings,
                                                 reference_matches ? entry.sid : std::string(), steps);
    // Only these two verdicts count as a problem; any other gives the empty string.
    if (checked.verdict == RecordVerdict::refused || checked.verdict == RecordVerdict::damaged) {
        return std::string(record_verdict_name(checked.verdict)) + ": " + checked.why;
    }
    return {};
}

}  // namespace

std::wstring store_label(bool directory_mode, const std::wstring& container) {
    return directory_mode ? L"Directory: " + container : L"This computer";
}

// Returns null when the enrolment can't be opened, with the reason in error. On success the editor
// owns the enrolment, and its methods all work through it.
std::unique_ptr<DirectoryEditor> DirectoryEditor::open(const DirectoryServerChoice& server,
                                                       const std::wstring& container, std::string& error) {
    std::unique_ptr<DirectoryEnrolment> enrolment = DirectoryEnrolment::open(server, container, kEditorWaitMs, error);
    if (!enrolment) return nullptr;
    return std::unique_ptr<DirectoryEditor>(new DirectoryEditor(std::move(enrolment)));
}

// Restarts the listing from the top, whatever page was reached before.
bool DirectoryEditor::first_page(std::vector<DirectoryEntry>& entries, std::string& error) {
    cookie_.clear();
    started_ = true;
    return page(entries, error);
}

bool DirectoryEditor::next_page(std::vector<DirectoryEntry>& entries, std::string& error) {
    // An empty cookie means the last page has been read or the listing failed, so the answer is
    // success with no entries. Passing the empty cookie on would start again at the first page.
    if (!started_ || cookie_.empty()) {
        entries.clear();
        return true;
    }
    return page(entries, error);
}

// Reads one page in three steps: the records, then the accounts their SIDs name, then one entry
// per record with both joined. list_page takes cookie_ and leaves in it the position of the
// following page.
bool DirectoryEditor::page(std::vector<DirectoryEntry>& entries, std::string& error) {
    entries.clear();
    DirectoryConnection& connection = enrolment_->connection();
    std::vector<std::pair<std::wstring, DirectoryObject>> found;
    // The filter leaves out the fleet settings object, which is not a record for an account.
    const DirectoryOutcome listed = connection.list_page(
        enrolment_->container(),
        L"(&(objectClass=" + utf8_to_wide(kRecordClass) + L")(!(cn=" + kFleetSettingsName + L")))",
        {L"msDS-Settings", L"msDS-ObjectReference", L"msDS-Integer"}, kDirectoryPageSize, cookie_, found);
    if (!listed.ok()) {
        // Drops the position, so a later next_page returns an empty page and only first_page
        // starts the listing again.
        cookie_.clear();
        error = "The records could not be listed: " + enrolment_->sentence(listed);
        return false;
    }
    // The accounts of the page, a bounded number of SIDs per search.
    struct Account {
        std::wstring login, display_name, dn;
    };
    std::map<std::string, Account> accounts;
    std::vector<std::string> sids;
    // Kept parallel to found: sids[i] belongs to found[i], and the last loop relies on that.
    for (const auto& item : found) sids.push_back(record_sid(item.first));
    std::wstring naming_context;
    connection.default_naming_context(naming_context);
    // For 250 records this makes three searches, over indexes 0-99, 100-199 and 200-249; std::min
    // stops the last one at the end of the list.
    for (std::size_t at = 0; at < sids.size(); at += kNamesPerSearch) {
        std::wstring filter = L"(|";
        for (std::size_t i = at; i < std::min(sids.size(), at + kNamesPerSearch); ++i) {
            filter += L"(objectSid=" + ldap_filter_value(utf8_to_wide(sids[i])) + L")";
        }
        filter += L")";
        std::vector<std::pair<std::wstring, DirectoryObject>> users;
        connection.search_all(naming_context, filter, {L"objectSid", L"sAMAccountName", L"displayName"}, users);
        for (auto& [dn, user] : users) {
            if (user.binary["objectsid"].empty()) continue;
            // objectSid arrives as bytes, while a record is named by the SID's text. Converting it
            // here gives the map the same key as entry.sid.
            accounts[sid_text_from_binary(user.binary["objectsid"].front())] = {
                enrolment_->domain() + L"\\" + utf8_to_wide(user.first("samaccountname").value_or("")),
                utf8_to_wide(user.first("displayname").value_or("")), dn};
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        DirectoryObject& object = found[i].second;
        DirectoryEntry entry;
        entry.sid = sids[i];
        read_entry(entry, object);
        const auto account = accounts.find(entry.sid);
        // With no account found, the SID stands in for the login so the row can still be
        // identified.
        entry.login = account != accounts.end() ? account->second.login : utf8_to_wide(entry.sid);
        if (account != accounts.end()) entry.display_name = account->second.display_name;
        const std::wstring reference = utf8_to_wide(object.first("msds-objectreference").value_or(""));
        // The record must point at the account that now holds its SID. If the account's DN is no
        // longer the one in the reference, this is false and record_problem is given an empty
        // reference.
        const bool reference_matches = account != accounts.end() && lower(reference) == lower(account->second.dn);
        entry.problem = account == accounts.end()
                            ? std::string("no account has this SID any more")
                            : record_problem(entry, reference_matches, object.values["msds-settings"],
                                             object.values["msds-integer"]);
        entries.push_back(std::move(entry));
    }
    return true;
}

// Walks all pages with a cookie of its own, so a count doesn't move the position that next_page
// continues from. If a later page fails, counts holds the sums so far and the return is false.
bool DirectoryEditor::count(Counts& counts, std::string& error) {
    counts = Counts{};
    std::string cookie;
    do {
        std::vector<std::pair<std::wstring, DirectoryObject>> found;
        const DirectoryOutcome listed = enrolment_->connection().list_page(
            enrolment_->container(),
            L"(&(objectClass=" + utf8_to_wide(kRecordClass) + L")(!(cn=" + kFleetSettingsName + L")))",
            {L"msDS-Settings"}, kDirectoryPageSize, cookie, found);
        if (!listed.ok()) {
            error = "The records could not be counted: " + enrolment_->sentence(listed);
            return false;
        }
        for (const auto& item : found) {
            DirectoryEntry entry;
            read_entry(entry, item.second);
            ++counts.records;
            // A revoked record still adds to records but not to verified, even when its flag is
            // set.
            if (json_bool(entry.row, "verified", false) && !entry.revoked) ++counts.verified;
        }
    } while (!cookie.empty());
    return true;
}

// Anything but a single definite find is reported as an error, with the typed text in front of the
// reason.
bool DirectoryEditor::find_user(const std::wstring& typed, DirectoryAccount& account, std::string& error) {
    std::string why;
    if (enrolment_->find_account(typed, account, why) == AccountFinding::found) return true;
    error = wide_to_utf8(typed) + ": " + why;
    return false;
}

// A missing record is not an error: the call returns true with exists false and entry untouched,
// so check exists before using entry.
bool DirectoryEditor::entry_of(const DirectoryAccount& account, DirectoryEntry& entry, bool& exists,
                               std::string& error) {
    StoredRecord stored;
    const DirectoryOutcome read = enrolment_->read_record(enrolment_->record_dn(account.sid), stored, exists);
    if (!read.ok()) {
        error = wide_to_utf8(account.login) + ": " + enrolment_->sentence(read);
        return false;
    }
    if (!exists) return true;
    entry = DirectoryEntry{};
    entry.sid = account.sid;
    entry.login = account.login;
    entry.display_name = account.display_name;
    // Wraps the stored values in the form a listing delivers, so read_entry serves both ways of
    // loading.
    DirectoryObject object;
    object.values["msds-settings"] = stored.settings;
    read_entry(entry, object);
    entry.problem = record_problem(entry, lower(stored.reference) == lower(account.dn), stored.settings, stored.steps);
    return true;
}

// Creates a record under the account's SID, stamped with the caller and the current time. It
// starts unverified whatever flag the row carries, since no code has been proven for it yet.
bool DirectoryEditor::add(const DirectoryAccount& account, const Json& row, DirectoryEntry& added, std::string& error) {
    Json record = record_methods(row);
    record["verified"] = false;
    const std::string text = record_settings_text(account.sid, record, wide_to_utf8(enrolment_->caller()),
                                                  static_cast<long long>(std::time(nullptr)), false);
    const DirectoryOutcome made = enrolment_->create_record(enrolment_->record_dn(account.sid), account.dn, text);
    if (!made.ok()) {
        error = wide_to_utf8(account.login) + ": " + enrolment_->sentence(made);
        return false;
    }
    added = DirectoryEntry{};
    added.sid = account.sid;
    added.login = account.login;
    added.display_name = account.display_name;
    added.row = record;
    added.enrolled_by = wide_to_utf8(enrolment_->caller());
    // The new text is kept as the stored value, so a following edit can pass it to update_record
    // without reading the record first.
    added.stored = {text};
    DirectoryObject object;
    object.values["msds-settings"] = added.stored;
    read_entry(added, object);
    return true;
}

// Shared last step of edit and mark_verified. With new_enrolment the record is stamped with the
// caller and the current time; otherwise the entry's existing name and time are written back.
bool DirectoryEditor::write(DirectoryEntry& entry, const Json& row, bool revoked, bool new_enrolment,
                            std::string& error) {
    const std::string by = new_enrolment ? wide_to_utf8(enrolment_->caller()) : entry.enrolled_by;
    const long long at = new_enrolment ? static_cast<long long>(std::time(nullptr)) : entry.enrolled_at;
    const std::string text = record_settings_text(entry.sid, row, by, at, revoked);
    const DirectoryOutcome changed = enrolment_->update_record(enrolment_->record_dn(entry.sid), entry.stored, text);
    if (!changed.ok()) {
        error = wide_to_utf8(entry.login) + ": " + enrolment_->sentence(changed);
        return false;
    }
    // Parses the text just written, so stored, row and revoked match the directory and a second
    // write starts from the right old values.
    DirectoryObject object;
    object.values["msds-settings"] = {text};
    read_entry(entry, object);
    return true;
}

// Changing the methods counts as a new enrolment: the record loses its verified flag and gets a
// new stamp. If only revoked changes from false to true, a verified record stays verified and
// keeps its enroller and time.
bool DirectoryEditor::edit(DirectoryEntry& entry, const Json& row, bool revoked, std::string& error) {
    Json record = record_methods(row);
    const bool changed = !same_methods(record, entry.row);
    // A code was proven for the old target and key only.
    record["verified"] = !changed && json_bool(entry.row, "verified", false);
    return write(entry, record, revoked, changed, error);
}

bool DirectoryEditor::remove(const DirectoryEntry& entry, std::string& error) {
    const DirectoryOutcome removed = enrolment_->delete_record(enrolment_->record_dn(entry.sid));
    // A record that is already gone is what the caller wanted, so it counts as success.
    if (removed.ok() || removed.status == DirectoryStatus::no_such_object) return true;
    error = wide_to_utf8(entry.login) + ": " + enrolment_->sentence(removed);
    return false;
}

// Sets the verified flag after a successful test. tested holds the methods the code was sent to,
// and they must equal those now in the directory.
bool DirectoryEditor::mark_verified(DirectoryEntry& entry, const Json& tested, std::string& error) {
    // Read again: another administrator may have re-pointed the record since the test.
    StoredRecord stored;
    bool exists = false;
    const DirectoryOutcome read = enrolment_->read_record(enrolment_->record_dn(entry.sid), stored, exists);
    if (!read.ok() || !exists) {
        error = wide_to_utf8(entry.login) + ": " +
                (read.ok() ? std::string("the record is gone") : enrolment_->sentence(read));
        return false;
    }
    DirectoryEntry current = entry;
    DirectoryObject object;
    object.values["msds-settings"] = stored.settings;
    read_entry(current, object);
    if (!same_methods(current.row, tested)) {
        error = wide_to_utf8(entry.login) +
                ": the record's target or key changed since the code was sent; send a new test code";
        // Hands back the record as just read, so the caller can show the current methods and test
        // those.
        entry = current;
        return false;
    }
    Json record = record_methods(current.row);
    record["verified"] = true;
    // The write must start from the values read a moment ago, not the caller's older ones. Passing
    // the re-read revoked flag keeps a revocation made in the meantime, and false for
    // new_enrolment keeps the enroller and time.
    entry = current;
    return write(entry, record, current.revoked, false, error);
}

// True only when the import ran to its end with no failed row; report is filled either way, so the
// caller can show details after a false.
bool DirectoryEditor::import_host_rows(const Json& config, bool dry_run, ImportReport& report) {
    report = import_rows(*enrolment_, config, dry_run);
    return !report.stopped && report.failed == 0;
}

bool DirectoryEditor::fleet_defaults(Json& defaults, std::string& error) {
    StoredRecord stored;
    bool exists = false;
    const DirectoryOutcome read = enrolment_->read_record(enrolment_->fleet_settings_dn(), stored, exists);
    if (!read.ok()) {
        error = "The fleet's defaults could not be read: " + enrolment_->sentence(read);
        return false;
    }
    // A missing settings object is read as an empty list of values, not as an error. The ::kiv::
    // prefix is needed because the member of the same name hides the free function.
    defaults = ::kiv::fleet_defaults(exists ? stored.settings : std::vector<std::string>());
    return true;
}

bool DirectoryEditor::set_fleet_defaults(const Json& defaults, std::string& error) {
    StoredRecord stored;
    bool exists = false;
    // One outcome carries both steps: a failed read skips the update and ends in the same error as
    // a failed update.
    DirectoryOutcome outcome = enrolment_->read_record(enrolment_->fleet_settings_dn(), stored, exists);
    // Unlike reading, writing needs the object to be there; it is not created here.
    if (outcome.ok() && !exists) {
        error = "The fleet's settings object is missing: a domain administrator runs --directory prepare.";
        return false;
    }
    if (outcome.ok()) {
        outcome =
            enrolment_->update_record(enrolment_->fleet_settings_dn(), stored.settings, fleet_settings_text(defaults));
    }
    if (!outcome.ok()) {
        error = "The fleet's defaults were not changed: " + enrolment_->sentence(outcome);
        return false;
    }
    return true;
}

}  // namespace kiv
