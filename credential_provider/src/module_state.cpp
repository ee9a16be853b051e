#include "module_state.h"

HINSTANCE g_hModule = nullptr;
LONG g_cRef = 0;

namespace {
// Providers, filters and credentials alive in this module.
LONG g_liveObjects = 0;
LONG g_remoteCredential = 0;
}  // namespace

void NoteRemoteCredential() { ::InterlockedExchange(&g_remoteCredential, 1); }
bool RemoteCredentialArrived() { return ::InterlockedCompareExchange(&g_remoteCredential, 0, 0) != 0; }

TestOnlyScopedNoRemoteCredential::TestOnlyScopedNoRemoteCredential()
    : previous_(::InterlockedExchange(&g_remoteCredential, 0)) {}
TestOnlyScopedNoRemoteCredential::~TestOnlyScopedNoRemoteCredential() {
    ::InterlockedExchange(&g_remoteCredential, previous_);
}

void ModuleObjectAdded() { ::InterlockedIncrement(&g_liveObjects); }
void ModuleObjectRemoved() { ::InterlockedDecrement(&g_liveObjects); }

bool ModuleInUse() {
    // Interlocked reads: the host may release objects on another thread.
    return ::InterlockedCompareExchange(&g_cRef, 0, 0) != 0 || ::InterlockedCompareExchange(&g_liveObjects, 0, 0) != 0;
}

HRESULT HresultFromWin32(LONG code) {
    if (code <= 0) return static_cast<HRESULT>(code);
    return static_cast<HRESULT>((static_cast<ULONG>(code) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
