// The administrator proves a user's delivery methods before the rules count the user:
// a test code through Telegram (or the authenticator app), then the code typed back.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "admin_config.h"
#include "administration.h"
#include "code_message.h"
#include "kiv/config_document.h"
#include "kiv/directory_cache.h"
#include "kiv/directory_record.h"
#include "kiv/machine_policy.h"
#include "kiv/account_lookup.h"
#include "config_store.h"
#include "kiv/identity.h"
#include "kiv/protocol.h"
#include "log.h"
#include "kiv/secret.h"
#include "telegram.h"
#include "kiv/text.h"
#include "kiv/totp.h"

namespace kiv {
namespace {

constexpr const char* kSentMessage = "Verification code sent. Enter it and press Verify.";
constexpr const char* kTotpOnlyMessage = "Enter the current Google Authenticator code, then press Verify.";
constexpr const char* kTelegramFailedMessage =
    "Telegram delivery failed; enter the current Google Authenticator code, then press Verify.";
constexpr const char* kUserNotFound = "user was not found; save its settings first";
constexpr const char* kVerifiedMessage = "2FA settings verified and enabled for this user.";
constexpr const char* kDirectoryVerifiedMessage = "Code checked against the user's directory record.";

// The stored configuration, checked the lenient way (the lock-out guard is for changes of
// the switches and rows, which neither a test send nor a verification makes), when it has a
// row for the user; else false with the answer's error text.
bool load_for_user(const std::string& user, Json& config, std::string& error) {
    LoadedConfig loaded = load_config();
    if (!loaded.error.empty()) {
        error = loaded.error;
        return false;
    }
    config = std::move(loaded.config);
    // Stored rows with keys that can never verify stay: they fail their own check only.
    std::vector<UnusableTotpKey> unusable;
    if (!normalize_admin_config(config, error, false, &unusable)) return false;
    if (find_user_node(std::as_const(config), user) == nullptr) {
        error = kUserNotFound;
        return false;
    }
    return true;
}

enum class DirectoryUser { no, yes, unusable };

// In directory mode a domain user without a row in the file is proven against its directory
// record, read as the sign-ins read it (as the computer account): the test reaches exactly
// what the hosts would use. `config` becomes the document a decision for the user is made
// from; `tested` is the record's own row, which the window compares with the record before it
// writes "verified" there (the service only reads the directory).
DirectoryUser load_directory_user(DirectoryStore& directory, const std::string& user, Json& config, Json& tested,
                                  std::string& error) {
    Json document = config;
    apply_machine_policy(document, read_machine_policy());
    const DirectorySettings settings = directory_settings(document);
    if (!settings.mode) return DirectoryUser::no;
    std::optional<ResolvedAccount> account = resolve_account(utf8_to_wide(user));
    if (!account) account = directory.resolve_under_wine(settings, user);
    if (!account || is_local_account_domain(account->domain)) return DirectoryUser::no;
    const DirectoryAnswer answer =
        directory.lookup(settings, wide_to_utf8(account->sid), wide_to_utf8(account->qualified()));
    if (!answer.known || answer.source == DirectoryAnswer::Source::cache_file) {
        error = "the directory did not answer; try again when a domain controller is reachable";
        return DirectoryUser::unusable;
    }
    if (!answer.has_record) {
        error = "the user has no directory record; add it first";
        return DirectoryUser::unusable;
    }
    if (answer.verdict != RecordVerdict::usable) {
        error = std::string("the user's directory record cannot be used (") + record_verdict_name(answer.verdict) +
                ": " + answer.why + ")";
        return DirectoryUser::unusable;
    }
    tested = answer.row;
    config = directory_decision_document(document, wide_to_utf8(account->sid), &answer.row, answer.defaults);
    return DirectoryUser::yes;
}

// The file's row, else the directory record; false with the answer's error text.
bool load_for_test(DirectoryStore& directory, const std::string& user, Json& config, Json* tested, std::string& error) {
    if (load_for_user(user, config, error)) return true;
    if (error != kUserNotFound) return false;
    Json record;
    std::string why;
    switch (load_directory_user(directory, user, config, record, why)) {
        case DirectoryUser::no:
            return false;
        case DirectoryUser::unusable:
            error = why;
            return false;
        case DirectoryUser::yes:
            break;
    }
    error.clear();
    if (tested != nullptr) *tested = std::move(record);
    return true;
}

Json totp_ready(const char* message) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["status"] = "totp_ready";
    answer["message"] = message;
    return answer;
}

// What Telegram said about the refusal, for the window to show.
Json with_refusal(Json answer, const TelegramOutcome& refusal) {
    if (!refusal.description.empty()) answer["telegram_description"] = refusal.description;
    if (refusal.retry_after) answer["telegram_retry_after"] = *refusal.retry_after;
    return answer;
}

}  // namespace

