#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kiv/totp.h"
#include "totp_replay.h"

namespace kiv {
namespace {

// The RFC 6238 key "12345678901234567890" in base32.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

struct RfcVector {
    std::int64_t time;
    const char* code;  // last six digits of the published eight
};

const RfcVector kRfcVectors[] = {
    {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
    {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
};

TEST(Totp, RfcVectorsAcceptedAtTheirTimeAndRefusedTwoStepsLater) {
    for (const auto& v : kRfcVectors) {
        SCOPED_TRACE(v.time);
        std::int64_t step = -1;
        EXPECT_TRUE(verify_totp_at(kRfcSecret, v.code, v.time, &step));
        EXPECT_EQ(step, v.time / 30);
        EXPECT_FALSE(verify_totp_at(kRfcSecret, v.code, v.time + 60));
    }
}

TEST(Totp, OneStepOfToleranceEachWay) {
    // "081804" belongs to step 37037036 (the seconds 1111111080..1111111109), "287082" to step 1.
    const struct {
        const char* code;
        std::int64_t time;
        bool accepted;
    } cases[] = {
        {"081804", 1111111049, false},  // two steps before
        {"081804", 1111111050, true},   // first second of the step before: the code is T+1
        {"081804", 1111111080, true},   // first second of its own step
        {"081804", 1111111109, true},   // last second of its own step
        {"081804", 1111111139, true},   // last second of the step after: the code is T-1
        {"081804", 1111111140, false},  // two steps after
        {"287082", 0, true},            // the step before step 1
        {"287082", -1, false},          // steps round down, also before 1970
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(verify_totp_at(kRfcSecret, c.code, c.time), c.accepted);
    }
}

TEST(Totp, TypedCodeCountsOnlyItsDigits) {
    const struct {
        const char* typed;
        bool accepted;
    } cases[] = {
        {"287082", true}, {"287 082", true},  {"287-082", true}, {" 287082\r\n", true},
        {"28708", false}, {"2870820", false}, {"", false},       {"287083", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(verify_totp_at(kRfcSecret, c.typed, 59), c.accepted);
    }
}

TEST(Totp, SecretSpellings) {
    const struct {
        std::string secret;
        const char* code;  // the right code of the key at t = 59
        bool accepted;
    } cases[] = {
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082", true},
        {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", "287082", true},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", "287082", true},
        // Text after the padding is no key any tool stores.
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ=!not base32", "287082", false},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ0", "287082", false},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", "287082", false},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ8", "287082", false},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ9", "287082", false},
        {"", "287082", false},
        {"G", "287082", false},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJR", "287082", false},  // another key
        // 16 characters (80 bits) is the shortest key; 15 (a 9-byte key) opens nothing, not
        // even with its own right code.
        {"JBSWY3DPEHPK3PXP", "996554", true},
        {"JBSWY3DPEHPK3PX", "631024", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(verify_totp_at(c.secret, c.code, 59), c.accepted);
    }
}

TEST(Base32, Decode) {
    const struct {
        const char* text;
        bool ok;
        std::string bytes;  // expected output when ok
    } cases[] = {
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true, "12345678901234567890"},
        {"MZXW6YTBOI", true, "foobar"},
        {"mzxw6ytboi", true, "foobar"},
        {" MZXW\t6YTB\r\nOI ", true, "foobar"},
        {"MZXW6===", true, "foo"},
        {"MZXW6=YTBOI", true, "foo"},
        {"MY", true, "f"},  // two characters, one byte; the two leftover bits are dropped
        {"M", false, ""},
        {"", false, ""},
        {"  \t", false, ""},
        {"=MZXW6", false, ""},
        {"MZ0W6", false, ""},
        {"MZ1W6", false, ""},
        {"MZ8W6", false, ""},
        {"MZ9W6", false, ""},
        {"MZ-W6", false, ""},
        {"MZ\xc3\x84W6", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> out;
        EXPECT_EQ(base32_decode(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
        }
    }
}

TEST(Base32, AppendsToWhatIsThere) {
    std::vector<unsigned char> out = {'>'};
    ASSERT_TRUE(base32_decode("MZXW6", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), ">foo");
}

// 081804 is the code of step 37037036, 050471 that of step 37037037; at 1111111111 both
// lie inside the window.
constexpr std::int64_t kBothInWindow = 1111111111;

TEST(TotpReplayGuard, AcceptsEachStepOnceAndNeverAnEarlierOne) {
    TotpReplayGuard guard;
    EXPECT_FALSE(guard.accept("alice", kRfcSecret, "000000", kBothInWindow));  // wrong code records nothing
    EXPECT_TRUE(guard.accept("alice", kRfcSecret, "081804", kBothInWindow));
    EXPECT_FALSE(guard.accept("alice", kRfcSecret, "081804", kBothInWindow));       // same step
    EXPECT_FALSE(guard.accept("alice", kRfcSecret, "081804", kBothInWindow - 30));  // same step, other time
    EXPECT_TRUE(guard.accept("alice", kRfcSecret, "050471", kBothInWindow));        // next step
    EXPECT_FALSE(guard.accept("alice", kRfcSecret, "081804", kBothInWindow));       // earlier step
    EXPECT_FALSE(guard.accept("alice", kRfcSecret, "050471", kBothInWindow + 30));  // same step, later
}

// A code that is right for the key but whose step has signed in is told from a wrong one.
TEST(TotpReplayGuard, TellsAReplayedCodeFromAWrongOne) {
    TotpReplayGuard guard;
    struct Step {
        const char* code;
        std::int64_t at;
        TotpGuardVerdict verdict;
    };
    const Step steps[] = {
        {"081804", kBothInWindow, TotpGuardVerdict::accepted},    {"081804", kBothInWindow, TotpGuardVerdict::replayed},
        {"000000", kBothInWindow, TotpGuardVerdict::wrong},       {"050471", kBothInWindow, TotpGuardVerdict::accepted},
        {"081804", kBothInWindow, TotpGuardVerdict::replayed},     // an earlier step
        {"081804", kBothInWindow + 600, TotpGuardVerdict::wrong},  // out of the window: just wrong
    };
    for (const Step& step : steps) {
        EXPECT_EQ(guard.check("alice", kRfcSecret, step.code, step.at), step.verdict) << step.code << " " << step.at;
    }
    // A user who never signed in has nothing to replay.
    EXPECT_EQ(guard.check("bob", kRfcSecret, "000000", kBothInWindow), TotpGuardVerdict::wrong);
}

TEST(TotpReplayGuard, SpellingsOfOneAccountShareOneMemory) {
    TotpReplayGuard guard;
    ASSERT_TRUE(guard.accept("alice", kRfcSecret, "287082", 59));
    for (const char* alias : {"CORP\\alice", "alice@corp", " ALICE ", ".\\Alice", "PC01/alice"}) {
        SCOPED_TRACE(alias);
        EXPECT_FALSE(guard.accept(alias, kRfcSecret, "287082", 59));
    }
    EXPECT_TRUE(guard.accept("bob", kRfcSecret, "287082", 59));
}

TEST(TotpReplayGuard, TwoRacingSubmissionsOfOneCodeGiveOneAcceptance) {
    TotpReplayGuard guard;
    for (int round = 0; round < 50; ++round) {
        const std::string user = "user" + std::to_string(round);
        std::atomic<int> ready{0};
        std::atomic<int> accepted{0};
        auto submit = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            if (guard.accept(user, kRfcSecret, "287082", 59)) accepted.fetch_add(1);
        };
        std::thread a(submit);
        std::thread b(submit);
        a.join();
        b.join();
        ASSERT_EQ(accepted.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace kiv
