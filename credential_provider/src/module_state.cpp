#include "module_state.h"

namespace kiv::tile {

HINSTANCE module_instance = nullptr;
LONG server_locks = 0;

namespace {
// Providers, filters and credentials alive in this module.
LONG live_objects = 0;
LONG remote_credential = 0;
}  // namespace

void note_remote_credential() { ::InterlockedExchange(&remote_credential, 1); }
bool remote_credential_arrived() { return ::InterlockedCompareExchange(&remote_credential, 0, 0) != 0; }

TestOnlyScopedNoRemoteCredential::TestOnlyScopedNoRemoteCredential()
    : previous_(::InterlockedExchange(&remote_credential, 0)) {}
TestOnlyScopedNoRemoteCredential::~TestOnlyScopedNoRemoteCredential() {
    ::InterlockedExchange(&remote_credential, previous_);
}

void module_object_added() { ::InterlockedIncrement(&live_objects); }
void module_object_removed() { ::InterlockedDecrement(&live_objects); }

bool module_in_use() {
    // Interlocked reads: the host may release objects on another thread.
    return ::InterlockedCompareExchange(&server_locks, 0, 0) != 0 ||
           ::InterlockedCompareExchange(&live_objects, 0, 0) != 0;
}

HRESULT hresult_from_win32(LONG code) {
    if (code <= 0) return static_cast<HRESULT>(code);
    return static_cast<HRESULT>((static_cast<ULONG>(code) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

}  // namespace kiv::tile
