// Administrator login, password hashes and the short-lived administrator sessions.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_config.h"
#include "administration.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/identity.h"
#include "kiv/protocol.h"
#include "kiv/bcrypt_handle.h"
#include "kiv/event_log.h"
#include "service_log.h"
#include "kiv/secret.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr std::string_view kHashTag = "PBKDF2v1:";
constexpr unsigned long long kNewHashIterations = 260000;
constexpr unsigned long long kMinHashIterations = 100000;
constexpr unsigned long long kMaxHashIterations = 2000000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxPasswordBytes = 4096;
constexpr std::size_t kSessionRandomBytes = 32;
constexpr std::size_t kSessionTokenChars = 64;
constexpr std::int64_t kSessionLifetimeSec = 900;

bool random_fill(WipedBytes& out) {
    return BCRYPT_SUCCESS(
        BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// PBKDF2 with HMAC-SHA-256 over the password's bytes, into key (kKeyBytes long).
bool derive_key(const std::string& password, WipedBytes& salt, unsigned long long iterations, WipedBytes& key) {
    const UniqueBcryptAlgorithm provider = open_bcrypt_algorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!provider) return false;
    auto* password_bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(password.data()));
    return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(provider.get(), password_bytes, static_cast<ULONG>(password.size()),
                                                salt.data(), static_cast<ULONG>(salt.size()), iterations, key.data(),
                                                static_cast<ULONG>(key.size()), 0));
}

// A decimal count that fills the whole field and lies within the accepted range.
bool parse_iterations(std::string_view field, unsigned long long& iterations) {
    if (field.empty()) return false;
    unsigned long long value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
        if (value > kMaxHashIterations) return false;
    }
    if (value < kMinHashIterations) return false;
    iterations = value;
    return true;
}

std::string hex_token(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        token.push_back(kDigits[bytes[i] >> 4]);
        token.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return token;
}

void drop_expired(std::unordered_map<std::string, std::int64_t>& sessions, std::int64_t now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        it = it->second <= now ? sessions.erase(it) : std::next(it);
    }
}

struct AdminCredentials {
    std::string username;
    std::string password_hash;
    bool configured() const { return !username.empty() && !password_hash.empty(); }
};

AdminCredentials stored_credentials(const Json& normalized) {
    const Json& auth = object_member_or_empty(normalized, "admin_auth");
    return {json_string(auth, "username", ""), json_string(auth, "password_hash", "")};
}

// Loads the configuration and checks it the lenient way. On false `error` holds the
// answer text; `config` is the document as loaded, `normalized` its checked form.
bool load_checked(LoadedConfig& loaded, Json& normalized, std::string& error) {
    loaded = load_config();
    if (!loaded.error.empty()) {
        error = loaded.error;
        return false;
    }
    normalized = loaded.config;
    // A stored key that can never verify is the window's to mend, not a reason to refuse the
    // administrator's sign-in.
    std::vector<UnusableTotpKey> unusable;
    return normalize_admin_config(normalized, error, false, &unusable);
}

std::mutex& password_check_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const PasswordCheck>& password_check_slot() {
    static std::shared_ptr<const PasswordCheck> slot = std::make_shared<const PasswordCheck>(&verify_admin_password);
    return slot;
}

std::shared_ptr<const PasswordCheck> current_password_check() {
    std::lock_guard<std::mutex> lock(password_check_mutex());
    return password_check_slot();
}

struct CredentialsFlow {
    const char* save_failure_prefix;
    const char* session_failure;
    const char* log_text;
    const char* success_message;
};
constexpr CredentialsFlow kSetupFlow = {
    "cannot save administrator access: ", "administrator access saved but session creation failed",
    "administrator access configured", "Administrator access configured."};
constexpr CredentialsFlow kResetFlow = {
    "cannot reset administrator access: ", "administrator access reset but session creation failed",
    "administrator access reset by local administrator", "Administrator access reset. 2FA settings were preserved."};

Json session_answer(const std::string& token, const char* message) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["admin_session"] = token;
    answer["message"] = message;
    return answer;
}

}  // namespace

Json admin_failure(const std::string& message) { return protocol::admin_failure_answer(message); }

Administration::Administration(UnixClock clock, SignIn& sign_in, DirectoryStore& directory)
    : clock_(clock), sign_in_(sign_in), directory_(directory), admin_test_store_(clock), sessions_(clock) {}

bool make_admin_password_hash(const std::string& password, std::string& hash) {
    if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) return false;
    WipedBytes salt(kSaltBytes);
    WipedBytes key(kKeyBytes);
    if (!random_fill(salt) || !derive_key(password, salt, kNewHashIterations, key)) return false;
    std::string salt_text;
    std::string key_text;
    if (!base64_encode(salt.data(), salt.size(), salt_text) || !base64_encode(key.data(), key.size(), key_text)) {
        return false;
    }
    hash = std::string(kHashTag) + std::to_string(kNewHashIterations) + ":" + salt_text + ":" + key_text;
    wipe(key_text);
    return true;
}

