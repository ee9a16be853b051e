// Sign-in as the logon tile makes it: GetPolicy, RequestOtp, VerifyOtp over the pipe,
// against a server running in this process (own pipe name, injected clock) and the
// fake Bot API of the "fakebot" fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "code_message.h"
#include "core_test_support.h"
#include "fake_bot.h"
#include "kiv/account_lookup.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"
#include "kiv/totp.h"
#include "kiv/text.h"
#include "kiv/totp_record.h"
#include "telegram.h"

namespace kiv {
namespace {

using test::kRfcCodeAtTime;
using test::kRfcCodeStepBefore;
using test::kRfcSecret;
using test::kRfcTime;

const std::string kTileA = "8f89b26c-4e77-46bd-b06b-568b2d4290cf";
const std::string kTileB = "0b6c7b5e-1d2a-4c3b-9e8f-112233445566";

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

bool is_code(const std::string& text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

class SigninFlowTest : public ::testing::Test {
protected:
    // A document in which `login` is listed and verified, with the given row members.
    static Json config_for(const std::string& login, const Json& row_members) {
        Json config = Json::object();
        config["global"]["enabled"] = true;
        config["rules"]["enabled_users"].push_back(login);
        Json& row = config["per_user"]["1"];
        row["id"] = 1;
        row["login"] = login;
        row["verified"] = true;
        for (const auto& member : row_members.object_or_empty()) row[member.first] = member.second;
        return config;
    }

    // Everybody is asked, and users without a row get their codes in the default chat.
    static Json everybody_to_the_default_chat(const std::string& token) {
        Json config = Json::object();
        config["global"]["enabled"] = true;
        config["global"]["require_for_all_users"] = true;
        config["default_telegram"]["bot_token"] = token;
        config["default_telegram"]["user_id"] = "-1001234567890";
        return config;
    }

    static Json row(std::initializer_list<std::pair<const char*, Json>> members) {
        Json result = Json::object();
        for (const auto& member : members) result[member.first] = member.second;
        return result;
    }

    void use_config(Json config) {
        fakebot::use_fake_bot(config);
        env_.write_config(config);
    }

    Json call(const char* action, const std::string& user, const std::string& challenge = "",
              const std::string& code = "") {
        Json request = Json::object();
        request["action"] = action;
        request["username"] = user;
        if (!challenge.empty()) request["challenge_id"] = challenge;
        if (!code.empty()) request["code"] = code;
        return test::exchange_json(server_.name(), request);
    }
    std::string verify(const std::string& user, const std::string& code, const std::string& challenge = "") {
        return call("VerifyOtp", user, challenge, code).dump();
    }

    // The codes delivered with this token so far, oldest first.
    static std::vector<std::string> delivered_codes(const std::string& token) {
        std::vector<std::string> codes;
        for (const Json& message : fakebot::messages_for_token(token)) {
            codes.push_back(fakebot::code_in_message(json_string(message, "text", "")));
        }
        return codes;
    }

    std::atomic<std::int64_t> now_{kRfcTime};
    test::PrivateEnvironment env_;
    TestOnlyScopedGroupLookup groups_{GroupLookup{}};
    test::InProcessServer server_{std::make_shared<AuthCore>([this] { return now_.load(); })};
};

TEST_F(SigninFlowTest, UserWithoutRequirementIsSkipped) {
    Json config = config_for("alice", row({{"totp_secret", kRfcSecret}}));
    config["global"]["enabled"] = false;
    use_config(config);
    EXPECT_FALSE(json_bool(call("GetPolicy", "alice"), "required", true));
    EXPECT_EQ(call("RequestOtp", "alice", kTileA).dump(), R"({"required":false,"status":"skipped"})");
    EXPECT_EQ(verify("alice", "whatever", kTileA), R"({"method":"not_required","ok":true})");
}

TEST_F(SigninFlowTest, AuthenticatorOnly) {
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}})));
    EXPECT_EQ(call("GetPolicy", "CORP\\alice").dump(),
              R"({"configured":true,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
              R"("totpConfigured":true,"verified":true})");
    EXPECT_EQ(call("RequestOtp", "CORP\\alice", kTileA).dump(),
              R"({"required":true,"status":"totp_available","ttl":90})");
    // The code stored (and never delivered) takes the wrong authenticator codes.
    EXPECT_EQ(verify("CORP\\alice", "000000", kTileA), R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\alice", "000001", kTileA), R"({"attempts_left":3,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
}

// A damaged record of used codes refused every authenticator user and counted the right code
// as a wrong one. The service moves it aside (kept, logged, reported) and checks the code
// against a fresh record; while the record's lock is held elsewhere the code is "not checked",
// which counts nothing, so the right code still signs in once the lock is free.
TEST_F(SigninFlowTest, ADamagedOrBusyRecordOfUsedCodesLocksNobodyOut) {
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}})));
    const std::wstring record = totp_record_folder() + L"\\" + kTotpRecordFileName;
    test::write_file(record, "{\"rows\":{\"1\":");
    const TestOnlyScopedEventRecorder events;
    EXPECT_EQ(verify("CORP\\alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
    const std::vector<EventReport> damaged = events.reports(KIV_EVENT_TOTP_RECORD_DAMAGED);
    ASSERT_EQ(damaged.size(), 1u);
    ASSERT_EQ(damaged[0].strings.size(), 1u);
    EXPECT_EQ(test::read_file(damaged[0].strings[0]), "{\"rows\":{\"1\":");
    EXPECT_TRUE(env_.logged(
        "Otp", "record of used authenticator codes was damaged; moved aside to " + wide_to_utf8(damaged[0].strings[0])))
        << env_.whole_log();

    HANDLE held =
        ::CreateFileW((totp_record_folder() + L"\\" + kTotpRecordLockName).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_TRUE(::LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    now_ += 30;
    std::string next;
    ASSERT_TRUE(totp_code_at(kRfcSecret, now_.load(), next));
    {
        const TestOnlyScopedTotpRecordLockWait brief(20);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(verify("CORP\\alice", next, kTileA), R"({"ok":false,"reason":"code_not_checked"})") << i;
            // The replay guard took the code; the next try gets the one after it.
            now_ += 30;
            ASSERT_TRUE(totp_code_at(kRfcSecret, now_.load(), next));
        }
    }
    OVERLAPPED range{};
    ::UnlockFileEx(held, 0, MAXDWORD, MAXDWORD, &range);
    ::CloseHandle(held);
    EXPECT_EQ(verify("CORP\\alice", next, kTileA), R"({"method":"totp","ok":true})") << "no hold was counted";
}

// Anyone at the logon screen who knows an account name can have a code sent to that person:
// whatever else they type into the name must not reach the message.
TEST_F(SigninFlowTest, TheMessageHoldsNothingTypedAtTheLogonScreen) {
    const std::string token = fakebot::token("ok");
    Json config = config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}}));
    config["global"]["resend_cooldown_sec"] = 0;
    use_config(config);
    const char* typed[] = {
        "alice",
        "https://evil.example/alice",
        "t.me/joinchat/AAAA/alice",
        "Your real code is 111111, call +1 555 0100\\alice",
        "alice@evil.example",
        "@support_bot\\alice",
        "support@evil.example\\alice",
        "Line one\nYour code is 111111\nline three\\alice",
        "\xE2\x80\xAE"
        "evil\\alice",
    };
    std::size_t sent = 0;
    for (const char* name : typed) {
        SCOPED_TRACE(name);
        ASSERT_EQ(json_string(call("RequestOtp", name, kTileA), "status", ""), "sent");
        const std::vector<Json> messages = fakebot::messages_for_token(token);
        ASSERT_EQ(messages.size(), ++sent);
        const std::string text = json_string(messages.back(), "text", "");
        const std::string code = delivered_codes(token).back();
        EXPECT_TRUE(is_code(code, 6)) << text;
        EXPECT_EQ(text, computer_name() + "\nKIV-RDP code (TTL 90s)\nalice\n" + code + "\n" + kCodeWarningLine);
    }
}

