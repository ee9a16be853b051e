// telegram_send over real WinHTTP and TLS against the fake Bot API of the "fakebot" fixture.
#include "telegram.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <thread>
#include <vector>

#include "../service/tests/test_basics.h"
#include "fake_bot.h"
#include "kiv/event_log.h"
#include "log.h"

namespace kiv {
namespace {

using test::count_of;
using test::read_file;

class TelegramHttps : public ::testing::Test {
protected:
    // The log goes to a data folder of this program's own.
    static void SetUpTestSuite() {
        data_dir_ = test::unique_temp_path(L"kiv-telegram-https-");
        ASSERT_TRUE(::CreateDirectoryW(data_dir_.c_str(), nullptr));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"ProgramData", data_dir_.c_str()));
    }
    static void TearDownTestSuite() {
        ::DeleteFileW(log_file_path().c_str());
        ::RemoveDirectoryW((data_dir_ + L"\\KivRdp").c_str());
        ::RemoveDirectoryW(data_dir_.c_str());
    }

    void SetUp() override { log_mark_ = read_file(log_file_path()).size(); }

    // What was logged since the test began.
    std::string new_log() const { return read_file(log_file_path()).substr(log_mark_); }

    static TelegramEndpoint fake_endpoint() {
        Json config = Json::object();
        fakebot::use_fake_bot(config);
        const TelegramEndpoint endpoint = telegram_endpoint(config);
        EXPECT_TRUE(endpoint.valid);
        return endpoint;
    }

    static std::wstring data_dir_;
    std::size_t log_mark_ = 0;
};

std::wstring TelegramHttps::data_dir_;

TEST_F(TelegramHttps, DeliversTheExactRequestAndLogsOnlyTheMaskedTarget) {
    const std::string token = fakebot::token("ok");
    std::string reason = "untouched";
    ASSERT_TRUE(telegram_send(fake_endpoint(), token, "123456789", "code 123456", reason)) << reason;
    EXPECT_EQ(reason, "untouched");

    const std::vector<Json> requests = fakebot::requests_for_token(token);
    ASSERT_EQ(requests.size(), 1u);
    const Json& request = requests[0];
    EXPECT_EQ(json_string(request, "method", ""), "POST");
    EXPECT_EQ(json_string(request, "path", ""), "/bot" + token + "/sendMessage");
    EXPECT_EQ(json_string(request, "host", ""), "localhost:" + std::to_string(fakebot::port()));
    EXPECT_EQ(json_string(request, "content_type", ""), "application/json");
    EXPECT_EQ(json_string(request, "user_agent", ""), "KivRdpNative/2.0");
    EXPECT_EQ(json_string(request, "body", ""), R"({"chat_id":"123456789","text":"code 123456"})");

    const std::string log = new_log();
    EXPECT_EQ(count_of(log, "\r\n"), 1u) << log;
    EXPECT_EQ(log.rfind('[', 0), 0u) << log;
    EXPECT_NE(log.find("] [Telegram] [pid=" + std::to_string(::GetCurrentProcessId()) +
                       "] message delivered target=***6789\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(token.substr(token.find(':'))), std::string::npos) << "the token was logged";
    EXPECT_EQ(log.find("123456789"), std::string::npos) << "the chat id was logged unmasked";
}

TEST_F(TelegramHttps, SendsChatIdAndTextUnchangedAndNothingElse) {
    const std::string token = fakebot::token("ok");
    const std::string text = "WS-01\nKIV-RDP code (TTL 90s)\n\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \"adm\\in\"\t\n004217";
    std::string reason;
    ASSERT_TRUE(telegram_send(fake_endpoint(), token, "-1001234567890", text, reason)) << reason;

    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 1u);
    const Json& body = messages[0];
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.object_or_empty().size(), 2u);
    const Json* chat_id = body.find("chat_id");
    ASSERT_NE(chat_id, nullptr);
    EXPECT_TRUE(chat_id->is_string());
    EXPECT_EQ(chat_id->string_value, "-1001234567890");
    EXPECT_EQ(json_string(body, "text", ""), text);
}

TEST_F(TelegramHttps, EveryRefusalGivesItsReasonAndLogsNothing) {
    struct Case {
        const char* behaviour;
        std::string chat_id;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"status403", "123456789", "telegram_http_403"},
        {"status500", "123456789", "telegram_http_500"},
        {"ok", "fail-123456789", "telegram_http_400"},
        {"rejected", "123456789", "telegram_rejected"},
        {"html", "123456789", "telegram_invalid_response"},
        {"huge", "123456789", "telegram_invalid_response"},
    };
    const TelegramEndpoint endpoint = fake_endpoint();
    for (const Case& c : cases) {
        const std::size_t mark = read_file(log_file_path()).size();
        const std::string token = fakebot::token(c.behaviour);
        std::string reason;
        EXPECT_FALSE(telegram_send(endpoint, token, c.chat_id, "code 1", reason)) << c.behaviour;
        EXPECT_EQ(reason, c.reason) << c.behaviour;
        EXPECT_EQ(fakebot::requests_for_token(token).size(), 1u) << c.behaviour << ": the request never arrived";
        EXPECT_EQ(read_file(log_file_path()).substr(mark), "") << c.behaviour;
    }
}

TEST_F(TelegramHttps, ReplyIsReadUpToExactly32768Bytes) {
    const TelegramEndpoint endpoint = fake_endpoint();
    std::string reason;
    EXPECT_TRUE(telegram_send(endpoint, fakebot::token("bodysize32768"), "123456789", "code", reason)) << reason;
    reason.clear();
    EXPECT_FALSE(telegram_send(endpoint, fakebot::token("bodysize32769"), "123456789", "code", reason));
    EXPECT_EQ(reason, "telegram_invalid_response");
}

