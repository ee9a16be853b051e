#include "kiv/secret.h"

#include <windows.h>

namespace kiv {

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

bool equal_constant_time(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) noexcept {
    return equal_constant_time(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void wipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::SecureZeroMemory(data, size);
}

void wipe(std::string& text) noexcept { wipe(text.data(), text.size()); }

void wipe(std::wstring& text) noexcept { wipe(text.data(), text.size() * sizeof(wchar_t)); }

void clear_secret(std::string& text) noexcept {
    wipe(text);
    text.clear();
}

void clear_secret(std::wstring& text) noexcept {
    wipe(text);
    text.clear();
}

void wipe(std::vector<unsigned char>& bytes) noexcept { wipe(bytes.data(), bytes.size()); }

}  // namespace kiv
