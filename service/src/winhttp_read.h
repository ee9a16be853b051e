// The one step both Bot API readers share: take what WinHTTP has ready for a reply body.
#pragma once

#include <cstddef>
#include <string>

#include "kiv/winhttp_handle.h"

namespace kiv {

// Appends the `available` bytes WinHTTP reported ready to `body`. False when they would
// take the body past `max_bytes` or the read fails; the body then keeps what it had, so
// the reader stops with the reply as far as it came.
inline bool append_available(HINTERNET request, DWORD available, std::size_t max_bytes, std::string& body) {
    if (body.size() + available > max_bytes) return false;
    const std::size_t held = body.size();
    body.resize(held + available);
    DWORD read = 0;
    if (!::WinHttpReadData(request, &body[held], available, &read) || read == 0) {
        body.resize(held);
        return false;
    }
    body.resize(held + read);
    return true;
}

}  // namespace kiv
