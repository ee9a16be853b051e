// The administrator's test send and check of a user's methods, against the fake Bot API
// of the "fakebot" fixture and a real configuration file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../service/tests/admin_test_support.h"
#include "admin_config.h"
#include "auth_core.h"
#include "code_message.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "fake_bot.h"
#include "kiv/identity.h"

namespace kiv {
namespace {

using admin_test::IsolatedConfig;
using admin_test::kTotpKey;
using admin_test::kTotpSecret;
using admin_test::totp_code;
using test::count_of;

// Tests run on a frozen clock, so no code expires and no cooldown runs out between two calls. With
// 30-second authenticator steps, 1700000000 lies 20 seconds into step 56666666, and kNow - 60
// falls into step 56666664.
constexpr std::int64_t kNow = 1700000000;

// The expected answers splice this text unescaped into a JSON literal, so it must not contain a
// quote, a backslash or a control character.
const char* kSentMessage = "Verification code sent. Enter it and press Verify.";
const char* kTotpOnly = "Enter the current Google Authenticator code, then press Verify.";
const char* kTelegramFailed =
    "Telegram delivery failed; enter the current Google Authenticator code, then press Verify.";
const char* kNotFound = "user was not found; save its settings first";

// A test builds a document, writes it with store() and then drives core_, which is constructed
// before the file is written. The calls therefore have to pick up the configuration as it is on
// disk at that moment, and the results are read back from the replies, the stored file, the log
// and the fake server's record.
class AdminDelivery : public ::testing::Test {
protected:
    // A document with the fake Bot API as its endpoint and one row per entry.
    Json document() {
        Json d = default_config();
        fakebot::use_fake_bot(d);
        return d;
    }
    // An empty string stands for a method that is not configured. The row has no "verified"
    // member, so a user starts unverified unless the test adds one.
    static Json user_row(const std::string& login, const std::string& token, const std::string& chat,
                         const std::string& group, const std::string& secret = "") {
        Json r = Json::object();
        r["login"] = login;
        r["bot_token"] = token;
        r["user_id"] = chat;
        r["group_id"] = group;
        r["totp_secret"] = secret;
        return r;
    }
    // ASSERT_TRUE requires a void function and, when it fails, leaves this helper but not the
    // calling test.
    void store(const Json& d) {
        std::string error;
        ASSERT_TRUE(save_config(d, error)) << error;
    }

    // The code of the one message sent with this token.
    static std::string code_sent_with(const std::string& token, std::string* text = nullptr) {
        // Call this while the token has sent exactly one message. EXPECT is used because ASSERT
        // cannot leave a function that returns a value, hence the separate check for an empty list
        // before back().
        const std::vector<Json> messages = fakebot::messages_for_token(token);
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return {};
        const std::string body = json_string(messages.back(), "text", "");
        if (text != nullptr) *text = body;
        return fakebot::code_in_message(body);
    }

