#include "install_lock.h"

#include <utility>

#include "kiv/machine_folders.h"

namespace kiv::setup {
namespace {

constexpr DWORD kRetryMs = 100;
DWORD g_waitMs = kInstallLockWaitMs;

}  // namespace

bool InstallLock::acquire(const std::wstring& install_folder, std::wstring& error) {
    ensure_directory(install_folder);
    const std::wstring path = install_folder + L"\\" + kInstallLockName;
    const ULONGLONG deadline = ::GetTickCount64() + g_waitMs;
    for (;;) {
        // No sharing at all: while one run holds it, nobody else opens it.
        file_.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file_) return true;
        const DWORD code = ::GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) {
            error = L"cannot take the installation lock, error=" + std::to_wstring(code);
            return false;
        }
        if (::GetTickCount64() >= deadline) {
            error =
                L"another installation or uninstallation of KivRdp is running; run this one again when it has "
                L"finished";
            return false;
        }
        ::Sleep(kRetryMs);
    }
}

TestOnlyScopedInstallLockWait::TestOnlyScopedInstallLockWait(DWORD wait_ms) : ScopedOverride(g_waitMs, wait_ms) {}

}  // namespace kiv::setup
