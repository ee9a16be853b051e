// The COM class registration under HKEY_CLASSES_ROOT\CLSID that DllRegisterServer writes
// and DllUnregisterServer removes.
#pragma once

#include <windows.h>

namespace kiv::tile {

// Writes CLSID\{clsid} (default value: friendly name) and its InprocServer32 subkey
// (default value: module path, ThreadingModel "Apartment"). Stops at the first failure
// and returns it; keys already written stay.
HRESULT register_com_class(REFCLSID clsid, const wchar_t* friendly_name, const wchar_t* module_path);
// Both classes with the given module path; the provider first.
HRESULT register_server_classes(const wchar_t* module_path);
// Deletes both key trees; missing keys and every error are ignored. Always S_OK.
HRESULT unregister_server_classes();

}  // namespace kiv::tile
