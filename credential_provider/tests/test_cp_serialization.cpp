// The logon package byte by byte, the refusal of texts that do not fit, the reading of an
// incoming remote credential (malformed blocks never crash and count as absent), and the
// whole packing step as GetSerialization uses it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "module_state.h"
#include "wine_seam.h"
#include "serialization.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

std::uint16_t u16(const BYTE* block, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, block + at, sizeof value);
    return value;
}
std::uint32_t u32(const BYTE* block, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, block + at, sizeof value);
    return value;
}
std::uint64_t u64(const BYTE* block, std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, block + at, sizeof value);
    return value;
}
std::wstring text_at(const BYTE* block, std::size_t at, std::size_t bytes) {
    std::wstring text(bytes / 2, L'\0');
    std::memcpy(text.data(), block + at, bytes);
    return text;
}

struct Block {
    BYTE* data = nullptr;
    ULONG size = 0;
    ~Block() { ::CoTaskMemFree(data); }
};

TEST(KerbPacking, LaysOutHeaderAndTextsByteByByte) {
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        std::wstring logon_name;
        std::wstring password;
        std::uint32_t message_type;
        std::wstring domain;
        std::wstring user;
    };
    const Case cases[] = {
        {CPUS_LOGON, L"CORP\\ivan", L"12345", 2, L"CORP", L"ivan"},
        {CPUS_UNLOCK_WORKSTATION, L"CORP\\ivan", L"12345", 7, L"CORP", L"ivan"},
        {CPUS_LOGON, L"  ivan  ", L"pw", 2, L"", L"ivan"},
        {CPUS_LOGON, L"ivan@corp.example", L"", 2, L"", L"ivan@corp.example"},
        {CPUS_LOGON, L"a/b\\c", L"x", 2, L"a/b", L"c"},
    };
    for (const Case& c : cases) {
        const LogonNameParts parts = split_logon_name(c.logon_name);
        ASSERT_EQ(parts.domain, c.domain);
        ASSERT_EQ(parts.user, c.user);
        Block block;
        ASSERT_EQ(pack_kerb_interactive_unlock_logon(c.scenario, parts.domain, parts.user, c.password, &block.data,
                                                     &block.size),
                  S_OK);
        const std::size_t d_bytes = c.domain.size() * 2, u_bytes = c.user.size() * 2, p_bytes = c.password.size() * 2;
        ASSERT_EQ(block.size, 64 + (d_bytes + 2) + (u_bytes + 2) + (p_bytes + 2));
        const BYTE* b = block.data;
        EXPECT_EQ(u32(b, 0), c.message_type);
        EXPECT_EQ(u32(b, 4), 0u);
        // Domain, user, password: Length, MaximumLength = Length + 2, padding, offset.
        const std::size_t headers[3] = {8, 24, 40};
        const std::size_t bytes[3] = {d_bytes, u_bytes, p_bytes};
        const std::wstring texts[3] = {c.domain, c.user, c.password};
        std::size_t offset = 64;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(u16(b, headers[i]), bytes[i]);
            EXPECT_EQ(u16(b, headers[i] + 2), bytes[i] + 2);
            EXPECT_EQ(u32(b, headers[i] + 4), 0u);
            EXPECT_EQ(u64(b, headers[i] + 8), offset);
            EXPECT_EQ(text_at(b, offset, bytes[i]), texts[i]);
            EXPECT_EQ(u16(b, offset + bytes[i]), 0u) << "terminator";
            offset += bytes[i] + 2;
        }
        EXPECT_EQ(u64(b, 56), 0u) << "LogonId";
    }
}

TEST(KerbPacking, FiveCharacterPasswordGivesLengthTenAndOffsetsInOrder) {
    Block block;
    ASSERT_EQ(pack_kerb_interactive_unlock_logon(CPUS_LOGON, L"", L"ivan", L"abcde", &block.data, &block.size), S_OK);
    EXPECT_EQ(u16(block.data, 8), 0);
    EXPECT_EQ(u16(block.data, 10), 2);
    EXPECT_EQ(u64(block.data, 16), 64u);
    EXPECT_EQ(u64(block.data, 32), 66u);
    EXPECT_EQ(u16(block.data, 40), 10);
    EXPECT_EQ(u16(block.data, 42), 12);
    EXPECT_EQ(u64(block.data, 48), 66u + 10u);
}

