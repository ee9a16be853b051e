#include "serialization.h"

#include "name_for_log.h"

#include <ntsecapi.h>
#include <shlwapi.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kiv/secret.h"
#include "tile_log.h"
#include "module_state.h"
#include "wine_seam.h"
#include "kiv/text.h"
#include "tile_texts.h"

namespace {

// A wide buffer that is zeroed before it is freed.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t chars) : chars_(chars, L'\0') {}
    ~SecretBuffer() { kiv::wipe(chars_.data(), chars_.size() * sizeof(wchar_t)); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    wchar_t* data() { return chars_.data(); }
    std::size_t size() const { return chars_.size(); }

private:
    std::vector<wchar_t> chars_;
};

// Text of a returned buffer: cut to its reported length, a final zero dropped.
std::wstring Returned(const SecretBuffer& buffer, DWORD reported) {
    std::size_t length = reported;
    if (length > buffer.size()) length = buffer.size();
    const wchar_t* data = const_cast<SecretBuffer&>(buffer).data();
    if (length > 0 && data[length - 1] == L'\0') --length;
    std::wstring text(data, length);
    const std::size_t zero = text.find(L'\0');
    if (zero != std::wstring::npos) text.resize(zero);
    return text;
}

std::wstring Qualified(const std::wstring& domain, const std::wstring& user) {
    if (!domain.empty() && user.find_first_of(L"\\@") == std::wstring::npos) return domain + L"\\" + user;
    return user;
}

bool TryCredUnpack(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& in, std::wstring& user, std::wstring& password) {
    const CredentialPlatform& api = Platform();
    DWORD userChars = 0, domainChars = 0, passwordChars = 0;
    DWORD flags = kCredPackProtectedCredentials;
    bool sized = false;
    for (const DWORD candidate : {kCredPackProtectedCredentials, DWORD{0}}) {
        userChars = domainChars = passwordChars = 0;
        ::SetLastError(ERROR_SUCCESS);
        api.unpackAuthenticationBuffer(candidate, in.rgbSerialization, in.cbSerialization, nullptr, &userChars, nullptr,
                                       &domainChars, nullptr, &passwordChars);
        if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            flags = candidate;
            sized = true;
            break;
        }
    }
    if (!sized || userChars == 0) return false;
    SecretBuffer userBuffer(userChars);
    SecretBuffer domainBuffer(domainChars == 0 ? 1 : domainChars);
    SecretBuffer passwordBuffer(passwordChars == 0 ? 1 : passwordChars);
    DWORD domainSize = static_cast<DWORD>(domainBuffer.size());
    DWORD passwordSize = static_cast<DWORD>(passwordBuffer.size());
    if (!api.unpackAuthenticationBuffer(flags, in.rgbSerialization, in.cbSerialization, userBuffer.data(), &userChars,
                                        domainBuffer.data(), &domainSize, passwordBuffer.data(), &passwordSize)) {
        return false;
    }
    user = Qualified(Returned(domainBuffer, domainSize), Returned(userBuffer, userChars));
    password = Returned(passwordBuffer, passwordSize);
    return !user.empty();
}

void PutCounted(BYTE* block, std::size_t at, std::size_t bytes, std::size_t offset) {
    WriteCountedString(block, at,
                       {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(wchar_t)), 0, offset});
}

}  // namespace

LogonNameParts SplitLogonName(const std::wstring& logonName) {
    const std::wstring name = kiv::trim_wide(logonName);
    LogonNameParts parts;
    const std::size_t sep = name.find_last_of(L"\\/");
    if (sep == std::wstring::npos) {
        parts.user = name;
    } else {
        parts.domain = name.substr(0, sep);
        parts.user = name.substr(sep + 1);
    }
    return parts;
}

