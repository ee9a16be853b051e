// One string-table block as a module holds it: sixteen counted texts (a length, then that
// many UTF-16 units), the block of identifier n being n / 16 + 1. The tile reads its own
// blocks through this, and the logon screen harness reads the DLL's in every language.
#pragma once

#include <windows.h>

#include <array>
#include <string>

namespace kiv::tile {

using StringBlock = std::array<std::wstring, 16>;

// The texts of block `block` (identifiers block * 16 to block * 16 + 15) in `language`,
// read from that language's resource and never through the thread's own choice of
// language, which is what LoadStringW would do. Empty where the block has no text; false
// when the module holds no such block in that language.
inline bool read_string_block(HMODULE module, UINT block, LANGID language, StringBlock& texts) {
    texts = {};
    const HRSRC found = ::FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(block + 1)), language);
    const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    const auto* units = loaded != nullptr ? static_cast<const WCHAR*>(::LockResource(loaded)) : nullptr;
    if (units == nullptr) return false;
    const std::size_t total = ::SizeofResource(module, found) / sizeof(WCHAR);
    std::size_t at = 0;
    for (std::size_t index = 0; index < texts.size() && at < total; ++index) {
        const std::size_t length = units[at++];
        if (length > total - at) break;
        texts[index].assign(units + at, length);
        at += length;
    }
    return true;
}

}  // namespace kiv::tile