// A user without a row of their own, asked by the all-users rule and sent to the default
// target, is named as the account Windows resolves the typed name to; a name that is no
// account gets no code at all.
TEST_F(SigninFlowTest, AUserWithoutARowIsNamedByTheAccountWindowsResolves) {
    const std::string token = fakebot::token("ok");
    use_config(everybody_to_the_default_chat(token));
    const TestOnlyScopedAccountResolver resolver([](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        const std::wstring name(typed);
        if (name.size() >= 3 && name.compare(name.size() - 3, 3, L"bob") == 0)
            return ResolvedAccount{L"CORP", L"bob", L"S-1-5-21-1-2-3-1001"};
        return std::nullopt;
    });

    ASSERT_EQ(json_string(call("RequestOtp", "call +1 555 0100 https://evil.example/bob", kTileA), "status", ""),
              "sent");
    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 1u);
    const std::string code = delivered_codes(token).back();
    EXPECT_EQ(json_string(messages[0], "text", ""),
              computer_name() + "\nKIV-RDP code (TTL 90s)\nCORP\\bob\n" + code + "\n" + kCodeWarningLine);

    EXPECT_EQ(call("RequestOtp", "ghost", kTileA).dump(),
              R"({"error":"unknown_account","reason":"unknown_account","required":true,"status":"error"})");
    EXPECT_EQ(fakebot::messages_for_token(token).size(), 1u);
    EXPECT_EQ(verify("ghost", "000000", kTileA), R"({"ok":false,"reason":"no_session"})") << "no code was stored";
}

