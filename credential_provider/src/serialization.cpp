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

namespace kiv::tile {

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
std::wstring returned(const SecretBuffer& buffer, DWORD reported) {
    std::size_t length = reported;
    if (length > buffer.size()) length = buffer.size();
    const wchar_t* data = const_cast<SecretBuffer&>(buffer).data();
    if (length > 0 && data[length - 1] == L'\0') --length;
    std::wstring text(data, length);
    const std::size_t zero = text.find(L'\0');
    if (zero != std::wstring::npos) text.resize(zero);
    return text;
}

std::wstring qualified(const std::wstring& domain, const std::wstring& user) {
    if (!domain.empty() && user.find_first_of(L"\\@") == std::wstring::npos) return domain + L"\\" + user;
    return user;
}

bool try_cred_unpack(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& in, std::wstring& user,
                     std::wstring& password) {
    const CredentialPlatform& api = platform();
    DWORD user_chars = 0, domain_chars = 0, password_chars = 0;
    DWORD flags = kCredPackProtectedCredentials;
    bool sized = false;
    for (const DWORD candidate : {kCredPackProtectedCredentials, DWORD{0}}) {
        user_chars = domain_chars = password_chars = 0;
        ::SetLastError(ERROR_SUCCESS);
        api.unpack_authentication_buffer(candidate, in.rgbSerialization, in.cbSerialization, nullptr, &user_chars,
                                         nullptr, &domain_chars, nullptr, &password_chars);
        if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            flags = candidate;
            sized = true;
            break;
        }
    }
    if (!sized || user_chars == 0) return false;
    SecretBuffer user_buffer(user_chars);
    SecretBuffer domain_buffer(domain_chars == 0 ? 1 : domain_chars);
    SecretBuffer password_buffer(password_chars == 0 ? 1 : password_chars);
    DWORD domain_size = static_cast<DWORD>(domain_buffer.size());
    DWORD password_size = static_cast<DWORD>(password_buffer.size());
    if (!api.unpack_authentication_buffer(flags, in.rgbSerialization, in.cbSerialization, user_buffer.data(),
                                          &user_chars, domain_buffer.data(), &domain_size, password_buffer.data(),
                                          &password_size)) {
        return false;
    }
    user = qualified(returned(domain_buffer, domain_size), returned(user_buffer, user_chars));
    password = returned(password_buffer, password_size);
    return !user.empty();
}

void put_counted(BYTE* block, std::size_t at, std::size_t bytes, std::size_t offset) {
    write_counted_string(block, at,
                         {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(wchar_t)), 0, offset});
}

}  // namespace

