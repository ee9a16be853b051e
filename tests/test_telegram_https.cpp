// telegram_send over real WinHTTP and TLS against the fake Bot API of the "fakebot" fixture.
#include "telegram.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../service/tests/test_basics.h"
#include "fake_bot.h"
#include "kiv/event_log.h"
#include "kiv/machine_folders.h"
#include "service_log.h"

namespace kiv {
namespace {

using test::count_of;
using test::read_file;

// The log file is shared by the whole suite and is not emptied between tests, so a test looks only
// at what was appended after its own mark. Requests at the fake server are told apart by token
// instead: the exact counts below hold because a test asks fakebot::token for a token of its own.
class TelegramHttps : public ::testing::Test {
protected:
    // The log goes to a data folder of this program's own.
    static void SetUpTestSuite() {
        data_dir_ = test::unique_temp_path(L"kiv-telegram-https-");
        ASSERT_TRUE(::CreateDirectoryW(data_dir_.c_str(), nullptr));
        // From here until the reset in TearDownTestSuite the program's folders lie under
        // data_dir_, so this has to be in place before the first test reads or writes the log.
        machine_folders_ =
            std::make_unique<TestOnlyScopedMachineFolders>(data_dir_ + L"\\files\\KivRdp", data_dir_ + L"\\KivRdp");
    }
    // RemoveDirectoryW removes only an empty folder, hence the order: the log file, the folder
    // that held it, then the parent.
    static void TearDownTestSuite() {
        ::DeleteFileW(log_file_path().c_str());
        ::RemoveDirectoryW((data_dir_ + L"\\KivRdp").c_str());
        ::RemoveDirectoryW(data_dir_.c_str());
        // Dropped last, because log_file_path() above must still name the file in the temporary
        // folder.
        machine_folders_.reset();
    }

    // The mark is a byte offset into the log. new_log() cuts from there, and substr throws if the
    // file has become shorter than the mark, so a test must not delete or truncate the log.
    void SetUp() override { log_mark_ = read_file(log_file_path()).size(); }

    // What was logged since the test began.
    std::string new_log() const { return read_file(log_file_path()).substr(log_mark_); }

    // The endpoint goes through telegram_endpoint, the same reading of the configuration that the
    // tests of bad settings use. The check is EXPECT and not ASSERT because a fatal assertion can
    // only stand in a function returning void.
    static TelegramEndpoint fake_endpoint() {
        Json config = Json::object();
        fakebot::use_fake_bot(config);
        const TelegramEndpoint endpoint = telegram_endpoint(config);
        EXPECT_TRUE(endpoint.valid);
        return endpoint;
    }

