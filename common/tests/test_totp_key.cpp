#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/totp_key.h"

namespace {

TEST(TotpKey, KeysThatCanVerifyAndWhatIsWrongWithTheOthers) {
    const struct {
        const char* key;
        const char* problem;  // null: usable
    } cases[] = {
        {"JBSWY3DPEHPK3PXP", nullptr},
        {"jbswy3dpehpk3pxp", nullptr},
        {"jbsw y3dp\tehpk 3pxp\r\n", nullptr},
        {"JBSWY3DPEHPK3PXP====", nullptr},
        {"JBSWY3DPEHPK3PXP = =", nullptr},
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", nullptr},
        {"JBSWY3DPEHPK3PX", "the key has 15 base32 characters; at least 16 are needed"},
        {"JBSWY3DPEHPK3PX=", "the key has 15 base32 characters; at least 16 are needed"},
        {"J", "the key has 1 base32 characters; at least 16 are needed"},
        {"====", "the key has 0 base32 characters; at least 16 are needed"},
        {"0", "character '0' at position 1 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSWY3DPEHPK3PX1", "character '1' at position 16 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSW Y3DP EHPK 3PX8", "character '8' at position 19 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSW-Y3DP-EHPK-3PXP", "character '-' at position 5 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSWY3DP\x01HPK3PXP", "character byte 0x01 at position 9 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSWY3DP\xc3\x84HPK3PXP", "character byte 0xC3 at position 9 is not base32 (letters A-Z and digits 2-7)"},
        {"JBSWY3DP=EHPK3PXP", "'=' may only pad the end of the key (position 10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::optional<std::string> problem = kiv::totp_key_problem(c.key);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            ASSERT_TRUE(problem.has_value());
            EXPECT_EQ(*problem, c.problem);
        }
    }
}

TEST(TotpKey, OnlyBlankTextIsNoKey) {
    for (const char* blank : {"", " ", "\t\r\n"}) EXPECT_TRUE(kiv::totp_key_is_blank(blank));
    for (const char* key : {"=", "0", " J "}) EXPECT_FALSE(kiv::totp_key_is_blank(key));
}

}  // namespace
