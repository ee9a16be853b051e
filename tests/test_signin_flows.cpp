// Sign-in as the logon tile makes it: GetPolicy, RequestOtp, VerifyOtp over the pipe,
// against a server running in this process (own pipe name, injected clock) and the
// fake Bot API of the "fakebot" fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "fake_bot.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"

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

    // The codes delivered with this token so far, oldest first (the last line of each text).
    static std::vector<std::string> delivered_codes(const std::string& token) {
        std::vector<std::string> codes;
        for (const Json& message : fakebot::messages_for_token(token)) {
            codes.push_back(split_lines(json_string(message, "text", "")).back());
        }
        return codes;
    }

    std::atomic<std::int64_t> now_{kRfcTime};
    test::PrivateEnvironment env_;
    ScopedGroupLookup groups_{GroupLookup{}};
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
    EXPECT_EQ(call("RequestOtp", "CORP\\alice", kTileA).dump(), R"({"required":true,"status":"totp_available","ttl":90})");
    // The code stored (and never delivered) takes the wrong authenticator codes.
    EXPECT_EQ(verify("CORP\\alice", "000000", kTileA), R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\alice", "000001", kTileA), R"({"attempts_left":3,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
}

TEST_F(SigninFlowTest, BothMethodsWithTelegramFailing) {
    struct Case {
        const char* name;
        std::string token;
        int port;  // 0: the fake server
        std::string reason;
    };
    const Case cases[] = {
        {"refused by Telegram", fakebot::token("status403"), 0, "telegram_http_403"},
        {"server down", fakebot::token("ok"), fakebot::closed_port(), "telegram_http_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = config_for("alice", row({{"totp_secret", kRfcSecret}, {"bot_token", c.token},
                                                {"user_id", "123456789"}}));
        fakebot::use_fake_bot(config);
        if (c.port) config["telegram_api"] = fakebot::telegram_api(c.port);
        env_.write_config(config);
        env_.clear_log();

        EXPECT_EQ(call("RequestOtp", "alice", kTileA).dump(), R"({"required":true,"status":"totp_available","ttl":90})");
        EXPECT_TRUE(env_.logged("Telegram", "send failed reason=" + c.reason + " target=***6789")) << env_.whole_log();
        EXPECT_TRUE(env_.logged("Otp", "issued replacement code ttl=90 attempts=5 scope=tile"));
    }
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"method":"totp","ok":true})");
}

TEST_F(SigninFlowTest, BothMethodsWithTelegramCodeTyped) {
    const std::string token = fakebot::token("ok");
    // The person's chat fails; the group chat is still tried and delivers.
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}, {"bot_token", token}, {"user_id", "fail-chat"},
                                        {"group_id", "-1001234567890"}})));
    const TestOnlyScopedEventRecorder events;
    EXPECT_EQ(call("RequestOtp", "CORP\\Alice", kTileA).dump(), R"({"required":true,"status":"sent","ttl":90})");

    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json_string(messages[0], "chat_id", ""), "fail-chat");
    EXPECT_EQ(json_string(messages[1], "chat_id", ""), "-1001234567890");
    EXPECT_EQ(json_string(messages[0], "text", ""), json_string(messages[1], "text", ""));
    const std::vector<std::string> lines = split_lines(json_string(messages[1], "text", ""));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], computer_name());
    EXPECT_EQ(lines[1], "KIV-RDP code (TTL 90s)");
    EXPECT_EQ(lines[2], "CORP\\Alice");
    EXPECT_TRUE(is_code(lines[3], 6)) << lines[3];
    EXPECT_TRUE(env_.logged("Telegram", "send failed reason=telegram_http_400 target=***chat")) << env_.whole_log();

    // A wrong authenticator code spends one of the delivered code's attempts.
    EXPECT_EQ(verify("CORP\\Alice", "000000", kTileA), R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(verify("CORP\\Alice", lines[3], kTileA), R"({"ok":true})");

    // Monitoring saw the chat that got nothing, the wrong code and the accepted one.
    const std::vector<EventReport> reports = events.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].id, static_cast<DWORD>(KIV_EVENT_CODE_NOT_SENT));
    EXPECT_EQ(reports[0].strings, (std::vector<std::wstring>{L"CORP\\Alice", L"telegram_http_400", L"***chat"}));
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

TEST_F(SigninFlowTest, ReplayedAuthenticatorCodeIsRefused) {
    use_config(config_for("alice", row({{"totp_secret", kRfcSecret}})));
    EXPECT_EQ(verify("alice", kRfcCodeAtTime), R"({"method":"totp","ok":true})");
    // The same code again, under another spelling of the account, and the older step's code.
    EXPECT_EQ(verify("alice", kRfcCodeAtTime), R"({"ok":false,"reason":"no_session"})");
    EXPECT_EQ(verify("CORP\\ALICE", kRfcCodeAtTime), R"({"ok":false,"reason":"no_session"})");
    EXPECT_EQ(verify("alice", kRfcCodeStepBefore), R"({"ok":false,"reason":"no_session"})");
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
        EXPECT_EQ(verify(spellings[i % 3], "111111", kTileA), R"({"ok":false,"reason":"no_session"})");
    }

    // Held: even the right code is not looked at.
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"ok":false,"reason":"no_attempts"})");
    EXPECT_EQ(verify("bob", kRfcCodeAtTime), R"({"method":"totp","ok":true})");
    EXPECT_EQ(env_.log_texts("Otp").back(), "verification back-off seconds=30");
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
    // A pending code makes the store answer "invalid_format" for a letter among the
    // digits, while the authenticator check still reads the six digits as a guess.
    ASSERT_EQ(json_string(call("RequestOtp", "alice", kTileA), "status", ""), "totp_available");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(verify("alice", "00000x" + std::to_string(i), kTileA), R"({"ok":false,"reason":"invalid_format"})");
    }
    EXPECT_EQ(verify("alice", kRfcCodeAtTime, kTileA), R"({"ok":false,"reason":"no_attempts"})");
}

}  // namespace
}  // namespace kiv
