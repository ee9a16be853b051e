// What Windows shows of an installation made by the exe installer: its entry in Apps &
// features (the Uninstall key) and the administrator window in the Start menu. Written once
// the installation is complete, removed by the uninstaller.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KivRdp";
constexpr wchar_t kShortcutName[] = L"KivRdp Administration.lnk";

bool set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) == ERROR_SUCCESS;
}

bool set_dword(HKEY key, const wchar_t* name, DWORD value) {
    return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

// The programs' size on disk in KiB, as Apps & features shows it.
DWORD installed_kib(const std::wstring& folder) {
    ULONGLONG bytes = 0;
    for (const std::wstring& name : names_matching(folder, L"*", Entries::files)) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (::GetFileAttributesExW((folder + L"\\" + name).c_str(), GetFileExInfoStandard, &data)) {
            bytes += (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        }
    }
    return static_cast<DWORD>(bytes / 1024);
}

std::wstring start_menu_shortcut() {
    PWSTR programs = nullptr;
    std::wstring path;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_CommonPrograms, KF_FLAG_CREATE, nullptr, &programs)) && programs) {
        path = std::wstring(programs) + L"\\" + kShortcutName;
    }
    ::CoTaskMemFree(programs);
    return path;
}

template <typename Interface>
struct Released {
    Interface* pointer = nullptr;
    ~Released() {
        if (pointer) pointer->Release();
    }
};

bool write_shortcut(const std::wstring& path, const std::wstring& target, const std::wstring& folder) {
    const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool saved = false;
    {
        Released<IShellLinkW> link;
        Released<IPersistFile> file;
        if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link.pointer))) &&
            SUCCEEDED(link.pointer->SetPath(target.c_str())) &&
            SUCCEEDED(link.pointer->SetWorkingDirectory(folder.c_str())) &&
            SUCCEEDED(link.pointer->SetDescription(L"KivRdp: users, second factors and settings")) &&
            SUCCEEDED(link.pointer->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.pointer)))) {
            saved = SUCCEEDED(file.pointer->Save(path.c_str(), TRUE));
        }
    }
    if (SUCCEEDED(initialised)) ::CoUninitialize();
    return saved;
}

}  // namespace

bool write_apps_entry(const std::wstring& folder, std::wstring& error) {
    UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        error = std::wstring(L"registry key creation failed: ") + kUninstallKey;
        return false;
    }
    const std::wstring uninstaller = L"\"" + folder + L"\\" + kUninstallerProgram + L"\" --uninstall";
    const bool written =
        set_string(key.get(), L"DisplayName", L"KivRdp") && set_string(key.get(), L"DisplayVersion", kProductVersion) &&
        set_string(key.get(), L"Publisher", L"KivRdp") && set_string(key.get(), L"InstallLocation", folder) &&
        set_string(key.get(), L"DisplayIcon", folder + L"\\" + kAdminProgram) &&
        set_string(key.get(), L"UninstallString", uninstaller) &&
        // The uninstaller asks nothing: the quiet command is the same one.
        set_string(key.get(), L"QuietUninstallString", uninstaller) &&
        set_dword(key.get(), L"EstimatedSize", installed_kib(folder)) && set_dword(key.get(), L"NoModify", 1) &&
        set_dword(key.get(), L"NoRepair", 1);
    if (!written) {
        error = std::wstring(L"registry value write failed: ") + kUninstallKey;
        return false;
    }
    const std::wstring shortcut = start_menu_shortcut();
    if (shortcut.empty() || !write_shortcut(shortcut, folder + L"\\" + kAdminProgram, folder)) {
        error = L"cannot write the Start menu shortcut " + shortcut;
        return false;
    }
    return true;
}

void remove_apps_listing() { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0); }

bool listed_by_exe_installer() {
    UniqueRegKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) ==
           ERROR_SUCCESS;
}

void restore_start_menu_shortcut(const std::wstring& folder) {
    const std::wstring shortcut = start_menu_shortcut();
    if (!shortcut.empty() && !file_exists(shortcut)) write_shortcut(shortcut, folder + L"\\" + kAdminProgram, folder);
}

void remove_start_menu_shortcut() {
    const std::wstring shortcut = start_menu_shortcut();
    if (!shortcut.empty()) ::DeleteFileW(shortcut.c_str());
}

void remove_apps_entry() {
    remove_apps_listing();
    remove_start_menu_shortcut();
}

}  // namespace kiv::setup
