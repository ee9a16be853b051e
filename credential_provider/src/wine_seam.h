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

namespace kiv::tile {

struct CredentialPlatform {
    // CredPackAuthenticationBufferW
    BOOL(WINAPI* pack_authentication_buffer)
    (DWORD flags, LPWSTR user_name, LPWSTR password, PBYTE packed, DWORD* packed_size);
    // CredUnPackAuthenticationBufferW
    BOOL(WINAPI* unpack_authentication_buffer)
    (DWORD flags, PVOID buffer, DWORD buffer_size, LPWSTR user_name, DWORD* user_name_chars, LPWSTR domain_name,
     DWORD* domain_name_chars, LPWSTR password, DWORD* password_chars);
    // CredProtectW
    BOOL(WINAPI* protect)
    (BOOL as_self, LPWSTR credentials, DWORD credentials_chars, LPWSTR protected_credentials, DWORD* protected_chars,
     CRED_PROTECTION_TYPE* protection_type);
    // CredIsProtectedW
    BOOL(WINAPI* is_protected)(LPWSTR protected_credentials, CRED_PROTECTION_TYPE* protection_type);
    // LsaConnectUntrusted + LsaLookupAuthenticationPackage("Negotiate") + LsaDeregisterLogonProcess:
    // the NTSTATUS of the first call that failed (0 on success) and the package id.
    LONG(WINAPI* lookup_negotiate_package)(ULONG* package);
};

// The functions picked at load.
const CredentialPlatform& platform();
// What the load-time check found.
bool running_under_wine();

// The package id the Wine implementation of lookup_negotiate_package answers.
constexpr ULONG kWineNegotiatePackageId = 0;

}  // namespace kiv::tile
