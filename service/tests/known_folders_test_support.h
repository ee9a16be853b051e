// The machine's Program Files and ProgramData known folders moved into a folder of the
// test's own, for this process and every program it starts (the service program reads its
// folders from the known folders, never from the environment). Wine keeps them in the
// prefix's registry; every test that moves them holds the CTest lock kivrdp_known_folders.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace kiv::test {

// A registry value under HKEY_LOCAL_MACHINE set for the scope, then put back as it was.
class MachineValueOverride {
public:
    MachineValueOverride(std::wstring key, std::wstring name, DWORD type, const std::wstring& value)
        : key_(std::move(key)), name_(std::move(name)) {
        wchar_t old[1024] = {};
        DWORD bytes = sizeof old - sizeof(wchar_t);
        had_ = ::RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str(),
                              RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &old_type_, old,
                              &bytes) == ERROR_SUCCESS;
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

// For the scope, the install folder is <dir>\files\KivRdp and the data folder
// <dir>\data\KivRdp (the folders <dir>\files and <dir>\data are made here).
class KnownFoldersRedirect {
public:
    explicit KnownFoldersRedirect(const std::wstring& dir)
        : created_(make_folders(dir)),
          program_files_(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", REG_SZ, dir + L"\\files"),
          program_data_(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"ProgramData", REG_EXPAND_SZ,
                        dir + L"\\data") {}
    KnownFoldersRedirect(const KnownFoldersRedirect&) = delete;
    KnownFoldersRedirect& operator=(const KnownFoldersRedirect&) = delete;

private:
    static bool make_folders(const std::wstring& dir) {
        ::CreateDirectoryW(dir.c_str(), nullptr);
        ::CreateDirectoryW((dir + L"\\files").c_str(), nullptr);
        return ::CreateDirectoryW((dir + L"\\data").c_str(), nullptr) != FALSE;
    }
    bool created_;
    MachineValueOverride program_files_;
    MachineValueOverride program_data_;
};

}  // namespace kiv::test