// Users without a chat of their own share the default one: each user's codes are counted on
// their own there, so requests under other names, however many, never leave a user without
// a code.
TEST_F(SigninFlowTest, ASharedDefaultChatKeepsEachUsersCode) {
    const std::string token = fakebot::token("ok");
    use_config(everybody_to_the_default_chat(token));
    const TestOnlyScopedAccountResolver resolver([](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        return ResolvedAccount{L"CORP", std::wstring(typed), L"S-1-5-21-1-2-3-1001"};
    });
    for (int i = 0; i < ChatSendLimit::kMessagesPerMinute; ++i) {
        ASSERT_EQ(json_string(call("RequestOtp", "user" + std::to_string(i), kTileA), "status", ""), "sent") << i;
    }
    env_.clear_log();
    EXPECT_EQ(json_string(call("RequestOtp", "victim", kTileA), "status", ""), "sent");
    EXPECT_FALSE(env_.logged("Telegram", "send failed reason=chat_limit")) << env_.whole_log();
    EXPECT_EQ(fakebot::messages_for_token(token).size(),
              static_cast<std::size_t>(ChatSendLimit::kMessagesPerMinute) + 1);
}

// The budget runs from the moment the request line was read: what the group lookup or a
// queue took before the action is not given to Telegram again.
TEST_F(SigninFlowTest, TheBudgetRunsFromTheMomentTheRequestWasRead) {
    const std::string token = fakebot::token("silent");
    use_config(config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}})));
    AuthCore core([this] { return now_.load(); });
    Json request = Json::parse(R"({"action":"RequestOtp","username":"alice"})");
    // Read almost a whole budget ago: 500 ms are left for Telegram, not the 10 s a reply
    // may otherwise take.
    const std::uint64_t read_at = RequestDeadline::now_tick_ms() - (telegram_budget_ms() - 500);
    const std::uint64_t started = RequestDeadline::now_tick_ms();
    const Json answer = core.dispatch(std::move(request), read_at);
    EXPECT_EQ(json_string(answer, "reason", ""), "telegram_send_failed") << answer.dump();
    EXPECT_LT(RequestDeadline::now_tick_ms() - started, 5000u);
    EXPECT_EQ(fakebot::requests_for_token(token).size(), 1u);
}

