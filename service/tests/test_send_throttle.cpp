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

}  // namespace
}  // namespace kiv
