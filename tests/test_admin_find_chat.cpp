// Pairing a Telegram chat by a one-time phrase: the bot's updates come from the fake Bot
// API of the "fakebot" fixture, the configuration from a real file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../service/tests/admin_test_support.h"
#include "auth_core.h"
#include "bot_api.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "fake_bot.h"

namespace kiv {
namespace {

using admin_test::IsolatedConfig;

// The clock given to core_ returns this value on each call, so time stands still within a test and
// results do not depend on when it runs.
constexpr std::int64_t kNow = 1700000000;
constexpr char kPhrase[] = "KIV-7QX4-M2KD";

// One update with a text message from a chat.
Json message_update(int update_id, const char* chat_json, const std::string& text) {
    Json update = Json::object();
    update["update_id"] = update_id;
    Json message = Json::object();
    message["message_id"] = update_id;
    // The chat is parsed rather than stored as text, so its id arrives as a JSON number, while the
    // answer under test gives chat_id back as a string.
    message["chat"] = Json::parse(chat_json);
    message["text"] = text;
    update["message"] = message;
    return update;
}

constexpr char kAlice[] =
    R"({"id":100200300,"type":"private","first_name":"Alice","last_name":"Smith","username":"asmith"})";
constexpr char kMallory[] = R"({"id":666,"type":"private","first_name":"Mallory"})";
constexpr char kOps[] = R"({"id":-1001234567890,"type":"supergroup","title":"Ops team"})";

// Each test saves a configuration with store, queues updates for a bot token where it expects
// some, asks core_, and then counts the getUpdates calls made with that token.
class FindChat : public ::testing::Test {
protected:
    // A row for alice with its own bot, and a default bot for everyone else.
    void store(const std::string& row_token, const std::string& default_token) {
        Json d = default_config();
        fakebot::use_fake_bot(d);
        d["default_telegram"]["bot_token"] = default_token;
        Json row = Json::object();
        row["login"] = "alice";
        row["bot_token"] = row_token;
        // The row key is "1" while the login is "alice", so the lookups by user name in these
        // tests depend on the login field, not on the key.
        d["per_user"]["1"] = row;
        std::string error;
        // A failed ASSERT returns from the function it stands in, which must therefore return
        // void; it does not by itself end the calling test.
        ASSERT_TRUE(save_config(d, error)) << error;
    }
    static std::size_t updates_requests(const std::string& token) {
        std::size_t count = 0;
        for (const Json& request : fakebot::requests()) {
            // The token is part of the path, so calls made with another bot's token are not
            // counted. The comparison covers the whole path.
            count += json_string(request, "path", "") == "/bot" + token + "/getUpdates" ? 1 : 0;
        }
        return count;
    }