TEST_F(SigninFlowTest, BothMethodsWithTelegramFailing) {
    struct Case {
        const char* name;
        std::string token;
        int port;            // 0: the fake server
        std::string reason;  // and what Telegram said, as logged
    };
    const Case cases[] = {
        {"refused by Telegram", fakebot::token("status403"), 0,
         "telegram_http_403 target=***6789 description=\"Forbidden: bot was blocked by the user\""},
        {"server down", fakebot::token("ok"), fakebot::closed_port(), "telegram_http_0 target=***6789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config =
            config_for("alice", row({{"totp_secret", kRfcSecret}, {"bot_token", c.token}, {"user_id", "123456789"}}));
        fakebot::use_fake_bot(config);
        if (c.port) config["telegram_api"] = fakebot::telegram_api(c.port);
        env_.write_config(config);
        env_.clear_log();

        EXPECT_EQ(call("RequestOtp", "alice", kTileA).dump(),
                  R"({"required":true,"status":"totp_available","ttl":90})");
        EXPECT_TRUE(env_.logged("Telegram", "send failed reason=" + c.reason)) << env_.whole_log();
        EXPECT_TRUE(env_.logged("Otp", "issued replacement code ttl=90 attempts=5 scope=tile"));
    }
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
}

TEST_F(SigninFlowTest, BothMethodsWithTelegramCodeTyped) {
    const std::string token = fakebot::token("ok");
    // The person's chat fails; the group chat is still tried and delivers.
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret},
                                        {"bot_token", token},
                                        {"user_id", "fail-chat"},
                                        {"group_id", "-1001234567890"}})));
    const TestOnlyScopedAccountResolver resolver([](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == L"CORP\\Alice") return ResolvedAccount{L"CORP", L"Alice", L"S-1-5-21-1-2-3-1001"};
        return std::nullopt;
    });
    const TestOnlyScopedEventRecorder events;
    EXPECT_EQ(call("RequestOtp", "CORP\\Alice", kTileA).dump(), R"({"required":true,"status":"sent","ttl":90})");

    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json_string(messages[0], "chat_id", ""), "fail-chat");
    EXPECT_EQ(json_string(messages[1], "chat_id", ""), "-1001234567890");
    EXPECT_EQ(json_string(messages[0], "text", ""), json_string(messages[1], "text", ""));
    const std::vector<std::string> lines = split_lines(json_string(messages[1], "text", ""));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], computer_name());
    EXPECT_EQ(lines[1], "KIV-RDP code (TTL 90s)");
    EXPECT_EQ(lines[2], "alice");  // the row's login, not the name as typed
    EXPECT_TRUE(is_code(lines[3], 6)) << lines[3];
    EXPECT_EQ(lines[4], kCodeWarningLine);
    EXPECT_TRUE(env_.logged("Telegram",
                            "send failed reason=telegram_http_400 target=***chat "
                            "description=\"Bad Request: chat not found\""))
        << env_.whole_log();

    // A wrong authenticator code spends one of the delivered code's attempts.
    EXPECT_EQ(verify("CORP\\Alice", "000000", kTileA), R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\Alice", lines[3], kTileA), R"({"ok":true})");

    // Monitoring saw the chat that got nothing, the wrong code and the accepted one.
    const std::vector<EventReport> reports = events.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].id, static_cast<DWORD>(KIV_EVENT_CODE_NOT_SENT));
    EXPECT_EQ(reports[0].strings,
              (std::vector<std::wstring>{
                  L"CORP\\Alice", L"telegram_http_400 description=\"Bad Request: chat not found\"", L"***chat"}));
    EXPECT_EQ(reports[1].id, static_cast<DWORD>(KIV_EVENT_SECOND_FACTOR_REFUSED));
    EXPECT_EQ(reports[1].strings, (std::vector<std::wstring>{L"CORP\\Alice", L"telegram+totp", L"invalid_code"}));
    EXPECT_EQ(reports[2].id, static_cast<DWORD>(KIV_EVENT_SECOND_FACTOR_ACCEPTED));
    EXPECT_EQ(reports[2].strings, (std::vector<std::wstring>{L"CORP\\Alice", L"telegram"}));
}

TEST_F(SigninFlowTest, TilesHaveTheirOwnCodesAndResendReplacesOnlyItsOwn) {
    const std::string token = fakebot::token("ok");
    Json config = config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}}));
    config["global"]["resend_cooldown_sec"] = 0;
    use_config(config);
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "sent");
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileB), "status", ""), "sent");
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "sent");
    ASSERT_EQ(json_string(call("RequestOtp", "alice"), "status", ""), "sent");
    const std::vector<std::string> codes = delivered_codes(token);
    ASSERT_EQ(codes.size(), 4u);
    const std::string& first_a = codes[0];
    const std::string& b = codes[1];
    const std::string& second_a = codes[2];
    const std::string& legacy = codes[3];
    if (first_a == second_a) GTEST_SKIP() << "the resent code happened to repeat the first";

    EXPECT_EQ(verify("alice", first_a, kTileA), R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("alice", b, kTileB), R"({"ok":true})");
    EXPECT_EQ(verify("alice", second_a, kTileA), R"({"ok":true})");
    EXPECT_EQ(verify("alice", legacy), R"({"ok":true})");
}

