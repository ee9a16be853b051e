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

namespace kiv::tile {

KivCredentialProvider::~KivCredentialProvider() {
    clear_credential_cache();
    kiv::clear_secret(serialized_password);
}

IFACEMETHODIMP KivCredentialProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) {
    return ComGuard([&]() -> HRESULT {
        // Each logon screen (and each credential dialog) starts here: its texts follow the
        // language it runs in, or the policy, as they are now.
        refresh_tile_language();
        if (cpus != usage_scenario) {
            clear_credential_cache();
            usage_scenario = cpus;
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
        const bool accepted = unpack_incoming_credential(serialization, user, password) && !user.empty();
        if (!accepted) {
            user.clear();
            kiv::clear_secret(password);
        }
        store_serialization(accepted, std::move(user), std::move(password));
        return S_OK;
    });
    return S_OK;
}

void KivCredentialProvider::store_serialization(bool accepted, std::wstring user, std::wstring password) {
    if (accepted == has_serialized_credential && user == serialized_user && password == serialized_password) {
        kiv::clear_secret(password);
        return;
    }
    clear_credential_cache();
    has_serialized_credential = accepted;
    serialized_user = std::move(user);
    kiv::clear_secret(serialized_password);
    serialized_password = std::move(password);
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
        const wchar_t* text = label != 0 ? tile_text(label) : L"";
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

IFACEMETHODIMP KivCredentialProvider::GetCredentialCount(DWORD* count, DWORD* default_index,
                                                         BOOL* auto_logon_with_default) {
    if (count == nullptr || default_index == nullptr || auto_logon_with_default == nullptr) return E_INVALIDARG;
    *auto_logon_with_default = FALSE;
    if (usage_scenario != CPUS_LOGON && usage_scenario != CPUS_UNLOCK_WORKSTATION && usage_scenario != CPUS_CREDUI) {
        *count = 0;
        *default_index = CREDENTIAL_PROVIDER_NO_DEFAULT;
    } else if (has_serialized_credential) {
        *count = 1;
        *default_index = 0;
    } else if (user_count == 0) {
        *count = 1;
        *default_index = CREDENTIAL_PROVIDER_NO_DEFAULT;
    } else {
        *count = user_count + 1;
        *default_index = 0;
    }
    return S_OK;
}

IFACEMETHODIMP KivCredentialProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) {
    if (credential == nullptr) return E_INVALIDARG;
    *credential = nullptr;
    return ComGuard([&]() -> HRESULT {
        const DWORD n = has_serialized_credential ? 1 : user_count + 1;
        if (index >= n) return E_INVALIDARG;
        if (credentials.size() != n) {
            clear_credential_cache();
            credentials.resize(n);
        }
        if (!credentials[index]) {
            // Released again if its initialization fails: no half-made tile is cached.
            ComPtr<KivCredential> made;
            made.Attach(new (std::nothrow) KivCredential());
            if (!made) return E_OUTOFMEMORY;
            made->set_usage_scenario(usage_scenario);
            if (has_serialized_credential) {
                made->initialize_serialized(serialized_user, serialized_password);
            } else if (user_array && index < user_count) {
                ComPtr<ICredentialProviderUser> listed;
                if (SUCCEEDED(user_array->GetAt(index, listed.ReleaseAndGetAddressOf())) && listed) {
                    made->initialize(listed.Get());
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
    if (users == user_array.Get()) return S_OK;
    if (!has_serialized_credential) clear_credential_cache();
    user_array = users;
    user_count = 0;
    if (users != nullptr) {
        DWORD count = 0;
        if (SUCCEEDED(users->GetCount(&count))) user_count = count;
    }
    return S_OK;
}

void KivCredentialProvider::clear_credential_cache() {
    // Taken out first: a tile that goes may call back into the provider.
    std::vector<ComPtr<KivCredential>> released;
    released.swap(credentials);
}

}  // namespace kiv::tile