TEST(KerbPacking, RefusesTextsThatDoNotFitACountedString) {
    const std::wstring fits(32766, L'p');      // 65532 bytes, maximum 65534
    const std::wstring too_long(32767, L'p');  // 65534 bytes: its maximum would be 65536
    Block ok;
    EXPECT_EQ(pack_kerb_interactive_unlock_logon(CPUS_LOGON, L"", L"ivan", fits, &ok.data, &ok.size), S_OK);
    EXPECT_EQ(u16(ok.data, 42), 65534);
    for (int field = 0; field < 3; ++field) {
        const std::wstring domain = field == 0 ? too_long : L"D";
        const std::wstring user = field == 1 ? too_long : L"u";
        const std::wstring password = field == 2 ? too_long : L"p";
        BYTE* data = reinterpret_cast<BYTE*>(1);
        ULONG size = 5;
        EXPECT_EQ(pack_kerb_interactive_unlock_logon(CPUS_LOGON, domain, user, password, &data, &size), E_INVALIDARG);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }

    cptest::CapturedLog log;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    const PackedLogon packed = pack_logon_serialization(CPUS_LOGON, L"ivan", too_long, out);
    EXPECT_FALSE(packed.packed);
    EXPECT_EQ(packed.hr, S_OK);
    EXPECT_EQ(packed.status_text, tile_text(IDS_CREDENTIAL_TOO_LONG));
    EXPECT_EQ(out.rgbSerialization, nullptr);
    EXPECT_TRUE(log.contains("Kerberos pack blocked"));
}

// A block whose Buffer fields hold addresses inside itself (as the filter hands it on).
std::vector<BYTE> address_block(std::uint32_t message_type, const std::wstring& domain, const std::wstring& user,
                                const std::wstring& password) {
    std::vector<BYTE> block(64 + (domain.size() + user.size() + password.size()) * 2 + 6, 0);
    std::memcpy(block.data(), &message_type, 4);
    const std::wstring texts[3] = {domain, user, password};
    std::size_t offset = 64;
    for (int i = 0; i < 3; ++i) {
        const std::uint16_t length = static_cast<std::uint16_t>(texts[i].size() * 2);
        const std::uint16_t maximum = static_cast<std::uint16_t>(length + 2);
        std::memcpy(block.data() + 8 + 16 * i, &length, 2);
        std::memcpy(block.data() + 10 + 16 * i, &maximum, 2);
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(block.data() + offset);
        std::memcpy(block.data() + 16 + 16 * i, &address, 8);
        std::memcpy(block.data() + offset, texts[i].data(), length);
        offset += maximum;
    }
    return block;
}

CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION over(std::vector<BYTE>& block) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
    s.rgbSerialization = block.data();
    s.cbSerialization = static_cast<ULONG>(block.size());
    return s;
}

void set_u16(std::vector<BYTE>& block, std::size_t at, std::uint16_t value) {
    std::memcpy(block.data() + at, &value, 2);
}
void set_u64(std::vector<BYTE>& block, std::size_t at, std::uint64_t value) {
    std::memcpy(block.data() + at, &value, 8);
}

