#include "registration.h"

#include <objbase.h>
#include <strsafe.h>

#include <cwchar>

#include "kiv/win_handle.h"
#include "module_state.h"

namespace kiv::tile {

namespace {

constexpr int kGuidTextChars = 64;
constexpr size_t kKeyPathChars = 256;

// "SOFTWARE\Classes\CLSID\{...}" under HKEY_LOCAL_MACHINE for the class: the machine's
// registration, never HKEY_CLASSES_ROOT, which writes to the caller's own hive when that
// holds the class already. A failed HRESULT when the text cannot be made.
HRESULT class_key_path(REFCLSID clsid, wchar_t (&path)[kKeyPathChars]) {
    wchar_t guid_text[kGuidTextChars];
    if (::StringFromGUID2(clsid, guid_text, kGuidTextChars) == 0) return E_FAIL;
    return ::StringCchPrintfW(path, kKeyPathChars, L"SOFTWARE\\Classes\\CLSID\\%s", guid_text);
}

HRESULT create_key(HKEY parent, const wchar_t* subkey, kiv::UniqueRegKey& key) {
    return hresult_from_win32(
        ::RegCreateKeyExW(parent, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.put(), nullptr));
}

// A REG_SZ with its terminating zero stored.
HRESULT set_string(HKEY key, const wchar_t* name, const wchar_t* value) {
    const size_t bytes = (std::wcslen(value) + 1) * sizeof(wchar_t);
    if (bytes > MAXDWORD) return E_INVALIDARG;
    return hresult_from_win32(
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(bytes)));
}

}  // namespace

HRESULT register_com_class(REFCLSID clsid, const wchar_t* friendly_name, const wchar_t* module_path) {
    wchar_t path[kKeyPathChars];
    HRESULT hr = class_key_path(clsid, path);
    if (FAILED(hr)) return hr;

    kiv::UniqueRegKey class_key;
    hr = create_key(HKEY_LOCAL_MACHINE, path, class_key);
    if (FAILED(hr)) return hr;
    hr = set_string(class_key.get(), nullptr, friendly_name);
    if (FAILED(hr)) return hr;

    kiv::UniqueRegKey server_key;
    hr = create_key(class_key.get(), L"InprocServer32", server_key);
    if (FAILED(hr)) return hr;
    hr = set_string(server_key.get(), nullptr, module_path);
    if (FAILED(hr)) return hr;
    hr = set_string(server_key.get(), L"ThreadingModel", L"Apartment");
    if (FAILED(hr)) return hr;
    return S_OK;
}

HRESULT register_server_classes(const wchar_t* module_path) {
    const HRESULT hr = register_com_class(CLSID_KivRdpCredentialProvider, kProviderFriendlyName, module_path);
    if (FAILED(hr)) return hr;
    return register_com_class(CLSID_KivRdpCredentialFilter, kFilterFriendlyName, module_path);
}

HRESULT unregister_server_classes() {
    for (const CLSID* clsid : {&CLSID_KivRdpCredentialProvider, &CLSID_KivRdpCredentialFilter}) {
        wchar_t path[kKeyPathChars];
        if (FAILED(class_key_path(*clsid, path))) continue;
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
    }
    return S_OK;
}

}  // namespace kiv::tile
