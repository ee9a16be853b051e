#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "verify_backoff.h"

namespace kiv {
namespace {

constexpr std::int64_t kStart = 1700000000;

class BackoffTest : public ::testing::Test {
protected:
    // Fails until a hold starts; returns its length (0 when none started within `limit`).
    std::int64_t fail_until_hold(const std::string& account, int max_attempts, int limit, int* failures = nullptr) {
        for (int i = 1; i <= limit; ++i) {
            const std::int64_t held = backoff_.record_failure(account, max_attempts);
            if (held > 0) {
                if (failures) *failures = i;
                return held;
            }
        }
        return 0;
    }

    std::int64_t now_ = kStart;
    VerifyBackoff backoff_{[this] { return now_; }};
};

TEST_F(BackoffTest, ThresholdIsTenOrTheAttemptLimitWhicheverIsLarger) {
    struct Case {
        int max_attempts;
        int failures_to_hold;
    };
    const Case cases[] = {{0, 10}, {5, 10}, {10, 10}, {15, 15}, {20, 20}, {50, 20}};
    for (const Case& c : cases) {
        const std::string account = "user" + std::to_string(c.max_attempts);
        int failures = 0;
        EXPECT_EQ(fail_until_hold(account, c.max_attempts, 40, &failures), 30) << c.max_attempts;
        EXPECT_EQ(failures, c.failures_to_hold) << c.max_attempts;
    }
}

TEST_F(BackoffTest, HoldLastsItsLengthAndThenLifts) {
    ASSERT_EQ(fail_until_hold("alice", 5, 10), 30);
    EXPECT_TRUE(backoff_.blocked("alice"));
    EXPECT_FALSE(backoff_.blocked("bob"));
    now_ += 29;
    EXPECT_TRUE(backoff_.blocked("alice"));
    now_ += 1;
    EXPECT_FALSE(backoff_.blocked("alice"));
    // The count started afresh with the hold: nine more failures do not hold again.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(backoff_.record_failure("alice", 5), 0);
}

TEST_F(BackoffTest, EachHoldDoublesUpToFifteenMinutes) {
    std::vector<std::int64_t> holds;
    for (int round = 0; round < 8; ++round) {
        const std::int64_t held = fail_until_hold("alice", 5, 10);
        holds.push_back(held);
        now_ += held;
    }
    EXPECT_EQ(holds, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 900, 900, 900}));
}

TEST_F(BackoffTest, SuccessResetsCountAndEscalation) {
    ASSERT_EQ(fail_until_hold("alice", 5, 10), 30);
    now_ += 30;
    ASSERT_EQ(fail_until_hold("alice", 5, 10), 60);
    now_ += 60;
    for (int i = 0; i < 9; ++i) backoff_.record_failure("alice", 5);
    backoff_.record_success("alice");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(backoff_.record_failure("alice", 5), 0);
    EXPECT_EQ(backoff_.record_failure("alice", 5), 30);
}

TEST_F(BackoffTest, IdleAccountsAreForgotten) {
    ASSERT_EQ(fail_until_hold("alice", 5, 10), 30);  // held until kStart + 30
    backoff_.record_failure("bob", 5);
    EXPECT_EQ(backoff_.tracked_accounts(), 2u);

    // Idle time counts from the last failure, or from the end of the hold if later.
    now_ = kStart + VerifyBackoff::kIdleSec - 1;
    EXPECT_EQ(backoff_.tracked_accounts(), 2u);
    now_ = kStart + VerifyBackoff::kIdleSec;
    EXPECT_EQ(backoff_.tracked_accounts(), 1u);
    now_ = kStart + 30 + VerifyBackoff::kIdleSec;
    EXPECT_EQ(backoff_.tracked_accounts(), 0u);
    // Forgotten means the count and the escalation both start again.
    int failures = 0;
    EXPECT_EQ(fail_until_hold("alice", 5, 10, &failures), 30);
    EXPECT_EQ(failures, 10);
}

TEST_F(BackoffTest, WaitingOutTheLongestHoldKeepsTheEscalation) {
    for (std::int64_t expected : {30, 60, 120, 240, 480, 900}) {
        ASSERT_EQ(fail_until_hold("alice", 5, 10), expected);
        now_ += expected;
    }
    now_ += VerifyBackoff::kIdleSec - 1;
    EXPECT_EQ(fail_until_hold("alice", 5, 10), 900);
}

TEST_F(BackoffTest, IdleEntryNotYetSweptStillStartsAfresh) {
    // The sweep runs at most once a minute; an entry it has not reached must not carry
    // its old count forward.
    for (int i = 0; i < 9; ++i) backoff_.record_failure("alice", 5);
    now_ += VerifyBackoff::kIdleSec - 1;
    backoff_.record_failure("bob", 5);  // sweeps now, one second before alice is idle
    now_ += 5;
    EXPECT_EQ(backoff_.record_failure("alice", 5), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(backoff_.record_failure("alice", 5), 0);
    EXPECT_EQ(backoff_.record_failure("alice", 5), 30);
}

}  // namespace
}  // namespace kiv