HRESULT PackKerbInteractiveUnlockLogon(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& domain,
                                       const std::wstring& user, const std::wstring& password, BYTE** block,
                                       ULONG* blockSize) {
    if (block == nullptr || blockSize == nullptr) return E_INVALIDARG;
    *block = nullptr;
    *blockSize = 0;
    // MaximumLength holds Length + 2 in 16 bits, so each text is at most 65533 bytes.
    const std::size_t limit = kMaxCountedStringBytes - sizeof(wchar_t);
    const std::wstring* texts[3] = {&domain, &user, &password};
    std::size_t total = kKerbHeaderSize;
    for (const std::wstring* text : texts) {
        const std::size_t bytes = text->size() * sizeof(wchar_t);
        if (bytes > limit) return E_INVALIDARG;
        total += bytes + sizeof(wchar_t);
    }

    BYTE* out = static_cast<BYTE*>(::CoTaskMemAlloc(total));
    if (out == nullptr) return E_OUTOFMEMORY;
    std::memset(out, 0, total);
    const ULONG messageType = scenario == CPUS_UNLOCK_WORKSTATION ? kKerbWorkstationUnlockLogon : kKerbInteractiveLogon;
    std::memcpy(out, &messageType, sizeof messageType);

    const std::size_t headers[3] = {kKerbDomainOffset, kKerbUserOffset, kKerbPasswordOffset};
    std::size_t offset = kKerbHeaderSize;
    for (int i = 0; i < 3; ++i) {
        const std::size_t bytes = texts[i]->size() * sizeof(wchar_t);
        PutCounted(out, headers[i], bytes, offset);
        if (bytes != 0) std::memcpy(out + offset, texts[i]->data(), bytes);
        offset += bytes + sizeof(wchar_t);  // the terminator is already zero
    }
    *block = out;
    *blockSize = static_cast<ULONG>(total);
    return S_OK;
}

std::wstring ProtectPasswordIfPossible(const std::wstring& password) {
    if (password.empty()) return password;
    const CredentialPlatform& api = Platform();

    SecretBuffer input(password.size() + 1);
    std::memcpy(input.data(), password.c_str(), password.size() * sizeof(wchar_t));
    CRED_PROTECTION_TYPE type = CredUnprotected;
    if (api.isProtected(input.data(), &type) && type != CredUnprotected) return password;

    DWORD size = 0;
    ::SetLastError(ERROR_SUCCESS);
    if (api.protect(FALSE, input.data(), static_cast<DWORD>(input.size()), nullptr, &size, &type) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        LogLine(L"CredProtect size failed error=" + std::to_wstring(::GetLastError()) + L"; using raw password");
        return password;
    }
    SecretBuffer output(size);
    if (!api.protect(FALSE, input.data(), static_cast<DWORD>(input.size()), output.data(), &size, &type)) {
        LogLine(L"CredProtect failed error=" + std::to_wstring(::GetLastError()) + L"; using raw password");
        return password;
    }
    return Returned(output, size);
}

bool LookupNegotiatePackage(ULONG& package) {
    ULONG id = 0;
    const LONG status = Platform().lookupNegotiatePackage(&id);
    if (status != 0 && ::LsaNtStatusToWinError(status) != 0) {
        LogLine(L"Auth package resolve failed");
        return false;
    }
    package = id;
    return true;
}

