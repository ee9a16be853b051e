// The credential provider filter: shows this tile and the second-factor providers on the logon and unlock
// screens (and, by policy, in the credential dialog), hides every other provider, and redirects a remote
// desktop client's password credential to this module's provider.
#pragma once

#include "com_object.h"
#include "cp_interfaces.h"

namespace kiv::tile {

class KivCredentialFilter final
    : public ComObject<Implements<ICredentialProviderFilter, IID_ICredentialProviderFilter>> {
public:
    KivCredentialFilter() = default;

    HRESULT STDMETHODCALLTYPE Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags, GUID* rgclsidProviders,
                                     BOOL* rgbAllow, DWORD cProviders) override;
    HRESULT STDMETHODCALLTYPE UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) override;

private:
    ~KivCredentialFilter() override = default;
};

}  // namespace kiv::tile
