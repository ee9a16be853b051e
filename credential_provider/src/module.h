// What every object of the module shares: the module handle, the lock count of
// IClassFactory::LockServer, the count of live objects, and the two class identifiers.
#pragma once

#include <windows.h>

// Stored at process attach; the module's own path comes from it.
extern HINSTANCE g_hModule;
// LockServer's count; only ever changed with interlocked operations.
extern LONG g_cRef;

// Every class factory, provider, filter and credential calls ModuleObjectAdded when it is constructed and
// ModuleObjectRemoved when it is destroyed, so that DllCanUnloadNow never lets Windows
// unload the module under a live tile.
void ModuleObjectAdded();
void ModuleObjectRemoved();
// True while a lock is held or an object is alive.
bool ModuleInUse();

// Set once the filter has been handed a credential from a remote client: from then on this
// logon screen's session never counts as the console (require_for "remote").
void NoteRemoteCredential();
bool RemoteCredentialArrived();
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

// {8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}
inline constexpr CLSID CLSID_KivRdpCredentialProvider = {
    0x8f04b2a1, 0x7c4c, 0x4e47, {0x9d, 0x26, 0x9b, 0x8e, 0x74, 0x4b, 0x25, 0x01}};
// {D6E4A825-8E89-49D8-A5B2-F30B7E681A39}
inline constexpr CLSID CLSID_KivRdpCredentialFilter = {
    0xd6e4a825, 0x8e89, 0x49d8, {0xa5, 0xb2, 0xf3, 0x0b, 0x7e, 0x68, 0x1a, 0x39}};

inline constexpr wchar_t kProviderFriendlyName[] = L"KivRdp Credential Provider";
inline constexpr wchar_t kFilterFriendlyName[] = L"KivRdp Credential Filter";

// HRESULT_FROM_WIN32 as a function: 0 or negative unchanged, else 0x8007xxxx.
HRESULT HresultFromWin32(LONG code);