PackedLogon PackLogonSerialization(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& logonName,
                                   const std::wstring& password, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& out) {
    PackedLogon result;
    BYTE* block = nullptr;
    ULONG blockSize = 0;

    if (scenario == CPUS_CREDUI) {
        SecretBuffer name(logonName.size() + 1);
        std::memcpy(name.data(), logonName.c_str(), logonName.size() * sizeof(wchar_t));
        SecretBuffer secret(password.size() + 1);
        std::memcpy(secret.data(), password.c_str(), password.size() * sizeof(wchar_t));
        const CredentialPlatform& api = Platform();
        DWORD size = 0;
        ::SetLastError(ERROR_SUCCESS);
        api.packAuthenticationBuffer(0, name.data(), secret.data(), nullptr, &size);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
            LogLine(L"CredUI pack size failed error=" + std::to_wstring(::GetLastError()));
            result.statusText = TileText(IDS_PACK_FAILED);
            return result;
        }
        block = static_cast<BYTE*>(::CoTaskMemAlloc(size));
        if (block == nullptr) {
            result.hr = E_OUTOFMEMORY;
            return result;
        }
        if (!api.packAuthenticationBuffer(0, name.data(), secret.data(), block, &size)) {
            LogLine(L"CredUI pack failed error=" + std::to_wstring(::GetLastError()));
            kiv::wipe(block, size);
            ::CoTaskMemFree(block);
            result.statusText = TileText(IDS_PACK_FAILED);
            return result;
        }
        blockSize = size;
    } else {
        const LogonNameParts parts = SplitLogonName(logonName);
        if (parts.user.empty()) {
            LogLine(L"Kerberos pack blocked: parsed username is empty");
            result.statusText = TileText(IDS_USERNAME_REQUIRED);
            return result;
        }
        std::wstring secret = ProtectPasswordIfPossible(password);
        const HRESULT hr =
            PackKerbInteractiveUnlockLogon(scenario, parts.domain, parts.user, secret, &block, &blockSize);
        kiv::clear_secret(secret);
        if (hr == E_INVALIDARG) {
            LogLine(L"Kerberos pack blocked: a text does not fit the logon buffer user_len=" +
                    std::to_wstring(parts.user.size()) + L" domain_len=" + std::to_wstring(parts.domain.size()) +
                    L" password_len=" + std::to_wstring(password.size()));
            result.statusText = TileText(IDS_CREDENTIAL_TOO_LONG);
            return result;
        }
        if (FAILED(hr)) {
            LogLine(L"Kerberos pack failed hr=" + std::to_wstring(static_cast<long>(hr)));
            result.hr = hr;
            result.statusText = TileText(IDS_PACK_FAILED);
            return result;
        }
        LogLine(L"Kerberos credential packed user=" +
                NameForLog(parts.domain.empty() ? parts.user : parts.domain + L"\\" + parts.user) + L" domain_len=" +
                std::to_wstring(parts.domain.size()) + L" scenario=" + std::to_wstring(static_cast<int>(scenario)));
    }

    ULONG package = 0;
    if (!LookupNegotiatePackage(package)) {
        kiv::wipe(block, blockSize);
        ::CoTaskMemFree(block);
        result.statusText = TileText(IDS_PACKAGE_RESOLVE_FAILED);
        return result;
    }
    out.ulAuthenticationPackage = package;
    out.clsidCredentialProvider = CLSID_KivRdpCredentialProvider;
    out.cbSerialization = blockSize;
    out.rgbSerialization = block;
    result.packed = true;
    result.statusText = TileText(IDS_SIGNING_IN);
    return result;
}

std::wstring StringFromPackedUnicodeString(const BYTE* countedString, const BYTE* start, std::size_t size) {
    if (countedString == nullptr || start == nullptr) return std::wstring();
    const PackedCountedString value = ReadCountedString(countedString, 0);
    if (value.length == 0 || value.length % 2 != 0 || value.buffer == 0) return std::wstring();
    const std::uint64_t base = reinterpret_cast<std::uintptr_t>(start);
    if (value.buffer < base) return std::wstring();
    const std::uint64_t offset = value.buffer - base;
    if (offset > size || value.length > size - offset) return std::wstring();
    std::wstring text(value.length / 2, L'\0');
    std::memcpy(text.data(), start + offset, value.length);
    return text;
}

bool TryUnpackKerbSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& user,
                                std::wstring& password) {
    user.clear();
    password.clear();
    if (serialization == nullptr || serialization->rgbSerialization == nullptr ||
        serialization->cbSerialization < kKerbHeaderSize) {
        return false;
    }
    const BYTE* block = serialization->rgbSerialization;
    const std::size_t size = serialization->cbSerialization;
    ULONG messageType = 0;
    std::memcpy(&messageType, block, sizeof messageType);
    if (messageType != kKerbInteractiveLogon && messageType != kKerbWorkstationUnlockLogon) return false;

    const std::wstring domain = StringFromPackedUnicodeString(block + kKerbDomainOffset, block, size);
    const std::wstring name = StringFromPackedUnicodeString(block + kKerbUserOffset, block, size);
    password = StringFromPackedUnicodeString(block + kKerbPasswordOffset, block, size);
    if (name.empty()) return false;
    user = Qualified(domain, name);
    return true;
}

bool UnpackIncomingCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& user,
                              std::wstring& password) {
    user.clear();
    password.clear();
    if (serialization == nullptr || serialization->rgbSerialization == nullptr || serialization->cbSerialization == 0) {
        return false;
    }
    if (TryCredUnpack(*serialization, user, password)) return true;
    kiv::clear_secret(password);
    user.clear();
    if (TryUnpackKerbSerialization(serialization, user, password)) return true;
    kiv::clear_secret(password);
    user.clear();
    return false;
}
