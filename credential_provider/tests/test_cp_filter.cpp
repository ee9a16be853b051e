// The filter: which providers the logon screens show, and how a remote credential is
// handed on to this module's provider (copied, with addresses moved into the copy).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "kiv/machine_policy.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"
#include "module_state.h"
#include "sign_in_requests.h"
#include "test_basics.h"

namespace kiv::tile {

namespace {

// The class ids Windows 10/11 and Server 2019/2022 register, written out here on their own
// so that a wrong digit in the filter's list shows.
struct Provider {
    const char* name;
    CLSID id;
};
const Provider kProviders[] = {
    {"KivRdp", CLSID_KivRdpCredentialProvider},
    {"password V2", {0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}}},
    {"password V1", {0x6f45dc1e, 0x5384, 0x457a, {0xbc, 0x13, 0x2c, 0xd8, 0x1b, 0x0d, 0x28, 0xed}}},
    {"smart card", {0x8fd7e19c, 0x3bf7, 0x489b, {0xa7, 0x2c, 0x84, 0x6a, 0xb3, 0x67, 0x8c, 0x96}}},
    {"smart card PIN", {0x94596c7e, 0x3744, 0x41ce, {0x89, 0x3e, 0xbb, 0xf0, 0x91, 0x22, 0xf7, 0x6a}}},
    {"smart card reader", {0x1b283861, 0x754f, 0x4022, {0xad, 0x47, 0xa5, 0xea, 0xaa, 0x61, 0x88, 0x94}}},
    {"smart card WinRT", {0x1ee7337f, 0x85ac, 0x45e2, {0xa2, 0x3c, 0x37, 0xc7, 0x53, 0x20, 0x97, 0x69}}},
    {"Hello PIN", {0xd6886603, 0x9d2f, 0x4eb2, {0xb6, 0x67, 0x19, 0x71, 0x04, 0x1f, 0xa9, 0x6b}}},
    {"PIN", {0xcb82ea12, 0x9f71, 0x446d, {0x89, 0xe1, 0x8d, 0x09, 0x24, 0xe1, 0x25, 0x6e}}},
    {"biometrics", {0xbec09223, 0xb018, 0x416d, {0xa0, 0xac, 0x52, 0x39, 0x71, 0xb6, 0x39, 0xf5}}},
    {"FIDO", {0xf8a1793b, 0x7873, 0x4046, {0xb2, 0xa7, 0x1f, 0x31, 0x87, 0x47, 0xf4, 0x27}}},
    {"picture password", {0x2135f72a, 0x90b5, 0x4ed3, {0xa7, 0xf1, 0x8b, 0xb7, 0x05, 0xac, 0x27, 0x6a}}},
    {"third party", {0x0badc0de, 0x1234, 0x4abc, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}}},
};
constexpr std::size_t kProviderCount = sizeof kProviders / sizeof kProviders[0];
constexpr wchar_t kThirdParty[] = L"{0BADC0DE-1234-4ABC-8001-020304050607}";
constexpr wchar_t kPicture[] = L"{2135F72A-90B5-4ED3-A7F1-8BB705AC276A}";
constexpr wchar_t kPasswordV1[] = L"{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}";
constexpr wchar_t kPasswordV2[] = L"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";

struct PolicyValue {
    const wchar_t* name;
    DWORD type;
    DWORD number;
    std::vector<std::wstring> texts;  // REG_SZ: the first; REG_MULTI_SZ: all
};

// The filter reads the machine policy from a key of this test's own.
class PolicyKey {
public:
    PolicyKey() : path_(L"SOFTWARE\\KivRdpFilterTest-" + kiv::test::unique_suffix()), scoped_(path_) {}
    ~PolicyKey() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }
    void set(const std::vector<PolicyValue>& values) const {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
        if (values.empty()) return;
        kiv::UniqueRegKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                    nullptr),
                  ERROR_SUCCESS);
        for (const PolicyValue& v : values) {
            std::wstring data;
            if (v.type == REG_DWORD) {
                ASSERT_EQ(::RegSetValueExW(key.get(), v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number),
                                           sizeof v.number),
                          ERROR_SUCCESS);
                continue;
            }
            for (const std::wstring& text : v.texts) {
                data += text;
                data.push_back(L'\0');
                if (v.type == REG_SZ) break;
            }
            if (v.type == REG_MULTI_SZ) data.push_back(L'\0');
            ASSERT_EQ(::RegSetValueExW(key.get(), v.name, 0, v.type, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>(data.size() * sizeof(wchar_t))),
                      ERROR_SUCCESS);
        }
    }