    // Static, since SetUpTestSuite runs once and before a fixture object exists; log_mark_ is an
    // ordinary member, since each test gets an object of its own.
    static std::wstring data_dir_;
    static std::unique_ptr<TestOnlyScopedMachineFolders> machine_folders_;
    std::size_t log_mark_ = 0;
};

std::wstring TelegramHttps::data_dir_;
std::unique_ptr<TestOnlyScopedMachineFolders> TelegramHttps::machine_folders_;

// The start-up warm-up pays for the stack, the resolution and the TLS handshake and sends
// nothing: one GET of "/", no token, no chat, no text. Other programs share the fake server,
// so only requests of that shape are counted.
TEST_F(TelegramHttps, WarmingTheConnectionAsksForTheRootOnly) {
    // Asks the server again at each call, so the difference between two calls is what happened in
    // between.
    const auto root_requests = [] {
        std::vector<Json> found;
        for (const Json& request : fakebot::requests()) {
            if (json_string(request, "path", "") == "/") found.push_back(request);
        }
        return found;
    };
    const std::size_t before = root_requests().size();
    EXPECT_TRUE(warm_telegram_connection(fake_endpoint()));
    const std::vector<Json> after = root_requests();
    // Fatal on purpose: after.back() below needs a list that is not empty, and only with exactly
    // one addition is the last entry known to be the warm-up.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(json_string(after.back(), "method", ""), "GET");
    EXPECT_EQ(json_string(after.back(), "body", ""), "");
    EXPECT_NE(new_log().find("connection to the Bot API warmed"), std::string::npos) << new_log();
    // An endpoint that is not valid is not even tried.
    EXPECT_FALSE(warm_telegram_connection(TelegramEndpoint{}));
    // The count has not moved, which shows that the false above came without a request.
    EXPECT_EQ(root_requests().size(), before + 1);
}

TEST_F(TelegramHttps, DeliversTheExactRequestAndLogsOnlyTheMaskedTarget) {
    const std::string token = fakebot::token("ok");
    // A marker value: a successful send must leave the caller's reason as it was, so only a
    // failure may write to it.
    std::string reason = "untouched";
    ASSERT_TRUE(telegram_send(fake_endpoint(), token, "123456789", "code 123456", reason)) << reason;
    EXPECT_EQ(reason, "untouched");

    const std::vector<Json> requests = fakebot::requests_for_token(token);
    ASSERT_EQ(requests.size(), 1u);
    const Json& request = requests[0];
    EXPECT_EQ(json_string(request, "method", ""), "POST");
    // The token is part of the path itself, which is why its alphabet is checked before sending
    // (see ATokenOutsideTheBotApiAlphabetSendsNothing).
    EXPECT_EQ(json_string(request, "path", ""), "/bot" + token + "/sendMessage");
    EXPECT_EQ(json_string(request, "host", ""), "localhost:" + std::to_string(fakebot::port()));
    EXPECT_EQ(json_string(request, "content_type", ""), "application/json");
    EXPECT_EQ(json_string(request, "user_agent", ""), "KivRdpNative/2.0");
    // Compared as raw text, so an added member, another order or a chat id sent as a number would
    // fail here.
    EXPECT_EQ(json_string(request, "body", ""), R"({"chat_id":"123456789","text":"code 123456"})");

    const std::string log = new_log();
    EXPECT_EQ(count_of(log, "\r\n"), 1u) << log;
    // A "starts with" test: rfind from position 0 can match only at index 0, so the single line
    // must open with its bracketed prefix.
    EXPECT_EQ(log.rfind('[', 0), 0u) << log;
    EXPECT_NE(log.find("] [Telegram] [pid=" + std::to_string(::GetCurrentProcessId()) +
                       "] message delivered target=***6789\r\n"),
              std::string::npos)
        << log;
    // Searches for the token from its colon onward, the secret half, so a log line holding only
    // that half is caught as well. The part before the colon is not checked.
    EXPECT_EQ(log.find(token.substr(token.find(':'))), std::string::npos) << "the token was logged";
    EXPECT_EQ(log.find("123456789"), std::string::npos) << "the chat id was logged unmasked";
}

TEST_F(TelegramHttps, SendsChatIdAndTextUnchangedAndNothingElse) {
    const std::string token = fakebot::token("ok");
    // Holds what JSON encoding could spoil: line breaks, a tab, quotes, a backslash, Cyrillic
    // letters in UTF-8, and a code whose leading zeros would be lost if it were taken for a
    // number.
    const std::string text = "WS-01\nKIV-RDP code (TTL 90s)\n\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \"adm\\in\"\t\n004217";
    std::string reason;
    ASSERT_TRUE(telegram_send(fake_endpoint(), token, "-1001234567890", text, reason)) << reason;

    const std::vector<Json> messages = fakebot::messages_for_token(token);
    ASSERT_EQ(messages.size(), 1u);
    const Json& body = messages[0];
    ASSERT_TRUE(body.is_object());
    // Two members and no more: a formatting option such as parse_mode would make Telegram
    // interpret characters of the text.
    EXPECT_EQ(body.object_or_empty().size(), 2u);
    const Json* chat_id = body.find("chat_id");
    ASSERT_NE(chat_id, nullptr);
    EXPECT_TRUE(chat_id->is_string());
    EXPECT_EQ(chat_id->string_value, "-1001234567890");
    EXPECT_EQ(json_string(body, "text", ""), text);
}

TEST_F(TelegramHttps, EveryRefusalGivesItsReasonAndWhatTelegramSaidAndLogsNothing) {
    struct Case {
        const char* behaviour;
        std::string chat_id;
        std::string reason;
        std::string description;
        long long retry_after;  // -1: none given
        std::size_t requests;
    };
    // The description as it must look after cleaning, before the cut. The part ahead of the filler
    // is 52 characters long, so the 200 that are kept end with 148 of the x characters.
    const std::string forged = "Bad Request: chat not found[Admin] forged 'line'[31m" + std::string(1000, 'x');
    const std::vector<Case> cases = {
        {"status403", "123456789", "telegram_http_403", "Forbidden: bot was blocked by the user", -1, 1},
        {"status500", "123456789", "telegram_http_500", "Forbidden: bot was blocked by the user", -1, 1},
        {"ok", "fail-123456789", "telegram_http_400", "Bad Request: chat not found", -1, 1},
        // Line breaks, escapes and quotes of a peer never reach a log line; long text is cut.
        {"evildesc", "123456789", "telegram_http_400", forged.substr(0, 200), -1, 1},
        {"rejected", "123456789", "telegram_rejected", "", -1, 1},
        {"html", "123456789", "telegram_invalid_response", "", -1, 1},
        {"huge", "123456789", "telegram_invalid_response", "", -1, 1},
        // More than the time left: not waited for, not retried.
        {"limited3600", "123456789", "telegram_http_429", "Too Many Requests: retry after 3600", 3600, 1},
    };
    const TelegramEndpoint endpoint = fake_endpoint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Taken anew for each case, so whatever the second send of one case may log is not held
        // against the next.
        const std::size_t mark = read_file(log_file_path()).size();
        const std::string token = fakebot::token(c.behaviour);
        const TelegramOutcome outcome =
            telegram_send(endpoint, token, c.chat_id, "code 1", RequestDeadline::from_now(telegram_budget_ms()));
        EXPECT_FALSE(outcome.delivered);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.description, c.description);
        EXPECT_EQ(outcome.retry_after.value_or(-1), c.retry_after);
        // Exactly one request shows two things: the refusal came from the server and not from a
        // check before sending, and it was not retried.
        EXPECT_EQ(fakebot::requests_for_token(token).size(), c.requests) << "the request never arrived";
        EXPECT_EQ(read_file(log_file_path()).substr(mark), "");

