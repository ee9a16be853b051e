// The words of the service pipe and the shapes of its requests and answers. The service,
// the logon tile, the administrator window and the setup program all speak through this
// header, so that a renamed action or reason cannot reach one program and miss another.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace kiv::protocol {

// --- actions ---
inline constexpr char kGetPolicy[] = "GetPolicy";
inline constexpr char kRequestOtp[] = "RequestOtp";
inline constexpr char kVerifyOtp[] = "VerifyOtp";
inline constexpr char kAdminAuthStatus[] = "AdminAuthStatus";
inline constexpr char kAdminAuthenticate[] = "AdminAuthenticate";
inline constexpr char kAdminSetup[] = "AdminSetup";
inline constexpr char kAdminReset[] = "AdminReset";
inline constexpr char kAdminGet[] = "AdminGet";
inline constexpr char kAdminSave[] = "AdminSave";
inline constexpr char kAdminSendTestOtp[] = "AdminSendTestOtp";
inline constexpr char kAdminVerifyTestOtp[] = "AdminVerifyTestOtp";
inline constexpr char kAdminFindChat[] = "AdminFindChat";
// Every administrator action's name starts so; their refusals carry "ok" false.
inline constexpr char kAdminPrefix[] = "Admin";

// --- reasons of refused sign-in requests ("reason", and "error" in the error shape) ---
inline constexpr char kServiceUnavailable[] = "service_unavailable";
inline constexpr char kInvalidRequest[] = "invalid_request";
inline constexpr char kInvalidChallenge[] = "invalid_challenge";
inline constexpr char kPolicyError[] = "policy_error";
inline constexpr char kNoMethod[] = "2fa_not_configured";
inline constexpr char kUnknownAccount[] = "unknown_account";
inline constexpr char kResendCooldown[] = "resend_cooldown";
inline constexpr char kTelegramNotConfigured[] = "telegram_not_configured";
inline constexpr char kTelegramSendFailed[] = "telegram_send_failed";
// Directory mode: no record at hand while the directory does not answer (fail_closed holds).
inline constexpr char kDirectoryUnavailable[] = "directory_unavailable";
// ... and of a refused code, at sign-in and in the administrator's test.
inline constexpr char kNoSession[] = "no_session";
inline constexpr char kExpired[] = "expired";
inline constexpr char kNoAttempts[] = "no_attempts";
inline constexpr char kInvalidCode[] = "invalid_code";
// A right authenticator code that has signed in before: told apart from a typo for the
// administrator (log, Event Log); the tile shows it as a wrong code.
inline constexpr char kReplayedCode[] = "replayed_code";
inline constexpr char kInvalidFormat[] = "invalid_format";
// The code could not be checked (the shared record of used codes was busy or unusable): not
// a wrong code, and never counted as one.
inline constexpr char kCodeNotChecked[] = "code_not_checked";

// --- "status" of a code request ---
inline constexpr char kStatusSent[] = "sent";
inline constexpr char kStatusSkipped[] = "skipped";
inline constexpr char kStatusTotpAvailable[] = "totp_available";
inline constexpr char kStatusError[] = "error";

// --- administrator errors a client steers by (the others are shown as they come) ---
inline constexpr char kSessionRequired[] = "administrator authentication required";
inline constexpr char kWrongAdminCredentials[] = "invalid administrator login or password";

// --- requests ---

// What a sign-in request says about the user. Names are UTF-8.
struct SignInFields {
    std::string username;
    std::vector<std::string> groups;
    std::string challenge_id;  // RequestOtp and VerifyOtp
    std::string code;          // VerifyOtp
    // A remote client handed the credential over; the member is sent only when true.
    bool remote_credential = false;
};
Json get_policy_request(const SignInFields& fields);
Json request_otp_request(const SignInFields& fields);
Json verify_otp_request(const SignInFields& fields);

// What an administrator request carries; an empty text, and a null document, is left out.
struct AdminFields {
    std::string username;
    std::string code;
    std::string password;
    std::string admin_session;
    const Json* config = nullptr;
};
Json admin_request(const char* action, const AdminFields& fields);

// --- answers ---

// The refusal of a sign-in request: required, status "error", error and reason.
Json error_answer(const std::string& reason);
// A code request's outcome; ttl only when positive.
Json status_answer(const std::string& status, int ttl, bool required);
// A code that was not accepted: ok false and the reason.
Json code_refusal_answer(const std::string& reason);
// An administrator action's refusal.
Json admin_failure_answer(const std::string& message);

}  // namespace kiv::protocol
