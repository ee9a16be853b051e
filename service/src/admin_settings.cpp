// AdminGet and AdminSave: the administrator window reads and writes the whole document.
#include <mutex>
#include <string>

#include "admin_config.h"
#include "auth_core.h"
#include "config_document.h"
#include "config_store.h"
#include "log.h"

namespace kiv {

Json AuthCore::admin_success(Json document, bool exists, const std::string& message) {
    const Json& auth = object_member_or_empty(document, "admin_auth");
    const bool configured = !json_string(auth, "username", "").empty() && !json_string(auth, "password_hash", "").empty();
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
    return answer;
}

Json AuthCore::admin_get() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    LoadedConfig loaded = config_cache_.load_copy();
    if (!loaded.error.empty()) return admin_failure(loaded.error);
    std::string error;
    if (!normalize_admin_config(loaded.config, error, false)) return admin_failure(error);
    return admin_success(std::move(loaded.config), loaded.exists(),
                         loaded.exists() ? "Settings loaded."
                                       : "No settings file yet - save to create a protected native configuration.");
}

Json AuthCore::admin_save(const Json* config) {
    if (config == nullptr) return admin_failure("configuration payload is missing");

    std::lock_guard<std::mutex> lock(config_mutex_);
    std::string error;
    ConfigWriteLock write_lock;
    if (!write_lock.acquire(error)) return admin_failure(error);
    LoadedConfig loaded = config_cache_.load_copy();
    if (!loaded.error.empty()) return admin_failure(loaded.error);
    Json document = *config;
    if (!document.is_object()) return admin_failure("configuration must be a JSON object");

    Json stored = loaded.exists() ? std::move(loaded.config) : default_config();
    if (loaded.exists() && !normalize_admin_config(stored, error, false)) return admin_failure(error);
    // A save never changes the administrator login: whatever the request carries is
    // replaced by the stored credentials (none when there is no file yet).
    if (const Json* auth = stored.find("admin_auth"); auth != nullptr) {
        document["admin_auth"] = *auth;
    } else {
        document["admin_auth"] = Json::object();
    }
    if (!normalize_admin_config(document, error, true)) return admin_failure(error);
    invalidate_unverified_method_changes(stored, document);
    // The rule lists and the checks follow the verification flags just cleared.
    if (!finish_admin_config(document, error, true)) return admin_failure(error);

    if (!save_config(document, error)) return admin_failure("cannot save configuration: " + error);
    log_line("Admin", "settings saved by local administrator");
    return admin_success(std::move(document), true, "Settings saved. Changes apply to the next sign-in request.");
}

}  // namespace kiv
