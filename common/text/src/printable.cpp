#include "kiv/printable.h"

#include "kiv/text.h"

namespace kiv {
namespace {

// Control characters (C0, DEL, C1), Unicode format characters (soft hyphen, the Arabic
// letter mark, the Mongolian vowel separator, zero-width and direction marks, embeddings
// and isolates, invisible operators, the byte-order mark, interlinear annotation) and the
// line and paragraph separators.
bool is_hidden(wchar_t c) {
    struct Range {
        wchar_t first;
        wchar_t last;
    };
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E},
        {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    };
    for (const Range& range : kHidden) {
        if (c >= range.first && c <= range.last) return true;
    }
    return false;
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring printable_text(std::wstring_view text, std::size_t max_characters) {
    std::wstring kept;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < max_characters; ++i) {
        const wchar_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // A character outside the basic plane: tags (U+E0000..U+E007F) are format characters.
            const wchar_t low = text[i + 1];
            const bool tag = c == 0xDB40 && low <= 0xDC7F;
            if (!tag) {
                kept.push_back(c);
                kept.push_back(low);
                ++characters;
            }
            ++i;
            continue;
        }
        if (is_high_surrogate(c) || is_low_surrogate(c) || is_hidden(c)) continue;
        kept.push_back(c);
        ++characters;
    }
    return kept;
}

std::string printable_utf8(std::string_view text, std::size_t max_characters) {
    return wide_to_utf8(printable_text(utf8_to_wide(text), max_characters));
}

}  // namespace kiv
