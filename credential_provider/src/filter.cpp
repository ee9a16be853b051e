#include "filter.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "kiv/machine_policy.h"
#include "module_state.h"
#include "serialization.h"

namespace kiv::tile {

namespace {

constexpr CLSID kClass(unsigned long a, unsigned short b, unsigned short c, unsigned char d0, unsigned char d1,
                       unsigned char d2, unsigned char d3, unsigned char d4, unsigned char d5, unsigned char d6,
                       unsigned char d7) {
    return CLSID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// The providers that are a second factor in themselves: what the logon and unlock screens
// show beside this one unless the administrator says OnlyKivRdp. Everything else (the
// password providers, picture password, every third-party provider) would let a password,
// or a picture, sign in alone.
constexpr CLSID kSecondFactorProviders[] = {
    kClass(0x8fd7e19c, 0x3bf7, 0x489b, 0xa7, 0x2c, 0x84, 0x6a, 0xb3, 0x67, 0x8c, 0x96),  // smart card
    kClass(0x94596c7e, 0x3744, 0x41ce, 0x89, 0x3e, 0xbb, 0xf0, 0x91, 0x22, 0xf7, 0x6a),  // smart card PIN
    kClass(0x1b283861, 0x754f, 0x4022, 0xad, 0x47, 0xa5, 0xea, 0xaa, 0x61, 0x88, 0x94),  // smart card reader choice
    kClass(0x1ee7337f, 0x85ac, 0x45e2, 0xa2, 0x3c, 0x37, 0xc7, 0x53, 0x20, 0x97, 0x69),  // smart card (WinRT)
    kClass(0xd6886603, 0x9d2f, 0x4eb2, 0xb6, 0x67, 0x19, 0x71, 0x04, 0x1f, 0xa9, 0x6b),  // Windows Hello PIN
    kClass(0xcb82ea12, 0x9f71, 0x446d, 0x89, 0xe1, 0x8d, 0x09, 0x24, 0xe1, 0x25, 0x6e),  // PIN (Windows 8 form)
    kClass(0xbec09223, 0xb018, 0x416d, 0xa0, 0xac, 0x52, 0x39, 0x71, 0xb6, 0x39, 0xf5),  // biometrics
    kClass(0xf8a1793b, 0x7873, 0x4046, 0xb2, 0xa7, 0x1f, 0x31, 0x87, 0x47, 0xf4, 0x27),  // FIDO security key
};

// Never shown while this tile guards the door, whatever the policy lists: either takes the
// password alone, which is exactly what the second factor is there to stop.
constexpr CLSID kPasswordProviders[] = {
    CLSID_PasswordCredentialProvider,
    kClass(0x6f45dc1e, 0x5384, 0x457a, 0xbc, 0x13, 0x2c, 0xd8, 0x1b, 0x0d, 0x28, 0xed),  // the V1 password provider
};

template <std::size_t N>
bool is_listed(const CLSID (&ids)[N], const CLSID& id) {
    for (const CLSID& listed : ids) {
        if (IsEqualCLSID(listed, id)) return true;
    }
    return false;
}

bool is_listed(const std::optional<std::vector<GUID>>& ids, const CLSID& id) {
    if (!ids) return false;
    for (const GUID& listed : *ids) {
        if (IsEqualCLSID(listed, id)) return true;
    }
    return false;
}

// What the filter makes of one provider: our own is turned on, the allowed ones keep the
// flag Windows (or an earlier filter) gave them, everything else is turned off.
BOOL allowed(const CLSID& id, BOOL given, const kiv::MachinePolicy& policy) {
    if (IsEqualCLSID(id, CLSID_KivRdpCredentialProvider)) return TRUE;
    if (is_listed(kPasswordProviders, id)) return FALSE;
    if (is_listed(policy.allowed_providers, id)) return given;
    if (!policy.only_kivrdp.value_or(false) && is_listed(kSecondFactorProviders, id)) return given;
    return FALSE;
}

bool filtered(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const kiv::MachinePolicy& policy) {
    if (scenario == CPUS_LOGON || scenario == CPUS_UNLOCK_WORKSTATION) return true;
    return scenario == CPUS_CREDUI && policy.credential_prompts.value_or(false);
}

// The remote logons that carry a password: only these are taken over by this tile. A
// smart-card, certificate or any other remote credential goes to the provider the client
// named, unless that is a password provider (which the screens no longer show).
bool is_password_logon(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& in) {
    if (is_listed(kPasswordProviders, in.clsidCredentialProvider)) return true;
    if (in.rgbSerialization == nullptr || in.cbSerialization < kKerbHeaderSize) return false;
    ULONG message_type = 0;
    std::memcpy(&message_type, in.rgbSerialization, sizeof message_type);
    return message_type == kKerbInteractiveLogon || message_type == kKerbWorkstationUnlockLogon;
}

enum class Relocation { moved, skipped, stop };

// Points the copy's Buffer at the same place inside the copy when the input's Buffer lies
// inside the input block with its whole span. A null Buffer with text stops the walk.
Relocation relocate_string(const BYTE* in, std::size_t size, BYTE* out, std::size_t offset, bool null_buffer_stops) {
    PackedCountedString value = read_counted_string(in, offset);
    if (value.buffer == 0) {
        return (null_buffer_stops || value.length != 0) ? Relocation::stop : Relocation::skipped;
    }
    const std::uint64_t span = value.maximum_length != 0 ? value.maximum_length : value.length;
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(in);
    if (value.buffer < start || value.buffer - start > size || span > size - (value.buffer - start)) {
        return Relocation::stop;
    }
    value.buffer = reinterpret_cast<std::uintptr_t>(out) + (value.buffer - start);
    write_counted_string(out, offset, value);
    return Relocation::moved;
}

}  // namespace

HRESULT STDMETHODCALLTYPE KivCredentialFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD /*dwFlags*/,
                                                      GUID* rgclsidProviders, BOOL* rgbAllow, DWORD cProviders) {
    if (rgclsidProviders == nullptr || rgbAllow == nullptr) return E_INVALIDARG;
    kiv::MachinePolicy policy;
    try {
        policy = kiv::read_machine_policy();
    } catch (...) {
        // Out of memory reading the policy: the defaults still hide every password tile.
    }
    if (!filtered(cpus, policy)) return S_OK;
    for (DWORD i = 0; i < cProviders; ++i) rgbAllow[i] = allowed(rgclsidProviders[i], rgbAllow[i], policy);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
KivCredentialFilter::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) {
    if (pcpcsIn == nullptr || pcpcsOut == nullptr) return E_INVALIDARG;
    *pcpcsOut = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION{};
    pcpcsOut->ulAuthenticationPackage = pcpcsIn->ulAuthenticationPackage;
    pcpcsOut->cbSerialization = pcpcsIn->cbSerialization;
    // Any call means a remote client is handing a logon over, even an empty one.
    note_remote_credential();
    const bool ours = is_password_logon(*pcpcsIn);
    pcpcsOut->clsidCredentialProvider = ours ? CLSID_KivRdpCredentialProvider : pcpcsIn->clsidCredentialProvider;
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
    ULONG message_type = 0;
    std::memcpy(&message_type, in, sizeof message_type);
    if (message_type != kKerbInteractiveLogon && message_type != kKerbWorkstationUnlockLogon) return S_OK;

    // Domain, user name, password in this order; the walk ends at the first that does not fit.
    if (relocate_string(in, size, copy, kKerbDomainOffset, false) == Relocation::stop) return S_OK;
    if (relocate_string(in, size, copy, kKerbUserOffset, false) == Relocation::stop) return S_OK;
    relocate_string(in, size, copy, kKerbPasswordOffset, true);
    return S_OK;
}

}  // namespace kiv::tile