private:
    std::wstring path_;
    kiv::TestOnlyScopedMachinePolicyKey scoped_;
};

struct FilterRef {
    KivCredentialFilter* filter = new KivCredentialFilter();
    ~FilterRef() { filter->Release(); }
};

// One letter per provider of kProviders: Y turned on, N turned off, K keeps what Windows gave.
TEST(Filter, ShowsThisTileAndOnlyTheAllowedProvidersByScenarioAndPolicy) {
    struct Case {
        const char* what;
        std::vector<PolicyValue> policy;
        const char* screens;  // logon and unlock
        const char* prompts;  // the credential dialog
    };
    const char* const untouched = "KKKKKKKKKKKKK";
    const char* const defaults = "YNNKKKKKKKKNN";
    const Case cases[] = {
        {"no policy", {}, defaults, untouched},
        {"only KivRdp", {{L"OnlyKivRdp", REG_DWORD, 1, {}}}, "YNNNNNNNNNNNN", untouched},
        {"only KivRdp off", {{L"OnlyKivRdp", REG_DWORD, 0, {}}}, defaults, untouched},
        {"allowed: third party, picture, both password providers",
         {{L"AllowedProviders", REG_MULTI_SZ, 0, {kThirdParty, kPicture, kPasswordV1, kPasswordV2}}},
         "YNNKKKKKKKKKK",
         untouched},
        {"allowed third party with only KivRdp",
         {{L"AllowedProviders", REG_MULTI_SZ, 0, {kThirdParty}}, {L"OnlyKivRdp", REG_DWORD, 1, {}}},
         "YNNNNNNNNNNNK",
         untouched},
        {"malformed entries are left out, good ones count",
         {{L"AllowedProviders",
           REG_MULTI_SZ,
           0,
           {L"smart card", L"{8FD7E19C-3BF7-489B-A72C-846AB3678C9}", L"  {0badc0de-1234-4abc-8001-020304050607} "}},
          {L"OnlyKivRdp", REG_DWORD, 1, {}}},
         "YNNNNNNNNNNNK",
         untouched},
        {"credential dialog too", {{L"CredentialPrompts", REG_DWORD, 1, {}}}, defaults, defaults},
        {"credential dialog, only KivRdp",
         {{L"CredentialPrompts", REG_DWORD, 1, {}}, {L"OnlyKivRdp", REG_DWORD, 1, {}}},
         "YNNNNNNNNNNNN",
         "YNNNNNNNNNNNN"},
        {"values of the wrong kind count as not set",
         {{L"OnlyKivRdp", REG_SZ, 0, {L"1"}},
          {L"CredentialPrompts", REG_DWORD, 2, {}},
          {L"AllowedProviders", REG_SZ, 0, {kThirdParty}}},
         defaults,
         untouched},
    };
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool prompts;
        bool filtered;
    } scenarios[] = {
        {CPUS_LOGON, false, true},
        {CPUS_UNLOCK_WORKSTATION, false, true},
        {CPUS_CREDUI, true, true},
        {CPUS_CHANGE_PASSWORD, false, false},
    };
    PolicyKey key;
    FilterRef ref;
    for (const Case& c : cases) {
        key.set(c.policy);
        for (const auto& s : scenarios) {
            const char* expected = !s.filtered ? untouched : s.prompts ? c.prompts : c.screens;
            for (const BOOL given : {TRUE, FALSE}) {
                GUID ids[kProviderCount];
                BOOL allow[kProviderCount];
                for (std::size_t i = 0; i < kProviderCount; ++i) {
                    ids[i] = kProviders[i].id;
                    allow[i] = given;
                }
                ASSERT_EQ(ref.filter->Filter(s.scenario, 0, ids, allow, static_cast<DWORD>(kProviderCount)), S_OK);
                for (std::size_t i = 0; i < kProviderCount; ++i) {
                    const BOOL want = expected[i] == 'Y' ? TRUE : expected[i] == 'N' ? FALSE : given;
                    EXPECT_EQ(allow[i], want)
                        << c.what << ", scenario " << s.scenario << ", " << kProviders[i].name << ", given " << given;
                }
            }
        }
    }
    GUID one[1] = {kProviders[0].id};
    BOOL allow[1] = {FALSE};
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, one, allow, 0), S_OK);
    EXPECT_EQ(allow[0], FALSE) << "a count of 0 touches nothing";
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, nullptr, allow, 1), E_INVALIDARG);
    EXPECT_EQ(ref.filter->Filter(CPUS_LOGON, 0, one, nullptr, 1), E_INVALIDARG);
}

