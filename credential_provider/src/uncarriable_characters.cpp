#include "uncarriable_characters.h"

#include <algorithm>
#include <iterator>

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};
// The code points of the categories Cc, Cf, Zl and Zp (Unicode 15), in order.
constexpr CodeRange kUncarriable[] = {
    {0x0, 0x1F},        {0x7F, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool InTable(char32_t code) {
    const auto* found = std::lower_bound(std::begin(kUncarriable), std::end(kUncarriable), code,
                                         [](const CodeRange& range, char32_t value) { return range.last < value; });
    return found != std::end(kUncarriable) && found->first <= code;
}

}  // namespace

std::size_t UncarriableAt(const std::wstring& text, std::size_t at) {
    if (at >= text.size()) return 0;
    const wchar_t c = text[at];
    // The second half of a pair belongs to the character that starts before it.
    if (IsLowSurrogate(c)) return at > 0 && IsHighSurrogate(text[at - 1]) ? 0 : 1;
    if (IsHighSurrogate(c)) {
        if (at + 1 >= text.size() || !IsLowSurrogate(text[at + 1])) return 1;
        const char32_t code =
            0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(text[at + 1]) - 0xDC00);
        return InTable(code) ? 2 : 0;
    }
    return InTable(static_cast<char32_t>(c)) ? 1 : 0;
}

bool HoldsUncarriableCharacter(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (UncarriableAt(text, i) != 0) return true;
    }
    return false;
}