        std::string reason;
        // The overload that returns only a reason must agree with the one that returns the full
        // outcome. It gets a fresh token, so its request stays out of the count above.
        EXPECT_FALSE(telegram_send(endpoint, fakebot::token(c.behaviour), c.chat_id, "code 1", reason));
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(TelegramHttps, TooManyRequestsIsTriedOnceMoreWhenTheWaitFitsInTheTimeLeft) {
    const TelegramEndpoint endpoint = fake_endpoint();
    const std::string recovers = fakebot::token("retry1");
    const TelegramOutcome delivered =
        telegram_send(endpoint, recovers, "123456789", "code 1", RequestDeadline::from_now(telegram_budget_ms()));
    EXPECT_TRUE(delivered.delivered) << delivered.reason;
    // The refused request and its repetition. Both carry the same token, so they are counted
    // together.
    EXPECT_EQ(fakebot::requests_for_token(recovers).size(), 2u);
    EXPECT_NE(new_log().find("too many requests; one more try in 1 s target=***6789"), std::string::npos) << new_log();

    // Only once: a second refusal is the answer, with what Telegram said.
    const std::string stays = fakebot::token("limited1");
    const TelegramOutcome refused =
        telegram_send(endpoint, stays, "123456789", "code 1", RequestDeadline::from_now(telegram_budget_ms()));
    EXPECT_FALSE(refused.delivered);
    EXPECT_EQ(refused.reason, "telegram_http_429");
    EXPECT_EQ(refused.retry_after.value_or(-1), 1);
    EXPECT_EQ(fakebot::requests_for_token(stays).size(), 2u);

    // The wait must leave time for the second request: with less left, no second try.
    const std::string no_time = fakebot::token("limited1");
    // The server asks for a wait of 1 s, which is 1000 ms against the 900 ms left, so the first
    // refusal is final.
    EXPECT_FALSE(telegram_send(endpoint, no_time, "123456789", "code 1", RequestDeadline::from_now(900)).delivered);
    EXPECT_EQ(fakebot::requests_for_token(no_time).size(), 1u);
}

TEST_F(TelegramHttps, RefusalsOfBothChatsAreLoggedWithWhatTelegramSaid) {
    const std::string token = fakebot::token("status403");
    // Filled by telegram_send_to_chats with a refusal; with two failing chats it ends up holding
    // that of the second, as the last check shows.
    TelegramOutcome refusal;
    const TestOnlyScopedEventRecorder events;
    // The two chats fail differently on purpose: the "fail-" chat gives 400 and the other gives
    // the token's 403. That tells the reports apart and shows that the second chat is tried after
    // the first has failed.
    EXPECT_FALSE(telegram_send_to_chats(fake_endpoint(), token, "fail-111111111", "222222222", "code", "Admin",
                                        "Telegram verification send failed", "olga",
                                        RequestDeadline::from_now(telegram_budget_ms()), &refusal));
    // The Event Log gets Telegram's own words too.
    const std::vector<EventReport> reports = events.reports(KIV_EVENT_CODE_NOT_SENT);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].strings,
              (std::vector<std::wstring>{L"olga", L"telegram_http_400 description=\"Bad Request: chat not found\"",
                                         L"***1111"}));
    const std::string log = new_log();
    EXPECT_NE(log.find("] [Admin] [pid="), std::string::npos) << log;
    EXPECT_NE(log.find("Telegram verification send failed reason=telegram_http_400 target=***1111 "
                       "description=\"Bad Request: chat not found\"\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Telegram verification send failed reason=telegram_http_403 target=***2222 "
                       "description=\"Forbidden: bot was blocked by the user\"\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(refusal.description, "Forbidden: bot was blocked by the user");
}

// A reply that trickles in byte by byte, each byte well within the per-read limit: the
// deadline still ends the request, at the deadline and not one read later.
TEST_F(TelegramHttps, ATricklingReplyEndsAtTheDeadline) {
    // The per-read limit is far above the 900 ms between bytes, so it cannot be what ends the
    // request; only the 2000 ms deadline can.
    TelegramTimeouts limits;
    limits.receive_ms = 5000;
    const TestOnlyScopedTelegramTimeouts scoped(limits);
    const std::string token = fakebot::token("trickle900");
    const ULONGLONG started = ::GetTickCount64();
    const TelegramOutcome outcome =
        telegram_send(fake_endpoint(), token, "123456789", "code", RequestDeadline::from_now(2000));
    const ULONGLONG took = ::GetTickCount64() - started;
    EXPECT_FALSE(outcome.delivered);
    // A reply that has begun but is cut off has a reason of its own; a server that sends nothing
    // at all gives telegram_http_0 in the tests below.
    EXPECT_EQ(outcome.reason, "telegram_timeout");
    // Reading on until the next byte after the deadline would take until about 2700 ms.
    EXPECT_LT(took, 2500u);
    EXPECT_EQ(fakebot::requests_for_token(token).size(), 1u);
}

// Both sides of the limit: 32768 bytes are accepted, and with one byte more the reply is refused
// as a whole and not cut to size.
TEST_F(TelegramHttps, ReplyIsReadUpToExactly32768Bytes) {
    const TelegramEndpoint endpoint = fake_endpoint();
    std::string reason;
    EXPECT_TRUE(telegram_send(endpoint, fakebot::token("bodysize32768"), "123456789", "code", reason)) << reason;
    // Emptied so that the reason compared below can only come from the second send.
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
    // Without a reply there is no HTTP status, and the reason carries 0 in its place.
    EXPECT_EQ(reason, "telegram_http_0");

    const std::string log = new_log();
    EXPECT_NE(log.find("] [Telegram] [pid="), std::string::npos) << log;
    EXPECT_NE(log.find(" failed error="), std::string::npos) << log;
    // An error of 0 would mean that the Windows code was lost before it reached the log.
    EXPECT_EQ(log.find("error=0\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token.substr(token.find(':'))), std::string::npos) << "the token was logged";
}

// WinHTTP reports its own time-out code; Wine's passes on the socket's (WSAETIMEDOUT).
bool logged_time_out(const std::string& log) {
    // Both elements are made unsigned because a braced list in a range-for needs a single type.
    // The line end in the search text keeps a code from matching the start of a longer number.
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
    // The budget is set far above the receive limit, so the 300 ms limit is what ends this send.
    // BothChatsShareOneBudget does the reverse.
    TelegramTimeouts quick;
    quick.receive_ms = 300;
    quick.budget_ms = 60000;
    const TestOnlyScopedTelegramTimeouts scoped(quick);
    const std::string token = fakebot::token("silent");
    std::string reason;
    EXPECT_FALSE(telegram_send(fake_endpoint(), token, "123456789", "code", reason));
    EXPECT_EQ(reason, "telegram_http_0");
    // The request did arrive, so the time-out belongs to the wait for the answer, and it was not
    // sent again.
    EXPECT_EQ(fakebot::messages_for_token(token).size(), 1u);
    EXPECT_TRUE(logged_time_out(new_log())) << new_log();
}

TEST_F(TelegramHttps, BothChatsShareOneBudget) {
    TelegramTimeouts quick;
    // Much longer than the 400 ms of the call, so a time-out in the log shows that the wait was
    // shortened to the time left.
    quick.receive_ms = 5000;
    const TestOnlyScopedTelegramTimeouts scoped(quick);
    const std::string token = fakebot::token("silent");
    // 400 ms, spent by the first chat: the second is cut short or not started.
    const TestOnlyScopedEventRecorder events;
    EXPECT_FALSE(telegram_send_to_chats(fake_endpoint(), token, "111111111", "222222222", "code", "Telegram",
                                        "send failed", "ivan", RequestDeadline::from_now(400)));
    const std::string log = new_log();
    EXPECT_TRUE(logged_time_out(log)) << log;
    EXPECT_NE(log.find("send failed reason=telegram_http_0 target=***1111"), std::string::npos) << log;
    // Only the target is checked for the second chat: its reason depends on whether any time was
    // left to start it.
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
    // Each variant changes one member of a setting that otherwise works, so that member alone
    // makes the endpoint invalid: a host with a scheme, port 0, and the right port given as text.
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
        // telegram_send looks at the valid flag itself, so a caller that did not check it still
        // sends nothing.
        EXPECT_FALSE(telegram_send(endpoint, token, "123456789", "code", reason)) << api.dump();
        EXPECT_EQ(reason, "telegram_endpoint_invalid") << api.dump();
        EXPECT_TRUE(fakebot::requests_for_token(token).empty()) << api.dump();
    }
    EXPECT_EQ(new_log(), "");
}

// The token is written into the path: one that could point the request elsewhere on the
// server (another method, another bot's path, a query) is refused before anything is sent.
TEST_F(TelegramHttps, ATokenOutsideTheBotApiAlphabetSendsNothing) {
    const std::string base = fakebot::token("ok");
    // One suffix for each way out of the path segment: a parent path, a query, a space, a
    // fragment, a percent-encoded slash and a line break that would start a header.
    for (const std::string suffix : {"/../getUpdates", "?chat_id=1", " x", "#x", "%2F", "\r\nX: y"}) {
        const std::string token = base + suffix;
        std::string reason;
        EXPECT_FALSE(telegram_send(fake_endpoint(), token, "123456789", "code", reason)) << token;
        EXPECT_EQ(reason, "telegram_token_invalid") << token;
    }
    std::string reason;
    EXPECT_FALSE(telegram_send(fake_endpoint(), "", "123456789", "code", reason));
    EXPECT_EQ(reason, "telegram_token_invalid");
    // Goes through the requests of all tokens and looks for the unchanged base, because a request
    // led astray by a suffix might not be listed under the token that was passed in.
    for (const Json& request : fakebot::requests()) {
        EXPECT_EQ(json_string(request, "path", "").find(base), std::string::npos) << request.dump();
    }
    EXPECT_EQ(new_log(), "");
}

// Pipe threads send at the same time, each through its own WinHTTP session.
TEST_F(TelegramHttps, ConcurrentSendsAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kSendsEach = 3;
    const TelegramEndpoint endpoint = fake_endpoint();
    const std::string token = fakebot::token("ok");
    // One counter per thread, so the threads write to different elements and need no lock. They
    // are read only after the joins.
    std::vector<int> delivered(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run; the rest is shared by reference and outlives them because of the joins
        // below.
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
    // 4 threads with 3 sends each must leave 12 intact entries, so lines written at the same time
    // may neither get lost nor run into each other.
    EXPECT_EQ(count_of(new_log(), "message delivered target=***"), static_cast<std::size_t>(kThreads * kSendsEach));
}

}  // namespace
}  // namespace kiv