TEST(Filter, AnswersOnlyItsOwnInterfacesAndKeepsTheModuleLoadedWhileAlive) {
    EXPECT_FALSE(module_in_use());
    {
        FilterRef ref;
        EXPECT_TRUE(module_in_use());
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(ref.filter->QueryInterface(IID_ICredentialProvider, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ref.filter->QueryInterface(IID_ICredentialProviderFilter, nullptr), E_INVALIDARG);
        ASSERT_EQ(ref.filter->QueryInterface(IID_ICredentialProviderFilter, &out), S_OK);
        EXPECT_EQ(static_cast<ICredentialProviderFilter*>(out)->Release(), 1u);
    }
    EXPECT_FALSE(module_in_use());
}

struct Serialized {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION value{};
    ~Serialized() { ::CoTaskMemFree(value.rgbSerialization); }
};

std::uint64_t buffer_field(const BYTE* block, std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, block + at, 8);
    return value;
}

// A Kerberos block whose strings (domain, user, password) are given as offsets from
// its start; `as_addresses` turns them into addresses inside the block.
std::vector<BYTE> kerb_block(bool as_addresses) {
    std::vector<BYTE> block(64 + 3 * 12, 0);
    block[0] = 2;
    for (int i = 0; i < 3; ++i) {
        const std::uint16_t length = 10, maximum = 12;
        std::memcpy(block.data() + 8 + 16 * i, &length, 2);
        std::memcpy(block.data() + 10 + 16 * i, &maximum, 2);
        const std::uint64_t offset = 64 + 12 * i;
        const std::uint64_t value = as_addresses ? reinterpret_cast<std::uintptr_t>(block.data()) + offset : offset;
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
        return get_policy_request(L"ivan", {}).dump() + request_otp_request(L"ivan", L"c", {}).dump() +
               verify_otp_request(L"ivan", L"123456", L"c", {}).dump();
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

// Only a remote logon that carries a password is this tile's to check; a smart card or any
// other credential goes on to the provider the client named, byte for byte, unless that
// provider is one of the hidden password providers.
TEST(UpdateRemoteCredential, TakesOverOnlyPasswordLogons) {
    const CLSID& smart_card = kProviders[3].id;
    const CLSID& password_v1 = kProviders[2].id;
    const CLSID& third_party = kProviders[12].id;
    struct Case {
        const char* what;
        ULONG message_type;  // 0: not a Kerberos block at all
        std::size_t size;
        const CLSID* named;
        bool ours;
    };
    const Case cases[] = {
        {"interactive logon", 2, 100, &smart_card, true},
        {"unlock logon", 7, 100, &third_party, true},
        {"smart card logon", 6, 100, &smart_card, false},
        {"smart card unlock", 8, 100, &smart_card, false},
        {"certificate logon", 13, 100, &smart_card, false},
        {"certificate unlock", 14, 100, &smart_card, false},
        {"a third party's own form", 0, 100, &third_party, false},
        {"too short to be a logon", 2, 40, &third_party, false},
        {"a certificate logon for the V1 password provider", 13, 100, &password_v1, true},
        {"a certificate logon for the V2 password provider", 13, 100, &CLSID_PasswordCredentialProvider, true},
        {"nothing, for the FIDO provider", 0, 0, &kProviders[10].id, false},
    };
    FilterRef ref;
    for (const Case& c : cases) {
        std::vector<BYTE> block(c.size + 1, 0x5a);
        if (c.size >= 4) std::memcpy(block.data(), &c.message_type, sizeof c.message_type);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
        in.ulAuthenticationPackage = 7;
        in.clsidCredentialProvider = *c.named;
        in.cbSerialization = static_cast<ULONG>(c.size);
        in.rgbSerialization = c.size == 0 ? nullptr : block.data();
        Serialized out;
        ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK) << c.what;
        EXPECT_TRUE(IsEqualCLSID(out.value.clsidCredentialProvider, c.ours ? CLSID_KivRdpCredentialProvider : *c.named))
            << c.what;
        EXPECT_EQ(out.value.ulAuthenticationPackage, 7u) << c.what;
        ASSERT_EQ(out.value.cbSerialization, c.size) << c.what;
        if (c.size == 0) continue;
        ASSERT_NE(out.value.rgbSerialization, nullptr) << c.what;
        EXPECT_NE(out.value.rgbSerialization, block.data()) << c.what << ": the caller owns its own copy";
        EXPECT_EQ(std::memcmp(out.value.rgbSerialization, block.data(), c.size), 0) << c.what;
    }
}

TEST(UpdateRemoteCredential, MovesAddressesIntoTheCopyUntilOneDoesNotFit) {
    struct Case {
        const char* what;
        bool as_addresses;
        int break_string;  // -1 none; else that string's Length is made to pass the block end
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
        std::vector<BYTE> block = kerb_block(c.as_addresses);
        if (c.break_string >= 0) {
            const std::uint16_t huge = 0xFFF0;
            std::memcpy(block.data() + 8 + 16 * c.break_string, &huge, 2);
            std::memcpy(block.data() + 10 + 16 * c.break_string, &huge, 2);
        }
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
        in.cbSerialization = static_cast<ULONG>(block.size());
        in.rgbSerialization = block.data();
        Serialized out;
        ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK) << c.what;
        const BYTE* copy = out.value.rgbSerialization;
        for (int i = 0; i < 3; ++i) {
            const std::size_t field = 16 + 16 * i;
            const std::uint64_t original = buffer_field(block.data(), field);
            const std::uint64_t expected = c.moved[i] ? reinterpret_cast<std::uintptr_t>(copy) +
                                                            (original - reinterpret_cast<std::uintptr_t>(block.data()))
                                                      : original;
            EXPECT_EQ(buffer_field(copy, field), expected) << c.what << " string " << i;
        }
    }
}

TEST(UpdateRemoteCredential, NullDomainWithTextStopsTheWalk) {
    FilterRef ref;
    std::vector<BYTE> block = kerb_block(true);
    std::memset(block.data() + 16, 0, 8);  // domain Buffer null, Length 10
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
    in.cbSerialization = static_cast<ULONG>(block.size());
    in.rgbSerialization = block.data();
    Serialized out;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &out.value), S_OK);
    EXPECT_EQ(buffer_field(out.value.rgbSerialization, 32), buffer_field(block.data(), 32)) << "user not moved";

    // An empty domain with no buffer is passed over and the rest is moved.
    const std::uint16_t zero = 0;
    std::memcpy(block.data() + 8, &zero, 2);
    Serialized moved;
    ASSERT_EQ(ref.filter->UpdateRemoteCredential(&in, &moved.value), S_OK);
    EXPECT_EQ(buffer_field(moved.value.rgbSerialization, 32),
              reinterpret_cast<std::uintptr_t>(moved.value.rgbSerialization) + 64 + 12);
}

}  // namespace

}  // namespace kiv::tile
