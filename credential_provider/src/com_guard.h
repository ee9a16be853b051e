// The one boundary of every COM method of the module: an exception never reaches the
// caller, which is the logon user interface and would end with it.
#pragma once

#include <windows.h>

#include <new>

namespace kiv::tile {

// No exception may leave a COM method: an allocation failure becomes E_OUTOFMEMORY and
// anything else E_UNEXPECTED.
template <class Body>
HRESULT ComGuard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace kiv::tile
