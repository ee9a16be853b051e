// The administrator window's actions: access and sessions (admin_access.cpp), reading and
// saving the document (admin_settings.cpp), proving a user's methods (admin_test_delivery.cpp)
// and pairing a chat (admin_find_chat.cpp). They share one configuration lock, held from
// loading the document to answering, so administrators never interleave their changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "directory_store.h"
#include "kiv/config_cache.h"
#include "json.h"
#include "otp_store.h"
#include "request_deadline.h"
#include "sign_in.h"
#include "kiv/scoped_override.h"

namespace kiv {

// How AdminAuthenticate checks a password against the stored hash string.
using PasswordCheck = std::function<bool(const std::string& password, const std::string& stored)>;

// Replaces that check for the lifetime of the scope (tests watch when and how often it
// runs), then puts the previous one back. The real one is verify_admin_password.
class TestOnlyScopedPasswordCheck : public ScopedOverride<std::shared_ptr<const PasswordCheck>> {
public:
    explicit TestOnlyScopedPasswordCheck(PasswordCheck check);
};

bool make_admin_password_hash(const std::string& password, std::string& hash);
bool verify_admin_password(const std::string& password, const std::string& stored);
// The answer of a refused administrator action.
Json admin_failure(const std::string& message);

// The short-lived administrator sessions. Their lock guards the table alone: it is taken
// inside the configuration lock at most, never around it.
class AdminSessions {
public:
    explicit AdminSessions(UnixClock clock) : clock_(std::move(clock)) {}
    AdminSessions(const AdminSessions&) = delete;
    AdminSessions& operator=(const AdminSessions&) = delete;

    // A new session's token; empty when the random source fails.
    std::string create();
    // True (and the expiry slides) when the token names a live session.
    bool check(const std::string& token);

private:
    UnixClock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> sessions_;
};

class Administration {
public:
    // Saved documents go to `sign_in` at once; `directory` is the sign-ins' own store, so a
    // test of a directory user reads the record as they do.
    Administration(UnixClock clock, SignIn& sign_in, DirectoryStore& directory);
    Administration(const Administration&) = delete;
    Administration& operator=(const Administration&) = delete;

    // --- access and sessions ---
    Json admin_auth_status();
    Json admin_authenticate(const std::string& user, const std::string& password);
    Json admin_setup(const std::string& user, const std::string& password);
    Json admin_reset(const std::string& user, const std::string& password);
    bool check_admin_session(const std::string& token) { return sessions_.check(token); }
    std::string create_admin_session() { return sessions_.create(); }

    // --- configuration editing and test delivery ---
    Json admin_get();
    Json admin_save(const Json* config);
    // The same with the request's document present, taken over.
    Json admin_save_document(Json document);
    Json admin_send_test(const std::string& user, std::optional<RequestDeadline> deadline = std::nullopt);
    Json admin_verify_test(const std::string& user, const std::string& code);
    // The chat that sent the pairing phrase to the bot of the user's row (or, with no user,
    // of the default target): read from the bot's recent updates, nothing is stored.
    Json admin_find_chat(const std::string& user, const std::string& phrase);

private:
    static Json admin_success(Json document, bool exists, const std::string& message);
    // save_config for the administrator actions other than AdminSave (the login, a verified
    // method): the sign-in requests get the saved document at once, as a reader of the new
    // file would build it, instead of decrypting and parsing what was just written.
    bool save_shared(const Json& document, std::string& error);
    Json set_admin_credentials(bool reset, const std::string& user, const std::string& password);

    UnixClock clock_;
    SignIn& sign_in_;
    DirectoryStore& directory_;
    OtpStore admin_test_store_;
    std::mutex config_mutex_;
    // AdminGet's and AdminSave's: the file as the administrator saved it, no policy.
    ConfigCache admin_cache_{SnapshotRelease::background_thread, MachinePolicyUse::file_only};
    // Serialises AdminAuthenticate; taken before the configuration lock, never inside it.
    std::mutex password_mutex_;
    AdminSessions sessions_;
};

}  // namespace kiv
