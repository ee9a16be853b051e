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

namespace kiv::tile {
namespace {

constexpr DWORD kModulePathChars = 260;

bool is_our_class(REFCLSID clsid) {
    return IsEqualCLSID(clsid, CLSID_KivRdpCredentialProvider) || IsEqualCLSID(clsid, CLSID_KivRdpCredentialFilter);
}

// QueryInterface on a fresh object, then drop the creation reference: an object that was
// not handed out is so destroyed at once.
template <typename T>
HRESULT hand_out(T* fresh, REFIID riid, void** ppv) {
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
                return hand_out(new (std::nothrow) KivCredentialProvider(), riid, ppv);
            }
            if (IsEqualCLSID(clsid_, CLSID_KivRdpCredentialFilter)) {
                return hand_out(new (std::nothrow) KivCredentialFilter(), riid, ppv);
            }
            return CLASS_E_CLASSNOTAVAILABLE;
        });
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ::InterlockedIncrement(&server_locks);
        } else {
            ::InterlockedDecrement(&server_locks);
        }
        return S_OK;
    }

private:
    ~KivClassFactory() override = default;
    CLSID clsid_;
};

}  // namespace
}  // namespace kiv::tile

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        kiv::tile::module_instance = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return kiv::tile::module_in_use() ? S_FALSE : S_OK; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!kiv::tile::is_our_class(rclsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return kiv::tile::hand_out(new (std::nothrow) kiv::tile::KivClassFactory(rclsid), riid, ppv);
}

STDAPI DllRegisterServer() {
    wchar_t path[kiv::tile::kModulePathChars];
    const DWORD length = ::GetModuleFileNameW(kiv::tile::module_instance, path, kiv::tile::kModulePathChars);
    if (length == 0) return kiv::tile::hresult_from_win32(static_cast<LONG>(::GetLastError()));
    // A cut path would register a module that does not exist.
    if (length >= kiv::tile::kModulePathChars) return kiv::tile::hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
    return kiv::tile::register_server_classes(path);
}

STDAPI DllUnregisterServer() { return kiv::tile::unregister_server_classes(); }
