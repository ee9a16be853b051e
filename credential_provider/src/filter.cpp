#include "filter.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "serialization.h"
#include "module.h"

namespace {

// Who is shown on the logon and unlock screens; every other provider keeps its flag.
struct ProviderRule {
    const CLSID* clsid;
    BOOL allow;
};
constexpr ProviderRule kProviderRules[] = {
    {&CLSID_PasswordCredentialProvider, FALSE},
    {&CLSID_KivRdpCredentialProvider, TRUE},
};

enum class Relocation { Moved, Skipped, Stop };

// Points the copy's Buffer at the same place inside the copy when the input's Buffer lies
// inside the input block with its whole span. A null Buffer with text stops the walk.
Relocation RelocateString(const BYTE* in, std::size_t size, BYTE* out, std::size_t offset, bool nullBufferStops) {
    PackedCountedString value = ReadCountedString(in, offset);
    if (value.buffer == 0) {
        return (nullBufferStops || value.length != 0) ? Relocation::Stop : Relocation::Skipped;
    }
    const std::uint64_t span = value.maximumLength != 0 ? value.maximumLength : value.length;
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(in);
    if (value.buffer < start || value.buffer - start > size || span > size - (value.buffer - start)) {
        return Relocation::Stop;
    }
    value.buffer = reinterpret_cast<std::uintptr_t>(out) + (value.buffer - start);
    WriteCountedString(out, offset, value);
    return Relocation::Moved;
}

}  // namespace

HRESULT STDMETHODCALLTYPE KivCredentialFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD /*dwFlags*/,
                                                      GUID* rgclsidProviders, BOOL* rgbAllow, DWORD cProviders) {
    if (rgclsidProviders == nullptr || rgbAllow == nullptr) return E_INVALIDARG;
    if (cpus != CPUS_LOGON && cpus != CPUS_UNLOCK_WORKSTATION) return S_OK;
    for (DWORD i = 0; i < cProviders; ++i) {
        for (const ProviderRule& rule : kProviderRules) {
            if (IsEqualCLSID(rgclsidProviders[i], *rule.clsid)) rgbAllow[i] = rule.allow;
        }
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
KivCredentialFilter::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) {
    if (pcpcsIn == nullptr || pcpcsOut == nullptr) return E_INVALIDARG;
    *pcpcsOut = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION{};
    pcpcsOut->ulAuthenticationPackage = pcpcsIn->ulAuthenticationPackage;
    pcpcsOut->cbSerialization = pcpcsIn->cbSerialization;
    pcpcsOut->clsidCredentialProvider = CLSID_KivRdpCredentialProvider;
    // Any call means a remote client is handing a logon over, even an empty one.
    NoteRemoteCredential();
    if (pcpcsIn->cbSerialization == 0 || pcpcsIn->rgbSerialization == nullptr) return S_OK;

    const std::size_t size = pcpcsIn->cbSerialization;
    BYTE* copy = static_cast<BYTE*>(::CoTaskMemAlloc(size));
    if (copy == nullptr) {
        pcpcsOut->cbSerialization = 0;
        return E_OUTOFMEMORY;
    }
    const BYTE* in = pcpcsIn->rgbSerialization;
    std::memcpy(copy, in, size);
    pcpcsOut->rgbSerialization = copy;

    if (size < kKerbHeaderSize) return S_OK;
    ULONG messageType = 0;
    std::memcpy(&messageType, in, sizeof messageType);
    if (messageType != kKerbInteractiveLogon && messageType != kKerbWorkstationUnlockLogon) return S_OK;

    // Domain, user name, password in this order; the walk ends at the first that does not fit.
    if (RelocateString(in, size, copy, kKerbDomainOffset, false) == Relocation::Stop) return S_OK;
    if (RelocateString(in, size, copy, kKerbUserOffset, false) == Relocation::Stop) return S_OK;
    RelocateString(in, size, copy, kKerbPasswordOffset, true);
    return S_OK;
}
