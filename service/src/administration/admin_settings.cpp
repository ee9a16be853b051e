// AdminGet and AdminSave: the administrator window reads and writes the whole document.
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "admin_config.h"
#include "administration.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"
#include "kiv/machine_policy.h"
#include "kiv/policy_index.h"
#include "log.h"

namespace kiv {
namespace {

// The rows of the saved document whose keys can never verify, each either stored as it is
// (named in the log and the answer, so it does not block saving the others) or new with this
// save (refused). False with the refusal in `error`.
bool check_unusable_keys(const std::vector<UnusableTotpKey>& unusable, const UserRows& stored_rows, std::string& named,
                         std::string& error) {
    for (const UnusableTotpKey& row : unusable) {
        const Json* stored = stored_rows.same_account_row(row.login);
        const bool unchanged =
            stored != nullptr && canonical_totp_text(json_string_view(*stored, "totp_secret")) == row.key;
        if (!unchanged) {
            error = "invalid Google Authenticator secret for " + row.login + ": " + row.problem;
            return false;
        }
        log_line("Admin", "Google Authenticator key of " + row.login + " can never verify: " + row.problem);
        named += (named.empty() ? "" : ", ") + row.login;
    }
    return true;
}

// The stored rows that answer for one account together, for the log and the window: a
// document written before saves refused them still loads, and the strictest row decides.
std::string same_account_report(const UserRows& rows) {
    std::string report;
    for (const auto& [first, second] : rows.same_account_pairs()) {
        report += (report.empty() ? "" : " ") + std::string("The users \"") + first + "\" and \"" + second +
                  "\" are the same account: the stricter of them decides sign-ins; keep one of them.";
    }
    return report;
}

}  // namespace

Json Administration::admin_success(Json document, bool exists, const std::string& message) {
    const Json& auth = object_member_or_empty(document, "admin_auth");
    const bool configured =
        !json_string(auth, "username", "").empty() && !json_string(auth, "password_hash", "").empty();
    // The stored login and hash never leave the service; the window only learns whether
    // they are set.
    Json public_auth = Json::object();
    public_auth["configured"] = configured;
    document["admin_auth"] = std::move(public_auth);

    Json answer = Json::object();
    answer["ok"] = true;
    answer["exists"] = exists;
    answer["message"] = message;
    answer["config"] = std::move(document);
    // What Group Policy sets wins over the document for every decision: the window shows
    // those settings as managed.
    answer["managed"] = managed_settings(read_machine_policy());
    return answer;
}

Json Administration::admin_get() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    const CachedConfig loaded = admin_cache_.load();
    if (!loaded.error.empty()) return admin_failure(loaded.error);
    const bool exists = loaded.state == ConfigState::ok;
    Json document = loaded.snapshot->document();
    // Read at the nearest bound by every reader; said here so that the administrator learns
    // what the file holds and that the next save stores the bound.
    const std::string adjusted = code_limits(document).adjusted;
    std::string error;
    std::vector<UnusableTotpKey> unusable;
    // Read from the stored rows, before normalising merges the rows of one spelling.
    const std::string same_account = exists ? same_account_report(loaded.snapshot->index().rows()) : std::string();
    if (!(exists && loaded.snapshot->normalized()) && !normalize_admin_config(document, error, false, &unusable))
        return admin_failure(error);
    std::string message =
        exists ? "Settings loaded." : "No settings file yet - save to create a protected native configuration.";
    if (!adjusted.empty()) {
        log_line("Admin", "stored settings out of range: " + adjusted);
        message += " Out of range in the stored file, read at the nearest allowed value: " + adjusted + ".";
    }
    if (!same_account.empty()) {
        log_line("Admin", same_account);
        message += " " + same_account;
    }
    return admin_success(std::move(document), exists, message);
}

Json Administration::admin_save(const Json* config) {
    if (config == nullptr) return admin_failure("configuration payload is missing");
    return admin_save_document(*config);
}

