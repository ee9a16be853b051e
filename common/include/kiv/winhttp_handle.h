// WinHTTP handles join the RAII family in their own header: winhttp.h must not be
// pulled into every file (it clashes with wininet.h).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "kiv/win_handle.h"

namespace kiv {
namespace handle_traits {
struct Internet {
    using value_type = HINTERNET;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::WinHttpCloseHandle(h); }
};
}  // namespace handle_traits

using UniqueInternet = UniqueResource<handle_traits::Internet>;

}  // namespace kiv
