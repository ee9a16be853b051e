// One owner per machine: the exe installer and the MSI package never change one machine at
// once, and an installation that Windows Installer owns is left to Windows Installer.
#include <windows.h>

#include <optional>
#include <string>

#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

// Windows Installer holds this mutex while it runs an installation's changes.
constexpr wchar_t kMsiExecuteMutex[] = L"Global\\_MSIExecute";
constexpr DWORD kProductCodeChars = 39;  // a GUID in braces and the terminating zero

using EnumRelatedProducts = UINT(WINAPI*)(LPCWSTR, DWORD, DWORD, LPWSTR);

// msi.dll is not a KnownDLL: it is loaded from System32 by name, never from beside the program.
EnumRelatedProducts enum_related_products() {
    static const EnumRelatedProducts function = [] {
        const HMODULE module = ::LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return module ? reinterpret_cast<EnumRelatedProducts>(
                            reinterpret_cast<void*>(::GetProcAddress(module, "MsiEnumRelatedProductsW")))
                      : nullptr;
    }();
    return function;
}

// The package's journal lives from its first step to its last: the package owns the
// machine until it has finished, or until its next run has undone a killed one.
bool package_run_unfinished(const std::wstring& folder) {
    const std::optional<Journal> journal = read_journal(folder);
    return journal && journal->by_package;
}

constexpr wchar_t kPackageRunUnfinished[] =
    L"the KivRdp MSI package is installing here, or its installation was interrupted; let it finish, or run it "
    L"again (msiexec /i KivRdp-<version>-x64.msi) or remove it (msiexec /x)";

}  // namespace

bool msi_installation_running() {
    UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, kMsiExecuteMutex));
    return static_cast<bool>(mutex);
}

std::wstring installed_msi_product() {
    const EnumRelatedProducts enumerate = enum_related_products();
    if (!enumerate) return L"";
    wchar_t product[kProductCodeChars] = {};
    return enumerate(kMsiUpgradeCode, 0, 0, product) == ERROR_SUCCESS ? std::wstring(product) : L"";
}

bool exe_installer_may_run(const std::wstring& folder, std::wstring& error) {
    if (package_run_unfinished(folder)) {
        error = kPackageRunUnfinished;
        return false;
    }
    if (msi_installation_running()) {
        error =
            L"Windows Installer is running an installation; run this one again when it has finished (if it is "
            L"the KivRdp package, it installs KivRdp itself)";
        return false;
    }
    const std::wstring product = installed_msi_product();
    if (!product.empty()) {
        error = L"KivRdp is installed here by its MSI package " + product +
                L"; upgrade or repair it with msiexec /i KivRdp-<version>-x64.msi (or msiexec /fa), remove it with "
                L"msiexec /x " +
                product;
        return false;
    }
    return true;
}

bool exe_uninstaller_may_run(const std::wstring& folder, std::wstring& error) {
    if (package_run_unfinished(folder)) {
        error = kPackageRunUnfinished;
        return false;
    }
    return true;
}

}  // namespace kiv::setup
