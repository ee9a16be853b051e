// File, registry and module work of the setup program.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "config_store.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr char kLegacyMarker[] = "KIVRDP_CONFIG_V1:ENCv1:";
constexpr std::size_t kLegacyMarkerBytes = sizeof kLegacyMarker - 1;  // 23
constexpr std::size_t kConfigProbeBytes = 63;

bool refused_because_in_use(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE ||
           code == ERROR_LOCK_VIOLATION;
}

// A name beside `path` that no file has yet: the run's time stamp, this process and a counter.
std::wstring aside_name(const std::wstring& path, unsigned counter) {
    return path + L"." + timestamp() + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter) + L".old";
}

// Turns on a privilege of the token when it holds it; failures leave things as they were.
void enable_privilege(const wchar_t* name) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
    UniqueHandle token(raw);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return;
    ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}

DWORD set_file_security(const std::wstring& file, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
    return ::SetFileSecurityW(file.c_str(), what, descriptor) ? ERROR_SUCCESS : ::GetLastError();
}

DWORD set_folder_security(const std::wstring& folder, SECURITY_INFORMATION what, PSID owner, PACL dacl) {
    std::wstring name = folder;
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
}

FileSecurity g_fileSecurity{set_file_security, set_folder_security};

}  // namespace

ScopedFileSecurity::ScopedFileSecurity(FileSecurity security)
    : previous_(std::exchange(g_fileSecurity, std::move(security))) {}
ScopedFileSecurity::~ScopedFileSecurity() { g_fileSecurity = std::move(previous_); }

bool replace_file(const std::wstring& source, const std::wstring& destination) {
    if (::CopyFileW(source.c_str(), destination.c_str(), FALSE)) return true;
    const DWORD refused = ::GetLastError();
    if (!refused_because_in_use(refused) || !file_exists(destination)) return false;
    // Windows lets a module or program in use be renamed, though not overwritten.
    std::wstring aside;
    for (unsigned counter = 0;; ++counter) {
        aside = aside_name(destination, counter);
        if (::MoveFileExW(destination.c_str(), aside.c_str(), 0)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || counter == 100) {
            ::SetLastError(refused);
            return false;
        }
    }
    ::MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    if (::CopyFileW(source.c_str(), destination.c_str(), TRUE)) return true;
    const DWORD code = ::GetLastError();
    ::MoveFileExW(aside.c_str(), destination.c_str(), 0);  // the old file back in its place
    ::SetLastError(code);
    return false;
}

bool copy_file_with_backup(const std::wstring& source, const std::wstring& destination, const std::wstring& backup_folder,
                           std::wstring& error) {
    if (!file_exists(source)) {
        error = L"payload missing: " + source;
        return false;
    }
    if (file_exists(destination)) {
        ensure_directory(backup_folder);
        const std::wstring backup = backup_folder + L"\\" + file_name_of(destination);
        if (!::CopyFileW(destination.c_str(), backup.c_str(), TRUE)) {
            error = L"cannot back up existing file: " + destination;
            return false;
        }
    }
    if (!replace_file(source, destination)) {
        error = L"cannot copy payload: " + source;
        return false;
    }
    return true;
}

bool config_is_safe_to_migrate(const std::wstring& config_path, std::wstring& error) {
    if (!file_exists(config_path)) return true;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(config_path.c_str(), L"rb"), &std::fclose);
    if (!file) {
        error = L"cannot read existing configuration";
        return false;
    }
    unsigned char head[kConfigProbeBytes];
    std::size_t size = std::fread(head, 1, sizeof head, file.get());
    const unsigned char* start = head;
    if (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        start += 3;
        size -= 3;
    }
    if (size >= kLegacyMarkerBytes && std::equal(start, start + kLegacyMarkerBytes, kLegacyMarker)) {
        error =
            L"existing ENCv1 configuration must be migrated with the legacy KIV-RDP admin before installing the native "
            L"release";
        return false;
    }
    return true;
}

bool invoke_registration(const std::wstring& module_path, bool do_register, std::wstring& error) {
    HMODULE module = ::LoadLibraryExW(module_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        error = L"Credential Provider DLL cannot be loaded, error=" + std::to_wstring(::GetLastError());
        return false;
    }
    using Entry = HRESULT(STDAPICALLTYPE*)();
    const Entry entry = reinterpret_cast<Entry>(
        reinterpret_cast<void*>(::GetProcAddress(module, do_register ? "DllRegisterServer" : "DllUnregisterServer")));
    if (!entry) {
        ::FreeLibrary(module);
        error = L"Credential Provider export missing";
        return false;
    }
    const HRESULT result = entry();
    ::FreeLibrary(module);
    if (FAILED(result)) {
        error = L"Credential Provider registration failed, HRESULT=" + std::to_wstring(static_cast<long>(result));
        return false;
    }
    return true;
}

bool set_default_reg_value(const std::wstring& key_path, const std::wstring& text, std::wstring& error) {
    UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        error = L"registry key creation failed: " + key_path;
        return false;
    }
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    if (::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) !=
        ERROR_SUCCESS) {
        error = L"registry value write failed: " + key_path;
        return false;
    }
    return true;
}

bool protect_data_folder(const std::wstring& folder, std::wstring& error) {
    ensure_directory(folder);
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &raw, nullptr)) {
        error = L"cannot create data folder ACL";
        return false;
    }
    UniqueLocal descriptor(raw);
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL dacl_present = FALSE;
    BOOL dacl_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(raw, &owner, &owner_defaulted) ||
        !::GetSecurityDescriptorDacl(raw, &dacl_present, &dacl, &dacl_defaulted)) {
        error = L"cannot create data folder ACL";
        return false;
    }
    // A folder someone else made first is taken over: an administrator may take ownership.
    enable_privilege(SE_TAKE_OWNERSHIP_NAME);
    enable_privilege(SE_RESTORE_NAME);
    const DWORD result = g_fileSecurity.protect_folder(
        folder, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
        dacl);
    if (result != ERROR_SUCCESS) {
        error = L"cannot protect data folder ACL, error=" + std::to_wstring(result);
        return false;
    }
    return true;
}

bool protect_config(const std::wstring& config_path, std::wstring& error) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigSddl, SDDL_REVISION_1, &raw, nullptr)) {
        error = L"cannot create restrictive config ACL";
        return false;
    }
    UniqueLocal descriptor(raw);
    if (g_fileSecurity.protect_file(config_path, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    raw) != ERROR_SUCCESS) {
        error = L"cannot protect config ACL";
        return false;
    }
    return true;
}

}  // namespace kiv::setup