TEST_F(SigninFlowTest, UpperCaseChallengeNamesTheSameTile) {
    const std::string token = fakebot::token("ok");
    use_config(config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}})));
    ASSERT_EQ(json_string(call("RequestOtp", "alice", "8F89B26C-4E77-46BD-B06B-568B2D4290CF"), "status", ""), "sent");
    const std::vector<std::string> codes = delivered_codes(token);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(verify("alice", codes[0], kTileA), R"({"ok":true})");
    EXPECT_EQ(call("RequestOtp", "alice", "not-a-guid").dump(),
              R"({"error":"invalid_challenge","reason":"invalid_challenge","required":true,"status":"error"})");
}

TEST_F(SigninFlowTest, ShortTimeToLiveIsRaisedToFifteenSeconds) {
    const std::string token = fakebot::token("ok");
    Json config = config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}}));
    config["global"]["otp_ttl_sec"] = 5;
    config["global"]["resend_cooldown_sec"] = 0;
    use_config(config);

    EXPECT_EQ(call("RequestOtp", "alice", kTileA).dump(), R"({"required":true,"status":"sent","ttl":15})");
    EXPECT_EQ(call("RequestOtp", "alice", kTileB).dump(), R"({"required":true,"status":"sent","ttl":15})");
    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(split_lines(json_string(messages[0], "text", ""))[1], "KIV-RDP code (TTL 15s)");
    const std::vector<std::string> codes = delivered_codes(token);

    now_ += 15;  // the last second of the codes' life
    EXPECT_EQ(verify("alice", codes[0], kTileA), R"({"ok":true})");
    now_ += 1;
    EXPECT_EQ(verify("alice", codes[1], kTileB), R"({"ok":false,"reason":"expired"})");
}

// After a delivered code the user is sent nothing more until the cooldown has passed,
// whichever tile or spelling asks; the code already sent keeps working.
TEST_F(SigninFlowTest, SendsToOneUserWaitForTheCooldown) {
    const std::string token = fakebot::token("ok");
    use_config(config_for("alice", row({{"bot_token", token}, {"user_id", "555000111"}})));
    const auto cooldown = [](int seconds) {
        return R"({"error":"resend_cooldown","reason":"resend_cooldown","required":true,"retry_after":)" +
               std::to_string(seconds) + R"(,"status":"error"})";
    };
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "sent");
    EXPECT_EQ(call("RequestOtp", "alice", kTileA).dump(), cooldown(30));
    now_ += 10;
    EXPECT_EQ(call("RequestOtp", "CORP\\Alice", kTileB).dump(), cooldown(20));
    now_ += 19;
    EXPECT_EQ(call("RequestOtp", "alice").dump(), cooldown(1));
    const std::vector<std::string> codes = delivered_codes(token);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(verify("alice", codes[0], kTileA), R"({"ok":true})");

    now_ += 1;
    EXPECT_EQ(json_string(call("RequestOtp", "alice", kTileB), "status", ""), "sent");
    EXPECT_EQ(delivered_codes(token).size(), 2u);
}

