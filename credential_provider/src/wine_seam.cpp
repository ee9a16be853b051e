#include "wine_seam.h"

#include <ntsecapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "cp_interfaces.h"
#include "kiv/wine.h"
#include "serialization.h"

namespace kiv::tile {

namespace {

// --- Windows: the real functions ---

LONG WINAPI windows_lookup_negotiate_package(ULONG* package) {
    HANDLE lsa = nullptr;
    NTSTATUS status = ::LsaConnectUntrusted(&lsa);
    if (status != 0) return status;
    char name[] = "Negotiate";
    LSA_STRING package_name{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name), name};
    status = ::LsaLookupAuthenticationPackage(lsa, &package_name, package);
    const NTSTATUS closed = ::LsaDeregisterLogonProcess(lsa);
    return status != 0 ? status : closed;
}

constexpr CredentialPlatform kWindowsPlatform = {
    &::CredPackAuthenticationBufferW,  &::CredUnPackAuthenticationBufferW, &::CredProtectW, &::CredIsProtectedW,
    &windows_lookup_negotiate_package,
};

// --- Wine: implementations written from the documented contracts ---
//
// The packed authentication buffer is the packed KERB_INTERACTIVE_LOGON the Kerberos and
// Negotiate packages take (64-byte header, MessageType 2, each counted string's Buffer an
// offset from the block start, texts without terminators in the order domain, user,
// password). The user name is stored as given, the domain empty.

constexpr std::size_t kHeader = kKerbHeaderSize;
constexpr std::size_t kStringOffsets[3] = {kKerbDomainOffset, kKerbUserOffset, kKerbPasswordOffset};

BOOL fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

BOOL WINAPI contract_pack_authentication_buffer(DWORD flags, LPWSTR user_name, LPWSTR password, PBYTE packed,
                                                DWORD* packed_size) {
    if (flags != 0) return fail(ERROR_NOT_SUPPORTED);
    if (user_name == nullptr || password == nullptr || packed_size == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::size_t user_bytes = std::wcslen(user_name) * sizeof(wchar_t);
    const std::size_t password_bytes = std::wcslen(password) * sizeof(wchar_t);
    if (user_bytes > kMaxCountedStringBytes || password_bytes > kMaxCountedStringBytes)
        return fail(ERROR_INVALID_PARAMETER);
    const std::size_t total = kHeader + user_bytes + password_bytes;
    if (packed == nullptr || *packed_size < total) {
        *packed_size = static_cast<DWORD>(total);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(packed, 0, total);
    const ULONG message_type = 2;
    std::memcpy(packed, &message_type, sizeof message_type);
    write_counted_string(packed, kStringOffsets[0], {0, 0, 0, kHeader});
    write_counted_string(packed, kStringOffsets[1],
                         {static_cast<USHORT>(user_bytes), static_cast<USHORT>(user_bytes), 0, kHeader});
    write_counted_string(
        packed, kStringOffsets[2],
        {static_cast<USHORT>(password_bytes), static_cast<USHORT>(password_bytes), 0, kHeader + user_bytes});
    std::memcpy(packed + kHeader, user_name, user_bytes);
    std::memcpy(packed + kHeader + user_bytes, password, password_bytes);
    *packed_size = static_cast<DWORD>(total);
    return TRUE;
}

BOOL WINAPI contract_unpack_authentication_buffer(DWORD flags, PVOID buffer, DWORD buffer_size, LPWSTR user_name,
                                                  DWORD* user_name_chars, LPWSTR domain_name, DWORD* domain_name_chars,
                                                  LPWSTR password, DWORD* password_chars) {
    // Nothing is protected here, so a protected unpack gives the password as stored.
    if ((flags & ~kCredPackProtectedCredentials) != 0) return fail(ERROR_NOT_SUPPORTED);
    if (buffer == nullptr || user_name_chars == nullptr || domain_name_chars == nullptr || password_chars == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (buffer_size < kHeader) return fail(ERROR_NOT_SUPPORTED);
    const BYTE* block = static_cast<const BYTE*>(buffer);
    ULONG message_type = 0;
    std::memcpy(&message_type, block, sizeof message_type);
    if (message_type != 2 && message_type != 7) return fail(ERROR_NOT_SUPPORTED);

    PackedCountedString strings[3];
    for (int i = 0; i < 3; ++i) {
        strings[i] = read_counted_string(block, kStringOffsets[i]);
        const PackedCountedString& s = strings[i];
        if (s.length % 2 != 0) return fail(ERROR_NOT_SUPPORTED);
        // Texts lie after the header and inside the block.
        if (s.length != 0 && (s.buffer < kHeader || s.buffer > buffer_size || s.length > buffer_size - s.buffer)) {
            return fail(ERROR_NOT_SUPPORTED);
        }
    }
    LPWSTR outputs[3] = {domain_name, user_name, password};
    DWORD* counts[3] = {domain_name_chars, user_name_chars, password_chars};
    bool fits = true;
    for (int i = 0; i < 3; ++i) {
        const DWORD needed = strings[i].length / 2 + 1;
        if (outputs[i] == nullptr || *counts[i] < needed) fits = false;
    }
    if (!fits) {
        for (int i = 0; i < 3; ++i) *counts[i] = strings[i].length / 2 + 1;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (int i = 0; i < 3; ++i) {
        const std::size_t chars = strings[i].length / 2;
        if (chars != 0) std::memcpy(outputs[i], block + strings[i].buffer, strings[i].length);
        outputs[i][chars] = L'\0';
        *counts[i] = static_cast<DWORD>(chars + 1);
    }
    return TRUE;
}

// Protection is not available: callers take their path for a protection that fails.
BOOL WINAPI contract_protect(BOOL, LPWSTR, DWORD, LPWSTR, DWORD*, CRED_PROTECTION_TYPE*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL WINAPI contract_is_protected(LPWSTR protected_credentials, CRED_PROTECTION_TYPE* protection_type) {
    if (protected_credentials == nullptr || protection_type == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *protection_type = CredUnprotected;
    return TRUE;
}

LONG WINAPI contract_lookup_negotiate_package(ULONG* package) {
    *package = kWineNegotiatePackageId;
    return 0;
}

constexpr CredentialPlatform kWinePlatform = {
    &contract_pack_authentication_buffer,
    &contract_unpack_authentication_buffer,
    &contract_protect,
    &contract_is_protected,
    &contract_lookup_negotiate_package,
};

// Decided once, while the module loads.
const bool under_wine = kiv::running_under_wine();

}  // namespace

const CredentialPlatform& platform() { return under_wine ? kWinePlatform : kWindowsPlatform; }

bool running_under_wine() { return under_wine; }

}  // namespace kiv::tile
