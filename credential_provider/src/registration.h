// The COM class registration under HKEY_CLASSES_ROOT\CLSID that DllRegisterServer writes
// and DllUnregisterServer removes.
#pragma once

#include <windows.h>

// Writes CLSID\{clsid} (default value: friendly name) and its InprocServer32 subkey
// (default value: module path, ThreadingModel "Apartment"). Stops at the first failure
// and returns it; keys already written stay.
HRESULT RegisterComClass(REFCLSID clsid, const wchar_t* friendlyName, const wchar_t* modulePath);
// Both classes with the given module path; the provider first.
HRESULT RegisterServerClasses(const wchar_t* modulePath);
// Deletes both key trees; missing keys and every error are ignored. Always S_OK.
HRESULT UnregisterServerClasses();
