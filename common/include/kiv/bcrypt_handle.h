// CNG (bcrypt) handles join the RAII family in their own header, so that bcrypt.h is
// pulled in only where hashing and key derivation happen.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include "kiv/win_handle.h"

namespace kiv {
namespace handle_traits {
struct BcryptAlgorithm {
    using value_type = BCRYPT_ALG_HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct BcryptHash {  // destroy it before its hash object buffer and its provider
    using value_type = BCRYPT_HASH_HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::BCryptDestroyHash(h); }
};
}  // namespace handle_traits

using UniqueBcryptAlgorithm = UniqueResource<handle_traits::BcryptAlgorithm>;
using UniqueBcryptHash = UniqueResource<handle_traits::BcryptHash>;

// The provider of the algorithm (BCRYPT_SHA1_ALGORITHM, ...) with the flags given; nothing
// owned when it cannot be opened, whatever the call left in its out-parameter.
inline UniqueBcryptAlgorithm open_bcrypt_algorithm(LPCWSTR algorithm, ULONG flags) noexcept {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) return {};
    return UniqueBcryptAlgorithm(handle);
}

}  // namespace kiv
