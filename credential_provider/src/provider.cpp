#include "provider.h"

#include <shlwapi.h>

#include <new>
#include <utility>

#include "credential.h"
#include "kiv/secret.h"
#include "module_state.h"
#include "serialization.h"
#include "com_guard.h"
#include "tile_fields.h"
#include "tile_texts.h"

KivCredentialProvider::~KivCredentialProvider() {
    ClearCredentialCache();
    kiv::clear_secret(serializedPassword);
}

IFACEMETHODIMP KivCredentialProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    return ComGuard([&]() -> HRESULT {
        // Each logon screen (and each credential dialog) starts here: its texts follow the
        // language it runs in, or the policy, as they are now.
        RefreshTileLanguage();
        if (cpus != usageScenario) {
            ClearCredentialCache();
            usageScenario = cpus;
        }
        return S_OK;
    });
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
            kiv::clear_secret(password);
        }
        StoreSerialization(accepted, std::move(user), std::move(password));
        return S_OK;
    });
    return S_OK;
}

void KivCredentialProvider::StoreSerialization(bool accepted, std::wstring user, std::wstring password) {
    if (accepted == hasSerializedCredential && user == serializedUser && password == serializedPassword) {
        kiv::clear_secret(password);
        return;
    }
    ClearCredentialCache();
    hasSerializedCredential = accepted;
    serializedUser = std::move(user);
    kiv::clear_secret(serializedPassword);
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
    return ComGuard([&]() -> HRESULT {
        const UINT label = kFieldDescriptions[index].label;
        const wchar_t* text = label != 0 ? TileText(label) : L"";
        auto* made = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
            CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
        if (made == nullptr) return E_OUTOFMEMORY;
        ZeroMemory(made, sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR));
        made->dwFieldID = index;
        made->cpft = kFieldDescriptions[index].type;
        // A descriptor without its label would show an unnamed field; hand out none instead.
        const HRESULT hr = SHStrDupW(text, &made->pszLabel);
        if (FAILED(hr)) {
            CoTaskMemFree(made);
            return hr;
        }
        *descriptor = made;
        return S_OK;
    });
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
            credentials.resize(n);
        }
        if (!credentials[index]) {
            // Released again if its initialization fails: no half-made tile is cached.
            ComPtr<KivCredential> made;
            made.Attach(new (std::nothrow) KivCredential());
            if (!made) return E_OUTOFMEMORY;
            made->SetUsageScenario(usageScenario);
            if (hasSerializedCredential) {
                made->InitializeSerialized(serializedUser, serializedPassword);
            } else if (userArray && index < userCount) {
                ComPtr<ICredentialProviderUser> listed;
                if (SUCCEEDED(userArray->GetAt(index, listed.ReleaseAndGetAddressOf())) && listed) {
                    made->Initialize(listed.Get());
                }
            }
            credentials[index] = std::move(made);
        }
        ComPtr<ICredentialProviderCredential> handed(credentials[index].Get());
        *credential = handed.Detach();
        return S_OK;
    });
}

IFACEMETHODIMP KivCredentialProvider::SetUserArray(ICredentialProviderUserArray* users) {
    if (users == userArray.Get()) return S_OK;
    if (!hasSerializedCredential) ClearCredentialCache();
    userArray = users;
    userCount = 0;
    if (users != nullptr) {
        DWORD count = 0;
        if (SUCCEEDED(users->GetCount(&count))) userCount = count;
    }
    return S_OK;
}

void KivCredentialProvider::ClearCredentialCache() {
    // Taken out first: a tile that goes may call back into the provider.
    std::vector<ComPtr<KivCredential>> released;
    released.swap(credentials);
}
