#include "provider.h"

#include <shlwapi.h>

#include <new>
#include <utility>

#include "credential.h"
#include "module.h"
#include "serialization.h"
#include "text.h"
#include "tile_fields.h"

namespace {

void SecureWipe(std::wstring& text) { SecureClear(text); }

}  // namespace

KivCredentialProvider::KivCredentialProvider() { ModuleObjectAdded(); }

KivCredentialProvider::~KivCredentialProvider() {
    ClearCredentialCache();
    if (userArray != nullptr) userArray->Release();
    SecureWipe(serializedPassword);
    ModuleObjectRemoved();
}

IFACEMETHODIMP KivCredentialProvider::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProvider)) {
        *ppv = static_cast<ICredentialProvider*>(this);
    } else if (IsEqualIID(riid, IID_ICredentialProviderSetUserArray)) {
        *ppv = static_cast<ICredentialProviderSetUserArray*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

IFACEMETHODIMP_(ULONG) KivCredentialProvider::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

IFACEMETHODIMP_(ULONG) KivCredentialProvider::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

IFACEMETHODIMP KivCredentialProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    if (cpus != usageScenario) {
        ClearCredentialCache();
        usageScenario = cpus;
    }
    return S_OK;
}

IFACEMETHODIMP KivCredentialProvider::SetSerialization(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) {
    // Whatever cannot be read counts as no serialization; nothing is reported.
    ComGuard([&]() -> HRESULT {
        std::wstring user;
        std::wstring password;
        const bool accepted = UnpackIncomingCredential(serialization, user, password) && !user.empty();
        if (!accepted) {
            user.clear();
            SecureWipe(password);
        }
        StoreSerialization(accepted, std::move(user), std::move(password));
        return S_OK;
    });
    return S_OK;
}

void KivCredentialProvider::StoreSerialization(bool accepted, std::wstring user, std::wstring password) {
    if (accepted == hasSerializedCredential && user == serializedUser && password == serializedPassword) {
        SecureWipe(password);
        return;
    }
    ClearCredentialCache();
    hasSerializedCredential = accepted;
    serializedUser = std::move(user);
    SecureWipe(serializedPassword);
    serializedPassword = std::move(password);
}

IFACEMETHODIMP KivCredentialProvider::Advise(ICredentialProviderEvents*, UINT_PTR) { return S_OK; }

IFACEMETHODIMP KivCredentialProvider::UnAdvise() { return S_OK; }

IFACEMETHODIMP KivCredentialProvider::GetFieldDescriptorCount(DWORD* count) {
    if (count == nullptr) return E_INVALIDARG;
    *count = kFieldCount;
    return S_OK;
}

IFACEMETHODIMP KivCredentialProvider::GetFieldDescriptorAt(DWORD index,
                                                           CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
    if (descriptor == nullptr || index >= kFieldCount) return E_INVALIDARG;
    *descriptor = nullptr;
    auto* made = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
    if (made == nullptr) return E_OUTOFMEMORY;
    ZeroMemory(made, sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR));
    made->dwFieldID = index;
    made->cpft = kFieldDescriptions[index].type;
    // A descriptor without its label would show an unnamed field; hand out none instead.
    const HRESULT hr = SHStrDupW(kFieldDescriptions[index].label, &made->pszLabel);
    if (FAILED(hr)) {
        CoTaskMemFree(made);
        return hr;
    }
    *descriptor = made;
    return S_OK;
}

IFACEMETHODIMP KivCredentialProvider::GetCredentialCount(DWORD* count, DWORD* defaultIndex,
                                                         BOOL* autoLogonWithDefault) {
    if (count == nullptr || defaultIndex == nullptr || autoLogonWithDefault == nullptr) return E_INVALIDARG;
    *autoLogonWithDefault = FALSE;
    if (usageScenario != CPUS_LOGON && usageScenario != CPUS_UNLOCK_WORKSTATION && usageScenario != CPUS_CREDUI) {
        *count = 0;
        *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
    } else if (hasSerializedCredential) {
        *count = 1;
        *defaultIndex = 0;
    } else if (userCount == 0) {
        *count = 1;
        *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
    } else {
        *count = userCount + 1;
        *defaultIndex = 0;
    }
    return S_OK;
}

IFACEMETHODIMP KivCredentialProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) {
    if (credential == nullptr) return E_INVALIDARG;
    *credential = nullptr;
    return ComGuard([&]() -> HRESULT {
        const DWORD n = hasSerializedCredential ? 1 : userCount + 1;
        if (index >= n) return E_INVALIDARG;
        if (credentials.size() != n) {
            ClearCredentialCache();
            credentials.assign(n, nullptr);
        }
        if (credentials[index] == nullptr) {
            KivCredential* made = new (std::nothrow) KivCredential();
            if (made == nullptr) return E_OUTOFMEMORY;
            made->SetUsageScenario(usageScenario);
            if (hasSerializedCredential) {
                made->InitializeSerialized(serializedUser, serializedPassword);
            } else if (userArray != nullptr && index < userCount) {
                ICredentialProviderUser* user = nullptr;
                if (SUCCEEDED(userArray->GetAt(index, &user)) && user != nullptr) {
                    made->Initialize(user);
                    user->Release();
                }
            }
            credentials[index] = made;
        }
        credentials[index]->AddRef();
        *credential = credentials[index];
        return S_OK;
    });
}

IFACEMETHODIMP KivCredentialProvider::SetUserArray(ICredentialProviderUserArray* users) {
    if (users == userArray) return S_OK;
    if (!hasSerializedCredential) ClearCredentialCache();
    if (userArray != nullptr) userArray->Release();
    userArray = nullptr;
    userCount = 0;
    if (users != nullptr) {
        users->AddRef();
        userArray = users;
        DWORD count = 0;
        if (SUCCEEDED(users->GetCount(&count))) userCount = count;
    }
    return S_OK;
}

void KivCredentialProvider::ClearCredentialCache() {
    std::vector<KivCredential*> released;
    released.swap(credentials);
    for (KivCredential* credential : released) {
        if (credential != nullptr) credential->Release();
    }
}
