// The module's entry points: DllMain, the class factory and the four exports. Nothing
// here lets an exception out; out of memory becomes E_OUTOFMEMORY.
#include <windows.h>
#include <objbase.h>

#include <new>

#include "com_object.h"
#include "cp_interfaces.h"
#include "filter.h"
#include "module_state.h"
#include "provider.h"
#include "registration.h"
#include "com_guard.h"

namespace {

constexpr DWORD kModulePathChars = 260;

bool IsOurClass(REFCLSID clsid) {
    return IsEqualCLSID(clsid, CLSID_KivRdpCredentialProvider) || IsEqualCLSID(clsid, CLSID_KivRdpCredentialFilter);
}

// QueryInterface on a fresh object, then drop the creation reference: an object that was
// not handed out is so destroyed at once.
template <typename T>
HRESULT HandOut(T* fresh, REFIID riid, void** ppv) {
    ComPtr<T> object;
    object.Attach(fresh);
    if (!object) return E_OUTOFMEMORY;
    return object->QueryInterface(riid, ppv);
}

// A factory handed out holds the module (ComObject): its code must stay while anyone can call it.
class KivClassFactory final : public ComObject<Implements<IClassFactory, IID_IClassFactory>> {
public:
    explicit KivClassFactory(REFCLSID clsid) : clsid_(clsid) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return ComGuard([&] {
            if (IsEqualCLSID(clsid_, CLSID_KivRdpCredentialProvider)) {
                return HandOut(new (std::nothrow) KivCredentialProvider(), riid, ppv);
            }
            if (IsEqualCLSID(clsid_, CLSID_KivRdpCredentialFilter)) {
                return HandOut(new (std::nothrow) KivCredentialFilter(), riid, ppv);
            }
            return CLASS_E_CLASSNOTAVAILABLE;
        });
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ::InterlockedIncrement(&g_cRef);
        } else {
            ::InterlockedDecrement(&g_cRef);
        }
        return S_OK;
    }

private:
    ~KivClassFactory() override = default;
    CLSID clsid_;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_hModule = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return ModuleInUse() ? S_FALSE : S_OK; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!IsOurClass(rclsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return HandOut(new (std::nothrow) KivClassFactory(rclsid), riid, ppv);
}

STDAPI DllRegisterServer() {
    wchar_t path[kModulePathChars];
    const DWORD length = ::GetModuleFileNameW(g_hModule, path, kModulePathChars);
    if (length == 0) return HresultFromWin32(static_cast<LONG>(::GetLastError()));
    // A cut path would register a module that does not exist.
    if (length >= kModulePathChars) return HresultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    return RegisterServerClasses(path);
}

STDAPI DllUnregisterServer() { return UnregisterServerClasses(); }