LogonNameParts split_logon_name(const std::wstring& logon_name) {
    const std::wstring name = kiv::trim_wide(logon_name);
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

HRESULT pack_kerb_interactive_unlock_logon(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& domain,
                                           const std::wstring& user, const std::wstring& password, BYTE** block,
                                           ULONG* block_size) {
    if (block == nullptr || block_size == nullptr) return E_INVALIDARG;
    *block = nullptr;
    *block_size = 0;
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
    const ULONG message_type =
        scenario == CPUS_UNLOCK_WORKSTATION ? kKerbWorkstationUnlockLogon : kKerbInteractiveLogon;
    std::memcpy(out, &message_type, sizeof message_type);

    const std::size_t headers[3] = {kKerbDomainOffset, kKerbUserOffset, kKerbPasswordOffset};
    std::size_t offset = kKerbHeaderSize;
    for (int i = 0; i < 3; ++i) {
        const std::size_t bytes = texts[i]->size() * sizeof(wchar_t);
        put_counted(out, headers[i], bytes, offset);
        if (bytes != 0) std::memcpy(out + offset, texts[i]->data(), bytes);
        offset += bytes + sizeof(wchar_t);  // the terminator is already zero
    }
    *block = out;
    *block_size = static_cast<ULONG>(total);
    return S_OK;
}

std::wstring protect_password_if_possible(const std::wstring& password) {
    if (password.empty()) return password;
    const CredentialPlatform& api = platform();

    SecretBuffer input(password.size() + 1);
    std::memcpy(input.data(), password.c_str(), password.size() * sizeof(wchar_t));
    CRED_PROTECTION_TYPE type = CredUnprotected;
    if (api.is_protected(input.data(), &type) && type != CredUnprotected) return password;

    DWORD size = 0;
    ::SetLastError(ERROR_SUCCESS);
    if (api.protect(FALSE, input.data(), static_cast<DWORD>(input.size()), nullptr, &size, &type) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        log_line(L"CredProtect size failed error=" + std::to_wstring(::GetLastError()) + L"; using raw password");
        return password;
    }
    SecretBuffer output(size);
    if (!api.protect(FALSE, input.data(), static_cast<DWORD>(input.size()), output.data(), &size, &type)) {
        log_line(L"CredProtect failed error=" + std::to_wstring(::GetLastError()) + L"; using raw password");
        return password;
    }
    return returned(output, size);
}

bool lookup_negotiate_package(ULONG& package) {
    ULONG id = 0;
    const LONG status = platform().lookup_negotiate_package(&id);
    if (status != 0 && ::LsaNtStatusToWinError(status) != 0) {
        log_line(L"Auth package resolve failed");
        return false;
    }
    package = id;
    return true;
}

PackedLogon pack_logon_serialization(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::wstring& logon_name,
                                     const std::wstring& password, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& out) {
    PackedLogon result;
    BYTE* block = nullptr;
    ULONG block_size = 0;

    if (scenario == CPUS_CREDUI) {
        SecretBuffer name(logon_name.size() + 1);
        std::memcpy(name.data(), logon_name.c_str(), logon_name.size() * sizeof(wchar_t));
        SecretBuffer secret(password.size() + 1);
        std::memcpy(secret.data(), password.c_str(), password.size() * sizeof(wchar_t));
        const CredentialPlatform& api = platform();
        DWORD size = 0;
        ::SetLastError(ERROR_SUCCESS);
        api.pack_authentication_buffer(0, name.data(), secret.data(), nullptr, &size);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
            log_line(L"CredUI pack size failed error=" + std::to_wstring(::GetLastError()));
            result.status_text = tile_text(IDS_PACK_FAILED);
            return result;
        }
        block = static_cast<BYTE*>(::CoTaskMemAlloc(size));
        if (block == nullptr) {
            result.hr = E_OUTOFMEMORY;
            return result;
        }
        if (!api.pack_authentication_buffer(0, name.data(), secret.data(), block, &size)) {
            log_line(L"CredUI pack failed error=" + std::to_wstring(::GetLastError()));
            kiv::wipe(block, size);
            ::CoTaskMemFree(block);
            result.status_text = tile_text(IDS_PACK_FAILED);
            return result;
        }
        block_size = size;
    } else {
        const LogonNameParts parts = split_logon_name(logon_name);
        if (parts.user.empty()) {
            log_line(L"Kerberos pack blocked: parsed username is empty");
            result.status_text = tile_text(IDS_USERNAME_REQUIRED);
            return result;
        }
        std::wstring secret = protect_password_if_possible(password);
        const HRESULT hr =
            pack_kerb_interactive_unlock_logon(scenario, parts.domain, parts.user, secret, &block, &block_size);
        kiv::clear_secret(secret);
        if (hr == E_INVALIDARG) {
            log_line(L"Kerberos pack blocked: a text does not fit the logon buffer user_len=" +
                     std::to_wstring(parts.user.size()) + L" domain_len=" + std::to_wstring(parts.domain.size()) +
                     L" password_len=" + std::to_wstring(password.size()));
            result.status_text = tile_text(IDS_CREDENTIAL_TOO_LONG);
            return result;
        }
        if (FAILED(hr)) {
            log_line(L"Kerberos pack failed hr=" + std::to_wstring(static_cast<long>(hr)));
            result.hr = hr;
            result.status_text = tile_text(IDS_PACK_FAILED);
            return result;
        }
        log_line(L"Kerberos credential packed user=" +
                 name_for_log(parts.domain.empty() ? parts.user : parts.domain + L"\\" + parts.user) + L" domain_len=" +
                 std::to_wstring(parts.domain.size()) + L" scenario=" + std::to_wstring(static_cast<int>(scenario)));
    }

    ULONG package = 0;
    if (!lookup_negotiate_package(package)) {
        kiv::wipe(block, block_size);
        ::CoTaskMemFree(block);
        result.status_text = tile_text(IDS_PACKAGE_RESOLVE_FAILED);
        return result;
    }
    out.ulAuthenticationPackage = package;
    out.clsidCredentialProvider = CLSID_KivRdpCredentialProvider;
    out.cbSerialization = block_size;
    out.rgbSerialization = block;
    result.packed = true;
    result.status_text = tile_text(IDS_SIGNING_IN);
    return result;
}

std::wstring string_from_packed_unicode_string(const BYTE* counted_string, const BYTE* start, std::size_t size) {
    if (counted_string == nullptr || start == nullptr) return std::wstring();
    const PackedCountedString value = read_counted_string(counted_string, 0);
    if (value.length == 0 || value.length % 2 != 0 || value.buffer == 0) return std::wstring();
    const std::uint64_t base = reinterpret_cast<std::uintptr_t>(start);
    if (value.buffer < base) return std::wstring();
    const std::uint64_t offset = value.buffer - base;
    if (offset > size || value.length > size - offset) return std::wstring();
    std::wstring text(value.length / 2, L'\0');
    std::memcpy(text.data(), start + offset, value.length);
    return text;
}

bool try_unpack_kerb_serialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                   std::wstring& user, std::wstring& password) {
    user.clear();
    password.clear();
    if (serialization == nullptr || serialization->rgbSerialization == nullptr ||
        serialization->cbSerialization < kKerbHeaderSize) {
        return false;
    }
    const BYTE* block = serialization->rgbSerialization;
    const std::size_t size = serialization->cbSerialization;
    ULONG message_type = 0;
    std::memcpy(&message_type, block, sizeof message_type);
    if (message_type != kKerbInteractiveLogon && message_type != kKerbWorkstationUnlockLogon) return false;

    const std::wstring domain = string_from_packed_unicode_string(block + kKerbDomainOffset, block, size);
    const std::wstring name = string_from_packed_unicode_string(block + kKerbUserOffset, block, size);
    password = string_from_packed_unicode_string(block + kKerbPasswordOffset, block, size);
    if (name.empty()) return false;
    user = qualified(domain, name);
    return true;
}

bool unpack_incoming_credential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& user,
                                std::wstring& password) {
    user.clear();
    password.clear();
    if (serialization == nullptr || serialization->rgbSerialization == nullptr || serialization->cbSerialization == 0) {
        return false;
    }
    if (try_cred_unpack(*serialization, user, password)) return true;
    kiv::clear_secret(password);
    user.clear();
    if (try_unpack_kerb_serialization(serialization, user, password)) return true;
    kiv::clear_secret(password);
    user.clear();
    return false;
}

}  // namespace kiv::tile
