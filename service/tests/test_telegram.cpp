#include "telegram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(MaskTarget, ShowsOnlyTheLastFourBytes) {
    struct Case {
        std::string chat_id;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {"", "***"},
        {"42", "***"},
        {"1234", "***"},
        {"12345", "***2345"},
        {"123456789", "***6789"},
        {"-1001234567890", "***7890"},
        {"@kiv_channel", "***nnel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_target(c.chat_id), c.masked) << "chat id '" << c.chat_id << "'";
    }
}

Json config_with_api(Json api) {
    Json config = Json::object();
    config["version"] = 1;
    config["telegram_api"] = std::move(api);
    return config;
}

Json api_object(Json host, Json port) {
    Json api = Json::object();
    if (!host.is_null()) api["host"] = std::move(host);
    if (!port.is_null()) api["port"] = std::move(port);
    return api;
}

TEST(TelegramEndpoint, MissingMembersMeanThePublicBotApi) {
    struct Case {
        const char* name;
        Json config;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"no telegram_api", Json::object(), "api.telegram.org", 443},
        {"document not an object", Json(), "api.telegram.org", 443},
        {"empty telegram_api", config_with_api(Json::object()), "api.telegram.org", 443},
        {"host only", config_with_api(api_object("localhost", nullptr)), "localhost", 443},
        {"port only", config_with_api(api_object(nullptr, 8443)), "api.telegram.org", 8443},
        {"both", config_with_api(api_object("bot-api.example.org", 1)), "bot-api.example.org", 1},
        {"highest port", config_with_api(api_object("a.b", 65535)), "a.b", 65535},
        {"digits and dots", config_with_api(api_object("10.0.0.7", 8081)), "10.0.0.7", 8081},
        {"longest name",
         config_with_api(api_object(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                        "." + std::string(61, 'd'),
                                    nullptr)),
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         443},
    };
    for (const Case& c : cases) {
        const TelegramEndpoint endpoint = telegram_endpoint(c.config);
        EXPECT_TRUE(endpoint.valid) << c.name;
        EXPECT_EQ(endpoint.host, c.host) << c.name;
        EXPECT_EQ(endpoint.port, c.port) << c.name;
    }
}

TEST(TelegramEndpoint, AnInvalidValueNeverFallsBackToThePublicHost) {
    Json with_unknown_member = api_object("localhost", 443);
    with_unknown_member["note"] = "kept";
    ASSERT_TRUE(telegram_endpoint(config_with_api(with_unknown_member)).valid);

    struct Case {
        const char* name;
        Json api;
    };
    const std::vector<Case> cases = {
        {"telegram_api is a string", Json("api.telegram.org")},
        {"telegram_api is null", Json()},
        {"telegram_api is an array", Json::array()},
        {"host with scheme", api_object("https://api.telegram.org", nullptr)},
        {"host with path", api_object("api.telegram.org/bot", nullptr)},
        {"host with port suffix", api_object("localhost:8443", nullptr)},
        {"host with blank", api_object("api telegram.org", nullptr)},
        {"host with leading blank", api_object(" api.telegram.org", nullptr)},
        {"host with carriage return", api_object("api.telegram.org\r", nullptr)},
        {"host with line feed", api_object("api.telegram.org\nX-Evil: 1", nullptr)},
        {"empty host", api_object("", nullptr)},
        {"empty label", api_object("api..telegram.org", nullptr)},
        {"trailing dot", api_object("api.telegram.org.", nullptr)},
        {"label with leading hyphen", api_object("-api.telegram.org", nullptr)},
        {"label of 64 bytes", api_object(std::string(64, 'a') + ".org", nullptr)},
        {"name of 254 bytes", api_object(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                             std::string(63, 'c') + "." + std::string(62, 'd'),
                                         nullptr)},
        {"non-ASCII host", api_object("\xD0\xB1\xD0\xBE\xD1\x82.example", nullptr)},
        {"host is a number", api_object(1, nullptr)},
        {"port 0", api_object("localhost", 0)},
        {"port 65536", api_object("localhost", 65536)},
        {"negative port", api_object("localhost", -443)},
        {"fractional port", api_object("localhost", 443.5)},
        {"port as string", api_object("localhost", "443")},
        {"port as boolean", api_object("localhost", true)},
    };
    for (const Case& c : cases) {
        const TelegramEndpoint endpoint = telegram_endpoint(config_with_api(c.api));
        EXPECT_FALSE(endpoint.valid) << c.name;
        EXPECT_NE(endpoint.host, "api.telegram.org") << c.name;
    }
}

TEST(TelegramSend, RefusesAnEndpointThatIsNotValid) {
    struct Case {
        const char* name;
        TelegramEndpoint endpoint;
    };
    const std::vector<Case> cases = {
        {"default-constructed", TelegramEndpoint{}},
        {"read from an invalid document",
         telegram_endpoint(config_with_api(api_object("https://api.telegram.org", nullptr)))},
        {"marked valid with a bad host", TelegramEndpoint{"api.telegram.org/x", 443, true}},
        {"marked valid with a bad port", TelegramEndpoint{"api.telegram.org", 0, true}},
    };
    for (const Case& c : cases) {
        std::string reason = "unchanged";
        EXPECT_FALSE(telegram_send(c.endpoint, "123:token", "123456789", "code", reason)) << c.name;
        EXPECT_EQ(reason, "telegram_endpoint_invalid") << c.name;
    }
}

TEST(TelegramTimeouts, EveryRequestIsBoundedAndHeldToWhatIsLeftOfTheBudget) {
    const TelegramTimeouts defaults;
    EXPECT_EQ(defaults.resolve_ms, 5000);
    EXPECT_EQ(defaults.connect_ms, 5000);
    EXPECT_EQ(defaults.send_ms, 10000);
    EXPECT_EQ(defaults.receive_ms, 10000);
    EXPECT_LE(defaults.budget_ms, 30000);
    struct Case {
        int remaining_ms;
        int resolve, connect, send, receive, budget;
    };
    const Case cases[] = {
        {30000, 5000, 5000, 10000, 10000, 30000},
        {7000, 5000, 5000, 7000, 7000, 7000},
        {1200, 1200, 1200, 1200, 1200, 1200},
        {0, 1, 1, 1, 1, 0},  // never 0, which WinHTTP takes as no limit at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining_ms);
        const TelegramTimeouts limits = telegram_request_limits(defaults, c.remaining_ms);
        EXPECT_EQ(limits.resolve_ms, c.resolve);
        EXPECT_EQ(limits.connect_ms, c.connect);
        EXPECT_EQ(limits.send_ms, c.send);
        EXPECT_EQ(limits.receive_ms, c.receive);
        EXPECT_EQ(limits.budget_ms, c.budget);
    }
}

}  // namespace
}  // namespace kiv
