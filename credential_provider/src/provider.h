// The provider object Windows creates under CLSID_KivRdpCredentialProvider: it describes
// the tile's fields, says how many tiles there are and hands them out, and turns the
// credential a remote desktop client sent ahead into one pre-filled tile.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "com_object.h"
#include "cp_interfaces.h"
#include "credential.h"

namespace kiv::tile {

class KivCredentialProvider final
    : public ComObject<Implements<ICredentialProvider, IID_ICredentialProvider>,
                       Implements<ICredentialProviderSetUserArray, IID_ICredentialProviderSetUserArray>> {
public:
    KivCredentialProvider() = default;

    // ICredentialProvider
    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) override;
    IFACEMETHODIMP SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
    IFACEMETHODIMP Advise(ICredentialProviderEvents* events, UINT_PTR context) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP GetFieldDescriptorCount(DWORD* count) override;
    IFACEMETHODIMP GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
    IFACEMETHODIMP GetCredentialCount(DWORD* count, DWORD* default_index, BOOL* auto_logon_with_default) override;
    IFACEMETHODIMP GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override;

    // ICredentialProviderSetUserArray
    IFACEMETHODIMP SetUserArray(ICredentialProviderUserArray* users) override;

    void clear_credential_cache();

private:
    ~KivCredentialProvider() override;
    void store_serialization(bool accepted, std::wstring user, std::wstring password);

    CREDENTIAL_PROVIDER_USAGE_SCENARIO usage_scenario = CPUS_INVALID;
    ComPtr<ICredentialProviderUserArray> user_array;
    DWORD user_count = 0;
    bool has_serialized_credential = false;
    std::wstring serialized_user;
    std::wstring serialized_password;  // as delivered, possibly protected; zeroed when replaced
    std::vector<ComPtr<KivCredential>> credentials;
};

}  // namespace kiv::tile
