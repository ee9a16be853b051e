// Which servers of the service pipe the clients trust: the decision on the server's token.
// Wine runs every process as one user and cannot make a filtered administrator's token, so
// the tokens are described here as Windows gives them.
#include <gtest/gtest.h>

#include <windows.h>

#include "kiv/pipe_client.h"

namespace kiv {
namespace {

constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kUsers[] = L"S-1-5-32-545";
constexpr wchar_t kSomeone[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr DWORD kEnabled = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;

TEST(PipeServerCheck, OnlySystemOrAnEnabledAdministratorsMembershipCounts) {
    struct Case {
        const char* what;
        TokenDescription token;
        bool trusted;
    };
    const Case cases[] = {
        {"the service (LocalSystem)", {kSystem, {{kAdministrators, kEnabled}}}, true},
        {"LocalSystem with no groups listed", {kSystem, {}}, true},
        {"an elevated administrator",
         {kSomeone, {{kUsers, kEnabled}, {kAdministrators, kEnabled | SE_GROUP_OWNER}}},
         true},
        // UAC's filtered token: the group is there, for deny only.
        {"a non-elevated administrator",
         {kSomeone, {{kUsers, kEnabled}, {kAdministrators, SE_GROUP_USE_FOR_DENY_ONLY}}},
         false},
        {"deny only, even with the enabled bits",
         {kSomeone, {{kAdministrators, kEnabled | SE_GROUP_USE_FOR_DENY_ONLY}}},
         false},
        {"Administrators present but not enabled", {kSomeone, {{kAdministrators, SE_GROUP_MANDATORY}}}, false},
        {"a standard user", {kSomeone, {{kUsers, kEnabled}}}, false},
        {"a user named like a group", {kAdministrators, {}}, false},
        {"LocalSystem as a group, not the user", {kSomeone, {{kSystem, kEnabled}}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(token_is_service_account(c.token), c.trusted) << c.what;
}

}  // namespace
}  // namespace kiv
