/*
 * Sends JSON requests to AuthCore::dispatch and compares the answers, and in places the log and
 * the stored configuration, with fixed expectations. A table covers single requests: for each row
 * the configuration is put in place, the log is emptied, a new core answers, and the dumped answer
 * must match to the character. Tests that need a session or a count across requests keep one core
 * throughout, because that state is built up on it. The core's clock stands still and the group
 * lookup is a fake, so codes and memberships are the same on each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "auth_core.h"
#include "core_test_support.h"
#include "kiv/totp_record.h"
#include "kiv/identity.h"

namespace kiv {
namespace {

using test::PrivateEnvironment;

// Stands for an absent configuration, which is a different state from an empty or broken one. It
// is not valid JSON, so no row that wants a readable file can collide with it.
constexpr char kNoFile[] = "<no file>";

// Alice has a verified authenticator and is listed; `enabled` decides.
constexpr char kAliceTotpOff[] =
    R"({"global":{"enabled":false},"per_user":{"1":{"id":1,"login":"CORP\\alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
// The row stores the login with its domain while the rule lists the bare name. A request for
// corp\Alice must still come out as required, so matching has to bridge both the domain part and
// the letter case.
constexpr char kAliceTotp[] =
    R"({"global":{"enabled":true},"per_user":{"1":{"id":1,"login":"CORP\\alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
// Both numbers lie below what the service accepts: a lifetime of 5 must act as 15 and 0 attempts
// as 1. Two rows use this text, one for the values in effect and one for the log line that names
// the correction.
constexpr char kAliceShortTtl[] =
    R"({"global":{"enabled":true,"otp_ttl_sec":5,"max_attempts":0},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
// The counterpart above the range: 7200 must act as 3600 and 99 attempts as 20.
constexpr char kAliceLongTtl[] =
    R"({"global":{"enabled":true,"otp_ttl_sec":7200,"max_attempts":99},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
// Telegram cannot be reached (the endpoint is unusable), so every send fails.
constexpr char kAliceBothTelegramDown[] =
    R"({"global":{"enabled":true},"telegram_api":{"host":"no such host"},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("bot_token":"123:abc","user_id":"123456789","totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",)"
    R"("verified":true}},"rules":{"enabled_users":["alice"]}})";
// Differs from the text before it by the missing totp_secret. With the secret a failed send still
// answers totp_available; without it the same failure has to end in telegram_send_failed, because
// no other method is left.
constexpr char kAliceTelegramOnlyDown[] =
    R"({"global":{"enabled":true},"telegram_api":{"host":"no such host"},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("bot_token":"123:abc","user_id":"123456789","verified":true}},"rules":{"enabled_users":["alice"]}})";
// Carol is required only through a group rule.
constexpr char kCarolGroupRule[] =
    R"({"global":{"enabled":true},"per_user":{"3":{"id":3,"login":"carol",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_groups":["CORP\\RDP Users"]}})";
// Dave gets the default Telegram target.
constexpr char kDaveDefaultTelegram[] =
    R"({"global":{"enabled":true},"default_telegram":{"bot_token":"123:abc","user_id":"42"},)"
    R"("per_user":{"4":{"id":4,"login":"dave","verified":true}},"rules":{"enabled_users":["dave"]}})";
// Everybody is required; erin has a bot token but no chat, so no method at all.
constexpr char kErinNoMethod[] =
    R"({"global":{"enabled":true,"require_for_all_users":true},"per_user":{"5":{"id":5,"login":"erin",)"
    R"("bot_token":"123:abc","verified":true}}})";
// There is no row for bob and no group in his request. He can come out as required only if the
// core looks up his groups itself, and then as required but not configured.
constexpr char kAdminsRequired[] = R"({"global":{"enabled":true,"admin_2fa_enabled":true}})";

// Answers are compared as dumped text, so the order of members and the absence of spaces are part
// of the expectation. A new member in the policy answer means changing this text and the policy
// answers spelled out in the table.
constexpr char kDefaultPolicy[] =
    R"({"configured":false,"error":null,"failClosed":true,"required":false,"telegramConfigured":false,)"
    R"("totpConfigured":false,"verified":false})";
// Even a request that cannot be understood is answered with required true. A client that reads
// just that member therefore does not take a failure for a sign-in without a second factor.
constexpr char kUnavailable[] =
    R"({"error":"service_unavailable","reason":"service_unavailable","required":true,"status":"error"})";
constexpr char kInvalidChallenge[] =
    R"({"error":"invalid_challenge","reason":"invalid_challenge","required":true,"status":"error"})";
constexpr char kInvalidRequest[] =
    R"({"error":"invalid_request","reason":"invalid_request","required":true,"status":"error"})";
// The same refusal as for the other actions plus ok false. The table expects this form for
// VerifyOtp and AdminAuthenticate, and the form without ok for RequestOtp and GetPolicy.
constexpr char kInvalidVerify[] =
    R"({"error":"invalid_request","ok":false,"reason":"invalid_request","required":true,"status":"error"})";
// A missing session and an invalid one must give this same text, so the answer does not tell the
// caller which of the two it was.
constexpr char kNeedsSession[] = R"({"error":"administrator authentication required","ok":false})";

// An empty initializer leaves both pointers null, and a null component is what tells the loop to
// skip the log check.
struct LogLine {
    const char* component;
    const char* text;
};

// The pointers refer to string literals, which live as long as the program. The request is a
// std::string because some rows build it at run time from 1024 or 1025 repeated characters.
struct Case {
    const char* name;
    const char* config;    // file content, or kNoFile
    std::string request;   // one request line
    const char* expected;  // the compact answer
    LogLine log;           // a line the request must log (component null: none asked)
};

// Rows can be moved or added freely, as each starts from its own core, configuration and code
// record. Several pin a boundary from both sides: a user name of 1024 bytes is taken as a name and
// 1025 bytes are refused. Code 00000 has five digits and ends as no_session, while 000000 and
// 00000a0 both hold six and end as invalid_code. In the same way 050 471 is accepted because the
// space is dropped. When a member occurs twice the last one counts, so alice followed by 7 is
// refused as a number.
const Case kCases[] = {
    // The envelope, checked before any action runs.
    {"not an object", kNoFile, "[]", kUnavailable, {}},
    {"action compared with its case", kNoFile, R"({"action":"getpolicy"})", kUnavailable, {}},
    {"no action", kNoFile, R"({"username":"alice"})", kUnavailable, {}},
    {"action not a string", kNoFile, R"({"action":["GetPolicy"]})", kUnavailable, {}},
    {"challenge checked before the action",
     kNoFile,
     R"({"action":"NoSuchAction","challenge_id":"not-a-guid"})",
     kInvalidChallenge,
     {}},
    {"braced challenge refused",
     kNoFile,
     R"({"action":"GetPolicy","challenge_id":"{8F89B26C-4E77-46BD-B06B-568B2D4290CF}"})",
     kInvalidChallenge,
     {}},
    {"upper-case challenge accepted",
     kNoFile,
     R"({"action":"GetPolicy","challenge_id":"8F89B26C-4E77-46BD-B06B-568B2D4290CF"})",
     kDefaultPolicy,
     {}},
    {"AdminGet needs a session", kNoFile, R"({"action":"AdminGet"})", kNeedsSession, {}},
    {"AdminSave needs a valid session",
     kNoFile,
     R"({"action":"AdminSave","admin_session":"abc","config":{}})",
     kNeedsSession,
     {}},
    {"AdminSendTestOtp needs a session",
     kNoFile,
     R"({"action":"AdminSendTestOtp","username":"alice"})",
     kNeedsSession,
     {}},
    {"AdminVerifyTestOtp needs a session",
     kNoFile,
     R"({"action":"AdminVerifyTestOtp","username":"alice","code":"123456"})",
     kNeedsSession,
     {}},

    // Members that name a user, a code or a tile must be short valid strings when present;
    // nothing else may pass as "no second factor" or send the tile to its fallback.
    {"user name null", kAliceTotp, R"({"action":"VerifyOtp","username":null,"code":"1"})", kInvalidVerify, {}},
    {"user name a number", kAliceTotp, R"({"action":"VerifyOtp","username":7,"code":"1"})", kInvalidVerify, {}},
    {"user name an array", kAliceTotp, R"({"action":"VerifyOtp","username":["alice"],"code":"1"})", kInvalidVerify, {}},
    {"last of duplicate user names a number",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","username":7,"code":"1"})",
     kInvalidVerify,
     {}},
    {"user name not UTF-8",
     kAliceTotp,
     "{\"action\":\"VerifyOtp\",\"username\":\"al\xC3ice\",\"code\":\"1\"}",
     kInvalidVerify,
     {}},
    {"user name over 1024 bytes",
     kAliceTotp,
     R"({"action":"VerifyOtp","code":"1","username":")" + std::string(1025, 'a') + "\"}",
     kInvalidVerify,
     {}},
    {"user name of 1024 bytes is a name",
     kAliceTotpOff,
     R"({"action":"VerifyOtp","code":"1","username":")" + std::string(1024, 'a') + "\"}",
     R"({"method":"not_required","ok":true})",
     {}},
    {"code a number", kAliceTotp, R"({"action":"VerifyOtp","username":"alice","code":50471})", kInvalidVerify, {}},
    {"code over 1024 bytes",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":")" + std::string(1025, '1') + "\"}",
     kInvalidVerify,
     {}},
    {"challenge a number",
     kAliceTotp,
     R"({"action":"RequestOtp","username":"alice","challenge_id":1})",
     kInvalidRequest,
     {}},
    {"policy for a user name that is an object",
     kAliceTotp,
     R"({"action":"GetPolicy","username":{}})",
     kInvalidRequest,
     {}},
    {"administrator action",
     kNoFile,
     R"({"action":"AdminAuthenticate","username":false,"password":"x"})",
     kInvalidVerify,
     {}},

    {"setup refuses a login without account part",
     kNoFile,
     R"({"action":"AdminSetup","username":" @corp ","password":"correct horse"})",
     R"({"error":"administrator login is invalid","ok":false})",
     {}},
    {"reset refuses a login without account part",
     kNoFile,
     R"({"action":"AdminReset","username":"CORP\\@x","password":"correct horse"})",
     R"({"error":"administrator login is invalid","ok":false})",
     {}},

    // GetPolicy.
    {"policy of the defaults",
     kNoFile,
     R"({"action":"GetPolicy","username":"alice"})",
     kDefaultPolicy,
     {"Policy", "resolved required=0 configured=0"}},
    {"policy with an unreadable file",
     "not json",
     R"({"action":"GetPolicy","username":"alice"})",
     R"({"error":"policy_error","reason":"policy_error","required":true,"status":"error"})",
     {}},
    {"methods reported although not required",
     kAliceTotpOff,
     R"({"action":"GetPolicy","username":"alice"})",
     R"({"configured":true,"error":null,"failClosed":true,"required":false,"telegramConfigured":false,)"
     R"("totpConfigured":true,"verified":true})",
     {"Policy", "resolved required=0 configured=1"}},
    {"required through the user list",
     kAliceTotp,
     R"({"action":"GetPolicy","username":"corp\\Alice"})",
     R"({"configured":true,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
     R"("totpConfigured":true,"verified":true})",
     {"Policy", "resolved required=1 configured=1"}},
    {"fail_closed as a string is ignored",
     R"({"global":{"fail_closed":"false"}})",
     R"({"action":"GetPolicy"})",
     kDefaultPolicy,
     {}},
    {"fail_closed false reported",
     R"({"global":{"fail_closed":false}})",
     R"({"action":"GetPolicy"})",
     R"({"configured":false,"error":null,"failClosed":false,"required":false,"telegramConfigured":false,)"
     R"("totpConfigured":false,"verified":false})",
     {}},
    {"client groups: only non-empty strings",
     kCarolGroupRule,
     R"({"action":"GetPolicy","username":"carol","groups":[3,"",null,"rdp users"]})",
     R"({"configured":true,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
     R"("totpConfigured":true,"verified":true})",
     {}},
    {"client groups not an array",
     kCarolGroupRule,
     R"({"action":"GetPolicy","username":"carol","groups":"rdp users"})",
     R"({"configured":true,"error":null,"failClosed":true,"required":false,"telegramConfigured":false,)"
     R"("totpConfigured":true,"verified":true})",
     {}},
    {"groups completed from Windows",
     kAdminsRequired,
     R"({"action":"GetPolicy","username":"CORP\\bob"})",
     R"({"configured":false,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
     R"("totpConfigured":false,"verified":false})",
     {"Policy", "resolved required=1 configured=0"}},
    {"verified flag of a row without a method is not reported",
     kErinNoMethod,
     R"({"action":"GetPolicy","username":"erin"})",
     R"({"configured":false,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
     R"("totpConfigured":false,"verified":false})",
     {"Policy", "resolved required=1 configured=0"}},
    {"default Telegram target",
     kDaveDefaultTelegram,
     R"({"action":"GetPolicy","username":"dave"})",
     R"({"configured":true,"error":null,"failClosed":true,"required":true,"telegramConfigured":true,)"
     R"("totpConfigured":false,"verified":true})",
     {}},

    // RequestOtp and VerifyOtp where nothing is delivered.
    {"request when not required",
     kAliceTotpOff,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":false,"status":"skipped"})",
     {}},
    {"verify when not required",
     kAliceTotpOff,
     R"({"action":"VerifyOtp","username":"alice","code":"x"})",
     R"({"method":"not_required","ok":true})",
     {}},
    {"request without a method",
     kErinNoMethod,
     R"({"action":"RequestOtp","username":"erin"})",
     R"({"error":"2fa_not_configured","reason":"2fa_not_configured","required":true,"status":"error"})",
     {}},
    {"verify without a method",
     kErinNoMethod,
     R"({"action":"VerifyOtp","username":"erin","code":"123456"})",
     R"({"error":"2fa_not_configured","reason":"2fa_not_configured","required":true,"status":"error"})",
     {}},
    {"request with an unreadable file", "{", R"({"action":"RequestOtp","username":"alice"})", kUnavailable, {}},
    {"verify with an unreadable file",
     "{",
     R"({"action":"VerifyOtp","username":"alice","code":"1"})",
     kUnavailable,
     {}},
    {"request, authenticator only",
     kAliceTotp,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":true,"status":"totp_available","ttl":90})",
     {"Otp", "issued replacement code ttl=90 attempts=5 scope=legacy"}},
    {"time to live and attempts held to their minimum",
     kAliceShortTtl,
     R"({"action":"RequestOtp","username":"alice","challenge_id":"8F89B26C-4E77-46BD-B06B-568B2D4290CF"})",
     R"({"required":true,"status":"totp_available","ttl":15})",
     {"Otp", "issued replacement code ttl=15 attempts=1 scope=tile"}},
    {"time to live and attempts held to their maximum",
     kAliceLongTtl,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":true,"status":"totp_available","ttl":3600})",
     {"Otp", "issued replacement code ttl=3600 attempts=20 scope=legacy"}},
    // A stored value outside its range is used at the bound and named, never refused.
    {"values held to their bounds are named in the log",
     kAliceShortTtl,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":true,"status":"totp_available","ttl":15})",
     {"Otp", "stored settings out of range: otp_ttl_sec 5 read as 15, max_attempts 0 read as 1"}},
    {"values held to their maximum are named in the log",
     kAliceLongTtl,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":true,"status":"totp_available","ttl":3600})",
     {"Otp", "stored settings out of range: otp_ttl_sec 7200 read as 3600, max_attempts 99 read as 20"}},
    {"authenticator code of this step",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"050 471"})",
     R"({"method":"totp","ok":true})",
     {}},
    {"authenticator code of the step before",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"081804"})",
     R"({"method":"totp","ok":true})",
     {}},
    // Checked against the key and wrong: wrong, also when no Telegram code is pending.
    {"wrong authenticator code",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"000000"})",
     R"({"ok":false,"reason":"invalid_code"})",
     {}},
    {"wrong authenticator code typed with a letter",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"00000a0"})",
     R"({"ok":false,"reason":"invalid_code"})",
     {}},
    {"too few digits to be an authenticator code",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"00000"})",
     R"({"ok":false,"reason":"no_session"})",
     {}},
    {"Telegram down, authenticator left",
     kAliceBothTelegramDown,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"required":true,"status":"totp_available","ttl":90})",
     {"Telegram", "send failed reason=telegram_endpoint_invalid target=***6789"}},
    {"Telegram down, nothing left",
     kAliceTelegramOnlyDown,
     R"({"action":"RequestOtp","username":"alice"})",
     R"({"error":"telegram_send_failed","reason":"telegram_send_failed","required":true,"status":"error"})",
     {"Telegram", "send failed reason=telegram_endpoint_invalid target=***6789"}},
};

// GoogleTest builds a new fixture for each TEST_F but not for each row of a table. State that must
// not pass from one row to the next is therefore reset in the loop and in fresh_core.
class DispatchTest : public ::testing::Test {
protected:
    // Each case starts on a fresh machine: no service memory and no record of used codes.
    std::shared_ptr<AuthCore> fresh_core() {
        ::DeleteFileW((totp_record_folder() + L"\\" + kTotpRecordFileName).c_str());
        // The clock returns one fixed instant, so 050471 stays the code of the current step and
        // 081804 that of the step before, however long a run takes. The record of used codes is
        // deleted before the core is built, so a code accepted in an earlier row can be accepted
        // again. The result of the deletion is ignored because the file need not exist yet.
        return std::make_shared<AuthCore>([] { return test::kRfcTime; });
    }

    // Sets up the administrator on `core`: the session that opens (empty on failure).
    static std::string admin_session(AuthCore& core) {
        // Setup itself answers with a session, so no separate AdminAuthenticate is needed. It goes
        // through dispatch on the given core, and the token is meant for later requests to that
        // same core.
        const Json setup =
            core.dispatch(Json::parse(R"({"action":"AdminSetup","username":"admin","password":"correct horse"})"));
        const std::string token = json_string(setup, "admin_session", "");
        // A fatal ASSERT cannot be used in a function that returns a value, so this failure is
        // recorded and the empty token is handed back. The callers assert that it is not empty
        // before they build requests from it.
        EXPECT_FALSE(token.empty()) << setup.dump();
        return token;
    }

    // Declared before the group lookup, so it is built first and destroyed last.
    PrivateEnvironment env_;
    // Windows knows only bob, as a member of Administrators.
    TestOnlyScopedGroupLookup groups_{test::fake_groups({{L"CORP\\bob", {L"Administrators"}}})};
};

// Runs the whole table in one test. The checks are EXPECT, so a row that fails does not keep the
// later ones from running.
TEST_F(DispatchTest, RequestsAndTheirAnswers) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Compared by content through std::string. Comparing the two pointers would rest on how
        // the literals are stored.
        if (std::string(c.config) == kNoFile) {
            env_.remove_config();
        } else {
            env_.write_config(std::string(c.config));
        }
        // Emptied for each row because two rows can ask for the same line. The rows for bob and
        // for erin both expect resolved required=1 configured=0, and the second would pass on the
        // line left by the first.
        env_.clear_log();
        // The core lives until the end of this statement, so nothing it keeps in memory reaches
        // the next row.
        EXPECT_EQ(fresh_core()->dispatch(Json::parse(c.request)).dump(), c.expected);
        if (c.log.component) {
            EXPECT_TRUE(env_.logged(c.log.component, c.log.text)) << env_.whole_log();
        }
    }
}

// Takes one request for each way the envelope can fail: not an object, an action spelled in the
// wrong case, and a challenge that is no GUID.
TEST_F(DispatchTest, EnvelopeErrorsLogNothing) {
    env_.remove_config();
    for (const char* request : {"[]", R"({"action":"getpolicy"})", R"({"action":"GetPolicy","challenge_id":"x"})"}) {
        // Emptied before the core is built, so the test also demands that building a core writes
        // nothing to the log.
        env_.clear_log();
        fresh_core()->dispatch(Json::parse(request));
        EXPECT_EQ(env_.whole_log(), "") << request;
    }
}

// One core serves the whole test, since the session is opened on it and has to be found again by
// the later requests.
TEST_F(DispatchTest, SessionFromSetupOpensTheSessionActions) {
    env_.write_config(std::string("{}"));
    const auto core = fresh_core();
    const std::string token = admin_session(*core);
    ASSERT_FALSE(token.empty());

    Json get = Json::object();
    get["action"] = "AdminGet";
    get["admin_session"] = token;
    EXPECT_TRUE(json_bool(core->dispatch(get), "ok", false));
    // Dropping the first character gives a token that is close to the real one but was never
    // issued. The assertion above matters here, because substr(1) throws on an empty string.
    get["admin_session"] = token.substr(1);
    EXPECT_EQ(core->dispatch(get).dump(), kNeedsSession);
}

// A request handed over lets the save take its document instead of copying it; one only
// shown to the dispatcher must come out unchanged. Either way the answer and the stored
// document are the same.
TEST_F(DispatchTest, SaveAnswersAlikeWhetherTheRequestIsHandedOverOrShown) {
    env_.write_config(std::string(kAliceTotp));
    const auto core = fresh_core();
    const std::string token = admin_session(*core);
    ASSERT_FALSE(token.empty());

    // The token is put into the JSON text as it is, without escaping. That works as long as it
    // holds no quote and no backslash.
    const std::string session = R"("admin_session":")" + token + R"(")";
    // The inputs range from a whole document to a partial one with a padded login, no config at
    // all, a config that is an array, and an empty login. The test does not say which of them are
    // accepted, just that both ways of passing the request agree.
    const std::string saves[] = {
        R"({"action":"AdminSave",)" + session + R"(,"config":)" + kAliceTotp + "}",
        R"({"action":"AdminSave",)" + session + R"(,"config":{"per_user":{"1":{"login":" bob ","verified":true}}}})",
        R"({"action":"AdminSave",)" + session + "}",
        R"({"action":"AdminSave",)" + session + R"(,"config":[1]})",
        R"({"action":"AdminSave",)" + session + R"(,"config":{"per_user":{"1":{"login":""}}}})",
    };
    for (const std::string& text : saves) {
        SCOPED_TRACE(text);
        // The raw bytes are kept because the first save may change the file. Both saves have to
        // start from the same content for their results to be comparable.
        const std::string before = test::read_file(env_.config_path());
        // A named const object can only be read by the dispatcher, which selects the case of a
        // request that is shown.
        const Json shown = Json::parse(text);
        const Json shown_answer = core->dispatch(shown);
        // Compared with a fresh parse and not with the text, because a dump need not repeat the
        // spacing or member order of its source.
        EXPECT_EQ(shown.dump(), Json::parse(text).dump());
        // Loaded before the file is put back, since the next step overwrites what this save
        // stored.
        const LoadedConfig after_shown = load_config();

        test::write_file(env_.config_path(), before);
        // The parsed temporary is an rvalue, which selects the case of a request that is handed
        // over. Giving it a name first would turn this into a second run of the other case.
        const Json handed_answer = core->dispatch(Json::parse(text));
        EXPECT_EQ(handed_answer.dump(), shown_answer.dump());
        // Compares the loaded documents, so a difference in the file's formatting alone would not
        // count.
        EXPECT_EQ(load_config().config.dump(), after_shown.config.dump());
    }
}

// Wrong codes sent at once: exactly the bound of the back-off is checked, the rest are
// held back unchecked, however the requests interleave.
TEST_F(DispatchTest, ConcurrentGuessesAreCheckedExactlyUpToTheBound) {
    // The fixed clock matters here: no time passes for the core, so no waiting period can run out
    // during the test and let a further guess be checked.
    env_.write_config(std::string(kAliceTotp));
    const auto core = fresh_core();
    // Has to stay above VerifyBackoff::kMinFailures. Otherwise no guess would be left to be held
    // back and the split between the two answers would prove nothing.
    constexpr int kGuesses = 64;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized before the threads start and never resized. Each thread writes its own element, so no
    // lock is needed.
    std::vector<std::string> answers(kGuesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined before the test
        // ends.
        threads.emplace_back([&, i] {
            // Parsed before the thread reports ready, so that after the start signal the threads
            // contend in dispatch and not in the parser.
            const Json request = Json::parse(R"({"action":"VerifyOtp","username":"alice","code":"000000"})");
            ++ready;
            while (!go) std::this_thread::yield();
            answers[i] = json_string(core->dispatch(request), "reason", "");
        });
    }
    while (ready < kGuesses) std::this_thread::yield();
    // Set once all 64 threads are waiting. Without this gate the early threads could finish before
    // the late ones exist, and the guesses would hardly overlap.
    go = true;
    // The answers may be read only after the joins, which order the threads' writes before the
    // counting below.
    for (std::thread& t : threads) t.join();

    const auto checked = std::count(answers.begin(), answers.end(), "invalid_code");
    const auto held = std::count(answers.begin(), answers.end(), "no_attempts");
    EXPECT_EQ(checked, VerifyBackoff::kMinFailures);
    // The two counts must add up to all 64 guesses, so any other answer, even an empty reason,
    // makes one of the checks fail.
    EXPECT_EQ(held, kGuesses - VerifyBackoff::kMinFailures);
}

// A backup tool or scanner holding the file: nothing may answer from the defaults (second
// factor off), and no administrator action may store over the file.
TEST_F(DispatchTest, FileThatCannotBeReadRefusesEveryAction) {
    env_.write_config(std::string(kAliceTotp));
    const auto core = fresh_core();
    // The session is opened while the file can still be read. AdminGet and AdminSave below are
    // then refused because of the file and not for want of a session.
    const std::string token = admin_session(*core);
    ASSERT_FALSE(token.empty());
    // Taken after the setup, so whatever that stored belongs to the content that has to survive.
    const std::string stored = test::read_file(env_.config_path());

    // The delimiter j is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string. Error 32 is the Windows sharing violation that
    // the open handle below provokes.
    const std::string unreadable = R"j({"error":"config file cannot be read (Windows error 32)","ok":false})j";
    // Starts with a comma and ends with the closing brace, so a request it is appended to must
    // leave its outer object open.
    const std::string session = R"(,"admin_session":")" + token + R"("})";
    struct Refusal {
        std::string request;
        std::string expected;
    };
    // The sign-in actions answer in general terms while the administrator actions name the Windows
    // error. The code 050471 and the administrator's password are the right ones, so a refusal
    // cannot be put down to wrong input.
    const Refusal refusals[] = {
        {R"({"action":"GetPolicy","username":"alice"})",
         R"({"error":"policy_error","reason":"policy_error","required":true,"status":"error"})"},
        {R"({"action":"RequestOtp","username":"alice"})", kUnavailable},
        {R"({"action":"VerifyOtp","username":"alice","code":"050471"})", kUnavailable},
        {R"({"action":"AdminAuthStatus"})", unreadable},
        {R"({"action":"AdminAuthenticate","username":"admin","password":"correct horse"})", unreadable},
        {R"({"action":"AdminSetup","username":"other","password":"another horse"})", unreadable},
        {R"({"action":"AdminReset","username":"other","password":"another horse"})", unreadable},
        {R"({"action":"AdminGet")" + session, unreadable},
        {R"({"action":"AdminSave","config":{})" + session, unreadable},
    };
    {
        // A share mode of 0 makes any other attempt to open the file fail while this handle is
        // open. The enclosing block limits its life, so that the file can be read again for the
        // last check.
        UniqueFile holder(::CreateFileW(env_.config_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        // Without the handle the file would stay readable and the refusals would fail for a
        // misleading reason.
        ASSERT_TRUE(holder.valid());
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.request);
            EXPECT_EQ(core->dispatch(Json::parse(r.request)).dump(), r.expected);
        }
    }
    // Compares raw bytes, so even a rewrite with equal content in another format would be noticed.
    EXPECT_EQ(test::read_file(env_.config_path()), stored);
}

}  // namespace
}  // namespace kiv
