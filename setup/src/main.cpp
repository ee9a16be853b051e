// KivRdpInstaller and KIVUnIstall: one source, built twice (KIV_UNINSTALLER_BUILD).
#include <string>
#include <vector>

#include "setup.h"

int wmain(int argc, wchar_t** argv) {
#ifdef KIV_UNINSTALLER_BUILD
    constexpr kiv::setup::Build kBuild = kiv::setup::Build::uninstaller;
#else
    constexpr kiv::setup::Build kBuild = kiv::setup::Build::installer;
#endif
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    return kiv::setup::run(arguments, kBuild);
}
