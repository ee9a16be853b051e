#include "code_message.h"

#include <optional>

#include "kiv/account_lookup.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxNameChars = 128;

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

}  // namespace

std::string printable_name(std::string_view text) {
    const std::wstring wide = utf8_to_wide(text);
    std::wstring kept;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < wide.size() && characters < kMaxNameChars; ++i) {
        const wchar_t c = wide[i];
        if (is_high_surrogate(c) && i + 1 < wide.size()) {
            // A character outside the basic plane: tags (U+E0000..U+E007F) are format characters.
            const wchar_t low = wide[i + 1];
            const bool tag = c == 0xDB40 && low >= 0xDC00 && low <= 0xDC7F;
            if (!tag) {
                kept.push_back(c);
                kept.push_back(low);
                ++characters;
            }
            ++i;
            continue;
        }
        if (is_hidden(c)) continue;
        kept.push_back(c);
        ++characters;
    }
    return wide_to_utf8(kept);
}

std::string code_message(const std::string& computer, const char* title, int ttl_sec, std::string_view account,
                         const std::string& code) {
    return printable_name(computer) + "\n" + title + " (TTL " + std::to_string(ttl_sec) + "s)\n" +
           printable_name(account) + "\n" + code + "\n" + kCodeWarningLine;
}

std::string account_for_message(const std::string* row_login, const std::string& typed) {
    if (row_login != nullptr && !printable_name(*row_login).empty()) return *row_login;
    const std::wstring wide = utf8_to_wide(typed);
    if (wide.empty()) return std::string();
    const std::optional<ResolvedAccount> account = resolve_account(wide);
    if (!account) return std::string();
    return printable_name(wide_to_utf8(account->qualified()));
}

}  // namespace kiv