TEST(IncomingKerb, ReadsAddressFormAndQualifiesThePlainUserName) {
    struct Case {
        std::uint32_t type;
        std::wstring domain, user;
        std::wstring expected_user;
    };
    const Case cases[] = {
        {2, L"CORP", L"ivan", L"CORP\\ivan"},
        {7, L"CORP", L"ivan", L"CORP\\ivan"},
        {2, L"", L"ivan", L"ivan"},
        {2, L"CORP", L"ivan@corp.example", L"ivan@corp.example"},
        {2, L"CORP", L"OTHER\\ivan", L"OTHER\\ivan"},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> block = address_block(c.type, c.domain, c.user, L"secret");
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s = over(block);
        std::wstring user, password;
        ASSERT_TRUE(try_unpack_kerb_serialization(&s, user, password));
        EXPECT_EQ(user, c.expected_user);
        EXPECT_EQ(password, L"secret");
        ASSERT_TRUE(unpack_incoming_credential(&s, user, password));
        EXPECT_EQ(user, c.expected_user);
    }
}

TEST(IncomingKerb, MalformedBlocksNeverCrashAndCountAsAbsent) {
    struct Case {
        const char* what;
        std::function<void(std::vector<BYTE>&)> damage;
    };
    const Case cases[] = {
        {"short", [](std::vector<BYTE>& b) { b.resize(63); }},
        {"smart card type", [](std::vector<BYTE>& b) { b[0] = 6; }},
        {"odd user length", [](std::vector<BYTE>& b) { set_u16(b, 24, 7); }},
        {"user past the end", [](std::vector<BYTE>& b) { set_u16(b, 24, 0xFFF0); }},
        {"user address past the end",
         [](std::vector<BYTE>& b) { set_u64(b, 32, reinterpret_cast<std::uintptr_t>(b.data()) + b.size()); }},
        {"user address below the block",
         [](std::vector<BYTE>& b) { set_u64(b, 32, reinterpret_cast<std::uintptr_t>(b.data()) - 8); }},
        {"user address wraps", [](std::vector<BYTE>& b) { set_u64(b, 32, ~std::uint64_t{0} - 1); }},
        {"null user buffer", [](std::vector<BYTE>& b) { set_u64(b, 32, 0); }},
        {"offsets instead of addresses", [](std::vector<BYTE>& b) { set_u64(b, 32, 66); }},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> block = address_block(2, L"CORP", L"ivan", L"secret");
        c.damage(block);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s = over(block);
        std::wstring user = L"stale", password = L"stale";
        EXPECT_FALSE(try_unpack_kerb_serialization(&s, user, password)) << c.what;
        EXPECT_EQ(user, L"") << c.what;
        EXPECT_FALSE(unpack_incoming_credential(&s, user, password)) << c.what;
        EXPECT_EQ(user, L"") << c.what;
        EXPECT_EQ(password, L"") << c.what;
    }
    std::wstring user, password;
    EXPECT_FALSE(unpack_incoming_credential(nullptr, user, password));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION empty{};
    EXPECT_FALSE(unpack_incoming_credential(&empty, user, password));
}

TEST(IncomingKerb, CountedStringReaderKeepsToTheBlock) {
    std::vector<BYTE> block = address_block(2, L"CORP", L"ivan", L"pw");
    EXPECT_EQ(string_from_packed_unicode_string(block.data() + 24, block.data(), block.size()), L"ivan");
    // The same string against a block that ends before its text.
    EXPECT_EQ(string_from_packed_unicode_string(block.data() + 24, block.data(), 70), L"");
    set_u16(block, 24, 0);
    EXPECT_EQ(string_from_packed_unicode_string(block.data() + 24, block.data(), block.size()), L"");
}

