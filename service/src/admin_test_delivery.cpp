// The administrator proves a user's delivery methods before the rules count the user:
// a test code through Telegram (or the authenticator app), then the code typed back.
#include <mutex>
#include <string>
#include <utility>

#include "admin_config.h"
#include "auth_core.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/identity.h"
#include "kiv/machine_policy.h"
#include "log.h"
#include "kiv/secret.h"
#include "telegram.h"
#include "kiv/text.h"
#include "totp.h"

namespace kiv {
namespace {

constexpr const char* kSentMessage = "Verification code sent. Enter it and press Verify.";
constexpr const char* kTotpOnlyMessage = "Enter the current Google Authenticator code, then press Verify.";
constexpr const char* kTelegramFailedMessage =
    "Telegram delivery failed; enter the current Google Authenticator code, then press Verify.";
constexpr const char* kUserNotFound = "user was not found; save its settings first";
constexpr const char* kVerifiedMessage = "2FA settings verified and enabled for this user.";

// The stored configuration, checked (strictly or the lenient way), when it has a row for
// the user; else false with the answer's error text.
bool load_for_user(const std::string& user, bool strict, Json& config, std::string& error) {
    LoadedConfig loaded = load_config();
    if (!loaded.error.empty()) {
        error = loaded.error;
        return false;
    }
    config = std::move(loaded.config);
    if (!normalize_admin_config(config, error, strict)) return false;
    if (find_user_node(std::as_const(config), user) == nullptr) {
        error = kUserNotFound;
        return false;
    }
    return true;
}

Json totp_ready(const char* message) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["status"] = "totp_ready";
    answer["message"] = message;
    return answer;
}

}  // namespace

Json AuthCore::admin_send_test(const std::string& user) {
    if (trim_ascii(user).empty()) return admin_failure("select a user first");

    // Held through the Telegram requests too: other administrator actions wait for them.
    std::lock_guard<std::mutex> lock(config_mutex_);
    Json config;
    std::string error;
    if (!load_for_user(user, false, config, error)) return admin_failure(error);

    const Methods methods = resolve_methods(config, user);
    const bool telegram = methods.telegram_configured();
    const bool totp = methods.totp_configured();
    if (!telegram && !totp) return admin_failure("configure Telegram or Google Authenticator first");
    if (!telegram) return totp_ready(kTotpOnlyMessage);

    const CodeLimits limits = code_limits(config);
    const int ttl = limits.ttl_sec;
    std::string code = random_digits(limits.code_length);
    std::string text = computer_name() + "\nKIV-RDP settings verification (TTL " + std::to_string(ttl) + "s)\n" +
                       user + "\n" + code;

    // The Bot API server the sign-ins use: Group Policy's when it names one.
    Json endpoint_view = Json::object();
    if (const Json* api = config.find("telegram_api"); api != nullptr) endpoint_view["telegram_api"] = *api;
    apply_machine_policy(endpoint_view, read_machine_policy());
    const TelegramEndpoint endpoint = telegram_endpoint(endpoint_view);
    const bool delivered = telegram_send_to_chats(endpoint, methods.bot_token, methods.user_id, methods.group_id,
                                                  text, "Admin", "Telegram verification send failed", user);
    wipe(text);

    if (!delivered) {
        wipe(code);
        if (totp) return totp_ready(kTelegramFailedMessage);
        return admin_failure("Telegram did not accept the message");
    }
    admin_test_store_.replace(user, "", std::move(code), ttl, limits.max_attempts);
    log_line("Admin", "verification code sent ttl=" + std::to_string(ttl));
    Json answer = Json::object();
    answer["ok"] = true;
    answer["status"] = "sent";
    answer["ttl"] = ttl;
    answer["message"] = kSentMessage;
    return answer;
}

Json AuthCore::admin_verify_test(const std::string& user, const std::string& code) {
    if (trim_ascii(user).empty()) return admin_failure("select a user first");

    std::lock_guard<std::mutex> lock(config_mutex_);
    Json config;
    std::string error;
    ConfigWriteLock write_lock;
    if (!write_lock.acquire(error)) return admin_failure(error);
    if (!load_for_user(user, true, config, error)) return admin_failure(error);

    // The authenticator check here is the plain one: an administrator's test must not use
    // up the step that the user's next sign-in may need, nor count towards sign-in back-off.
    const Methods methods = resolve_methods(config, user);
    const bool totp_ok = methods.totp_configured() && verify_totp_at(methods.totp_secret, code, clock_());
    if (!totp_ok) {
        const Json result = admin_test_store_.verify(user, "", code);
        if (!json_bool(result, "ok", false)) return admin_failure(json_string(result, "reason", "invalid_code"));
    }

    bool matched = false;
    for (auto& [key, row] : ensure_object_member(config, "per_user").object_value) {
        if (identity_matches(json_string(row, "login", ""), user)) {
            row["verified"] = true;
            matched = true;
        }
    }
    if (!matched) return admin_failure(kUserNotFound);
    if (!normalize_admin_config(config, error, true)) return admin_failure(error);
    if (!save_config(config, error)) return admin_failure("cannot save verified settings: " + error);
    log_line("Admin", "2FA method verified for configured user");
    return admin_success(std::move(config), true, kVerifiedMessage);
}

}  // namespace kiv
