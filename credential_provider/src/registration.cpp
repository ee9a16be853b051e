#include "registration.h"

#include <objbase.h>
#include <strsafe.h>

#include <cwchar>

#include "kiv/win_handle.h"
#include "module_state.h"

namespace {

constexpr int kGuidTextChars = 64;
constexpr size_t kKeyPathChars = 256;

// "SOFTWARE\Classes\CLSID\{...}" under HKEY_LOCAL_MACHINE for the class: the machine's
// registration, never HKEY_CLASSES_ROOT, which writes to the caller's own hive when that
// holds the class already. A failed HRESULT when the text cannot be made.
HRESULT ClassKeyPath(REFCLSID clsid, wchar_t (&path)[kKeyPathChars]) {
    wchar_t guidText[kGuidTextChars];
    if (::StringFromGUID2(clsid, guidText, kGuidTextChars) == 0) return E_FAIL;
    return ::StringCchPrintfW(path, kKeyPathChars, L"SOFTWARE\\Classes\\CLSID\\%s", guidText);
}

HRESULT CreateKey(HKEY parent, const wchar_t* subkey, kiv::UniqueRegKey& key) {
    return HresultFromWin32(
        ::RegCreateKeyExW(parent, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.put(), nullptr));
}

// A REG_SZ with its terminating zero stored.
HRESULT SetString(HKEY key, const wchar_t* name, const wchar_t* value) {
    const size_t bytes = (std::wcslen(value) + 1) * sizeof(wchar_t);
    if (bytes > MAXDWORD) return E_INVALIDARG;
    return HresultFromWin32(
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(bytes)));
}

}  // namespace

HRESULT RegisterComClass(REFCLSID clsid, const wchar_t* friendlyName, const wchar_t* modulePath) {
    wchar_t path[kKeyPathChars];
    HRESULT hr = ClassKeyPath(clsid, path);
    if (FAILED(hr)) return hr;

    kiv::UniqueRegKey classKey;
    hr = CreateKey(HKEY_LOCAL_MACHINE, path, classKey);
    if (FAILED(hr)) return hr;
    hr = SetString(classKey.get(), nullptr, friendlyName);
    if (FAILED(hr)) return hr;

    kiv::UniqueRegKey serverKey;
    hr = CreateKey(classKey.get(), L"InprocServer32", serverKey);
    if (FAILED(hr)) return hr;
    hr = SetString(serverKey.get(), nullptr, modulePath);
    if (FAILED(hr)) return hr;
    hr = SetString(serverKey.get(), L"ThreadingModel", L"Apartment");
    if (FAILED(hr)) return hr;
    return S_OK;
}

HRESULT RegisterServerClasses(const wchar_t* modulePath) {
    const HRESULT hr = RegisterComClass(CLSID_KivRdpCredentialProvider, kProviderFriendlyName, modulePath);
    if (FAILED(hr)) return hr;
    return RegisterComClass(CLSID_KivRdpCredentialFilter, kFilterFriendlyName, modulePath);
}

HRESULT UnregisterServerClasses() {
    for (const CLSID* clsid : {&CLSID_KivRdpCredentialProvider, &CLSID_KivRdpCredentialFilter}) {
        wchar_t path[kKeyPathChars];
        if (FAILED(ClassKeyPath(*clsid, path))) continue;
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
    }
    return S_OK;
}
