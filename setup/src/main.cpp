// KivRdpInstaller and KIVUnIstall: one source, built twice (KIV_UNINSTALLER_BUILD).
#include <windows.h>

#include <string>
#include <vector>

#include "setup.h"

int wmain(int argc, wchar_t** argv) {
    // Before anything else loads: a module loaded by name comes from System32 only, never
    // from the folder the program was started from (a Downloads folder, say).
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#ifdef KIV_UNINSTALLER_BUILD
    constexpr kiv::setup::Build kBuild = kiv::setup::Build::uninstaller;
#else
    constexpr kiv::setup::Build kBuild = kiv::setup::Build::installer;
#endif
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    return kiv::setup::run(arguments, kBuild);
}
