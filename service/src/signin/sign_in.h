// The logon tile's requests (GetPolicy, RequestOtp, VerifyOtp) and what they keep between
// requests: the pending codes, the guards against guessing and flooding, and the documents
// they decide from. Administrator actions reach none of it except through remember_saved.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

namespace kiv {

class SignIn {
public:
    // `directory` is shared with the administrator's test of a directory user, so that the
    // test reads records exactly as sign-ins do.
    SignIn(UnixClock clock, DirectoryStore& directory);
    SignIn(const SignIn&) = delete;
    SignIn& operator=(const SignIn&) = delete;

    Json get_policy(const SignInSubject& subject);
    // Without a deadline the budget runs from the call.
    Json issue(const SignInSubject& subject, const std::string& challenge_id,
               std::optional<RequestDeadline> deadline = std::nullopt);
    Json verify(const SignInSubject& subject, const std::string& code, const std::string& challenge_id);

    // A document an administrator action has just written: the next sign-in decides from it
    // at once instead of decrypting and parsing the file again.
    void remember_saved(const std::wstring& path, const std::string& file, std::shared_ptr<const ConfigSnapshot> saved);

    // What a running service does beside answering, started once by the host before it
    // serves: the logon tile's snapshot kept beside the configuration after every change
    // (fallback_writer.h), and, on a thread of its own, the first sign-in's costs paid
    // before anyone signs in: the document decrypted and parsed, and the Bot API's
    // connection warmed when a bot is configured (warm_telegram_connection).
    static void start_background_work(const std::shared_ptr<SignIn>& sign_in);

    // Documents parsed from the file so far (ConfigCache::parses): lets tests tell a
    // document handed over by a save from one parsed again.
    std::uint64_t config_parses() const { return config_cache_.parses(); }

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
    // The loaded document, or in directory mode for a domain account, that document with the
    // account's directory record standing in for its row.
    DecisionView decision_view(std::shared_ptr<const ConfigSnapshot> snapshot, const SignInSubject& subject);
    // verify without its Event Log report; `methods` gets the user's methods once known.
    Json verify_code(const SignInSubject& subject, const std::string& code, const std::string& challenge_id,
                     std::string& methods);

    UnixClock clock_;
    DirectoryStore& directory_;
    OtpStore store_;
    // The documents of the sign-in requests, with the machine policy over them.
    ConfigCache config_cache_;
    TotpReplayGuard totp_replay_;
    VerifyBackoff backoff_;
    SendThrottle send_throttle_;
    ChatSendLimit chat_limit_;
    // Held by verification from the hold check to the count of the guess; taken after no
    // other lock, and the stores' and the back-off's own locks nest inside it.
    std::mutex guess_mutex_;
};

}  // namespace kiv