// Under Wine the module runs the contract implementations; these check that they keep the
// documented contract the tile relies on.
TEST(WinePlatform, PackedBufferRoundTripsAndProtectionIsUnavailable) {
    if (!running_under_wine()) GTEST_SKIP() << "the Windows functions are checked on Windows";
    const CredentialPlatform& api = platform();
    wchar_t user[] = L"CORP\\ivan";
    wchar_t password[] = L"pass word";
    DWORD size = 0;
    ::SetLastError(0);
    EXPECT_FALSE(api.pack_authentication_buffer(0, user, password, nullptr, &size));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(size, 0u);
    std::vector<BYTE> packed(size);
    ASSERT_TRUE(api.pack_authentication_buffer(0, user, password, packed.data(), &size));

    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s = over(packed);
    std::wstring got_user, got_password;
    ASSERT_TRUE(unpack_incoming_credential(&s, got_user, got_password));
    EXPECT_EQ(got_user, L"CORP\\ivan");
    EXPECT_EQ(got_password, L"pass word");
    // The provider's own fallback reads addresses, not offsets: the packed form is its job alone.
    EXPECT_FALSE(try_unpack_kerb_serialization(&s, got_user, got_password));

    // A damaged packed block is refused, not read past its end.
    std::vector<BYTE> damaged = packed;
    set_u16(damaged, 24, 0x7FFE);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION d = over(damaged);
    EXPECT_FALSE(unpack_incoming_credential(&d, got_user, got_password));

    wchar_t secret[] = L"secret";
    CRED_PROTECTION_TYPE type = CredTrustedProtection;
    ASSERT_TRUE(api.is_protected(secret, &type));
    EXPECT_EQ(type, CredUnprotected);
    DWORD chars = 0;
    EXPECT_FALSE(api.protect(FALSE, secret, 7, nullptr, &chars, &type));
    ULONG package = 99;
    EXPECT_EQ(api.lookup_negotiate_package(&package), 0);
    EXPECT_EQ(package, kWineNegotiatePackageId);
}

TEST(PackLogon, KerberosSerializationCarriesPackageClassAndUnprotectedPasswordWhenProtectionFails) {
    if (!running_under_wine()) GTEST_SKIP() << "protection succeeds on Windows";
    cptest::CapturedLog log;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    const PackedLogon packed = pack_logon_serialization(CPUS_UNLOCK_WORKSTATION, L" CORP\\ivan ", L"abcde", out);
    Block owned;
    owned.data = out.rgbSerialization;
    ASSERT_TRUE(packed.packed);
    EXPECT_EQ(packed.hr, S_OK);
    EXPECT_EQ(packed.status_text, tile_text(IDS_SIGNING_IN));
    EXPECT_EQ(out.ulAuthenticationPackage, kWineNegotiatePackageId);
    EXPECT_TRUE(IsEqualCLSID(out.clsidCredentialProvider, CLSID_KivRdpCredentialProvider));
    ASSERT_EQ(out.cbSerialization, 64u + 10 + 10 + 12);
    EXPECT_EQ(u32(out.rgbSerialization, 0), 7u);
    EXPECT_EQ(text_at(out.rgbSerialization, 64, 8), L"CORP");
    EXPECT_EQ(text_at(out.rgbSerialization, 74, 8), L"ivan");
    EXPECT_EQ(text_at(out.rgbSerialization, 84, 10), L"abcde");
    EXPECT_TRUE(log.contains("CredProtect size failed error=50; using raw password"));
    EXPECT_TRUE(log.contains("Kerberos credential packed user=(unresolved name, length 9) domain_len=4 scenario=2"));
    EXPECT_FALSE(log.contains("abcde"));
}

TEST(PackLogon, RefusesAnEmptyUserPartAndPacksCredUiThroughThePlatform) {
    cptest::CapturedLog log;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    PackedLogon packed = pack_logon_serialization(CPUS_LOGON, L"CORP\\", L"pw", out);
    EXPECT_FALSE(packed.packed);
    EXPECT_EQ(packed.status_text, tile_text(IDS_USERNAME_REQUIRED));
    EXPECT_EQ(out.rgbSerialization, nullptr);
    EXPECT_TRUE(log.contains("Kerberos pack blocked: parsed username is empty"));

    packed = pack_logon_serialization(CPUS_CREDUI, L"CORP\\ivan", L"pw", out);
    Block owned;
    owned.data = out.rgbSerialization;
    ASSERT_TRUE(packed.packed);
    std::wstring user, password;
    ASSERT_TRUE(unpack_incoming_credential(&out, user, password));
    EXPECT_EQ(user, L"CORP\\ivan");
    EXPECT_EQ(password, L"pw");
}

}  // namespace

}  // namespace kiv::tile
