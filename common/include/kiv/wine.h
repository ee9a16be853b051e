// Whether this process runs under Wine, which decides each test seam: on Windows the real
// API is always called; under Wine only, a seam may stand in for what Wine lacks.
#pragma once

#include <windows.h>

namespace kiv {

// Wine's ntdll exports wine_get_version; Windows' never does.
inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kiv
