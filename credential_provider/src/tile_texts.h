// Every text the tile shows, in English and in Russian: string tables of the module
// (tile_texts.rc), one language block each. One language is picked for a logon screen and
// every text of its tiles comes from that block, so no tile mixes the two.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "kiv/scoped_override.h"
#include "tile_text_ids.h"

namespace kiv::tile {

enum class TileLanguage { english, russian };

// The TileLanguage policy value ("auto", "en" or "ru", in any case; anything else counts as
// "auto") decides; on "auto" a Russian UI language gives Russian and every other language
// English.
TileLanguage choose_tile_language(const std::optional<std::string>& policy_value, LANGID ui_language);

// Picks the language again from the policy and the calling thread's UI language. The logon
// screen runs as SYSTEM, so there that is the language of the welcome screen.
void refresh_tile_language();
TileLanguage current_tile_language();
// The language as Windows names it (for FormatMessageW of a system text in the tile's language).
LANGID tile_language_id(TileLanguage language);

// The text in the current language, or in the one given; never null. A text missing from a
// block is taken from the English one.
const wchar_t* tile_text(UINT id);
const wchar_t* tile_text(UINT id, TileLanguage language);

// One language block as the module holds it, by identifier.
const std::map<UINT, std::wstring>& tile_text_table(TileLanguage language);

// "%1" in the text replaced by the number.
std::wstring tile_text_with_number(UINT id, unsigned long number);

// Tests choose the language for a scope, whatever the policy and the thread say.
class TestOnlyScopedTileLanguage : public kiv::ScopedOverride<std::optional<TileLanguage>> {
public:
    explicit TestOnlyScopedTileLanguage(TileLanguage language);
};

}  // namespace kiv::tile
