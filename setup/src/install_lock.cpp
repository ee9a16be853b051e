#include "install_lock.h"

#include <utility>

#include "kiv/machine_folders.h"

namespace kiv::setup {
namespace {

constexpr DWORD kRetryMs = 100;
DWORD g_waitMs = kInstallLockWaitMs;

}  // namespace

bool InstallLock::acquire(const std::wstring& install_folder, std::wstring& error) {
    release();
    if (::GetFileAttributesW(install_folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ensure_directory(install_folder);
        made_folder_ = install_folder;
    }
    const std::wstring path = install_folder + L"\\" + kInstallLockName;
    const ULONGLONG deadline = ::GetTickCount64() + g_waitMs;
    for (;;) {
        // No sharing at all: while one run holds it, nobody else opens it. It goes when its
        // holder lets go or dies, so that a run that changed nothing leaves nothing.
        file_.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr));
        if (file_) return true;
        const DWORD code = ::GetLastError();
        // Access is denied for a moment while the last holder's file is being deleted.
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION && code != ERROR_ACCESS_DENIED) {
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

void InstallLock::release() {
    file_.reset();
    // The install folder this lock made, when the run left nothing else in it.
    if (!made_folder_.empty()) ::RemoveDirectoryW(made_folder_.c_str());
    made_folder_.clear();
}

InstallLock::~InstallLock() { release(); }

TestOnlyScopedInstallLockWait::TestOnlyScopedInstallLockWait(DWORD wait_ms) : ScopedOverride(g_waitMs, wait_ms) {}

}  // namespace kiv::setup
