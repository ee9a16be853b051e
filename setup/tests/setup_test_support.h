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

namespace kiv::test {

// A registry value under HKEY_LOCAL_MACHINE set for the scope, then put back as it was.
class MachineValueOverride {
public:
    MachineValueOverride(std::wstring key, std::wstring name, DWORD type, const std::wstring& value)
        : key_(std::move(key)), name_(std::move(name)) {
        wchar_t old[1024] = {};
        DWORD bytes = sizeof old - sizeof(wchar_t);
        had_ = ::RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                                  RRF_NOEXPAND, &old_type_, old, &bytes) == ERROR_SUCCESS;
        old_ = old;
        write(type, value);
    }
    ~MachineValueOverride() {
        if (had_) {
            write(old_type_, old_);
        } else {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str());
        }
    }
    MachineValueOverride(const MachineValueOverride&) = delete;
    MachineValueOverride& operator=(const MachineValueOverride&) = delete;

private:
    void write(DWORD type, const std::wstring& value) {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str(), type, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    std::wstring key_;
    std::wstring name_;
    bool had_ = false;
    DWORD old_type_ = REG_SZ;
    std::wstring old_;
};

// The machine's Program Files and ProgramData known folders (as Wine keeps them in the
// registry) inside a fresh folder for the test's life, so that the install folder is
// <dir>\files\KivRdp and the data folder <dir>\data\KivRdp for this process and every
// program it starts. The tests that change them hold the kivrdp_known_folders lock.
class PrivateMachine {
public:
    PrivateMachine()
        : dir_(unique_temp_path(L"kivsetup-")),
          created_(make_folders(dir_)),
          program_files_(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", REG_SZ,
                         dir_ + L"\\files"),
          program_data_(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"ProgramData",
                        REG_EXPAND_SZ, dir_ + L"\\data"),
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
    static bool make_folders(const std::wstring& dir) {
        ::CreateDirectoryW(dir.c_str(), nullptr);
        ::CreateDirectoryW((dir + L"\\files").c_str(), nullptr);
        return ::CreateDirectoryW((dir + L"\\data").c_str(), nullptr) != FALSE;
    }
    std::wstring dir_;
    bool created_;
    MachineValueOverride program_files_;
    MachineValueOverride program_data_;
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
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProviderKey);
    unregister_event_source();
}

}  // namespace kiv::test
