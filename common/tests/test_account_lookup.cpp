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

// One sign-in asks for one name again and again: the lookup is asked once per name until the
// answer is old, an answer that found nothing included, and the names kept stay bounded.
TEST(AccountLookup, AnswersAreKeptForAWhileAndBounded) {
    std::uint64_t now = 1000;
    int asked = 0;
    bool ivan_exists = true;
    kiv::AccountAnswerCache cache(
        [&](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            ++asked;
            if (typed == L"ivan" && ivan_exists) return kiv::ResolvedAccount{L"CORP", L"ivan", L"S-1-5-21-1-2-3-1104"};
            return std::nullopt;
        },
        [&] { return now; });

    ASSERT_TRUE(cache.resolve(L"ivan").has_value());
    EXPECT_FALSE(cache.resolve(L"nobody").has_value());
    ivan_exists = false;
    now += kiv::AccountAnswerCache::kLifetimeMs - 1;
    const auto kept = cache.resolve(L"ivan");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->sid, L"S-1-5-21-1-2-3-1104");
    EXPECT_FALSE(cache.resolve(L"nobody").has_value());
    EXPECT_EQ(asked, 2);
    // Another spelling is a name of its own, asked as typed.
    EXPECT_FALSE(cache.resolve(L"IVAN").has_value());
    EXPECT_EQ(asked, 3);

    // Old answers are asked again.
    now += 1;
    EXPECT_FALSE(cache.resolve(L"ivan").has_value());
    EXPECT_EQ(asked, 4);
    ivan_exists = true;
    EXPECT_FALSE(cache.resolve(L"ivan").has_value());  // the fresh answer is kept in turn
    now += kiv::AccountAnswerCache::kLifetimeMs;
    EXPECT_TRUE(cache.resolve(L"ivan").has_value());
    EXPECT_EQ(asked, 5);

    // Full of live names: they all go (ivan's with them), so a flood of typed names cannot
    // grow it without end; what is asked next is kept as before.
    for (std::size_t i = 0; i < kiv::AccountAnswerCache::kCapacity; ++i) cache.resolve(L"user" + std::to_wstring(i));
    const int after_flood = asked;
    EXPECT_TRUE(cache.resolve(L"ivan").has_value());
    EXPECT_EQ(asked, after_flood + 1);
    EXPECT_TRUE(cache.resolve(L"ivan").has_value());
    EXPECT_EQ(asked, after_flood + 1);
}

TEST(AccountLookup, QualifiedNameOmitsAnEmptyDomain) {
    EXPECT_EQ((kiv::ResolvedAccount{L"", L"ivan", L""}).qualified(), L"ivan");
    EXPECT_EQ((kiv::ResolvedAccount{L"SRV01", L"ivan", L""}).qualified(), L"SRV01\\ivan");
}

}  // namespace