    // Declared before core_, so the configuration is set up before the core is constructed and
    // outlives it.
    IsolatedConfig config_;
    AuthCore core_{[] { return kNow; }};
};

TEST_F(FindChat, OnlyTheChatThatSentExactlyThePhraseIsTaken) {
    struct Case {
        const char* name;
        std::vector<Json> updates;
        const char* error;  // empty: found
        const char* chat_id;
        const char* type;
        const char* chat_name;
        const char* username;
    };
    const std::string phrase = kPhrase;
    const Case cases[] = {
        {"among other messages",
         {message_update(1, kMallory, "hello bot"), message_update(2, kAlice, "  " + phrase + "\n"),
          message_update(3, kMallory, "KIV-7QX4-M2KE"), message_update(4, kMallory, "my phrase is " + phrase)},
         "",
         "100200300",
         "private",
         "Alice Smith",
         "asmith"},
        {"as a command in a group, in other letter case",
         {message_update(5, kOps, "/pair@kivrdp_bot kiv-7qx4-m2kd")},
         "",
         "-1001234567890",
         "supergroup",
         "Ops team",
         ""},
        {"the same chat twice",
         {message_update(6, kAlice, phrase), message_update(7, kAlice, phrase)},
         "",
         "100200300",
         "private",
         "Alice Smith",
         "asmith"},
        {"nobody yet", {message_update(8, kMallory, "/start")}, "no chat has sent the pairing phrase to the bot yet"},
        {"two chats",
         {message_update(9, kAlice, phrase), message_update(10, kMallory, phrase)},
         "more than one chat sent the pairing phrase"},
    };
    for (const Case& c : cases) {
        const std::string row_token = fakebot::token("pair");
        store(row_token, fakebot::token("default"));
        Json updates = Json::array();
        for (const Json& update : c.updates) updates.push_back(update);
        fakebot::queue_updates(row_token, updates);

        const Json answer = core_.administration().admin_find_chat("CORP\\Alice", phrase);
        EXPECT_EQ(updates_requests(row_token), 1u) << c.name;
        // The window tells the person which bot to write to, found or not.
        if (*c.error != '\0') {
            EXPECT_EQ(answer.dump(),
                      std::string(R"({"bot_username":"kivrdp_test_bot","error":")") + c.error + R"(","ok":false})")
                << c.name;
            continue;
        }
        EXPECT_EQ(json_string(answer, "bot_username", ""), "kivrdp_test_bot") << c.name;
        ASSERT_TRUE(json_bool(answer, "ok", false)) << c.name << ": " << answer.dump();
        EXPECT_EQ(json_string(answer, "chat_id", ""), c.chat_id) << c.name;
        EXPECT_EQ(json_string(answer, "chat_type", ""), c.type) << c.name;
        EXPECT_EQ(json_string(answer, "name", ""), c.chat_name) << c.name;
        EXPECT_EQ(json_string(answer, "username", ""), c.username) << c.name;
        // The full chat id and the phrase stay out of the log.
        const std::string log = config_.log_text();
        EXPECT_EQ(log.find(c.chat_id), std::string::npos) << c.name;
        EXPECT_EQ(log.find(phrase), std::string::npos) << c.name;
    }
}

TEST_F(FindChat, RefusesBeforeAskingTelegramWhenThereIsNothingToAsk) {
    struct Case {
        const char* user;
        const char* phrase;
        bool row_token;
        const char* error;
    };
    const Case cases[] = {
        {"alice", "hi", true, "the pairing phrase is invalid"},
        {"alice", "KIV-7QX4-M", true, "the pairing phrase is invalid"},          // too short
        {"alice", "KIV-7QX4-M2KD/../x", true, "the pairing phrase is invalid"},  // not letters and digits
        {"alice", "------------", true, "the pairing phrase is invalid"},
        {"bob", kPhrase, true, "user was not found; save its settings first"},
    };
    for (const Case& c : cases) {
        const std::string token = fakebot::token("unused");
        store(c.row_token ? token : "", "");
        EXPECT_EQ(core_.administration().admin_find_chat(c.user, c.phrase).dump(),
                  std::string(R"({"error":")") + c.error + R"(","ok":false})")
            << c.phrase;
        EXPECT_EQ(updates_requests(token), 0u) << c.phrase;
    }
    // A row without a bot of its own and no default bot.
    store("", "");
    EXPECT_EQ(core_.administration().admin_find_chat("alice", kPhrase).dump(),
              R"({"error":"configure a Telegram bot token first","ok":false})");
}

TEST_F(FindChat, WithoutAUserTheDefaultBotIsAsked) {
    const std::string default_token = fakebot::token("default");
    const std::string row_token = fakebot::token("row");
    store(row_token, default_token);
    Json updates = Json::array();
    updates.push_back(message_update(1, kOps, kPhrase));
    fakebot::queue_updates(default_token, updates);
    const Json answer = core_.administration().admin_find_chat("", kPhrase);
    EXPECT_EQ(json_string(answer, "chat_id", ""), "-1001234567890") << answer.dump();
    EXPECT_EQ(updates_requests(default_token), 1u);
    EXPECT_EQ(updates_requests(row_token), 0u);
}

TEST_F(FindChat, TelegramsRefusalIsPassedOn) {
    const std::string token = fakebot::token("status403");
    store(token, "");
    const Json answer = core_.administration().admin_find_chat("alice", kPhrase);
    EXPECT_FALSE(json_bool(answer, "ok", true));
    EXPECT_EQ(json_string(answer, "error", ""), "Telegram did not answer for the bot (telegram_http_403)");
    EXPECT_EQ(json_string(answer, "telegram_description", ""), "Refused by the fake Bot API");
    EXPECT_EQ(updates_requests(token), 0u);
}

// A bot whose messages go to a webhook, or that another program polls, belongs to that
// program. The administrator is told so in plain words: no internal code, and not Telegram's
// advice to delete the webhook, which would break that program.
TEST_F(FindChat, ABotAnotherProgramReadsGetsAPlainSentence) {
    struct Case {
        const char* behaviour;
        const char* error;
    };
    const Case cases[] = {
        {"status409",
         "this bot hands its messages to another program (a webhook), so they cannot be read here; enter the chat "
         "id by hand or pair the chat with a bot of its own"},
        {"polled-status409",
         "another program is reading this bot's messages right now; try again in a moment or enter the chat id by "
         "hand"},
    };
    for (const Case& c : cases) {
        const std::string token = fakebot::token(c.behaviour);
        store(token, "");
        const Json answer = core_.administration().admin_find_chat("alice", kPhrase);
        EXPECT_EQ(answer.dump(),
                  std::string(R"({"bot_username":"kivrdp_test_bot","error":")") + c.error + R"(","ok":false})")
            << c.behaviour;
        EXPECT_EQ(updates_requests(token), 1u) << c.behaviour;
    }
}

// The phrase was sent a moment ago; a day of other people's messages before it must not hide
// it (the oldest 100 unconfirmed updates are all Mallory's here).
TEST_F(FindChat, TheNewestUpdatesAreRead) {
    const std::string token = fakebot::token("busy");
    store(token, "");
    Json updates = Json::array();
    for (int id = 1; id <= 150; ++id) updates.push_back(message_update(id, kMallory, "spam " + std::to_string(id)));
    updates.push_back(message_update(151, kAlice, kPhrase));
    fakebot::queue_updates(token, updates);
    const Json answer = core_.administration().admin_find_chat("alice", kPhrase);
    EXPECT_EQ(json_string(answer, "chat_id", ""), "100200300") << answer.dump();
    EXPECT_EQ(updates_requests(token), 1u);
}

// Each kind of call ends within its own budget, also when Telegram keeps the answer coming
// a byte at a time (each wait is short, so only the budget can end it).
TEST_F(FindChat, ATricklingBotApiEndsWithinTheBudgetOfEachCall) {
    TelegramTimeouts quick;
    quick.me_budget_ms = 400;
    quick.updates_budget_ms = 400;
    const TestOnlyScopedTelegramTimeouts scoped(quick);
    struct Case {
        const char* behaviour;
        const char* error;
    };
    const Case cases[] = {
        {"trickleme200", "Telegram did not answer for the bot (telegram_timeout)"},
        {"trickle200", "Telegram did not hand over the bot's messages (telegram_timeout)"},
    };
    for (const Case& c : cases) {
        const std::string token = fakebot::token(c.behaviour);
        store(token, "");
        const Json answer = core_.administration().admin_find_chat("alice", kPhrase);
        EXPECT_EQ(json_string(answer, "error", ""), c.error) << c.behaviour << ": " << answer.dump();
    }
}

// The token is written into the request's path: one that could change the path is refused
// before anything is sent, for every kind of call.
TEST_F(FindChat, ATokenOutsideTheBotApiAlphabetSendsNothing) {
    const std::string base = fakebot::token("bad");
    for (const char* suffix : {"/../getUpdates", "?offset=5", " b", "#x", "%2e%2e"}) {
        const std::string token = base + suffix;
        store(token, "");
        EXPECT_EQ(json_string(core_.administration().admin_find_chat("alice", kPhrase), "error", ""),
                  "Telegram did not answer for the bot (telegram_token_invalid)")
            << token;
    }
    for (const Json& request : fakebot::requests()) {
        EXPECT_EQ(json_string(request, "path", "").find(base), std::string::npos) << request.dump();
    }
}

TEST_F(FindChat, NeedsAnAdministratorSession) {
    const std::string token = fakebot::token("pair");
    store(token, "");
    Json request = Json::object();
    request["action"] = "AdminFindChat";
    request["username"] = "alice";
    request["code"] = kPhrase;
    request["admin_session"] = std::string(64, 'a');
    // Unlike the other tests this goes through dispatch, where the session is checked. User,
    // phrase and token are all usable, so the unknown session is the only obstacle, and the zero
    // count below shows the refusal comes before the bot is asked.
    EXPECT_EQ(core_.dispatch(request).dump(), R"({"error":"administrator authentication required","ok":false})");
    EXPECT_EQ(updates_requests(token), 0u);
}

}  // namespace
}  // namespace kiv
