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
#include <utility>

#include "kiv/event_log.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "core_test_support.h"
#include "known_folders_test_support.h"

namespace kiv::test {

// The machine's Program Files and ProgramData known folders (as Wine keeps them in the
// registry) inside a fresh folder for the test's life, so that the install folder is
// <dir>\files\KivRdp and the data folder <dir>\data\KivRdp for this process and every
// program it starts. The tests that change them hold the kivrdp_known_folders lock.
class PrivateMachine {
public:
    PrivateMachine()
        : dir_(unique_temp_path(L"kivsetup-")),
          known_folders_(dir_),
          config_variable_(L"KIV_RDP_CONFIG", std::nullopt) {}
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
    KnownFoldersRedirect known_folders_;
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
    if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) !=
        ERROR_SUCCESS) {
        return std::wstring();
    }
    return std::wstring(value);
}

inline void remove_setup_keys() {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProviderKey);
    unregister_event_source();
}

}  // namespace kiv::test
