#include "text.h"

#include <climits>
#include <cwctype>

namespace {

bool IsSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

std::size_t SkipSpace(const std::wstring& text, std::size_t at) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    return at;
}

std::size_t FindJsonValueFrom(const std::wstring& text, const std::wstring& key, std::size_t start) {
    const std::wstring quoted = L"\"" + key + L"\"";
    const std::size_t found = text.find(quoted, start);
    if (found == std::wstring::npos) return std::wstring::npos;
    std::size_t at = SkipSpace(text, found + quoted.size());
    if (at >= text.size() || text[at] != L':') return std::wstring::npos;
    return SkipSpace(text, at + 1);
}

// The string that starts with the quote at `at`; `end` gets the position after it.
std::wstring ReadQuoted(const std::wstring& text, std::size_t at, std::size_t& end) {
    std::wstring value;
    std::size_t i = at + 1;
    while (i < text.size()) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            if (i + 1 < text.size()) {
                value += text[i + 1];
                i += 2;
            } else {
                value += c;
                ++i;
            }
        } else if (c == L'"') {
            ++i;
            break;
        } else {
            value += c;
            ++i;
        }
    }
    end = i;
    return value;
}

std::wstring StringAt(const std::wstring& text, std::size_t at) {
    if (at == std::wstring::npos || at >= text.size() || text[at] != L'"') return std::wstring();
    std::size_t end = 0;
    return ReadQuoted(text, at, end);
}

// The last '\' or '/' when something follows it, else npos.
std::size_t DomainSeparator(const std::wstring& name) {
    const std::size_t sep = name.find_last_of(L"\\/");
    if (sep == std::wstring::npos || sep + 1 >= name.size()) return std::wstring::npos;
    return sep;
}

}  // namespace

std::wstring Trim(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::wstring Utf8ToWide(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    const int size = static_cast<int>(bytes.size());
    const int chars = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring text(static_cast<std::size_t>(chars), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), chars) != chars) return std::wstring();
    return text;
}

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
    const int size = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr) != bytes) {
        return std::string();
    }
    return out;
}

std::wstring PolicyUserName(const std::wstring& name) {
    std::wstring bare = Trim(name);
    const std::size_t sep = DomainSeparator(bare);
    if (sep != std::wstring::npos) bare = bare.substr(sep + 1);
    const std::size_t at = bare.find(L'@');
    if (at != std::wstring::npos) bare.resize(at);
    if (bare.empty() || bare.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();

    // The invariant locale: the same key on every machine, Cyrillic included.
    const int size = static_cast<int>(bare.size());
    const int chars = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, bare.c_str(), size, nullptr, 0, nullptr,
                                      nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring lower(static_cast<std::size_t>(chars), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, bare.c_str(), size, lower.data(), chars, nullptr,
                        nullptr, 0) != chars) {
        return std::wstring();
    }
    return lower;
}

std::wstring JsonEscape(const std::wstring& text) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(text.size() + 8);
    for (const wchar_t c : text) {
        switch (c) {
            case L'"': out += L"\\\""; break;
            case L'\\': out += L"\\\\"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'\t': out += L"\\t"; break;
            case L'\b': out += L"\\b"; break;
            case L'\f': out += L"\\f"; break;
            default:
                if (c < 0x20) {
                    out += L"\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::size_t FindJsonValue(const std::wstring& text, const std::wstring& key) { return FindJsonValueFrom(text, key, 0); }

bool JsonBool(const std::wstring& text, const std::wstring& key, bool& value) {
    const std::size_t at = FindJsonValue(text, key);
    if (at == std::wstring::npos) return false;
    if (text.compare(at, 4, L"true") == 0) {
        value = true;
        return true;
    }
    if (text.compare(at, 5, L"false") == 0) {
        value = false;
        return true;
    }
    return false;
}

std::wstring JsonStringValue(const std::wstring& text, const std::wstring& key) {
    return StringAt(text, FindJsonValue(text, key));
}

std::wstring JsonStringValueFrom(const std::wstring& text, const std::wstring& key, std::size_t start) {
    if (start > text.size()) return std::wstring();
    return StringAt(text, FindJsonValueFrom(text, key, start));
}

bool JsonStringEquals(const std::wstring& text, const std::wstring& key, const std::wstring& expected) {
    const std::size_t at = FindJsonValue(text, key);
    if (at == std::wstring::npos || at >= text.size() || text[at] != L'"') return false;
    return StringAt(text, at) == expected;
}

std::vector<std::wstring> JsonStringArrayValues(const std::wstring& text, const std::wstring& key) {
    std::vector<std::wstring> values;
    const std::size_t at = FindJsonValue(text, key);
    if (at == std::wstring::npos || at >= text.size() || text[at] != L'[') return values;
    std::size_t i = at + 1;
    while (i < text.size()) {
        const wchar_t c = text[i];
        if (IsSpace(c) || c == L',') {
            ++i;
        } else if (c == L']') {
            break;
        } else if (c == L'"') {
            std::size_t end = 0;
            values.push_back(ReadQuoted(text, i, end));
            i = end;
        } else {
            ++i;
        }
    }
    return values;
}

bool JsonUnsignedValue(const std::wstring& text, const std::wstring& key, unsigned long& value) {
    constexpr std::size_t kMaxDigits = 9;
    const std::size_t at = FindJsonValue(text, key);
    if (at == std::wstring::npos) return false;
    std::size_t end = at;
    unsigned long number = 0;
    while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') {
        if (end - at == kMaxDigits) return false;
        number = number * 10 + static_cast<unsigned long>(text[end] - L'0');
        ++end;
    }
    if (end == at) return false;
    // 12.5 or 1e3 is not a whole number of seconds.
    if (end < text.size() && (text[end] == L'.' || text[end] == L'e' || text[end] == L'E')) return false;
    value = number;
    return true;
}

void SecureClear(std::wstring& text) noexcept {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

void SecureClear(std::string& bytes) noexcept {
    if (!bytes.empty()) ::SecureZeroMemory(bytes.data(), bytes.size());
    bytes.clear();
}