Json Administration::admin_save_document(Json document) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    std::string error;
    ConfigWriteLock write_lock;
    if (!write_lock.acquire(error)) return admin_failure(error);
    const CachedConfig loaded = admin_cache_.load();
    if (!loaded.error.empty()) return admin_failure(loaded.error);
    if (!document.is_object()) return admin_failure("configuration must be a JSON object");

    // What this service saved last is normalised already and is read in place; anything
    // else (no file, a file another writer stored) is normalised in a copy of its own.
    const bool exists = loaded.state == ConfigState::ok;
    const bool in_place = exists && loaded.snapshot->normalized();
    Json own;
    if (!in_place) {
        own = exists ? loaded.snapshot->document() : default_config();
        std::vector<UnusableTotpKey> stored_unusable;
        if (exists && !normalize_admin_config(own, error, false, &stored_unusable)) return admin_failure(error);
    }
    const Json& stored = in_place ? loaded.snapshot->document() : own;
    // A save never changes the administrator login: whatever the request carries is
    // replaced by the stored credentials (none when there is no file yet).
    if (const Json* auth = stored.find("admin_auth"); auth != nullptr) {
        document["admin_auth"] = *auth;
    } else {
        document["admin_auth"] = Json::object();
    }
    // Checked before normalising, which would merge two spellings of one login into one row
    // and keep only one of their chats.
    if (const UserRows incoming(document); !incoming.same_account_pairs().empty()) {
        const auto& [first, second] = incoming.same_account_pairs().front();
        return admin_failure(same_account_refusal(first, second));
    }
    std::vector<UnusableTotpKey> unusable;
    if (!prepare_admin_config(document, error, &unusable)) return admin_failure(error);
    // The rows are found once, for the check and for the sign-in index: from here on only
    // verification flags and the rule lists change.
    DocumentWithRows saving(std::move(document));
    Json& normalized = saving.document();
    std::string unusable_named;
    if (in_place) {
        if (!check_unusable_keys(unusable, loaded.snapshot->index().rows(), unusable_named, error))
            return admin_failure(error);
        invalidate_unverified_method_changes(loaded.snapshot->index(), normalized);
    } else {
        const PolicyIndex stored_index(stored);
        if (!check_unusable_keys(unusable, stored_index.rows(), unusable_named, error)) return admin_failure(error);
        invalidate_unverified_method_changes(stored_index, normalized);
    }
    // The rule lists and the checks follow the verification flags just cleared. Finishing
    // only now refuses exactly what finishing before the clearing as well would: clearing
    // leaves the switches alone and can only lower the count of verified rows.
    if (!finish_admin_config(normalized, error, true)) {
        // The only refusals left at this step are the lock-out guard's.
        report_event_utf8(KIV_EVENT_LOCKOUT_REFUSED, {error});
        return admin_failure(error);
    }

    // The answer's copy of the document is made while the document is sealed and written;
    // both only read it.
    std::future<Json> answer_copy;
    try {
        answer_copy = std::async(std::launch::async, [&normalized] { return Json(normalized); });
    } catch (const std::system_error&) {
        // No thread to spare: the copy is made afterwards.
    }
    const bool copying = answer_copy.valid();
    SavedConfig saved;
    const bool written = save_config(normalized, error, &saved);
    Json answer = copying ? answer_copy.get() : Json();
    if (!written) return admin_failure("cannot save configuration: " + error);
    log_line("Admin", "settings saved by local administrator");
    report_event(KIV_EVENT_CONFIG_SAVED, {});
    if (!copying) answer = normalized;
    // Both caches get what was written: the next sign-in decides from it at once instead of
    // decrypting and parsing the file again.
    sign_in_.remember_saved(
        saved.path, saved.file,
        admin_cache_.remember(saved.path, saved.file, saved.text, saved.reads_back, std::move(saving)));
    std::string message = "Settings saved. Changes apply to the next sign-in request.";
    if (!unusable_named.empty()) {
        message += " The Google Authenticator key of " + unusable_named + " can never verify; enter a new one.";
    }
    return admin_success(std::move(answer), true, message);
}

bool Administration::save_shared(const Json& document, std::string& error) {
    SavedConfig saved;
    if (!save_config(document, error, &saved)) return false;
    // What a request reading the new file would parse: the document itself when its text
    // reads back as exactly it, else that text.
    Json shared;
    if (saved.reads_back) {
        shared = document;
    } else {
        try {
            shared = Json::parse(saved.text);
        } catch (const std::runtime_error&) {
            return true;  // left to the next reader, which fails on it as it would have
        }
    }
    if (shared.is_object()) {
        sign_in_.remember_saved(saved.path, saved.file, std::make_shared<const ConfigSnapshot>(std::move(shared)));
    }
    return true;
}

}  // namespace kiv
