// The one place where the module calls Windows functions that Wine does not provide.
// At load the module checks once whether it runs under Wine (ntdll exports
// wine_get_version). On Windows it always calls the real functions; under Wine it calls
// implementations written from each function's documented contract, so that the very
// module that is installed can be driven through a whole sign-in by the tests and the
// demo. Nothing else (no environment variable, registry value or file) can select them.
//
// Every entry here must be re-checked on a real Windows machine.
#pragma once

#include <windows.h>
#include <wincred.h>

struct CredentialPlatform {
    // CredPackAuthenticationBufferW
    BOOL(WINAPI* packAuthenticationBuffer)
    (DWORD flags, LPWSTR userName, LPWSTR password, PBYTE packed, DWORD* packedSize);
    // CredUnPackAuthenticationBufferW
    BOOL(WINAPI* unpackAuthenticationBuffer)
    (DWORD flags, PVOID buffer, DWORD bufferSize, LPWSTR userName, DWORD* userNameChars, LPWSTR domainName,
     DWORD* domainNameChars, LPWSTR password, DWORD* passwordChars);
    // CredProtectW
    BOOL(WINAPI* protect)
    (BOOL asSelf, LPWSTR credentials, DWORD credentialsChars, LPWSTR protectedCredentials, DWORD* protectedChars,
     CRED_PROTECTION_TYPE* protectionType);
    // CredIsProtectedW
    BOOL(WINAPI* isProtected)(LPWSTR protectedCredentials, CRED_PROTECTION_TYPE* protectionType);
    // LsaConnectUntrusted + LsaLookupAuthenticationPackage("Negotiate") + LsaDeregisterLogonProcess:
    // the NTSTATUS of the first call that failed (0 on success) and the package id.
    LONG(WINAPI* lookupNegotiatePackage)(ULONG* package);
};

// The functions picked at load.
const CredentialPlatform& Platform();
// What the load-time check found.
bool RunningUnderWine();

// The package id the Wine implementation of lookupNegotiatePackage answers.
constexpr ULONG kWineNegotiatePackageId = 0;
