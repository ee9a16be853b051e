// What every object of the module shares: the module handle, the lock count of
// IClassFactory::LockServer, the count of live objects, and the two class identifiers.
#pragma once

#include <windows.h>

#include "kiv/product.h"

namespace kiv::tile {

// Stored at process attach; the module's own path comes from it.
extern HINSTANCE module_instance;
// LockServer's count; only ever changed with interlocked operations.
extern LONG server_locks;

// Every class factory, provider, filter and credential calls module_object_added when it is constructed and
// module_object_removed when it is destroyed, so that DllCanUnloadNow never lets Windows
// unload the module under a live tile.
void module_object_added();
void module_object_removed();
// True while a lock is held or an object is alive.
bool module_in_use();

// Set once the filter has been handed a credential from a remote client: from then on this
// logon screen's session never counts as the console (require_for "remote").
void note_remote_credential();
bool remote_credential_arrived();
// Tests start from a logon screen that has had none, and get the old state back.
class TestOnlyScopedNoRemoteCredential {
public:
    TestOnlyScopedNoRemoteCredential();
    ~TestOnlyScopedNoRemoteCredential();
    TestOnlyScopedNoRemoteCredential(const TestOnlyScopedNoRemoteCredential&) = delete;
    TestOnlyScopedNoRemoteCredential& operator=(const TestOnlyScopedNoRemoteCredential&) = delete;

private:
    LONG previous_;
};

// The two classes under the names COM code gives class ids (kiv/product.h holds them).
inline constexpr const CLSID& CLSID_KivRdpCredentialProvider = kiv::kProviderClassId;
inline constexpr const CLSID& CLSID_KivRdpCredentialFilter = kiv::kFilterClassId;
using kiv::kFilterFriendlyName;
using kiv::kProviderFriendlyName;

// HRESULT_FROM_WIN32 as a function: 0 or negative unchanged, else 0x8007xxxx.
HRESULT hresult_from_win32(LONG code);

}  // namespace kiv::tile