bool verify_admin_password(const std::string& password, const std::string& stored) {
    if (password.empty()) return false;
    if (stored.size() <= kHashTag.size() || stored.compare(0, kHashTag.size(), kHashTag) != 0) return false;

    const std::string_view rest = std::string_view(stored).substr(kHashTag.size());
    const std::size_t first = rest.find(':');
    if (first == std::string_view::npos) return false;
    const std::size_t second = rest.find(':', first + 1);
    if (second == std::string_view::npos || rest.find(':', second + 1) != std::string_view::npos) return false;

    unsigned long long iterations = 0;
    if (!parse_iterations(rest.substr(0, first), iterations)) return false;

    WipedBytes salt;
    WipedBytes stored_key;
    if (!base64_decode(std::string(rest.substr(first + 1, second - first - 1)), salt.bytes()) || salt.size() < 1) {
        return false;
    }
    if (!base64_decode(std::string(rest.substr(second + 1)), stored_key.bytes()) || stored_key.size() != kKeyBytes) {
        return false;
    }
    WipedBytes derived(kKeyBytes);
    if (!derive_key(password, salt, iterations, derived)) return false;
    return equal_constant_time(derived.bytes(), stored_key.bytes());
}

std::string AdminSessions::create() {
    WipedBytes random(kSessionRandomBytes);
    if (!random_fill(random)) return {};
    std::string token = hex_token(random.data(), random.size());

    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    drop_expired(sessions_, now);
    sessions_[token] = now + kSessionLifetimeSec;
    return token;
}

bool AdminSessions::check(const std::string& token) {
    if (token.size() != kSessionTokenChars) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    drop_expired(sessions_, now);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    it->second = now + kSessionLifetimeSec;
    return true;
}

Json Administration::admin_auth_status() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    LoadedConfig loaded;
    Json normalized;
    std::string error;
    if (!load_checked(loaded, normalized, error)) return admin_failure(error);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["configured"] = stored_credentials(normalized).configured();
    return answer;
}

Json Administration::admin_authenticate(const std::string& user, const std::string& password) {
    // No stored hash is for a password this long; deriving one would only hold up the
    // administrators behind it.
    if (password.size() > kMaxPasswordBytes) {
        log_line("Admin", "administrator authentication rejected");
        report_event_utf8(KIV_EVENT_ADMIN_SIGNIN_REFUSED, {user});
        return admin_failure(protocol::kWrongAdminCredentials);
    }
    // Held to the end: password checks run one at a time, the only brake on guessing.
    // The configuration lock is held only while the stored login is copied, so the
    // derivation below holds up no other administrator action.
    std::lock_guard<std::mutex> password_lock(password_mutex_);
    AdminCredentials stored;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        LoadedConfig loaded;
        Json normalized;
        std::string error;
        if (!load_checked(loaded, normalized, error)) return admin_failure(error);
        stored = stored_credentials(normalized);
    }
    if (!stored.configured()) return admin_failure("administrator setup is required");

    // The derivation runs for a wrong login too, so that the time taken does not tell
    // whether the login was right.
    const std::shared_ptr<const PasswordCheck> check = current_password_check();
    const bool password_ok = (*check)(password, stored.password_hash);
    if (identity_matches(user, stored.username) && password_ok) {
        const std::string token = create_admin_session();
        if (token.empty()) return admin_failure("cannot create administrator session");
        log_line("Admin", "administrator authenticated");
        report_event_utf8(KIV_EVENT_ADMIN_SIGNIN_ACCEPTED, {stored.username});
        return session_answer(token, "Administrator authenticated.");
    }
    log_line("Admin", "administrator authentication rejected");
    report_event_utf8(KIV_EVENT_ADMIN_SIGNIN_REFUSED, {user});
    return admin_failure(protocol::kWrongAdminCredentials);
}

TestOnlyScopedPasswordCheck::TestOnlyScopedPasswordCheck(PasswordCheck check)
    : ScopedOverride(password_check_slot(), std::make_shared<const PasswordCheck>(std::move(check)),
                     &password_check_mutex()) {}

Json Administration::admin_setup(const std::string& user, const std::string& password) {
    return set_admin_credentials(false, user, password);
}

Json Administration::admin_reset(const std::string& user, const std::string& password) {
    return set_admin_credentials(true, user, password);
}

Json Administration::set_admin_credentials(bool reset, const std::string& user, const std::string& password) {
    const CredentialsFlow& flow = reset ? kResetFlow : kSetupFlow;
    const std::string login = trim_ascii(user);
    // A login without an account part would match no name at sign-in.
    if (login.empty() || !is_single_line_value(login, kMaxLoginBytes) || normalize_username(login).empty()) {
        return admin_failure("administrator login is invalid");
    }
    // The derivation is slow; it must not hold up other administrators.
    std::string hash;
    if (!make_admin_password_hash(password, hash)) {
        return admin_failure("administrator password must be 8 to 4096 characters");
    }

    std::lock_guard<std::mutex> lock(config_mutex_);
    std::string error;
    ConfigWriteLock write_lock;
    if (!write_lock.acquire(error)) return admin_failure(error);
    LoadedConfig loaded;
    Json normalized;
    if (!load_checked(loaded, normalized, error)) return admin_failure(error);
    if (!reset) {
        const AdminCredentials stored = stored_credentials(normalized);
        if (!stored.username.empty() || !stored.password_hash.empty()) {
            return admin_failure("administrator access is already configured");
        }
    }

    // Only the login changes: the document is written back as it was read, so users,
    // Telegram settings, switches and rule lists stay exactly as the administrator left them.
    Json document = std::move(loaded.config);
    Json& auth = ensure_object_member(document, "admin_auth");
    auth["username"] = login;
    auth["password_hash"] = hash;
    if (!save_shared(document, error)) return admin_failure(flow.save_failure_prefix + error);

    const std::string token = create_admin_session();
    if (token.empty()) return admin_failure(flow.session_failure);
    log_line("Admin", flow.log_text);
    return session_answer(token, flow.success_message);
}

}  // namespace kiv
