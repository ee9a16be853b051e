// Built-in checks an administrator can run on the target machine from a command prompt.
#include "self_test.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin_config.h"
#include "auth_core.h"
#include "kiv/config_document.h"
#include "kiv/identity.h"
#include "json.h"
#include "kiv/pipe_client.h"
#include "kiv/protocol.h"
#include "kiv/win_handle.h"
#include "otp_store.h"
#include "pipe_server.h"

namespace kiv {
namespace {

// The pipe self-test sends its first request without waiting for its server thread to open the
// pipe, so the client has to keep trying. With the 20 ms retry pause set in exchange(), 100 tries
// allow about two seconds of pauses.
constexpr int kOpenTries = 100;

// --- fixtures ---
constexpr const char* kSelfTestUser = "DOMAIN\\Alice";
constexpr const char* kTileA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kTileB = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr const char* kTileC = "c9a646d3-9c61-4cb7-bfcd-ee2522c8f633";
constexpr const char* kOldBotToken = "111111:self-test-old-token";
constexpr const char* kNewBotToken = "222222:self-test-new-token";
constexpr const char* kThirdBotToken = "333333:self-test-third-token";
constexpr const char* kTotpSecret = "JBFHX9CSUMMI2IFV";  // 16 base32 characters, 10 bytes
// Made outside this program (PBKDF2-HMAC-SHA-256, 260000 iterations, salt 10..1f) for
// kEarlierPassword, the way an earlier version stored it.
constexpr const char* kEarlierPassword = "Earlier-Admin-Passw0rd";
constexpr const char* kEarlierHash =
    "PBKDF2v1:260000:EBESExQVFhcYGRobHB0eHw==:p+cvDNkckuJdosvXCtlR+cv04A8ujRe65SMcyO0BB0k=";
constexpr const char* kCurrentPassword = "Current-Admin-Passw0rd";

// A missing "ok" reads as true here and as false in accepted(), so an answer without that member
// satisfies neither helper and fails the check either way. The reason is compared too, because a
// refusal for another cause would hide a broken rule.
bool rejected_with(const Json& result, const char* reason) {
    return !json_bool(result, "ok", true) && json_string(result, "reason", "") == reason;
}
bool accepted(const Json& result) { return json_bool(result, "ok", false); }
// Stricter than json_bool with a default: a member that is absent or not a boolean does not count
// as false. The pipe test needs this, since an answer lacking "required" must not pass for one
// saying that no second factor is required.
bool member_is_false(const Json& object, const char* key) {
    const Json* member = object.find(key);
    return member != nullptr && member->is_bool() && !member->bool_value;
}

// One exchange on the service pipe. When expected_server_pid is not 0 the answer counts
// only if that process holds the server end, so a self-test cannot mistake another
// server on the same name (the installed service) for its own.
bool exchange(const Json& request, Json& response, DWORD expected_server_pid) {
    PipeClientOptions options;
    options.pipe_name = kServicePipeName;
    options.connect_attempts = kOpenTries;
    options.busy_wait_ms = 100;
    options.retry_pause_ms = 20;
    options.expected_server_pid = expected_server_pid;
    const PipeExchangeResult answer = pipe_exchange(request.dump(), options);
    if (!answer.ok()) return false;
    try {
        // The parsed value is assigned after parse has succeeded, so a malformed line leaves the
        // caller's response as it was. A failed exchange and malformed JSON both come back as
        // plain false.
        response = Json::parse(answer.line);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// True when some server already offers the pipe (busy or waiting for a client).
bool pipe_already_served() {
    // The 1 is a timeout in milliseconds; 0 would select the server's default wait instead. A pipe
    // that exists but has no free instance fails with a timeout, so failure alone does not mean
    // the name is unused. Errors other than the two below count as served, which makes the caller
    // stay off the name when in doubt.
    if (WaitNamedPipeW(kServicePipeName, 1)) return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_BAD_PATHNAME;
}

// Token and verified flag are the parts that vary, so after two rows for one login are merged,
// those two values tell which row won.
Json self_test_user_row(const char* key_login, const char* bot_token, bool verified) {
    Json row = Json::object();
    row["login"] = key_login;
    row["bot_token"] = bot_token;
    row["user_id"] = "100";
    row["verified"] = verified;
    return row;
}

// Used twice: as it stands it must normalize, and with require_for_all_users added it must be
// refused. Because both cases start from the same document, the difference in outcome comes from
// that one flag.
Json per_user_admin_document() {
    Json document = default_config();
    Json& global = document["global"];
    global["enabled"] = true;
    global["admin_2fa_enabled"] = true;
    Json row = Json::object();
    row["login"] = "DOMAIN\\Admin";
    row["totp_secret"] = kTotpSecret;
    row["verified"] = true;
    document["per_user"]["1"] = std::move(row);
    return document;
}

// Both the stored hash and a freshly made one are tried with the right password and with one extra
// character. Without the wrong tries, a verifier that accepted everything would pass.
bool legacy_and_new_hashes_verify() {
    if (!verify_admin_password(kEarlierPassword, kEarlierHash)) return false;
    if (verify_admin_password(std::string(kEarlierPassword) + "!", kEarlierHash)) return false;
    std::string hash;
    if (!make_admin_password_hash(kCurrentPassword, hash)) return false;
    return verify_admin_password(kCurrentPassword, hash) &&
           !verify_admin_password(std::string(kCurrentPassword) + "x", hash);
}

}  // namespace

// Passing 0 switches off the server process check, so an answer from any process holding the pipe
// counts, including the installed service.
bool pipe_exchange_for_test(const Json& request, Json& response) { return exchange(request, response, 0); }

int run_self_test() {
    OtpStore store;
    // The second replace for kTileA must make 481516 useless while the codes of kTileB and kTileC
    // stay valid. kTileC is stored with 1 as its last argument where the others have 5, which
    // matters for the malformed try below.
    store.replace(kSelfTestUser, kTileA, "481516", 90, 5);
    store.replace(kSelfTestUser, kTileA, "234234", 90, 5);
    store.replace(kSelfTestUser, kTileB, "902113", 90, 5);
    store.replace(kSelfTestUser, kTileC, "775533", 90, 1);
    store.replace(kSelfTestUser, "", "610358", 90, 5);
    store.replace(kSelfTestUser, "", "127946", 90, 5);

    // The order of these tries is part of the test. The replaced code 481516 goes first and must
    // not spoil 234234, which is then accepted despite the space and line break around it. "77 55"
    // is refused for its format, and 775533 must still work afterwards, so a malformed try does
    // not use up the entry. Each call stands left of "&& ok" so that it runs even after an earlier
    // failure.
    bool ok = rejected_with(store.verify(kSelfTestUser, kTileA, "481516"), protocol::kInvalidCode);
    ok = accepted(store.verify(kSelfTestUser, kTileA, " 234234\r\n")) && ok;
    ok = accepted(store.verify(kSelfTestUser, kTileB, "902113")) && ok;
    ok = rejected_with(store.verify(kSelfTestUser, kTileC, "77 55"), protocol::kInvalidFormat) && ok;
    ok = accepted(store.verify(kSelfTestUser, kTileC, "775533")) && ok;
    ok = rejected_with(store.verify(kSelfTestUser, "", "610358"), protocol::kInvalidCode) && ok;
    ok = accepted(store.verify(kSelfTestUser, "", "127946")) && ok;

    const std::string canonical = "8f89b26c-4e77-46bd-b06b-568b2d4290cf";
    std::string normalized;
    // Upper-case hexadecimal digits must come out in lower case, so that one id written in two
    // ways leads to the same stored code.
    ok = normalize_challenge_id("8F89B26C-4E77-46BD-B06B-568B2D4290CF", normalized) && normalized == canonical && ok;
    ok = !normalize_challenge_id("not-a-guid", normalized) && ok;

    try {
        // Covers the request's JSON shape alone: nothing is dispatched and no code is issued. A
        // parse exception becomes an ordinary test failure instead of ending the program.
        const Json request = Json::parse(
            "{\"action\":\"RequestOtp\",\"challenge_id\":\"8f89b26c-4e77-46bd-b06b-568b2d4290cf\","
            "\"groups\":[\"Administrators\"]}");
        const Json* groups = request.find("groups");
        ok = request.is_object() && json_string(request, "action", "") == protocol::kRequestOtp &&
             json_string(request, "challenge_id", "") == canonical && groups != nullptr && groups->is_array() &&
             groups->array_value.size() == 1 && ok;
    } catch (const std::exception&) {
        ok = false;
    }

    if (!ok) {
        std::fputs("SELFTEST FAIL\n", stderr);
        return 1;
    }
    std::fputs(
        "SELFTEST PASS: resend invalidates only its own tile code; parallel tiles and legacy clients remain "
        "independent.\n",
        stdout);
    return 0;
}

int run_admin_config_self_test() {
    // Two rows for one login: key "1" has the old token, verified=true and a group list; key
    // "alice" has the new token, verified=false and no groups. One row must remain, with the token
    // and flag of the second and the groups of the first.
    Json document = default_config();
    Json numeric_row = self_test_user_row(kSelfTestUser, kOldBotToken, true);
    numeric_row["id"] = 1;
    Json groups = Json::array();
    groups.push_back("Remote Desktop Users");
    numeric_row["groups"] = std::move(groups);
    document["per_user"]["1"] = std::move(numeric_row);
    document["per_user"]["alice"] = self_test_user_row(kSelfTestUser, kNewBotToken, false);

    std::string error;
    // Normalization rewrites the document in place and the checks below read the result, so a
    // failure here ends the test at once.
    if (!normalize_admin_config(document, error, true)) {
        std::fprintf(stderr, "ADMIN SELFTEST FAIL: normalize %s\n", error.c_str());
        return 1;
    }
    const Json* row = find_user_node(std::as_const(document), kSelfTestUser);
    // The default of true for "verified" makes a lost flag fail the check, just as a flag wrongly
    // kept from the old row would.
    const bool deduplicated = object_member_or_empty(document, "per_user").object_value.size() == 1 && row != nullptr &&
                              json_string(*row, "bot_token", "") == kNewBotToken && !json_bool(*row, "verified", true);
    const Json* row_groups = row != nullptr ? row->find("groups") : nullptr;
    const bool groups_preserved = row_groups != nullptr && row_groups->array_or_empty().size() == 1;

    // The edited copy brings in a third token and claims verified=true in the same step. Compared
    // with the document before the edit, that claim must be withdrawn, because nobody has yet
    // confirmed the new token.
    Json changed = document;
    Json& changed_row = changed["per_user"]["1"];
    changed_row["bot_token"] = kThirdBotToken;
    changed_row["verified"] = true;
    invalidate_unverified_method_changes(document, changed);
    const Json* changed_after = object_member_or_empty(changed, "per_user").find("1");
    const bool invalidated = changed_after != nullptr && !json_bool(*changed_after, "verified", true);

    // The two names differ in case alone, so they must collapse into one entry that is_admin_group
    // still recognizes.
    const std::vector<std::string> supplied =
        resolve_windows_groups("", std::vector<std::string>{"Administrators", "administrators"});
    const bool supplied_groups = supplied.size() == 1 && is_admin_group(supplied.front());

    Json per_user_admin = per_user_admin_document();
    const bool per_user_admin_ok = normalize_admin_config(per_user_admin, error, true);
    Json require_all = per_user_admin_document();
    require_all["global"]["require_for_all_users"] = true;
    const bool require_all_refused = !normalize_admin_config(require_all, error, true);

    const bool admin_auth = legacy_and_new_hashes_verify();

    // Every check has already run by now, so the failure line can show a 0 or 1 for each instead
    // of stopping at the first.
    const bool passed = deduplicated && groups_preserved && invalidated && supplied_groups && per_user_admin_ok &&
                        require_all_refused && admin_auth;
    if (!passed) {
        std::fprintf(stderr,
                     "ADMIN SELFTEST FAIL deduplicated=%d groupsPreserved=%d invalidated=%d suppliedGroups=%d "
                     "perUserAdmin=%d requireAll=%d adminAuth=%d\n",
                     deduplicated ? 1 : 0, groups_preserved ? 1 : 0, invalidated ? 1 : 0, supplied_groups ? 1 : 0,
                     per_user_admin_ok ? 1 : 0, require_all_refused ? 1 : 0, admin_auth ? 1 : 0);
        return 1;
    }
    std::fputs(
        "ADMIN SELFTEST PASS: numeric legacy rows are deduplicated, current values win, changed delivery "
        "methods lose verification, per-user admin 2FA is accepted, require-all still needs a default "
        "target, Windows groups are canonicalized, and legacy PBKDF2 admin credentials remain compatible.\n",
        stdout);
    return 0;
}

int run_pipe_self_test() {
    // Declared before the server thread starts and destroyed after it is joined, so the stop event
    // exists for the server's whole run.
    ScopedStopEvent stop;
    if (stop.error() != NO_ERROR) return 1;

    bool ok = false;
    // Another server on the name (the installed service) would answer in our place.
    if (!pipe_already_served()) {
        // The thread's lambda holds its own reference to the core, so the core's lifetime does not
        // hang on this block's variable alone.
        auto core = std::make_shared<AuthCore>();
        std::thread server([core] { run_pipe_server(core); });
        const DWORD own_pid = GetCurrentProcessId();

        protocol::SignInFields fields;
        fields.username = "native-pipe-test";
        Json policy;
        const bool policy_ok =
            exchange(protocol::get_policy_request(fields), policy, own_pid) && member_is_false(policy, "required");

        // Only asked when no second factor is required, so that a machine that does
        // require one is not sent a real code for the test user.
        Json issued;
        // policy_ok leads the chain, so the code request is not sent at all when the policy answer
        // was missing, unreadable or did not say required=false.
        ok = policy_ok && exchange(protocol::request_otp_request(fields), issued, own_pid) &&
             json_string(issued, "status", "") == protocol::kStatusSkipped && member_is_false(issued, "required");

        // The signal must come before the join, since the server runs until it is told to stop. A
        // failed exchange reaches this point as well, because failures are collected in ok rather
        // than returned early.
        stop.signal();
        server.join();
    }

    // ok is also still false when the pipe was already served, so the test reports failure while
    // another server holds the name.
    if (!ok) {
        std::fputs("PIPE SELFTEST FAIL\n", stderr);
        return 1;
    }
    std::fputs("PIPE SELFTEST PASS: named-pipe JSONL protocol and native dispatch are healthy.\n", stdout);
    return 0;
}

}  // namespace kiv
