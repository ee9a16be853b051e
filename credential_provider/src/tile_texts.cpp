#include "tile_texts.h"

#include <atomic>

#include "kiv/machine_policy.h"
#include "string_block.h"

namespace kiv::tile {

namespace {

// -1 until a language was picked; else the TileLanguage value.
std::atomic<int> chosen_language{-1};
std::optional<TileLanguage> language_override;

struct LanguageBlock {
    TileLanguage language;
    LANGID id;
};
constexpr LanguageBlock kBlocks[] = {
    {TileLanguage::english, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)},
    {TileLanguage::russian, MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA)},
};

struct PolicyWord {
    const char* word;
    std::optional<TileLanguage> language;  // none: follow the UI language
};
constexpr PolicyWord kPolicyWords[] = {
    {"auto", std::nullopt},
    {"en", TileLanguage::english},
    {"ru", TileLanguage::russian},
};

// The module these texts are compiled into: the DLL, or a test program that links the tile.
HMODULE text_module() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&text_module), &module);
    return module;
}

std::map<UINT, std::wstring> load_block(LANGID language) {
    std::map<UINT, std::wstring> table;
    const HMODULE module = text_module();
    if (module == nullptr) return table;
    StringBlock texts;
    for (UINT block = IDS_TILE_FIRST / 16; block <= IDS_TILE_LAST / 16; ++block) {
        if (!read_string_block(module, block, language, texts)) continue;
        for (UINT index = 0; index < texts.size(); ++index) {
            if (!texts[index].empty()) table.emplace(block * 16 + index, std::move(texts[index]));
        }
    }
    return table;
}

bool same_word_ignoring_case(const std::string& value, const char* word) {
    std::size_t i = 0;
    for (; i < value.size() && word[i] != '\0'; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return i == value.size() && word[i] == '\0';
}

TileLanguage language_now() {
    if (language_override) return *language_override;
    int picked = chosen_language.load();
    if (picked < 0) {
        refresh_tile_language();
        picked = chosen_language.load();
    }
    return static_cast<TileLanguage>(picked);
}

}  // namespace

TileLanguage choose_tile_language(const std::optional<std::string>& policy_value, LANGID ui_language) {
    if (policy_value) {
        for (const PolicyWord& entry : kPolicyWords) {
            if (same_word_ignoring_case(*policy_value, entry.word) && entry.language) return *entry.language;
        }
    }
    return PRIMARYLANGID(ui_language) == LANG_RUSSIAN ? TileLanguage::russian : TileLanguage::english;
}

void refresh_tile_language() {
    const TileLanguage language =
        choose_tile_language(kiv::read_machine_policy().tile_language, ::GetThreadUILanguage());
    chosen_language.store(static_cast<int>(language));
}

TileLanguage current_tile_language() { return language_now(); }

LANGID tile_language_id(TileLanguage language) {
    for (const LanguageBlock& block : kBlocks) {
        if (block.language == language) return block.id;
    }
    return kBlocks[0].id;
}

const std::map<UINT, std::wstring>& tile_text_table(TileLanguage language) {
    static const std::map<UINT, std::wstring> english = load_block(tile_language_id(TileLanguage::english));
    static const std::map<UINT, std::wstring> russian = load_block(tile_language_id(TileLanguage::russian));
    return language == TileLanguage::russian ? russian : english;
}

const wchar_t* tile_text(UINT id, TileLanguage language) {
    const std::map<UINT, std::wstring>& table = tile_text_table(language);
    if (const auto found = table.find(id); found != table.end()) return found->second.c_str();
    if (language != TileLanguage::english) return tile_text(id, TileLanguage::english);
    return L"";
}

const wchar_t* tile_text(UINT id) { return tile_text(id, language_now()); }

std::wstring tile_text_with_number(UINT id, unsigned long number) {
    std::wstring text = tile_text(id);
    const std::size_t at = text.find(L"%1");
    if (at != std::wstring::npos) text.replace(at, 2, std::to_wstring(number));
    return text;
}

TestOnlyScopedTileLanguage::TestOnlyScopedTileLanguage(TileLanguage language)
    : ScopedOverride(language_override, language) {}

}  // namespace kiv::tile
