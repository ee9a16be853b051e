// The access lists directory mode puts on its container and records, built as bytes: object
// entries (a right on one attribute or one class) are what keeps a host to writing the step
// alone, and Wine's security functions build none of them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Directory rights (the ADS_RIGHT_* values).
inline constexpr DWORD kRightCreateChild = 0x1;
inline constexpr DWORD kRightDeleteChild = 0x2;
inline constexpr DWORD kRightList = 0x4;
inline constexpr DWORD kRightReadProperty = 0x10;
inline constexpr DWORD kRightWriteProperty = 0x20;
inline constexpr DWORD kRightListObject = 0x80;
// Every right on the object, as the directory stores GENERIC_ALL once mapped.
inline constexpr DWORD kRightFullControl = 0x000F01FF;

struct AllowEntry {
    DWORD mask = 0;
    std::wstring sid;            // "S-1-5-..."
    std::optional<GUID> object;  // the attribute or class the right is limited to
};

// A self-relative descriptor with only a DACL: protected (nothing inherited), exactly these
// entries, in this order. Empty when a SID is not valid.
std::string protected_descriptor(const std::vector<AllowEntry>& entries);

// The DACL's entries of a self-relative descriptor, each as its bytes, sorted, so that two
// lists compare by what they grant whatever order the directory keeps them in. nullopt when
// the bytes are no descriptor; `is_protected` tells whether inheritance is blocked.
std::optional<std::vector<std::string>> dacl_entries(const std::string& descriptor, bool& is_protected);

// Who the access lists of directory mode name, as the domain has them.
struct DirectoryPrincipals {
    std::wstring domain_sid;     // the domain's own SID; Domain Admins is its -512
    std::wstring servers_sid;    // "KivRdp Servers"
    std::wstring enrolment_sid;  // "KivRdp Enrolment"
    GUID step_attribute{};       // schemaIDGUID of ms-DS-Integer
    GUID record_class{};         // schemaIDGUID of ms-DS-App-Configuration
};

// The container's list: hosts and enrolment read; enrolment makes and removes records only.
std::string container_descriptor(const DirectoryPrincipals& principals);
// Every record's (and the settings object's) list: hosts read and write the step alone;
// enrolment reads, writes and deletes. Explicit entries only, nothing inherited, and none for
// Authenticated Users or Everyone: the class's default would let every user read each record.
std::string record_descriptor(const DirectoryPrincipals& principals);

// A GUID from its bytes as the directory stores them (schemaIDGUID).
std::optional<GUID> guid_from_bytes(const std::string& bytes);

}  // namespace kiv
