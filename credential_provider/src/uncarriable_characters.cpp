#include "uncarriable_characters.h"

#include <algorithm>
#include <iterator>

namespace kiv::tile {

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

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool in_table(char32_t code) {
    const auto* found = std::lower_bound(std::begin(kUncarriable), std::end(kUncarriable), code,
                                         [](const CodeRange& range, char32_t value) { return range.last < value; });
    return found != std::end(kUncarriable) && found->first <= code;
}

}  // namespace

std::size_t uncarriable_at(const std::wstring& text, std::size_t at) {
    if (at >= text.size()) return 0;
    const wchar_t c = text[at];
    // The second half of a pair belongs to the character that starts before it.
    if (is_low_surrogate(c)) return at > 0 && is_high_surrogate(text[at - 1]) ? 0 : 1;
    if (is_high_surrogate(c)) {
        if (at + 1 >= text.size() || !is_low_surrogate(text[at + 1])) return 1;
        const char32_t code =
            0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(text[at + 1]) - 0xDC00);
        return in_table(code) ? 2 : 0;
    }
    return in_table(static_cast<char32_t>(c)) ? 1 : 0;
}

bool holds_uncarriable_character(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (uncarriable_at(text, i) != 0) return true;
    }
    return false;
}

}  // namespace kiv::tile
