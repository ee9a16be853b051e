// What Windows' answer to the password check means, and which name it is asked about.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "password_check.h"

namespace kiv::tile {

namespace {

TEST(PasswordCheck, WindowsAnswersMapToProvenRefusedOrUnchecked) {
    const struct {
        DWORD error;
        PasswordVerdict verdict;
    } cases[] = {
        {ERROR_SUCCESS, PasswordVerdict::proven},
        {ERROR_LOGON_TYPE_NOT_GRANTED, PasswordVerdict::proven},
        {ERROR_PASSWORD_MUST_CHANGE, PasswordVerdict::proven},
        {ERROR_PASSWORD_EXPIRED, PasswordVerdict::proven},
        {ERROR_LOGON_FAILURE, PasswordVerdict::refused},
        {ERROR_ACCOUNT_LOCKED_OUT, PasswordVerdict::refused},
        {ERROR_ACCOUNT_DISABLED, PasswordVerdict::refused},
        {ERROR_NO_LOGON_SERVERS, PasswordVerdict::unchecked},
        {ERROR_ACCOUNT_RESTRICTION, PasswordVerdict::unchecked},
        {ERROR_INVALID_LOGON_HOURS, PasswordVerdict::unchecked},
        {ERROR_ACCOUNT_EXPIRED, PasswordVerdict::unchecked},
        {ERROR_ACCESS_DENIED, PasswordVerdict::unchecked},
        {ERROR_NO_SUCH_DOMAIN, PasswordVerdict::unchecked},
        {ERROR_TRUSTED_RELATIONSHIP_FAILURE, PasswordVerdict::unchecked},
    };
    for (const auto& c : cases) EXPECT_EQ(password_verdict_of(c.error), c.verdict) << c.error;
}

TEST(PasswordCheck, AsksWindowsForTheDomainAndNameAndNeverForABareName) {
    std::vector<std::wstring> asked;
    const TestOnlyScopedPasswordLogon windows(
        [&](const wchar_t* domain, const std::wstring& user, const std::wstring& password) {
            asked.push_back(std::wstring(domain != nullptr ? domain : L"<null>") + L"|" + user + L"|" + password);
            return DWORD{ERROR_LOGON_FAILURE};
        });
    const struct {
        const wchar_t* name;
        const wchar_t* asked;  // null: Windows is not asked
        PasswordVerdict verdict;
    } cases[] = {
        {L"CORP\\zed", L"CORP|zed|pw", PasswordVerdict::refused},
        {L"  PC01\\root ", L"PC01|root|pw", PasswordVerdict::refused},
        {L"zed@corp.example", L"<null>|zed@corp.example|pw", PasswordVerdict::refused},
        {L"zed", nullptr, PasswordVerdict::unchecked},
        {L"CORP\\", nullptr, PasswordVerdict::unchecked},
    };
    for (const auto& c : cases) {
        asked.clear();
        const PasswordCheck check = check_password(c.name, L"pw");
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        if (c.asked == nullptr) {
            EXPECT_TRUE(asked.empty()) << c.name;
        } else {
            ASSERT_EQ(asked.size(), 1u) << c.name;
            EXPECT_EQ(asked[0], c.asked);
        }
    }
}

}  // namespace

}  // namespace kiv::tile
