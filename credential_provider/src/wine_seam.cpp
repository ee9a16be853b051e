#include "wine_seam.h"

#include <ntsecapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "cp_interfaces.h"
#include "kiv/wine.h"
#include "serialization.h"

namespace {

// --- Windows: the real functions ---

LONG WINAPI WindowsLookupNegotiatePackage(ULONG* package) {
    HANDLE lsa = nullptr;
    NTSTATUS status = ::LsaConnectUntrusted(&lsa);
    if (status != 0) return status;
    char name[] = "Negotiate";
    LSA_STRING packageName{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name), name};
    status = ::LsaLookupAuthenticationPackage(lsa, &packageName, package);
    const NTSTATUS closed = ::LsaDeregisterLogonProcess(lsa);
    return status != 0 ? status : closed;
}

constexpr CredentialPlatform kWindowsPlatform = {
    &::CredPackAuthenticationBufferW, &::CredUnPackAuthenticationBufferW, &::CredProtectW, &::CredIsProtectedW,
    &WindowsLookupNegotiatePackage,
};

// --- Wine: implementations written from the documented contracts ---
//
// The packed authentication buffer is the packed KERB_INTERACTIVE_LOGON the Kerberos and
// Negotiate packages take (64-byte header, MessageType 2, each counted string's Buffer an
// offset from the block start, texts without terminators in the order domain, user,
// password). The user name is stored as given, the domain empty.

constexpr std::size_t kHeader = kKerbHeaderSize;
constexpr std::size_t kStringOffsets[3] = {kKerbDomainOffset, kKerbUserOffset, kKerbPasswordOffset};

BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

BOOL WINAPI ContractPackAuthenticationBuffer(DWORD flags, LPWSTR userName, LPWSTR password, PBYTE packed,
                                             DWORD* packedSize) {
    if (flags != 0) return Fail(ERROR_NOT_SUPPORTED);
    if (userName == nullptr || password == nullptr || packedSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::size_t userBytes = std::wcslen(userName) * sizeof(wchar_t);
    const std::size_t passwordBytes = std::wcslen(password) * sizeof(wchar_t);
    if (userBytes > kMaxCountedStringBytes || passwordBytes > kMaxCountedStringBytes)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::size_t total = kHeader + userBytes + passwordBytes;
    if (packed == nullptr || *packedSize < total) {
        *packedSize = static_cast<DWORD>(total);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(packed, 0, total);
    const ULONG messageType = 2;
    std::memcpy(packed, &messageType, sizeof messageType);
    WriteCountedString(packed, kStringOffsets[0], {0, 0, 0, kHeader});
    WriteCountedString(packed, kStringOffsets[1],
                       {static_cast<USHORT>(userBytes), static_cast<USHORT>(userBytes), 0, kHeader});
    WriteCountedString(
        packed, kStringOffsets[2],
        {static_cast<USHORT>(passwordBytes), static_cast<USHORT>(passwordBytes), 0, kHeader + userBytes});
    std::memcpy(packed + kHeader, userName, userBytes);
    std::memcpy(packed + kHeader + userBytes, password, passwordBytes);
    *packedSize = static_cast<DWORD>(total);
    return TRUE;
}

BOOL WINAPI ContractUnpackAuthenticationBuffer(DWORD flags, PVOID buffer, DWORD bufferSize, LPWSTR userName,
                                               DWORD* userNameChars, LPWSTR domainName, DWORD* domainNameChars,
                                               LPWSTR password, DWORD* passwordChars) {
    // Nothing is protected here, so a protected unpack gives the password as stored.
    if ((flags & ~kCredPackProtectedCredentials) != 0) return Fail(ERROR_NOT_SUPPORTED);
    if (buffer == nullptr || userNameChars == nullptr || domainNameChars == nullptr || passwordChars == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (bufferSize < kHeader) return Fail(ERROR_NOT_SUPPORTED);
    const BYTE* block = static_cast<const BYTE*>(buffer);
    ULONG messageType = 0;
    std::memcpy(&messageType, block, sizeof messageType);
    if (messageType != 2 && messageType != 7) return Fail(ERROR_NOT_SUPPORTED);

    PackedCountedString strings[3];
    for (int i = 0; i < 3; ++i) {
        strings[i] = ReadCountedString(block, kStringOffsets[i]);
        const PackedCountedString& s = strings[i];
        if (s.length % 2 != 0) return Fail(ERROR_NOT_SUPPORTED);
        // Texts lie after the header and inside the block.
        if (s.length != 0 && (s.buffer < kHeader || s.buffer > bufferSize || s.length > bufferSize - s.buffer)) {
            return Fail(ERROR_NOT_SUPPORTED);
        }
    }
    LPWSTR outputs[3] = {domainName, userName, password};
    DWORD* counts[3] = {domainNameChars, userNameChars, passwordChars};
    bool fits = true;
    for (int i = 0; i < 3; ++i) {
        const DWORD needed = strings[i].length / 2 + 1;
        if (outputs[i] == nullptr || *counts[i] < needed) fits = false;
    }
    if (!fits) {
        for (int i = 0; i < 3; ++i) *counts[i] = strings[i].length / 2 + 1;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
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
BOOL WINAPI ContractProtect(BOOL, LPWSTR, DWORD, LPWSTR, DWORD*, CRED_PROTECTION_TYPE*) {
    return Fail(ERROR_NOT_SUPPORTED);
}

BOOL WINAPI ContractIsProtected(LPWSTR protectedCredentials, CRED_PROTECTION_TYPE* protectionType) {
    if (protectedCredentials == nullptr || protectionType == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *protectionType = CredUnprotected;
    return TRUE;
}

LONG WINAPI ContractLookupNegotiatePackage(ULONG* package) {
    *package = kWineNegotiatePackageId;
    return 0;
}

constexpr CredentialPlatform kWinePlatform = {
    &ContractPackAuthenticationBuffer, &ContractUnpackAuthenticationBuffer, &ContractProtect, &ContractIsProtected,
    &ContractLookupNegotiatePackage,
};

// Decided once, while the module loads.
const bool g_underWine = kiv::running_under_wine();

}  // namespace

const CredentialPlatform& Platform() { return g_underWine ? kWinePlatform : kWindowsPlatform; }

bool RunningUnderWine() { return g_underWine; }
