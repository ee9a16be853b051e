// Turning a user name and password into the logon package Windows hands to the LSA, and
// reading the package a remote desktop client sent: the packed KERB_INTERACTIVE_UNLOCK_LOGON
// (64-byte header, three counted strings whose Buffer fields hold offsets from the block
// start), the credential-UI packing, password protection and the Negotiate package id.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cp_interfaces.h"

namespace kiv::tile {

inline constexpr std::size_t kKerbHeaderSize = 64;
// Offsets of the three counted strings inside the header.
inline constexpr std::size_t kKerbDomainOffset = 8;
inline constexpr std::size_t kKerbUserOffset = 24;
inline constexpr std::size_t kKerbPasswordOffset = 40;
inline constexpr ULONG kKerbInteractiveLogon = 2;
inline constexpr ULONG kKerbWorkstationUnlockLogon = 7;
// A counted string holds at most this many bytes; longer texts are refused, never cut.
inline constexpr std::size_t kMaxCountedStringBytes = 65535;

// One counted string of the header as it lies in the block (64-bit UNICODE_STRING).
struct PackedCountedString {
    USHORT length;
    USHORT maximum_length;
    ULONG padding;
    std::uint64_t buffer;  // an address, or an offset from the block start
};
static_assert(sizeof(PackedCountedString) == 16, "64-bit UNICODE_STRING layout");
inline PackedCountedString read_counted_string(const BYTE* block, std::size_t at) {
    PackedCountedString value;
    std::memcpy(&value, block + at, sizeof value);
    return value;
}
inline void write_counted_string(BYTE* block, std::size_t at, const PackedCountedString& value) {
    std::memcpy(block + at, &value, sizeof value);
}

// Domain and user of a logon name: trimmed, split at the last '\' or '/' (user empty when
// the separator ends the text); without a separator the domain is empty and the user is
// the whole trimmed name (user@domain stays whole).
struct LogonNameParts {
    std::wstring domain;
    std::wstring user;
};
LogonNameParts split_logon_name(const std::wstring& logon_name);

// The packed block in a CoTaskMemAlloc'ed buffer that the caller owns. MessageType 7 for
// CPUS_UNLOCK_WORKSTATION, else 2. E_INVALIDARG when a text does not fit a counted string
// (nothing allocated), E_OUTOFMEMORY when the allocation fails.
HRESULT pack_kerb_interactive_unlock_logon(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& domain,
                                           const std::wstring& user, const std::wstring& password, BYTE** block,
                                           ULONG* block_size);

// The password as it goes into the block: empty stays empty, an already protected one is
// used unchanged, else CredProtectW (as the caller); when protection fails the log says
// why and the password is used as it is.
std::wstring protect_password_if_possible(const std::wstring& password);

// The Negotiate package id from the LSA; false (logged "Auth package resolve failed")
// when the lookup fails.
bool lookup_negotiate_package(ULONG& package);

// What packing the logon gave, for GetSerialization.
struct PackedLogon {
    HRESULT hr = S_OK;         // E_OUTOFMEMORY when an allocation failed, else S_OK
    bool packed = false;       // serialization filled; its block now belongs to the caller
    std::wstring status_text;  // for Windows: the refusal, or "Sign in request accepted"
};
// Everything after the second-factor gate: CredUI packing for CPUS_CREDUI, else the
// Kerberos block with the protected password; then the Negotiate package and the
// provider's class id. The serialization is written only when packed is true. Every
// intermediate copy of the password is zeroed before it is freed.
PackedLogon pack_logon_serialization(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& logon_name,
                                     const std::wstring& password, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& out);

// The text of one counted string whose Buffer is an address inside [start, start+size):
// taken only when Length is non-zero and even and the whole text lies inside the block;
// "" otherwise (a block whose Buffer fields hold offsets also reads as "").
std::wstring string_from_packed_unicode_string(const BYTE* counted_string, const BYTE* start, std::size_t size);
// The fallback reader of an incoming KERB_INTERACTIVE(_UNLOCK)_LOGON block: at least 64
// bytes, MessageType 2 or 7, a non-empty user. user becomes "domain\user" when a domain
// is present and the user name has neither '\' nor '@'.
bool try_unpack_kerb_serialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                   std::wstring& user, std::wstring& password);
// The provider's reading of an incoming serialization: CredUnPackAuthenticationBufferW
// (protected flag first, then 0), else the Kerberos fallback. False (both outputs empty)
// when neither can read it or the user name is empty. The password stays as delivered.
bool unpack_incoming_credential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& user,
                                std::wstring& password);

}  // namespace kiv::tile
