// The filter: which providers the logon screens show, and how a remote credential is
// handed on to this module's provider (copied, with addresses moved into the copy).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "kiv/text.h"
#include "module.h"
#include "service_client.h"

namespace {

constexpr CLSID kPinProvider = {0xcb82ea12, 0x9f71, 0x446d, {0x89, 0xe1, 0x8d, 0x09, 0x24, 0xe1, 0x25, 0x6e}};

struct FilterRef {
    KivCredentialFilter* filter = new KivCredentialFilter();
    ~FilterRef() { filter->Release(); }
};

TEST(Filter, HidesThePasswordTileOnlyOnTheLogonScreens) {
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        BOOL expected[3];
    };
    const Case cases[] = {
        {CPUS_LOGON, {FALSE, TRUE, TRUE}},
        {CPUS_UNLOCK_WORKSTATION, {FALSE, TRUE, TRUE}},
        {CPUS_CREDUI, {TRUE, FALSE, TRUE}},
        {CPUS_CHANGE_PASSWORD, {TRUE, FALSE, TRUE}},
    };
    FilterRef ref;
    for (const Case& c : cases) {
        GUID providers[3] = {CLSID_PasswordCredentialProvider, CLSID_KivRdpCredentialProvider, kPinProvider};
        BOOL allow[3] = {TRUE, FALSE, TRUE};  // our provider starts hidden to see it turned on
        ASSERT_EQ(ref.filter->Filter(c.scenario, 0, providers, allow, 3), S_OK);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(allow[i], c.expected[i]) << "scenario " << c.scenario << " slot " << i;
    }
    GUID one[1] = {kPinProvider};
    BOOL allow[1] = {FALSE};
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, one, allow, 0), S_OK);
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, nullptr, allow, 1), E_INVALIDARG);
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, one, nullptr, 1), E_INVALIDARG);
}

TEST(Filter, AnswersOnlyItsOwnInterfacesAndKeepsTheModuleLoadedWhileAlive) {
    EXPECT_FALSE(ModuleInUse());
    {
        FilterRef ref;
        EXPECT_TRUE(ModuleInUse());
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(ref.filter->QueryInterface(IID_ICredentialProvider, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ref.filter->QueryInterface(IID_ICredentialProviderFilter, nullptr), E_INVALIDARG);
        ASSERT_EQ(ref.filter->QueryInterface(IID_ICredentialProviderFilter, &out), S_OK);
        EXPECT_EQ(static_cast<ICredentialProviderFilter*>(out)->Release(), 1u);
    }
    EXPECT_FALSE(ModuleInUse());
}

struct Serialized {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION value{};
    ~Serialized() { ::CoTaskMemFree(value.rgbSerialization); }
};

std::uint64_t BufferField(const BYTE* block, std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, block + at, 8);
    return value;
}

// A Kerberos block whose strings (domain, user, password) are given as offsets from
// its start; `asAddresses` turns them into addresses inside the block.
std::vector<BYTE> KerbBlock(bool asAddresses) {
    std::vector<BYTE> block(64 + 3 * 12, 0);
    block[0] = 2;
    for (int i = 0; i < 3; ++i) {
        const std::uint16_t length = 10, maximum = 12;
        std::memcpy(block.data() + 8 + 16 * i, &length, 2);
        std::memcpy(block.data() + 10 + 16 * i, &maximum, 2);
        const std::uint64_t offset = 64 + 12 * i;
        const std::uint64_t value = asAddresses ? reinterpret_cast<std::uintptr_t>(block.data()) + offset : offset;
        std::memcpy(block.data() + 16 + 16 * i, &value, 8);
        std::memcpy(block.data() + offset, L"abcde", 10);
    }
    return block;
}

// Once a remote client has handed a credential over (even an empty one), every sign-in request
// of this logon screen tells the service, which then never takes the session for the console.
TEST(UpdateRemoteCredential, LaterRequestsSayARemoteClientsCredentialCameIn) {
    const TestOnlyScopedNoRemoteCredential fresh;
    const std::string member = "\"remote_credential\":true";
    const auto requests = [] {
        return GetPolicyRequest(L"ivan", {}).dump() + RequestOtpRequest(L"ivan", L"c", {}).dump() +
               VerifyOtpRequest(L"ivan", L"123456", L"c", {}).dump();
    };
    EXPECT_EQ(requests().find(member), std::string::npos);
    FilterRef ref;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
    Serialized out;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK);
    const std::string after = requests();
    std::size_t seen = 0;
    for (std::size_t at = after.find(member); at != std::string::npos; at = after.find(member, at + 1)) ++seen;
    EXPECT_EQ(seen, 3u) << after;
}