    // Declared before core_ so that the isolated configuration is in place when AuthCore is
    // constructed and outlives it on destruction.
    IsolatedConfig config_;
    AuthCore core_{[] { return kNow; }};
};

// Follows one code from delivery to the stored result. The fake server answers 400 to a chat id
// starting with "fail" whatever the token says, so the same "ok" token fails for the first target
// and delivers to the second.
TEST_F(AdminDelivery, FirstChatFailsGroupSucceedsThenTheCodeVerifiesTheRow) {
    const std::string token = fakebot::token("ok");
    Json d = document();
    // A value set here on purpose: 120 has to come back in the reply's ttl, in the message text
    // and in the log line.
    d["global"]["otp_ttl_sec"] = 120;
    d["per_user"]["1"] = user_row("alice", token, "fail-chat", "-100200");
    store(d);

    // The window may name the account in another spelling than the row's login.
    const Json sent = core_.administration().admin_send_test("CORP\\Alice");
    // Comparing the whole dump also catches an added member, such as a reply that gives away the
    // code or mentions the first failed target.
    EXPECT_EQ(sent.dump(), std::string(R"({"message":")") + kSentMessage + R"(","ok":true,"status":"sent","ttl":120})");
    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 2u);  // the refused one and the group's
    EXPECT_EQ(json_string(messages[0], "chat_id", ""), "fail-chat");
    EXPECT_EQ(json_string(messages[1], "chat_id", ""), "-100200");
    const std::string text = json_string(messages[1], "text", "");
    const std::string code = fakebot::code_in_message(text);
    EXPECT_EQ(code.size(), 6u);
    // The message names the row's login, not the spelling the request came with.
    EXPECT_EQ(text,
              computer_name() + "\nKIV-RDP settings verification (TTL 120s)\nalice\n" + code + "\n" + kCodeWarningLine);

    // The target is masked down to its last four characters: "fail-chat" is logged as "***chat".
    const std::string log = config_.log_text();
    EXPECT_NE(log.find("Telegram verification send failed reason=telegram_http_400 target=***chat "
                       "description=\"Bad Request: chat not found\""),
              std::string::npos);
    EXPECT_NE(log.find("verification code sent ttl=120"), std::string::npos);
    // The log may say that a code was sent, but must not contain the code.
    EXPECT_EQ(log.find(code), std::string::npos);

    // A third spelling of the account: the code was requested as CORP\Alice and the row says
    // alice, yet all of them must lead to the same session and row.
    const Json verified = core_.administration().admin_verify_test("corp/ALICE", code);
    ASSERT_TRUE(json_bool(verified, "ok", false)) << verified.dump();
    EXPECT_EQ(json_string(verified, "message", ""), "2FA settings verified and enabled for this user.");
    EXPECT_TRUE(json_bool(verified, "exists", false));
    // A reference into verified, which must stay alive while config is used.
    const Json& config = *verified.find("config");
    EXPECT_TRUE(json_bool(*find_user_node(config, "alice"), "verified", false));
    EXPECT_EQ(object_member_or_empty(config, "rules").find("enabled_users")->dump(), R"(["alice"])");
    EXPECT_EQ(object_member_or_empty(config, "admin_auth").dump(), R"({"configured":false})");

    // The reply and the file are checked separately, since a correct reply alone would not prove
    // that the change was saved.
    const Json stored = config_.stored();
    EXPECT_TRUE(json_bool(*find_user_node(stored, "alice"), "verified", false));
    EXPECT_EQ(object_member_or_empty(stored, "rules").find("enabled_users")->dump(), R"(["alice"])");
    EXPECT_NE(config_.log_text().find("2FA method verified for configured user"), std::string::npos);

    // The successful check used the code up, so repeating it finds no session, even though the
    // frozen clock is still within the 120 seconds.
    EXPECT_EQ(core_.administration().admin_verify_test("CORP\\Alice", code).dump(),
              R"({"error":"no_session","ok":false})");
}

// Bob has two failing chats and no authenticator, carol one failing chat and a secret. They share
// a token, so their requests are counted together: 2 + 1 = 3.
TEST_F(AdminDelivery, WhenEverySendFailsNoCodeIsStored) {
    const std::string token = fakebot::token("ok");
    Json d = document();
    d["per_user"]["1"] = user_row("bob", token, "fail-a", "fail-b");
    d["per_user"]["2"] = user_row("carol", token, "fail-c", "", kTotpSecret);
    store(d);
    // Taken after store(), to show byte for byte that neither the failed sends nor bob's refused
    // check rewrites the file.
    const std::string before = config_.config_bytes();

    // The error stays a sentence; what Telegram said comes beside it, for the window to show.
    EXPECT_EQ(core_.administration().admin_send_test("bob").dump(),
              R"({"error":"Telegram did not accept the message","ok":false,)"
              R"("telegram_description":"Bad Request: chat not found"})");
    // One line for fail-a and one for fail-b. This has to be counted before carol's send, which
    // fails as well.
    EXPECT_EQ(count_of(config_.log_text(), "Telegram verification send failed reason=telegram_http_400"), 2u);
    EXPECT_EQ(core_.administration().admin_verify_test("bob", "123456").dump(), R"({"error":"no_session","ok":false})");

    // With an authenticator the window is told to ask for its code instead.
    const Json ready = core_.administration().admin_send_test("carol");
    EXPECT_EQ(ready.dump(),
              std::string(R"({"message":")") + kTelegramFailed +
                  R"(","ok":true,"status":"totp_ready","telegram_description":"Bad Request: chat not found"})");
    EXPECT_EQ(fakebot::messages_for_token(token).size(), 3u);
    EXPECT_EQ(config_.config_bytes(), before);
    // Comes after the byte comparison, because a successful check marks the row verified and so
    // changes the file.
    EXPECT_TRUE(json_bool(core_.administration().admin_verify_test("carol", totp_code(kTotpKey, kNow)), "ok", false));
}

TEST_F(AdminDelivery, TheAnswerSaysWhatTelegramSaidWhenItRefused) {
    // Here the token picks the reply, so the chat ids must not start with "fail", which would take
    // precedence and give 400. "limited" answers 429 every time, whereas "retry" would deliver
    // after the first refusal.
    const std::string blocked = fakebot::token("status403");
    const std::string limited = fakebot::token("limited3600");
    Json d = document();
    d["per_user"]["1"] = user_row("ivan", blocked, "123456789", "");
    d["per_user"]["2"] = user_row("jane", limited, "123456789", "");
    store(d);
    EXPECT_EQ(core_.administration().admin_send_test("ivan").dump(),
              R"({"error":"Telegram did not accept the message","ok":false,)"
              R"("telegram_description":"Forbidden: bot was blocked by the user"})");
    // Unlike the 403 above, a 429 brings a waiting time, which is passed on as a number beside the
    // description.
    EXPECT_EQ(core_.administration().admin_send_test("jane").dump(),
              R"({"error":"Telegram did not accept the message","ok":false,)"
              R"("telegram_description":"Too Many Requests: retry after 3600","telegram_retry_after":3600})");
    EXPECT_NE(config_.log_text().find("Telegram verification send failed reason=telegram_http_429 target=***6789 "
                                      "description=\"Too Many Requests: retry after 3600\" retry_after=3600"),
              std::string::npos);
}

TEST_F(AdminDelivery, TotpOnlyUserIsVerifiedByTheAuthenticatorCode) {
    Json d = document();
    // The secret is in lower case and groups of four, as a person might type it. The codes below
    // are computed from kTotpKey, so the test passes only if this spelling decodes to the same
    // key.
    d["per_user"]["1"] = user_row("dave", "", "", "", "jbsw y3dp ehpk 3pxp");
    store(d);

    EXPECT_EQ(core_.administration().admin_send_test("dave").dump(),
              std::string(R"({"message":")") + kTotpOnly + R"(","ok":true,"status":"totp_ready"})");
    // A code two steps away is not the current one; then no test code exists either.
    EXPECT_EQ(core_.administration().admin_verify_test("dave", totp_code(kTotpKey, kNow - 60)).dump(),
              R"({"error":"no_session","ok":false})");
    // A refused code must leave the stored row as it was.
    EXPECT_FALSE(json_bool(*find_user_node(config_.stored(), "dave"), "verified", false));

    const Json verified = core_.administration().admin_verify_test("dave", totp_code(kTotpKey, kNow));
    ASSERT_TRUE(json_bool(verified, "ok", false)) << verified.dump();
    EXPECT_TRUE(json_bool(*find_user_node(config_.stored(), "dave"), "verified", false));
    // The administrator's check takes no step away from the user's next sign-in.
    EXPECT_TRUE(json_bool(core_.administration().admin_verify_test("dave", totp_code(kTotpKey, kNow)), "ok", false));
}

// Issues a sign-in code and a test code for the same user, then tries each in the other's place
// before using both where they belong.
TEST_F(AdminDelivery, SignInAndTestCodesLiveInSeparateStores) {
    const std::string signin_token = fakebot::token("ok");
    Json d = document();
    d["global"]["enabled"] = true;
    d["per_user"]["1"] = user_row("erin", signin_token, "555", "");
    // Set directly, so that sign-in can send a code without an administrator's check first, which
    // would add a message to the count.
    d["per_user"]["1"]["verified"] = true;
    std::string error;
    ASSERT_TRUE(normalize_admin_config(d, error, true)) << error;  // lists erin in the rules
    store(d);

    const Json issued = core_.sign_in().issue(SignInSubject{"erin", {}}, "");
    ASSERT_EQ(json_string(issued, "status", ""), "sent") << issued.dump();
    // Must run before the test send below, while the token still has a single message.
    const std::string signin_code = code_sent_with(signin_token);
    EXPECT_EQ(core_.administration().admin_verify_test("erin", signin_code).dump(),
              R"({"error":"no_session","ok":false})");

    // The test send goes through the row's own token too; tell the two apart by count.
    ASSERT_TRUE(json_bool(core_.administration().admin_send_test("erin"), "ok", false));
    const std::vector<Json> messages = fakebot::messages_for_token(signin_token);
    ASSERT_EQ(messages.size(), 2u);
    const std::string text = json_string(messages[1], "text", "");
    const std::string test_code = fakebot::code_in_message(text);
    // If the two codes happened to be equal, the crosswise checks below would prove nothing.
    ASSERT_NE(test_code, signin_code);

    // The answer was "no_session" before the test send and is "invalid_code" now that a test code
    // exists. The two wrong attempts must not use up either code, since the next two checks accept
    // both.
    EXPECT_EQ(json_string(core_.administration().admin_verify_test("erin", signin_code), "error", ""), "invalid_code");
    // The default is true, so a reply without an "ok" member fails the expectation instead of
    // passing unnoticed.
    EXPECT_FALSE(json_bool(core_.sign_in().verify(SignInSubject{"erin", {}}, test_code, ""), "ok", true));
    EXPECT_TRUE(json_bool(core_.administration().admin_verify_test("erin", test_code), "ok", false));
    EXPECT_TRUE(json_bool(core_.sign_in().verify(SignInSubject{"erin", {}}, signin_code, ""), "ok", false));

    // The sign-in send started erin's cooldown; the administrator's sends are not held to it.
    EXPECT_EQ(json_string(core_.sign_in().issue(SignInSubject{"erin", {}}, ""), "reason", ""), "resend_cooldown");
    EXPECT_TRUE(json_bool(core_.administration().admin_send_test("erin"), "ok", false));
    // The sign-in code and two test codes; the request refused by the cooldown sent nothing.
    EXPECT_EQ(fakebot::messages_for_token(signin_token).size(), 3u);
}

TEST_F(AdminDelivery, VerifyingAUserIsNeverRefusedByTheLockOutGuard) {
    // As the command line leaves it: switched on, nobody verified, no default target; in the
    // second document also required for all users.
    struct Case {
        const char* what;
        bool require_all;
    };
    // Storing a new document in each round puts frank back to unverified, so the second round does
    // not build on the first one's result.
    for (const Case c : {Case{"enabled, nobody verified", false}, Case{"required for all users", true}}) {
        SCOPED_TRACE(c.what);
        Json d = document();
        d["global"]["enabled"] = true;
        d["global"]["require_for_all_users"] = c.require_all;
        d["per_user"]["1"] = user_row("frank", "", "", "", kTotpSecret);
        store(d);

        EXPECT_EQ(json_string(core_.administration().admin_send_test("frank"), "status", ""), "totp_ready");
        const Json verified = core_.administration().admin_verify_test("frank", totp_code(kTotpKey, kNow));
        ASSERT_TRUE(json_bool(verified, "ok", false)) << verified.dump();
        const Json stored = config_.stored();
        EXPECT_TRUE(json_bool(*find_user_node(stored, "frank"), "verified", false));
        EXPECT_EQ(object_member_or_empty(stored, "rules").find("enabled_users")->dump(), R"(["frank"])");
        EXPECT_TRUE(json_bool(object_member_or_empty(stored, "global"), "enabled", false));
    }
    // The guard still refuses the change it is for: requiring everybody with no default
    // target, which would lock out every user without a row.
    std::string error;
    // Relies on the order of the cases: the file left by the last round is the one that requires
    // all users.
    Json stored = config_.stored();
    EXPECT_FALSE(normalize_admin_config(stored, error, true));
    EXPECT_EQ(error, "Require for all users needs a configured default Telegram target to avoid a sign-in lockout");
}

TEST_F(AdminDelivery, RefusesMissingUsersAndMethods) {
    Json d = document();
    d["per_user"]["1"] = user_row("gina", "", "", "");
    d["per_user"]["2"] = user_row("hank", fakebot::token("ok"), "", "");  // a token without a chat
    store(d);
    struct Case {
        const char* user;
        const char* send_error;
        const char* verify_error;
    };
    // A missing name or row stops both calls at the lookup. Gina and hank do have rows, so their
    // check gets as far as looking for a session and ends in "no_session".
    const std::vector<Case> cases = {
        {"", "select a user first", "select a user first"},
        {" \t", "select a user first", "select a user first"},
        {"nobody", kNotFound, kNotFound},
        {"gina", "configure Telegram or Google Authenticator first", "no_session"},
        {"hank", "configure Telegram or Google Authenticator first", "no_session"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(core_.administration().admin_send_test(c.user), "error", ""), c.send_error) << c.user;
        EXPECT_EQ(json_string(core_.administration().admin_verify_test(c.user, "123456"), "error", ""), c.verify_error)
            << c.user;
    }

    // A configuration that cannot be read is reported as such.
    IsolatedConfig::write_bytes(config_.config_path(), "{not json");
    // rfind with position 0 matches only at the start, so 0 means the text begins with this
    // prefix. What follows it is left open.
    EXPECT_EQ(json_string(core_.administration().admin_send_test("gina"), "error", "").rfind("invalid config: ", 0),
              0u);
    EXPECT_EQ(
        json_string(core_.administration().admin_verify_test("gina", "1"), "error", "").rfind("invalid config: ", 0),
        0u);
}

// Checks the helper itself, because the tests above trust its codes. Both times are the last
// second of a 30-second step (59 is in step 1), so a helper that rounded up would fail, and the
// second code shows that a leading zero is kept.
TEST(AdminTestSupport, TotpHelperMatchesTheRfc6238Vector) {
    const std::vector<unsigned char> key = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                            '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    EXPECT_EQ(totp_code(key, 59), "287082");
    EXPECT_EQ(totp_code(key, 1111111109), "081804");
}

}  // namespace
}  // namespace kiv
