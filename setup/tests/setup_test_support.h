// What the setup tests share: a private machine layout (ProgramFiles and ProgramData
// pointing into a fresh folder), the programs built beside the tests, and small looks
// at the registry and the service control manager.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kiv/event_log.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "core_test_support.h"

namespace kiv::test {

// %ProgramFiles% and %ProgramData% of this process (and the programs it starts) inside a
// fresh folder, so the install folder is <dir>\files\KivRdp and the data folder
// <dir>\data\KivRdp.
class PrivateMachine {
public:
    PrivateMachine()
        : dir_(unique_temp_path(L"kivsetup-")),
          program_files_(L"ProgramFiles", dir_ + L"\\files"),
          // Wine sets ProgramFiles of a 64-bit program from this one when it starts.
          program_files_64_(L"ProgramW6432", dir_ + L"\\files"),
          program_data_(L"ProgramData", dir_ + L"\\data"),
          config_variable_(L"KIV_RDP_CONFIG", std::nullopt) {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        ::CreateDirectoryW((dir_ + L"\\files").c_str(), nullptr);
        ::CreateDirectoryW((dir_ + L"\\data").c_str(), nullptr);
    }
    ~PrivateMachine() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }
    PrivateMachine(const PrivateMachine&) = delete;
    PrivateMachine& operator=(const PrivateMachine&) = delete;

    const std::wstring& dir() const { return dir_; }
    std::wstring install_dir() const { return dir_ + L"\\files\\KivRdp"; }
    std::wstring data_dir() const { return dir_ + L"\\data\\KivRdp"; }
    std::wstring installed(const wchar_t* name) const { return install_dir() + L"\\" + name; }

private:
    std::wstring dir_;
    EnvironmentOverride program_files_;
    EnvironmentOverride program_files_64_;
    EnvironmentOverride program_data_;
    EnvironmentOverride config_variable_;
};

inline bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The default value of a key under HKEY_LOCAL_MACHINE; nullopt when the key is missing.
inline std::optional<std::wstring> machine_default_value(const std::wstring& key_path) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t value[1024] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) != ERROR_SUCCESS) {
        return std::wstring();
    }
    return std::wstring(value);
}

inline void remove_setup_keys() {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, setup::kFilterKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, setup::kProviderKey);
    unregister_event_source();
}

}  // namespace kiv::test
