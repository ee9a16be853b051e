// The renames and deletions Windows carries out at the next restart
// (PendingFileRenameOperations): pairs of source and target, an empty target for a deletion,
// each path in its NT form ("\??\C:\..."), "!" before a target that may be replaced.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "kiv/win_handle.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingValue[] = L"PendingFileRenameOperations";

struct RawRename {
    std::wstring source;
    std::wstring target;
};

// Every pair as written, read to the value's end: an empty string is a deletion's target,
// not the end of the list.
std::vector<RawRename> read_raw(HKEY key) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key, kPendingValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return {};
    }
    std::vector<wchar_t> value(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, kPendingValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::wstring> strings;
    const wchar_t* const end = value.data() + bytes / sizeof(wchar_t);
    for (const wchar_t* at = value.data(); at < end; at += std::wcslen(at) + 1) strings.emplace_back(at);
    std::vector<RawRename> renames;
    // The list's closing empty string is left over from the pairs.
    for (std::size_t at = 0; at + 1 < strings.size(); at += 2) renames.push_back({strings[at], strings[at + 1]});
    return renames;
}

std::wstring plain_path(std::wstring path) {
    if (!path.empty() && path[0] == L'!') path.erase(0, 1);
    if (path.compare(0, 4, L"\\??\\") == 0) path.erase(0, 4);
    return path;
}

bool names(const RawRename& rename, const std::wstring& path) {
    return ::_wcsicmp(plain_path(rename.source).c_str(), path.c_str()) == 0 ||
           (!rename.target.empty() && ::_wcsicmp(plain_path(rename.target).c_str(), path.c_str()) == 0);
}

}  // namespace

bool replaced_at_restart(const std::wstring& path) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    for (const RawRename& rename : read_raw(key.get())) {
        if (names(rename, path)) return true;
    }
    return false;
}

void keep_at_restart(const std::wstring& path) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return;
    }
    const std::vector<RawRename> renames = read_raw(key.get());
    std::wstring kept;
    bool dropped = false;
    for (const RawRename& rename : renames) {
        if (names(rename, path)) {
            dropped = true;
            continue;
        }
        kept += rename.source;
        kept += L'\0';
        kept += rename.target;
        kept += L'\0';
    }
    if (!dropped) return;
    if (kept.empty()) {
        ::RegDeleteValueW(key.get(), kPendingValue);
        return;
    }
    kept += L'\0';
    ::RegSetValueExW(key.get(), kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
}

}  // namespace kiv::setup
