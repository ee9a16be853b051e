// The characters a user name on the tile may not hold. Conversions, trimming, wiping and
// name normalisation are the shared ones of common/ (kiv/text.h, kiv/secret.h, kiv/identity.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace kiv::tile {

// The length in UTF-16 units of a character the tile will not carry that starts at `at`
// (one of the Unicode categories Cc, Cf, Zl, Zp, or a surrogate without its partner), else
// 0. Such characters end, hide or reorder text on the screen and in the log, and a lone
// surrogate has no UTF-8 form, so the name asked about could differ from the name packed.
std::size_t uncarriable_at(const std::wstring& text, std::size_t at);
bool holds_uncarriable_character(const std::wstring& text);

}  // namespace kiv::tile
