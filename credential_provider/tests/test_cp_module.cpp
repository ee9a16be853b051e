// The DLL as Windows sees it: loaded by path, its four exports, the class factory, the
// unload answer and the COM registration read back from the registry.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cp_interfaces.h"
#include "module_state.h"

namespace kiv::tile {

namespace {

std::wstring dll_path() {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"KIV_CP_DLL", buffer, 32768);
    if (length == 0 || length >= 32768) return L"";
    std::wstring path(buffer, length);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(STDAPICALLTYPE*)();

template <typename Fn>
Fn proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        module_ = ::LoadLibraryW(dll_path().c_str());
        ASSERT_NE(module_, nullptr) << "KIV_CP_DLL must name the built DLL";
        can_unload_ = proc<CanUnloadFn>(module_, "DllCanUnloadNow");
        get_class_object_ = proc<GetClassObjectFn>(module_, "DllGetClassObject");
        register_ = proc<RegisterFn>(module_, "DllRegisterServer");
        unregister_ = proc<RegisterFn>(module_, "DllUnregisterServer");
        ASSERT_TRUE(can_unload_ && get_class_object_ && register_ && unregister_);
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
        ::CoUninitialize();
    }

    IClassFactory* factory_of(REFCLSID clsid) {
        void* out = nullptr;
        EXPECT_EQ(get_class_object_(clsid, IID_IClassFactory, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }

    std::wstring module_path() const {
        wchar_t path[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(module_, path, MAX_PATH);
        return std::wstring(path, length);
    }

    HMODULE module_ = nullptr;
    CanUnloadFn can_unload_ = nullptr;
    GetClassObjectFn get_class_object_ = nullptr;
    RegisterFn register_ = nullptr;
    RegisterFn unregister_ = nullptr;
};

TEST_F(LoadedDll, ExportsExactlyTheFourFunctionsByName) {
    const auto* base = reinterpret_cast<const BYTE*>(module_);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::set<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.insert(reinterpret_cast<const char*>(base + names[i]));
    EXPECT_EQ(found, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"}));
}

TEST_F(LoadedDll, ClassObjectsAreHandedOutOnlyForOurClassesAndInterfaces) {
    constexpr CLSID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(get_class_object_(kOther, IID_IClassFactory, &untouched), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));

    for (const CLSID* clsid : {&CLSID_KivRdpCredentialProvider, &CLSID_KivRdpCredentialFilter}) {
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(get_class_object_(*clsid, IID_ICredentialProvider, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(can_unload_(), S_OK) << "the refused factory is gone";

        IClassFactory* factory = factory_of(*clsid);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(can_unload_(), S_FALSE) << "a factory handed out keeps the module";
        int outer = 0;  // any non-null outer unknown; aggregation is refused before it is used
        void* object = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&outer), IID_IUnknown, &object),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_INVALIDARG);
        factory->Release();
        EXPECT_EQ(can_unload_(), S_OK) << "the factory is gone";
    }
}

TEST_F(LoadedDll, CannotUnloadWhileAnObjectLivesOrALockIsHeld) {
    struct Case {
        const CLSID* clsid;
        const IID* iid;
    };
    const Case cases[] = {
        {&CLSID_KivRdpCredentialFilter, &IID_ICredentialProviderFilter},
        {&CLSID_KivRdpCredentialProvider, &IID_ICredentialProvider},
    };
    for (const Case& c : cases) {
        IClassFactory* factory = factory_of(*c.clsid);
        ASSERT_NE(factory, nullptr);
        void* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, *c.iid, &object), S_OK);
        factory->Release();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(can_unload_(), S_FALSE);
        static_cast<IUnknown*>(object)->Release();
        EXPECT_EQ(can_unload_(), S_OK);
    }

    // Windows may keep a tile after it has let go of the provider that made it.
    {
        IClassFactory* factory = factory_of(CLSID_KivRdpCredentialProvider);
        ASSERT_NE(factory, nullptr);
        void* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider, &object), S_OK);
        factory->Release();
        auto* provider = static_cast<ICredentialProvider*>(object);
        ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        DWORD count = 0, default_index = 0;
        BOOL auto_logon = TRUE;
        ASSERT_EQ(provider->GetCredentialCount(&count, &default_index, &auto_logon), S_OK);
        ASSERT_GE(count, 1u);
        ICredentialProviderCredential* tile = nullptr;
        ASSERT_EQ(provider->GetCredentialAt(count - 1, &tile), S_OK);
        provider->Release();
        EXPECT_EQ(can_unload_(), S_FALSE) << "a tile is still alive";
        tile->Release();
        EXPECT_EQ(can_unload_(), S_OK);
    }

    IClassFactory* factory = factory_of(CLSID_KivRdpCredentialFilter);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload_(), S_FALSE);
    factory = factory_of(CLSID_KivRdpCredentialFilter);
    factory->LockServer(FALSE);
    EXPECT_EQ(can_unload_(), S_FALSE);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(can_unload_(), S_OK);
}

std::wstring read_value(const std::wstring& key, const wchar_t* name) {
    wchar_t data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    if (type != REG_SZ) return L"<not REG_SZ>";
    return std::wstring(data, size / sizeof(wchar_t) - 1);
}

bool key_exists(const std::wstring& key) {
    HKEY handle = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    ::RegCloseKey(handle);
    return true;
}

TEST_F(LoadedDll, RegistrationWritesTheClassKeysAndUnregisteringRemovesThem) {
    const std::wstring provider = L"SOFTWARE\\Classes\\CLSID\\{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}";
    const std::wstring filter = L"SOFTWARE\\Classes\\CLSID\\{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}";

    // A clean machine first: nothing to remove is no failure.
    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_FALSE(key_exists(provider));

    for (int round = 0; round < 2; ++round) {  // registering twice leaves the same keys
        ASSERT_EQ(register_(), S_OK);
        EXPECT_EQ(read_value(provider, nullptr), L"KivRdp Credential Provider");
        EXPECT_EQ(read_value(filter, nullptr), L"KivRdp Credential Filter");
        for (const std::wstring& key : {provider, filter}) {
            EXPECT_EQ(read_value(key + L"\\InprocServer32", nullptr), module_path());
            EXPECT_EQ(read_value(key + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
            HKEY handle = nullptr;
            ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);
            DWORD subkeys = 0, values = 0;
            ::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr);
            ::RegCloseKey(handle);
            EXPECT_EQ(subkeys, 1u);
            EXPECT_EQ(values, 1u);
        }
    }

    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_FALSE(key_exists(provider));
    EXPECT_FALSE(key_exists(filter));
}

TEST(HresultFromWin32, MatchesTheWindowsMacro) {
    EXPECT_EQ(hresult_from_win32(0), S_OK);
    EXPECT_EQ(hresult_from_win32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(hresult_from_win32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(hresult_from_win32(static_cast<LONG>(E_FAIL)), E_FAIL);
}

}  // namespace

}  // namespace kiv::tile
