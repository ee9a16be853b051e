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

// A GUID from its bytes as the directory stores them (schemaIDGUID).
std::optional<GUID> guid_from_bytes(const std::string& bytes);

}  // namespace kiv
