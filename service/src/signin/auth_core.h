// AuthCore: the run-time state of the auth service and the one entry (dispatch) through
// which every pipe request reaches it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "directory_store.h"
#include "kiv/config_cache.h"
#include "kiv/policy_decision.h"
#include "json.h"
#include "otp_store.h"
#include "request_deadline.h"
#include "send_throttle.h"
#include "verify_backoff.h"
#include "kiv/scoped_override.h"

namespace kiv {

// How AdminAuthenticate checks a password against the stored hash string.
using PasswordCheck = std::function<bool(const std::string& password, const std::string& stored)>;

// Replaces that check for the lifetime of the scope (tests watch when and how often it
// runs), then puts the previous one back. The real one is AuthCore::verify_admin_password.
class TestOnlyScopedPasswordCheck : public ScopedOverride<std::shared_ptr<const PasswordCheck>> {
public:
    explicit TestOnlyScopedPasswordCheck(PasswordCheck check);
};

// Where a request came from, as the pipe server knows it (never as the request says).
struct RequestOrigin {
    // The server's end of the client's pipe; null when the request came some other way (the
    // self-tests, the command line), which no session fact can then spare.
    HANDLE pipe = nullptr;
    // When the request line was read (a GetTickCount64 value); absent: when dispatch is called.
    std::optional<std::uint64_t> received_tick_ms;
};

class AuthCore {
public:
    explicit AuthCore(UnixClock clock = system_clock());
    AuthCore(const AuthCore&) = delete;
    AuthCore& operator=(const AuthCore&) = delete;

    // Throws std::runtime_error family only for faults the pipe server turns into its
    // rejection answer (exhausted random source, memory).
    Json dispatch(const Json& request, const RequestOrigin& origin = {});
    // The same for a request the caller gives up, whose parts an action may take over.
    Json dispatch(Json&& request, const RequestOrigin& origin = {});
    // The same for a request line read at received_tick_ms (a GetTickCount64 value): the
    // time budget of RequestOtp and the test send runs from that moment.
    Json dispatch(Json&& request, std::uint64_t received_tick_ms);

    static Json error(const std::string& reason);
    static Json status(const std::string& status, int ttl, bool required);

    // --- sign-in ---
    Json get_policy(const SignInSubject& subject);
    // Without a deadline the budget runs from the call.
    Json issue(const SignInSubject& subject, const std::string& challenge_id,
               std::optional<RequestDeadline> deadline = std::nullopt);
    Json verify(const SignInSubject& subject, const std::string& code, const std::string& challenge_id);

    // --- administrator access and sessions ---
    Json admin_auth_status();
    Json admin_authenticate(const std::string& user, const std::string& password);
    Json admin_setup(const std::string& user, const std::string& password);
    Json admin_reset(const std::string& user, const std::string& password);
    // Session check: true (and the expiry slides) when the token names a live session.
    bool check_admin_session(const std::string& token);
    std::string create_admin_session();
    static bool make_admin_password_hash(const std::string& password, std::string& hash);
    static bool verify_admin_password(const std::string& password, const std::string& stored);
    static Json admin_failure(const std::string& message);

    // --- configuration editing and test delivery ---
    Json admin_get();
    Json admin_save(const Json* config);
    // The same with the request's document present, taken over.
    Json admin_save_document(Json document);
    static Json admin_success(Json document, bool exists, const std::string& message);
    Json admin_send_test(const std::string& user, std::optional<RequestDeadline> deadline = std::nullopt);
    Json admin_verify_test(const std::string& user, const std::string& code);
    // The chat that sent the pairing phrase to the bot of the user's row (or, with no user,
    // of the default target): read from the bot's recent updates, nothing is stored.
    Json admin_find_chat(const std::string& user, const std::string& phrase);

    // What a running service does beside answering, started once by the host before it
    // serves: the logon tile's snapshot kept beside the configuration after every change
    // (fallback_writer.h), and, on a thread of its own, the first sign-in's costs paid
    // before anyone signs in: the document decrypted and parsed, and the Bot API's
    // connection warmed when a bot is configured (warm_telegram_connection).
    static void start_background_work(const std::shared_ptr<AuthCore>& core);

    // Documents the sign-in requests' cache parsed from the file so far (ConfigCache::parses):
    // lets tests tell a document handed over by a save from one parsed again.
    std::uint64_t sign_in_config_parses() const { return config_cache_.parses(); }

    // What a sign-in decision is made from (see decision_view).
    struct DecisionView {
        std::shared_ptr<const ConfigSnapshot> snapshot;
        SignInSubject subject;
        // The answer that holds the user instead of a decision (an unusable directory record,
        // or no record at hand while the directory is away and fail_closed is on).
        std::optional<Json> held;
        // Decided from the directory: the account's SID, the settings and the steps read.
        bool directory = false;
        std::string sid;
        DirectorySettings settings;
        std::vector<long long> steps;
    };

private:
    // save_config for the administrator actions other than AdminSave (the login, a verified
    // method): the sign-in requests get the saved document at once, as a reader of the new
    // file would build it, instead of decrypting and parsing what was just written.
    bool save_shared(const Json& document, std::string& error);
    // The loaded document, or in directory mode for a domain account, that document with the
    // account's directory record standing in for its row.
    DecisionView decision_view(std::shared_ptr<const ConfigSnapshot> snapshot, const SignInSubject& subject);
    Json dispatch_request(const Json& request, Json* handed_over, const RequestOrigin& origin);
    // verify without its Event Log report; `methods` gets the user's methods once known.
    Json verify_code(const SignInSubject& subject, const std::string& code, const std::string& challenge_id,
                     std::string& methods);
    Json set_admin_credentials(bool reset, const std::string& user, const std::string& password);

    UnixClock clock_;
    DirectoryStore directory_;
    OtpStore signin_store_;
    OtpStore admin_test_store_;
    std::mutex config_mutex_;
    // The sign-in actions' documents, with the machine policy over them; administrator
    // actions load their own copies.
    ConfigCache config_cache_;
    // AdminGet's and AdminSave's: the file as the administrator saved it, no policy.
    ConfigCache admin_cache_{SnapshotRelease::background_thread, MachinePolicyUse::file_only};
    // Serialises AdminAuthenticate; taken before the configuration lock, never inside it.
    std::mutex password_mutex_;
    std::mutex session_mutex_;
    std::unordered_map<std::string, std::int64_t> sessions_;
    TotpReplayGuard totp_replay_;
    VerifyBackoff backoff_;
    SendThrottle send_throttle_;
    ChatSendLimit chat_limit_;
    // Held by sign-in verification from the hold check to the count of the guess; taken
    // after no other lock, and the stores' and the back-off's own locks nest inside it.
    std::mutex guess_mutex_;
};

}  // namespace kiv
