#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "send_throttle.h"

namespace kiv {
namespace {

class SendThrottleTest : public ::testing::Test {
protected:
    std::int64_t now_ = 1700000000;
    SendThrottle throttle_{[this] { return now_; }};
};

// Requests that arrive together: the first sends, the others wait as if it had succeeded;
// if it fails, the next one may send at once.
TEST_F(SendThrottleTest, SendUnderWayHoldsBackOthersUntilItEnds) {
    ASSERT_EQ(throttle_.try_begin("alice", 30), 0);
    EXPECT_EQ(throttle_.try_begin("alice", 30), 30);
    EXPECT_EQ(throttle_.try_begin("bob", 30), 0) << "other users are not held back";
    throttle_.finish("alice", false);
    ASSERT_EQ(throttle_.try_begin("alice", 30), 0);
    throttle_.finish("alice", true);
    now_ += 12;
    EXPECT_EQ(throttle_.try_begin("alice", 30), 18);
}

TEST_F(SendThrottleTest, CooldownInForceNowDecides) {
    ASSERT_EQ(throttle_.try_begin("alice", 600), 0);
    throttle_.finish("alice", true);
    now_ += 100;
    EXPECT_EQ(throttle_.try_begin("alice", 600), 500);
    EXPECT_EQ(throttle_.try_begin("alice", 90), 0) << "a lowered cooldown applies at once";
    throttle_.finish("alice", true);
    EXPECT_EQ(throttle_.try_begin("alice", 0), 0) << "0 turns the throttle off";
    EXPECT_EQ(throttle_.try_begin("alice", 0), 0);
}

// Entries are forgotten after the longest cooldown; a delivery is still remembered until then.
TEST_F(SendThrottleTest, OldDeliveriesAreForgotten) {
    ASSERT_EQ(throttle_.try_begin("alice", 3600), 0);
    throttle_.finish("alice", true);
    now_ += 3599;
    EXPECT_EQ(throttle_.try_begin("alice", 3600), 1);
    now_ += 1;
    EXPECT_EQ(throttle_.try_begin("alice", 3600), 0);
}

// A chat takes its share of codes a minute, whoever they are for; other chats, and the same
// chat through another bot, are counted apart; the share comes back as sends age out.
TEST(ChatSendLimit, EachUserTakesItsShareOfAChatAMinute) {
    std::int64_t now = 1700000000;
    ChatSendLimit limit([&now] { return now; });
    for (int i = 0; i < ChatSendLimit::kMessagesPerMinute; ++i) {
        ASSERT_TRUE(limit.try_take("1:bot", "-100", "corp\\ivan")) << i;
        now += 1;
    }
    EXPECT_FALSE(limit.try_take("1:bot", "-100", "corp\\ivan"));
    EXPECT_TRUE(limit.try_take("1:bot", "-200", "corp\\ivan")) << "another chat";
    EXPECT_TRUE(limit.try_take("2:bot", "-100", "corp\\ivan")) << "the same chat through another bot";
    EXPECT_TRUE(limit.try_take("1:bot", "-100", "corp\\olga")) << "another user of the shared chat";
    now += 40;  // 60 s after the first send
    EXPECT_TRUE(limit.try_take("1:bot", "-100", "corp\\ivan"));
    EXPECT_FALSE(limit.try_take("1:bot", "-100", "corp\\ivan")) << "only the one that aged out";
}

// Requests under other names flooding the shared default chat leave the victim's code alone.
TEST(ChatSendLimit, OtherNamesNeverUseUpAUsersShare) {
    std::int64_t now = 1700000000;
    ChatSendLimit limit([&now] { return now; });
    for (int i = 0; i < 10 * ChatSendLimit::kMessagesPerMinute; ++i) {
        limit.try_take("1:bot", "-100", "user" + std::to_string(i % 10));
    }
    EXPECT_TRUE(limit.try_take("1:bot", "-100", "corp\\victim"));
}

}  // namespace
}  // namespace kiv
