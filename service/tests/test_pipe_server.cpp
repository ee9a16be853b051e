#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_test_support.h"

namespace kiv {
namespace {

using test::ClientResult;
using test::PrivateEnvironment;

constexpr char kPolicyRequest[] = R"({"action":"GetPolicy","username":"alice"})";
constexpr char kPolicyAnswer[] =
    R"({"configured":false,"error":null,"failClosed":true,"required":false,"telegramConfigured":false,)"
    R"("totpConfigured":false,"verified":false})";
constexpr char kRejection[] = R"({"error":"service_unavailable"})";

// A GetPolicy request padded with an unused member to exactly `size` bytes.
std::string padded_request(std::size_t size) {
    const std::string head = R"({"action":"GetPolicy","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class PipeServerTest : public ::testing::Test {
protected:
    PrivateEnvironment env_;  // no configuration file: the defaults
    ScopedGroupLookup groups_{GroupLookup{}};
    test::InProcessServer server_{std::make_shared<AuthCore>()};
};

TEST_F(PipeServerTest, OneLineEachWayThenDisconnect) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string answer;  // the whole reply, line feed included ("" for none)
    };
    const std::string big = padded_request(10000);
    const Case cases[] = {
        {"line feed", {std::string(kPolicyRequest) + "\n"}, std::string(kPolicyAnswer) + "\n"},
        {"carriage return and line feed", {std::string(kPolicyRequest) + "\r\n"}, std::string(kPolicyAnswer) + "\n"},
        // More than one read's worth, in several writes, the line feed in the last.
        {"several writes", {big.substr(0, 3), big.substr(3, 6000), big.substr(6000), "\n"},
         std::string(kPolicyAnswer) + "\n"},
        {"text after the line feed ignored", {std::string(kPolicyRequest) + "\n{\"action\":\"Bogus\"}\n"},
         std::string(kPolicyAnswer) + "\n"},
        {"two values on one line", {"{}{}\n"}, std::string(kRejection) + "\n"},
        {"not JSON", {"hello\n"}, std::string(kRejection) + "\n"},
        {"longest request line", {padded_request(65535) + "\n"}, std::string(kPolicyAnswer) + "\n"},
        {"request line one byte too long", {padded_request(65536) + "\n"}, ""},
        {"70,000 bytes without a line feed", {std::string(70000, ' ')}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFile pipe = test::connect_pipe(server_.name());
        ASSERT_TRUE(pipe);
        for (const std::string& bytes : c.writes) {
            // A write the server no longer reads may fail; what counts is the reply.
            if (!test::client_write(pipe.get(), bytes)) break;
        }
        const ClientResult result = test::client_read_all(pipe.get());
        EXPECT_TRUE(result.closed) << "hang guard fired";
        EXPECT_EQ(result.received, c.answer);
    }
    // The server is still serving after all of that.
    EXPECT_EQ(test::exchange_line(server_.name(), kPolicyRequest), kPolicyAnswer);
}

TEST_F(PipeServerTest, RejectionIsLoggedWithTheParserMessage) {
    env_.clear_log();
    EXPECT_EQ(test::exchange_line(server_.name(), "{}{}"), kRejection);
    EXPECT_EQ(test::exchange_line(server_.name(), "[1,]"), kRejection);
    EXPECT_EQ(env_.log_texts("Pipe"), (std::vector<std::string>{"request rejected: trailing JSON input",
                                                                  "request rejected: invalid JSON number"}));
}

TEST_F(PipeServerTest, SilentClientDoesNotHoldUpOthers) {
    UniqueFile silent = test::connect_pipe(server_.name());
    ASSERT_TRUE(silent);
    std::vector<std::thread> clients;
    std::vector<std::string> answers(16);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        clients.emplace_back([&, i] { answers[i] = test::exchange_line(server_.name(), kPolicyRequest); });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kPolicyAnswer);
}

TEST_F(PipeServerTest, StopEndsSilentClientAndTheLoop) {
    UniqueFile silent = test::connect_pipe(server_.name());
    ASSERT_TRUE(silent);
    // One exchange after the silent client connected proves its connection was accepted
    // and handed to its own thread.
    ASSERT_EQ(test::exchange_line(server_.name(), kPolicyRequest), kPolicyAnswer);

    ASSERT_TRUE(server_.stop()) << "accept loop still running";
    const ClientResult result = test::client_read_all(silent.get());
    EXPECT_TRUE(result.closed) << "client thread still waiting";
    EXPECT_EQ(result.received, "");
    EXPECT_TRUE(env_.logged("AuthService", "native pipe server started"));
    EXPECT_TRUE(env_.logged("AuthService", "native pipe server stopped"));
}

TEST(PipeServerCreateFailure, RetriedLoggedOnceAndStoppable) {
    PrivateEnvironment env;
    // Not a pipe name: every create fails with ERROR_INVALID_NAME.
    test::InProcessServer server(std::make_shared<AuthCore>(), L"\\\\.\\notapipe\\kivrdp-" + test::unique_suffix());
    const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
    while (env.log_texts("AuthService").size() < 2 && ::GetTickCount64() < give_up) ::Sleep(50);
    // Several retries happen in this second; none of them may add a line.
    ::Sleep(1000);
    ASSERT_TRUE(server.stop());
    const std::vector<std::string> lines = env.log_texts("AuthService");
    ASSERT_EQ(lines.size(), 3u) << env.whole_log();
    EXPECT_EQ(lines[0], "native pipe server started");
    EXPECT_EQ(lines[1].rfind("CreateNamedPipe failed error=", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "native pipe server stopped");
}

}  // namespace
}  // namespace kiv
