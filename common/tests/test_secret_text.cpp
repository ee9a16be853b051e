// Secrets done with leave nothing behind in the buffer that held them, in either width.
#include <gtest/gtest.h>

#include <string>

#include "kiv/secret.h"

namespace {

template <class Text>
void ExpectClearedInPlace(Text secret) {
    const auto* data = secret.data();
    const std::size_t length = secret.size();
    kiv::clear_secret(secret);
    EXPECT_TRUE(secret.empty());
    // The buffer is the string's own and stays allocated after clear().
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(data[i], 0) << "at " << i;
}

template <class Text>
void ExpectWipedKeepingTheSize(Text secret) {
    const std::size_t length = secret.size();
    kiv::wipe(secret);
    EXPECT_EQ(secret, Text(length, 0));
}

TEST(ClearSecret, LeavesNothingOfTheSecretInTheBuffer) {
    // Past the short-string buffer too, where the characters live on the heap.
    ExpectClearedInPlace(std::wstring(L"correct horse battery staple"));
    ExpectClearedInPlace(std::wstring(L"pw"));
    ExpectClearedInPlace(std::string("correct horse battery staple"));
    ExpectClearedInPlace(std::string("123456"));
    ExpectClearedInPlace(std::wstring());
}

TEST(Wipe, ZeroesEveryCharacterAndKeepsTheSize) {
    ExpectWipedKeepingTheSize(std::wstring(L"\u043f\u0430\u0440\u043e\u043b\u044c and more than fifteen"));
    ExpectWipedKeepingTheSize(std::string("KIVRDP_CONFIG_V1:ENCdpapi:secret"));
    ExpectWipedKeepingTheSize(std::string());
}

}  // namespace