Json Administration::admin_send_test(const std::string& user, std::optional<RequestDeadline> deadline) {
    if (!deadline) deadline = RequestDeadline::from_now(telegram_budget_ms());
    if (trim_ascii(user).empty()) return admin_failure("select a user first");

    // Held through the Telegram requests too: other administrator actions wait for them.
    std::lock_guard<std::mutex> lock(config_mutex_);
    Json config;
    std::string error;
    if (!load_for_test(directory_, user, config, nullptr, error)) return admin_failure(error);

    const Methods methods = resolve_methods(config, user);
    const bool telegram = methods.telegram_configured();
    const bool totp = methods.totp_configured();
    if (!telegram && !totp) return admin_failure("configure Telegram or Google Authenticator first");
    if (!telegram) return totp_ready(kTotpOnlyMessage);

    const CodeLimits limits = code_limits(config);
    if (!limits.adjusted.empty()) log_line("Admin", "stored settings out of range: " + limits.adjusted);
    const int ttl = limits.ttl_sec;
    std::string code = random_digits(limits.code_length);
    const Json* row = find_user_node(std::as_const(config), user);
    const std::string login = row != nullptr ? json_string(*row, "login", user) : user;
    std::string text = code_message(computer_name(), "KIV-RDP settings verification", ttl, login, code);

    // The Bot API server the sign-ins use: Group Policy's when it names one.
    const TelegramEndpoint endpoint = policy_telegram_endpoint(config);
    TelegramOutcome refusal;
    const bool delivered =
        telegram_send_to_chats(endpoint, methods.bot_token, methods.user_id, methods.group_id, text, "Admin",
                               "Telegram verification send failed", login, *deadline, &refusal);
    wipe(text);

    if (!delivered) {
        wipe(code);
        if (totp) return with_refusal(totp_ready(kTelegramFailedMessage), refusal);
        return with_refusal(admin_failure("Telegram did not accept the message"), refusal);
    }
    admin_test_store_.replace(user, "", std::move(code), ttl, limits.max_attempts);
    log_line("Admin", "verification code sent ttl=" + std::to_string(ttl));
    Json answer = Json::object();
    answer["ok"] = true;
    answer["status"] = protocol::kStatusSent;
    answer["ttl"] = ttl;
    answer["message"] = kSentMessage;
    return answer;
}

Json Administration::admin_verify_test(const std::string& user, const std::string& code) {
    if (trim_ascii(user).empty()) return admin_failure("select a user first");

    std::lock_guard<std::mutex> lock(config_mutex_);
    Json config;
    std::string error;
    ConfigWriteLock write_lock;
    if (!write_lock.acquire(error)) return admin_failure(error);
    // Lenient: the lock-out guard stops changes that would lock users out, and proving that
    // this user has a working method cannot lock this user out.
    Json tested;
    if (!load_for_test(directory_, user, config, &tested, error)) return admin_failure(error);

    // The authenticator check here is the plain one: an administrator's test must not use
    // up the step that the user's next sign-in may need, nor count towards sign-in back-off.
    const Methods methods = resolve_methods(config, user);
    const bool totp_ok = methods.totp_configured() && verify_totp_at(methods.totp_secret, code, clock_());
    if (!totp_ok) {
        const Json result = admin_test_store_.verify(user, "", code);
        if (!json_bool(result, "ok", false))
            return admin_failure(json_string(result, "reason", protocol::kInvalidCode));
    }

    if (tested.is_object()) {
        // Nothing is saved here: the window writes "verified" into the record, under its own
        // identity, if the record still holds what was tested.
        log_line("Admin", "2FA method verified for a directory user");
        Json answer = Json::object();
        answer["ok"] = true;
        answer["directory"] = true;
        answer["tested"] = std::move(tested);
        answer["method"] = totp_ok ? "totp" : "telegram";
        answer["message"] = kDirectoryVerifiedMessage;
        return answer;
    }
    bool matched = false;
    for (auto& [key, row] : ensure_object_member(config, "per_user").object_value) {
        if (identity_matches(json_string(row, "login", ""), user)) {
            row["verified"] = true;
            matched = true;
        }
    }
    if (!matched) return admin_failure(kUserNotFound);
    std::vector<UnusableTotpKey> unusable;
    if (!normalize_admin_config(config, error, false, &unusable)) return admin_failure(error);
    if (!save_shared(config, error)) return admin_failure("cannot save verified settings: " + error);
    log_line("Admin", "2FA method verified for configured user");
    Json answer = admin_success(std::move(config), true, kVerifiedMessage);
    // Which proof it was: the window tells the administrator what has been verified.
    answer["method"] = totp_ok ? "totp" : "telegram";
    return answer;
}

}  // namespace kiv
