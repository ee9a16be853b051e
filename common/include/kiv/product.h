// The names every deliverable of KivRdp must agree on: the service and its pipe, the logon
// tile's two COM classes and the keys that enable them, the folders, and the access lists
// of the files and folders that hold the configuration and the log.
#pragma once

#include <windows.h>

namespace kiv {

// The service and the one pipe it serves.
inline constexpr wchar_t kServiceName[] = L"KivRdpAuthService";
inline constexpr wchar_t kServicePipeName[] = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\KivRdp\\auth";

// The folder of the product under Program Files (programs, config.json) and under
// ProgramData (logs.txt).
inline constexpr wchar_t kProductFolderName[] = L"KivRdp";

// The logon tile's classes: the credential provider and its filter.
// {8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}
inline constexpr CLSID kProviderClassId = {
    0x8f04b2a1, 0x7c4c, 0x4e47, {0x9d, 0x26, 0x9b, 0x8e, 0x74, 0x4b, 0x25, 0x01}};
// {D6E4A825-8E89-49D8-A5B2-F30B7E681A39}
inline constexpr CLSID kFilterClassId = {0xd6e4a825, 0x8e89, 0x49d8, {0xa5, 0xb2, 0xf3, 0x0b, 0x7e, 0x68, 0x1a, 0x39}};
// The same identifiers as the registry spells them (a test holds the two forms together).
#define KIV_PROVIDER_CLSID_TEXT L"{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}"
#define KIV_FILTER_CLSID_TEXT L"{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}"
inline constexpr wchar_t kProviderClsid[] = KIV_PROVIDER_CLSID_TEXT;
inline constexpr wchar_t kFilterClsid[] = KIV_FILTER_CLSID_TEXT;
// Under HKEY_LOCAL_MACHINE: the keys that make the logon screen use them.
inline constexpr wchar_t kProviderKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" KIV_PROVIDER_CLSID_TEXT;
inline constexpr wchar_t kFilterKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider "
    L"Filters\\" KIV_FILTER_CLSID_TEXT;
#undef KIV_PROVIDER_CLSID_TEXT
#undef KIV_FILTER_CLSID_TEXT
inline constexpr wchar_t kProviderFriendlyName[] = L"KivRdp Credential Provider";
inline constexpr wchar_t kFilterFriendlyName[] = L"KivRdp Credential Filter";

// The configuration file: SYSTEM and Administrators only, nothing inherited.
inline constexpr wchar_t kConfigFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The data folder: owner Administrators; SYSTEM and Administrators full control, for the
// folder and everything made in it, nobody else (its logs hold what people typed at the logon
// screen); nothing inherited from the parent.
inline constexpr wchar_t kDataFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace kiv
