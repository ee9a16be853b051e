#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "kiv/account_lookup.h"

namespace {

TEST(AccountLookup, OnlyUserAccountsResolveAndUnknownNamesDoNot) {
    // Under Wine the real lookup knows the builtin groups and a few well-known principals but
    // no made-up user; none of these may come back as an account to decide for.
    for (const wchar_t* name : {L"", L"Administrators", L"BUILTIN\\Administrators", L"SYSTEM",
                                L"kivrdp-no-such-user-7f3a", L"CORP\\kivrdp-no-such-user-7f3a"}) {
        SCOPED_TRACE(testing::Message() << "name index: " << std::wstring(name).size());
        EXPECT_FALSE(kiv::resolve_account(name).has_value());
    }
}

TEST(AccountLookup, TheSignedInUserResolvesToItsStoredNameAndSid) {
    wchar_t user[256];
    DWORD chars = 256;
    ASSERT_TRUE(::GetUserNameW(user, &chars));
    // Typed in another case the name still comes back as Windows stores it; Wine's lookup is
    // case-sensitive, so only the stored spelling is tried here.
    const auto resolved = kiv::resolve_account(user);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->name, user);
    EXPECT_FALSE(resolved->domain.empty());
    EXPECT_EQ(resolved->sid.rfind(L"S-1-5-", 0), 0u);
}

TEST(AccountLookup, ScopedResolverAnswersForItsScopeAndNests) {
    const auto corp = [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
        if (typed == L"ivan.p@corp") return kiv::ResolvedAccount{L"CORP", L"ipetrov", L"S-1-5-21-1-2-3-1104"};
        return std::nullopt;
    };
    {
        const kiv::TestOnlyScopedAccountResolver outer(corp);
        const auto resolved = kiv::resolve_account(L"ivan.p@corp");
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->qualified(), L"CORP\\ipetrov");
        EXPECT_EQ(resolved->sid, L"S-1-5-21-1-2-3-1104");
        {
            const kiv::TestOnlyScopedAccountResolver inner(
                [](std::wstring_view) -> std::optional<kiv::ResolvedAccount> { return std::nullopt; });
            EXPECT_FALSE(kiv::resolve_account(L"ivan.p@corp").has_value());
        }
        EXPECT_TRUE(kiv::resolve_account(L"ivan.p@corp").has_value());
    }
    EXPECT_FALSE(kiv::resolve_account(L"ivan.p@corp").has_value());
}

TEST(AccountLookup, QualifiedNameOmitsAnEmptyDomain) {
    EXPECT_EQ((kiv::ResolvedAccount{L"", L"ivan", L""}).qualified(), L"ivan");
    EXPECT_EQ((kiv::ResolvedAccount{L"SRV01", L"ivan", L""}).qualified(), L"SRV01\\ivan");
}

}  // namespace
