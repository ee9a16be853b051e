// One installer at a time, machine-wide: setup runs (the installer, the uninstaller, and
// any other package that installs or removes KivRdp) hold this lock for their whole run.
// It is an exclusive lock file in the install folder, which only administrators can write,
// so a standard user cannot take it first. A run that was killed lets it go with its
// process, and the file goes with it; what it left half done is told by the install
// journal (setup_internal.h).
#pragma once

#include <windows.h>

#include <string>

#include "kiv/scoped_override.h"
#include "kiv/win_handle.h"

namespace kiv::setup {

inline constexpr wchar_t kInstallLockName[] = L"install.lock";
// How long a second run waits for the first one before it refuses.
inline constexpr DWORD kInstallLockWaitMs = 30000;

class InstallLock {
public:
    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    // Takes the lock of `install_folder` (created when missing), waiting up to the lock
    // wait for another run; false with an error text when it stays taken or cannot be made.
    bool acquire(const std::wstring& install_folder, std::wstring& error);
    // Lets it go: the lock file goes, and the install folder too when acquire made it and
    // nothing else is in it now.
    void release();

private:
    UniqueFile file_;
    std::wstring made_folder_;
};

// The wait of acquire for the scope (tests keep it short).
class TestOnlyScopedInstallLockWait : public ScopedOverride<DWORD> {
public:
    explicit TestOnlyScopedInstallLockWait(DWORD wait_ms);
};

}  // namespace kiv::setup
