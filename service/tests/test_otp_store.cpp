/*
 * Exercises the one-time-code store and its helpers for random digits and challenge ids. Each
 * store test gets a fresh store and drives time by hand: it puts a code in with replace, moves the
 * clock where expiry matters, then reads the JSON result of verify. Order matters, because a
 * verify can spend an attempt or remove the record, so one check decides what the next one sees.
 * The helper tests need no store, and the digit generator is fed scripted bytes where its outcome
 * must be exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "otp_store.h"

namespace kiv {
namespace {

constexpr std::int64_t kStart = 1700000000;
const std::string kTile1 = "8f89b26c-4e77-46bd-b06b-568b2d4290cf";
const std::string kTile2 = "0b6c7b5e-1d2a-4c3b-9e8f-112233445566";

std::string reason(const Json& result) { return json_string(result, "reason", "<none>"); }
bool accepted(const Json& result) { return json_bool(result, "ok", false) && result.find("reason") == nullptr; }
int attempts_left(const Json& result) { return json_int(result, "attempts_left", -1); }

class OtpStoreTest : public ::testing::Test {
protected:
    // Declared before store_ because members are built in that order and the clock lambda reads
    // now_ through this. A test moves time by assigning to it.
    std::int64_t now_ = kStart;
    OtpStore store_{[this] { return now_; }};
};

// Whole serialized texts are compared, so an extra, missing or renamed member fails as well.
TEST_F(OtpStoreTest, ResultObjects) {
    store_.replace("alice", kTile1, "123456", 300, 5);
    EXPECT_EQ(store_.verify("alice", kTile1, "000000").dump(),
              R"({"attempts_left":4,"ok":false,"reason":"invalid_code"})");
    EXPECT_EQ(store_.verify("alice", kTile1, "123456").dump(), R"({"ok":true})");
    EXPECT_EQ(store_.verify("alice", kTile1, "123456").dump(), R"({"ok":false,"reason":"no_session"})");
    EXPECT_EQ(OtpStore::error("expired").dump(), R"({"ok":false,"reason":"expired"})");
}

TEST_F(OtpStoreTest, ReplaceOverwritesOnlyItsOwnKey) {
    store_.replace("alice", kTile2, "222222", 300, 5);
    store_.replace("alice", "", "333333", 300, 5);
    store_.replace("alice", kTile1, "111111", 300, 5);
    store_.replace("alice", kTile1, "654321", 300, 5);

    // The replaced code counts as an ordinary wrong guess: it costs one of the five attempts,
    // leaves 4, and the new code still works afterwards.
    const Json old_code = store_.verify("alice", kTile1, "111111");
    EXPECT_EQ(reason(old_code), "invalid_code");
    EXPECT_EQ(attempts_left(old_code), 4);
    EXPECT_TRUE(accepted(store_.verify("alice", kTile1, " 654321\r\n")));
    EXPECT_TRUE(accepted(store_.verify("alice", kTile2, "222222")));
    EXPECT_TRUE(accepted(store_.verify("alice", "", "333333")));
}

TEST_F(OtpStoreTest, LegacyScopeReplacedCodeIsWrongButRecordStays) {
    store_.replace("alice", "", "111111", 300, 5);
    store_.replace("alice", "", "222222", 300, 5);
    EXPECT_EQ(reason(store_.verify("alice", "", "111111")), "invalid_code");
    EXPECT_TRUE(accepted(store_.verify("alice", "", "222222")));
}

// Two attempts count down to 1, then 0. The guess that reaches 0 still reports invalid_code; only
// the check after it finds the record gone, although it brings the right code.
TEST_F(OtpStoreTest, LastAttemptUsedUpRemovesRecord) {
    store_.replace("alice", "", "123456", 300, 2);
    EXPECT_EQ(attempts_left(store_.verify("alice", "", "000001")), 1);
    const Json last = store_.verify("alice", "", "000002");
    EXPECT_EQ(reason(last), "invalid_code");
    EXPECT_EQ(attempts_left(last), 0);
    EXPECT_EQ(reason(store_.verify("alice", "", "123456")), "no_session");
}

TEST_F(OtpStoreTest, AcceptedCodeIsConsumed) {
    store_.replace("alice", kTile1, "123456", 300, 5);
    ASSERT_TRUE(accepted(store_.verify("alice", kTile1, "123456")));
    EXPECT_EQ(reason(store_.verify("alice", kTile1, "123456")), "no_session");
}

TEST_F(OtpStoreTest, FormatFailuresCostNoAttempt) {
    // The full-width case is split into two literals because a hex escape takes in every hex digit
    // after it: written in one piece, \x91 would swallow 23456 too.
    const char* typed_cases[] = {
        "12 34",    // two digits, a space and two digits
        "12a456",   // a letter among the digits
        "12345",    // one digit missing
        "1234567",  // one too many
        "123-456",  // only blanks may separate digits here
        "",         // nothing
        " \t\r\n",  // nothing but blanks
        "\xef\xbc\x91"
        "23456",  // a full-width digit is not an ASCII one
    };
    for (const char* typed : typed_cases) {
        SCOPED_TRACE(typed);
        // A single attempt makes the test sharp: had the malformed input cost one, the record
        // would be gone and the right code below would get no_session.
        store_.replace("alice", "", "123456", 300, 1);
        EXPECT_EQ(reason(store_.verify("alice", "", typed)), "invalid_format");
        // Blanks between the digits are skipped too, so "12 34" above fails for having four
        // digits, not for its space.
        EXPECT_TRUE(accepted(store_.verify("alice", "", "\t1 2 3 4 5 6\v\f")));
    }
    // Nothing typed never matches, even a record that holds no code.
    store_.replace("bob", "", "", 300, 5);
    EXPECT_EQ(reason(store_.verify("bob", "", " ")), "invalid_format");
}

TEST_F(OtpStoreTest, ExpiryIsStrictAndAnExpiredRecordIsRemoved) {
    // Two users hold the same code because the accepted check at the last valid second consumes
    // its record; the second record is left for the check one second later.
    store_.replace("alice", "", "123456", 60, 5);
    store_.replace("bob", "", "123456", 60, 5);
    now_ = kStart + 60;  // the last second still counts
    EXPECT_TRUE(accepted(store_.verify("alice", "", "123456")));
    now_ = kStart + 61;
    EXPECT_EQ(reason(store_.verify("bob", "", "123456")), "expired");
    EXPECT_EQ(reason(store_.verify("bob", "", "123456")), "no_session");
}

TEST_F(OtpStoreTest, TimeToLiveAndAttemptsAreClamped) {
    // Lifetimes are held to 15 through 3600 seconds: 5 and -1 become 15, 100000 becomes 3600.
    const struct {
        int ttl;
        std::int64_t lives;
    } ttl_cases[] = {{5, 15}, {-1, 15}, {15, 15}, {3600, 3600}, {100000, 3600}};
    for (const auto& c : ttl_cases) {
        SCOPED_TRACE(c.ttl);
        // The previous case left the clock past its expiry, so it goes back before new records are
        // made.
        now_ = kStart;
        store_.replace("alice", kTile1, "123456", c.ttl, 5);
        store_.replace("alice", kTile2, "123456", c.ttl, 5);
        now_ = kStart + c.lives;
        EXPECT_TRUE(accepted(store_.verify("alice", kTile1, "123456")));
        now_ = kStart + c.lives + 1;
        EXPECT_EQ(reason(store_.verify("alice", kTile2, "123456")), "expired");
    }

    // Attempts are held to 1 through 20: -5 becomes 1 and leaves 0 after one wrong code, 100
    // becomes 20 and leaves 19.
    const struct {
        int max_attempts;
        int left_after_one_wrong;
    } attempt_cases[] = {{0, 0}, {-5, 0}, {1, 0}, {20, 19}, {100, 19}};
    for (const auto& c : attempt_cases) {
        SCOPED_TRACE(c.max_attempts);
        now_ = kStart;
        store_.replace("alice", "", "123456", 300, c.max_attempts);
        EXPECT_EQ(attempts_left(store_.verify("alice", "", "000000")), c.left_after_one_wrong);
    }
}

TEST_F(OtpStoreTest, SpellingsOfOneFullNameShareOneKey) {
    for (const char* alias :
         {"DOMAIN\\Alice", "DOMAIN/Alice", "domain\\alice", "DOMAIN\\ALICE", "  DOMAIN\\Alice \t"}) {
        SCOPED_TRACE(alias);
        // Stored anew for each spelling, since the accepted check consumes the record.
        store_.replace("DOMAIN\\Alice", "", "123456", 300, 5);
        EXPECT_TRUE(accepted(store_.verify(alias, "", "123456")));
    }
    // The domain is part of the key: another domain's alice has no pending code.
    store_.replace("DOMAIN\\Alice", "", "123456", 300, 5);
    EXPECT_EQ(reason(store_.verify("OTHER\\Alice", "", "123456")), "no_session");
    EXPECT_EQ(reason(store_.verify("Alice", "", "123456")), "no_session");
}

TEST_F(OtpStoreTest, RecordsLongPastExpiryAreForgottenAtTheNextReplace) {
    // Two records are needed because the check that answers "expired" also removes what it looked
    // at; "forgotten" must stay untouched until the later replace.
    store_.replace("kept", "", "123456", 15, 5);
    store_.replace("forgotten", "", "123456", 15, 5);
    const std::int64_t expired_at = kStart + 15;

    // Exactly an hour past expiry a replace keeps the record, and a late check learns "expired".
    now_ = expired_at + 3600;
    store_.replace("someone", "", "111111", 300, 5);
    EXPECT_EQ(reason(store_.verify("kept", "", "123456")), "expired");

    // One second more and the next replace, of any key, forgets it; a live record stays.
    now_ = expired_at + 3601;
    store_.replace("another", "", "222222", 300, 5);
    EXPECT_EQ(reason(store_.verify("forgotten", "", "123456")), "no_session");
    EXPECT_TRUE(accepted(store_.verify("someone", "", "111111")));
}

TEST_F(OtpStoreTest, ConcurrentChecksOfTheRightCodeSucceedOnce) {
    store_.replace("alice", "", "123456", 300, 20);
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Each thread spins until all eight have arrived, so the checks overlap as much as
            // possible. If comparing and removing were separate steps, two threads could both be
            // accepted.
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            if (accepted(store_.verify("alice", "", "123456"))) ok.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
}

// Lengths are held to 4 through 12 digits, so 2 gives 4 and 40 gives 12.
TEST(RandomDigits, LengthIsClampedAndTextIsDecimal) {
    const struct {
        int asked;
        std::size_t got;
    } cases[] = {{2, 4}, {-1, 4}, {4, 4}, {6, 6}, {12, 12}, {40, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string code = random_digits(c.asked);
        EXPECT_EQ(code.size(), c.got);
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    }
}

TEST(RandomDigits, BytesFrom250UpAreRejected) {
    // A byte below 250 gives its remainder by ten: 7, 249, 10 and 0 become 7, 9, 0 and 0. Taking
    // 250 to 255 as well would favour the digits 0 to 5. Three bytes are skipped, so seven are
    // read and 99 is left over.
    const std::vector<unsigned char> bytes = {250, 255, 7, 249, 10, 251, 0, 99};
    std::size_t next = 0;
    const std::string code = random_digits(4, [&](unsigned char& out) {
        out = bytes.at(next++);
        return true;
    });
    EXPECT_EQ(code, "7900");
    EXPECT_EQ(next, 7u);
}

TEST(RandomDigits, GeneratorFailureThrows) {
    int calls = 0;
    try {
        random_digits(6, [&](unsigned char& out) {
            out = 1;
            // The failing third call has set its byte too, but that must not become a digit; the
            // count of 3 also shows there is no retry.
            return ++calls < 3;  // two good bytes, then the generator fails
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CSPRNG failed");
    }
    EXPECT_EQ(calls, 3);
}

TEST(NormalizeChallengeId, Cases) {
    const struct {
        std::string input;
        bool ok;
        std::string canonical;
    } cases[] = {
        {"", true, ""},
        {"8F89B26C-4E77-46BD-B06B-568B2D4290CF", true, "8f89b26c-4e77-46bd-b06b-568b2d4290cf"},
        {"8f89b26c-4e77-46bd-b06b-568b2d4290cf", true, "8f89b26c-4e77-46bd-b06b-568b2d4290cf"},
        {"not-a-guid", false, ""},
        {"{8F89B26C-4E77-46BD-B06B-568B2D4290CF}", false, ""},
        {"8F89B26C4-E77-46BD-B06B-568B2D4290CF", false, ""},   // hyphen moved
        {"8F89B26C-4E77-46BD-B06B-568B2D4290CG", false, ""},   // not hex
        {"8F89B26C-4E77-46BD-B06B-568B2D4290C", false, ""},    // 35 bytes
        {"8F89B26C-4E77-46BD-B06B-568B2D4290CF0", false, ""},  // 37 bytes
        {"8F89B26C 4E77-46BD-B06B-568B2D4290CF", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Filled beforehand so that the empty id, which is valid, must really clear it. After a
        // refusal the output is not checked, so callers should go by the return value.
        std::string output = "left over";
        EXPECT_EQ(normalize_challenge_id(c.input, output), c.ok);
        if (c.ok) {
            EXPECT_EQ(output, c.canonical);
        }
    }
}

}  // namespace
}  // namespace kiv