TEST(UpdateRemoteCredential, CopiesAndNamesThisProvider) {
    FilterRef ref;
    std::vector<BYTE> other = {1, 2, 3, 4, 5, 6, 7, 8};
    other.resize(80, 9);  // long enough for a header, but not Kerberos
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
    in.ulAuthenticationPackage = 42;
    in.clsidCredentialProvider = CLSID_PasswordCredentialProvider;
    for (const std::size_t size : {std::size_t{80}, std::size_t{40}}) {
        in.cbSerialization = static_cast<ULONG>(size);
        in.rgbSerialization = other.data();
        Serialized out;
        ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK);
        EXPECT_EQ(out.value.ulAuthenticationPackage, 42u);
        EXPECT_TRUE(IsEqualCLSID(out.value.clsidCredentialProvider, CLSID_KivRdpCredentialProvider));
        ASSERT_EQ(out.value.cbSerialization, size);
        ASSERT_NE(out.value.rgbSerialization, other.data());
        EXPECT_EQ(std::memcmp(out.value.rgbSerialization, other.data(), size), 0);
    }
    // No buffer: the output names the provider and keeps the byte count, with no block.
    in.rgbSerialization = nullptr;
    in.cbSerialization = 16;
    Serialized empty;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &empty.value), S_OK);
    EXPECT_EQ(empty.value.rgbSerialization, nullptr);
    EXPECT_EQ(empty.value.cbSerialization, 16u);
    EXPECT_TRUE(IsEqualCLSID(empty.value.clsidCredentialProvider, CLSID_KivRdpCredentialProvider));

    EXPECT_EQ(ref.filter->UpdateRemoteCredential(nullptr, &empty.value), E_INVALIDARG);
    EXPECT_EQ(ref.filter->UpdateRemoteCredential(&in, nullptr), E_INVALIDARG);
}

TEST(UpdateRemoteCredential, MovesAddressesIntoTheCopyUntilOneDoesNotFit) {
    struct Case {
        const char* what;
        bool asAddresses;
        int breakString;  // -1 none; else that string's Length is made to pass the block end
        bool moved[3];
    };
    const Case cases[] = {
        {"addresses", true, -1, {true, true, true}},
        {"offsets stay an exact copy", false, -1, {false, false, false}},
        {"user past the end", true, 1, {true, false, false}},
        {"password past the end", true, 2, {true, true, false}},
        {"domain past the end", true, 0, {false, false, false}},
    };
    FilterRef ref;
    for (const Case& c : cases) {
        std::vector<BYTE> block = KerbBlock(c.asAddresses);
        if (c.breakString >= 0) {
            const std::uint16_t huge = 0xFFF0;
            std::memcpy(block.data() + 8 + 16 * c.breakString, &huge, 2);
            std::memcpy(block.data() + 10 + 16 * c.breakString, &huge, 2);
        }
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
        in.cbSerialization = static_cast<ULONG>(block.size());
        in.rgbSerialization = block.data();
        Serialized out;
        ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK) << c.what;
        const BYTE* copy = out.value.rgbSerialization;
        for (int i = 0; i < 3; ++i) {
            const std::size_t field = 16 + 16 * i;
            const std::uint64_t original = BufferField(block.data(), field);
            const std::uint64_t expected = c.moved[i] ? reinterpret_cast<std::uintptr_t>(copy) +
                                                            (original - reinterpret_cast<std::uintptr_t>(block.data()))
                                                      : original;
            EXPECT_EQ(BufferField(copy, field), expected) << c.what << " string " << i;
        }
    }
}

TEST(UpdateRemoteCredential, NullDomainWithTextStopsTheWalk) {
    FilterRef ref;
    std::vector<BYTE> block = KerbBlock(true);
    std::memset(block.data() + 16, 0, 8);  // domain Buffer null, Length 10
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
    in.cbSerialization = static_cast<ULONG>(block.size());
    in.rgbSerialization = block.data();
    Serialized out;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK);
    EXPECT_EQ(BufferField(out.value.rgbSerialization, 32), BufferField(block.data(), 32)) << "user not moved";

    // An empty domain with no buffer is passed over and the rest is moved.
    const std::uint16_t zero = 0;
    std::memcpy(block.data() + 8, &zero, 2);
    Serialized moved;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &moved.value), S_OK);
    EXPECT_EQ(BufferField(moved.value.rgbSerialization, 32),
              reinterpret_cast<std::uintptr_t>(moved.value.rgbSerialization) + 64 + 12);
}

}  // namespace