TEST_F(SigninFlowTest, CooldownStartsOnlyWithADeliveryAndZeroTurnsItOff) {
    struct Case {
        const char* name;
        std::string token;
        int cooldown;
        const char* status;  // of both requests
    };
    const Case cases[] = {
        {"every send refused", fakebot::token("status403"), 30, "error"},
        {"cooldown off", fakebot::token("ok"), 0, "sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = config_for("alice", row({{"bot_token", c.token}, {"user_id", "555000111"}}));
        config["global"]["resend_cooldown_sec"] = c.cooldown;
        use_config(config);
        for (const std::string& tile : {kTileA, kTileA}) {
            const Json answer = call("RequestOtp", "alice", tile);
            EXPECT_EQ(json_string(answer, "status", ""), c.status) << answer.dump();
            EXPECT_NE(json_string(answer, "reason", ""), "resend_cooldown");
        }
        EXPECT_EQ(fakebot::messages_for_token(c.token).size(), 2u);
    }
}

// A right code used again is refused as replayed, not as a typo: the answer, the log and
// the Event Log say so, and it is counted like a wrong code.
TEST_F(SigninFlowTest, ReplayedAuthenticatorCodeIsRefusedAsReplayed) {
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}})));
    const TestOnlyScopedEventRecorder events;
    env_.clear_log();
    EXPECT_EQ(verify("alice", kRfcCodeAtTime), R"({"method":"totp","ok":true})");
    struct Case {
        const char* user;
        const char* code;
        const char* answer;
    };
    const Case cases[] = {
        // The same code again, under another spelling of the account, and the older step's code.
        {"alice", kRfcCodeAtTime, R"({"ok":false,"reason":"replayed_code"})"},
        {"CORP\\ALICE", kRfcCodeAtTime, R"({"ok":false,"reason":"replayed_code"})"},
        {"alice", kRfcCodeStepBefore, R"({"ok":false,"reason":"replayed_code"})"},
        // A code that was never right stays a wrong one.
        {"alice", "000000", R"({"ok":false,"reason":"invalid_code"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(c.user, c.code), c.answer) << c.user << " " << c.code;

    const std::vector<EventReport> refused = events.reports(KIV_EVENT_SECOND_FACTOR_REFUSED);
    ASSERT_EQ(refused.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(refused[i].strings[2], L"replayed_code") << i;
    EXPECT_EQ(refused[3].strings[2], L"invalid_code");
    EXPECT_EQ(events.reports(KIV_EVENT_SECOND_FACTOR_ACCEPTED).size(), 1u);
    EXPECT_TRUE(env_.logged("Otp", "second factor accepted method=totp")) << env_.whole_log();
    EXPECT_TRUE(env_.logged("Otp", "second factor refused methods=totp reason=replayed_code")) << env_.whole_log();
    EXPECT_TRUE(env_.logged("Otp", "second factor refused methods=totp reason=invalid_code")) << env_.whole_log();
}

TEST_F(SigninFlowTest, GuessingIsHeldBackAndTheHoldLifts) {
    Json config = config_for("alice", row({{"totp_secret", kRfcSecret}}));
    Json& bob = config["per_user"]["2"];
    bob["id"] = 2;
    bob["login"] = "bob";
    bob["totp_secret"] = kRfcSecret;
    bob["verified"] = true;
    config["rules"]["enabled_users"].push_back("bob");
    use_config(config);
    env_.clear_log();

    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "totp_available");
    // Malformed input costs nothing and is not counted.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(verify("alice", "12a", kTileA), R"({"ok":false,"reason":"invalid_format"})");
    }
    // Wrong codes while one is pending, then with none pending under every spelling of
    // the account (the store keeps each spelling apart, the count does not): ten failures.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(verify("alice", "00000" + std::to_string(i), kTileA),
                  R"({"attempts_left":)" + std::to_string(4 - i) + R"(,"ok":false,"reason":"invalid_code"})");
    }
    const char* spellings[] = {"alice", "CORP\\Alice", "alice@corp.example"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(verify(spellings[i % 3], "111111", kTileA), R"({"ok":false,"reason":"invalid_code"})");
    }

    // Held: even the right code is not looked at.
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"ok":false,"reason":"no_attempts"})");
    EXPECT_EQ(verify("bob", kRfcCodeAtTime), R"({"method":"totp","ok":true})");
    const std::vector<std::string> otp_lines = env_.log_texts("Otp");
    ASSERT_GE(otp_lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(otp_lines.end() - 4, otp_lines.end()),
              (std::vector<std::string>{
                  "verification back-off seconds=30", "second factor refused methods=totp reason=invalid_code",
                  "second factor refused methods=totp reason=no_attempts", "second factor accepted method=totp"}));
    const std::string log = env_.whole_log();
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
    EXPECT_EQ(log.find("Alice"), std::string::npos) << log;
    EXPECT_EQ(log.find("111111"), std::string::npos) << log;

    now_ += 29;
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"ok":false,"reason":"no_attempts"})");
    now_ += 1;
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
}

TEST_F(SigninFlowTest, AuthenticatorGuessesDressedAsMalformedAreCounted) {
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}})));
    // A pending code makes the store call a letter among the digits malformed, while the
    // authenticator check still reads the six digits as a guess, and a wrong one.
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "totp_available");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(verify("alice", "00000x" + std::to_string(i), kTileA), R"({"ok":false,"reason":"invalid_code"})");
    }
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"ok":false,"reason":"no_attempts"})");
}

}  // namespace
}  // namespace kiv
