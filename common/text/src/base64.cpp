#include "kiv/base64.h"

#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace kiv {

bool base64_encode(const unsigned char* data, std::size_t size, std::string& out) {
    out.clear();
    if (size > MAXDWORD) return false;
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(size), kFlags, nullptr, &length) || length == 0) return false;
    std::string buffer(length, '\0');
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(size), kFlags, buffer.data(), &length)) return false;
    // The second call reports the length without the terminating zero.
    buffer.resize(length);
    while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
    out = std::move(buffer);
    return true;
}

bool base64_decode(const std::string& text, std::vector<unsigned char>& out) {
    out.clear();
    // A length of 0 would make the API read up to a terminating zero instead.
    if (text.empty() || text.size() > MAXDWORD) return false;
    const DWORD text_length = static_cast<DWORD>(text.size());
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.data(), text_length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
        size == 0)
        return false;
    out.resize(size);
    if (!::CryptStringToBinaryA(text.data(), text_length, CRYPT_STRING_BASE64, out.data(), &size, nullptr, nullptr) ||
        size == 0) {
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

}  // namespace kiv