TEST_F(TelegramHttps, ServerThatIsDownGivesStatusZeroAndLogsTheWinHttpError) {
    Json config = Json::object();
    config["telegram_api"] = fakebot::telegram_api(fakebot::closed_port());
    const TelegramEndpoint endpoint = telegram_endpoint(config);
    ASSERT_TRUE(endpoint.valid);

    const std::string token = fakebot::token("ok");
    std::string reason;
    EXPECT_FALSE(telegram_send(endpoint, token, "123456789", "code", reason));
    EXPECT_EQ(reason, "telegram_http_0");

    const std::string log = new_log();
    EXPECT_NE(log.find("] [Telegram] [pid="), std::string::npos) << log;
    EXPECT_NE(log.find(" failed error="), std::string::npos) << log;
    EXPECT_EQ(log.find("error=0\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token.substr(token.find(':'))), std::string::npos) << "the token was logged";
}

// WinHTTP reports its own time-out code; Wine's passes on the socket's (WSAETIMEDOUT).
bool logged_time_out(const std::string& log) {
    for (const unsigned code : {unsigned{ERROR_WINHTTP_TIMEOUT}, 10060u}) {
        if (log.find("WinHttpReceiveResponse failed error=" + std::to_string(code) + "\r\n") != std::string::npos)
            return true;
    }
    return false;
}

// A server that takes the request and never answers: the send fails at its time limit
// with the WinHTTP time-out code in the log, and both chats together stay within the
// budget of the call.
TEST_F(TelegramHttps, ServerThatNeverAnswersTimesOutWithItsWindowsCode) {
    TelegramTimeouts quick;
    quick.receive_ms = 300;
    quick.budget_ms = 60000;
    const ScopedTelegramTimeouts scoped(quick);
    const std::string token = fakebot::token("silent");
    std::string reason;
    EXPECT_FALSE(telegram_send(fake_endpoint(), token, "123456789", "code", reason));
    EXPECT_EQ(reason, "telegram_http_0");
    EXPECT_EQ(fakebot::messages_for_token(token).size(), 1u);
    EXPECT_TRUE(logged_time_out(new_log())) << new_log();
}

TEST_F(TelegramHttps, BothChatsShareOneBudget) {
    TelegramTimeouts quick;
    quick.receive_ms = 5000;
    quick.budget_ms = 400;  // spent by the first chat: the second is cut short or not started
    const ScopedTelegramTimeouts scoped(quick);
    const std::string token = fakebot::token("silent");
    const TestOnlyScopedEventRecorder events;
    EXPECT_FALSE(telegram_send_to_chats(fake_endpoint(), token, "111111111", "222222222", "code", "Telegram",
                                        "send failed", "ivan"));
    const std::string log = new_log();
    EXPECT_TRUE(logged_time_out(log)) << log;
    EXPECT_NE(log.find("send failed reason=telegram_http_0 target=***1111"), std::string::npos) << log;
    EXPECT_NE(log.find("target=***2222"), std::string::npos) << log;
    // Monitoring hears of each chat that got no code, with Telegram's reason; the chat
    // identifier stays masked there as in the log.
    const std::vector<EventReport> reports = events.reports(KIV_EVENT_CODE_NOT_SENT);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].strings, (std::vector<std::wstring>{L"ivan", L"telegram_http_0", L"***1111"}));
    EXPECT_EQ(reports[1].strings[2], L"***2222");
    EXPECT_EQ(reports[1].type, EVENTLOG_WARNING_TYPE);
}

TEST_F(TelegramHttps, InvalidTelegramApiSendsNothing) {
    const int port = fakebot::port();
    std::vector<Json> apis;
    Json with_scheme = fakebot::telegram_api(port);
    with_scheme["host"] = "https://localhost";
    apis.push_back(with_scheme);
    Json port_zero = fakebot::telegram_api(port);
    port_zero["port"] = 0;
    apis.push_back(port_zero);
    Json port_as_text = fakebot::telegram_api(port);
    port_as_text["port"] = std::to_string(port);
    apis.push_back(port_as_text);

    for (const Json& api : apis) {
        Json config = Json::object();
        config["telegram_api"] = api;
        const TelegramEndpoint endpoint = telegram_endpoint(config);
        EXPECT_FALSE(endpoint.valid) << api.dump();

        const std::string token = fakebot::token("ok");
        std::string reason;
        EXPECT_FALSE(telegram_send(endpoint, token, "123456789", "code", reason)) << api.dump();
        EXPECT_EQ(reason, "telegram_endpoint_invalid") << api.dump();
        EXPECT_TRUE(fakebot::requests_for_token(token).empty()) << api.dump();
    }
    EXPECT_EQ(new_log(), "");
}

// Pipe threads send at the same time, each through its own WinHTTP session.
TEST_F(TelegramHttps, ConcurrentSendsAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kSendsEach = 3;
    const TelegramEndpoint endpoint = fake_endpoint();
    const std::string token = fakebot::token("ok");
    std::vector<int> delivered(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSendsEach; ++i) {
                std::string reason;
                if (telegram_send(endpoint, token, "55500" + std::to_string(t), "code " + std::to_string(i), reason))
                    ++delivered[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(delivered[t], kSendsEach) << "thread " << t;
    EXPECT_EQ(fakebot::requests_for_token(token).size(), static_cast<std::size_t>(kThreads * kSendsEach));
    EXPECT_EQ(count_of(new_log(), "message delivered target=***"), static_cast<std::size_t>(kThreads * kSendsEach));
}

}  // namespace
}  // namespace kiv
