#include "tile_texts.h"

#include <atomic>

#include "kiv/machine_policy.h"

namespace {

// -1 until a language was picked; else the TileLanguage value.
std::atomic<int> g_language{-1};
std::optional<TileLanguage> g_languageOverride;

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
HMODULE TextModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&TextModule), &module);
    return module;
}

// A string block holds sixteen counted texts, the block of identifier n being n / 16 + 1.
// The texts are read from the block of the language asked for, never through the thread's
// own choice of language, which is what LoadStringW would do.
std::map<UINT, std::wstring> LoadBlock(LANGID language) {
    std::map<UINT, std::wstring> table;
    const HMODULE module = TextModule();
    if (module == nullptr) return table;
    for (UINT block = IDS_TILE_FIRST / 16; block <= IDS_TILE_LAST / 16; ++block) {
        const HRSRC found =
            ::FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(block + 1)), language);
        if (found == nullptr) continue;
        const HGLOBAL loaded = ::LoadResource(module, found);
        const auto* units = loaded != nullptr ? static_cast<const WCHAR*>(::LockResource(loaded)) : nullptr;
        if (units == nullptr) continue;
        const std::size_t total = ::SizeofResource(module, found) / sizeof(WCHAR);
        std::size_t at = 0;
        for (UINT index = 0; index < 16 && at < total; ++index) {
            const std::size_t length = units[at++];
            if (length > total - at) break;
            if (length != 0) table.emplace(block * 16 + index, std::wstring(units + at, length));
            at += length;
        }
    }
    return table;
}

bool SameWordIgnoringCase(const std::string& value, const char* word) {
    std::size_t i = 0;
    for (; i < value.size() && word[i] != '\0'; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return i == value.size() && word[i] == '\0';
}

TileLanguage LanguageNow() {
    if (g_languageOverride) return *g_languageOverride;
    int picked = g_language.load();
    if (picked < 0) {
        RefreshTileLanguage();
        picked = g_language.load();
    }
    return static_cast<TileLanguage>(picked);
}

}  // namespace

TileLanguage ChooseTileLanguage(const std::optional<std::string>& policyValue, LANGID uiLanguage) {
    if (policyValue) {
        for (const PolicyWord& entry : kPolicyWords) {
            if (SameWordIgnoringCase(*policyValue, entry.word) && entry.language) return *entry.language;
        }
    }
    return PRIMARYLANGID(uiLanguage) == LANG_RUSSIAN ? TileLanguage::russian : TileLanguage::english;
}

void RefreshTileLanguage() {
    const TileLanguage language = ChooseTileLanguage(kiv::read_machine_policy().tile_language, ::GetThreadUILanguage());
    g_language.store(static_cast<int>(language));
}

TileLanguage CurrentTileLanguage() { return LanguageNow(); }

LANGID TileLanguageId(TileLanguage language) {
    for (const LanguageBlock& block : kBlocks) {
        if (block.language == language) return block.id;
    }
    return kBlocks[0].id;
}

const std::map<UINT, std::wstring>& TileTextTable(TileLanguage language) {
    static const std::map<UINT, std::wstring> english = LoadBlock(TileLanguageId(TileLanguage::english));
    static const std::map<UINT, std::wstring> russian = LoadBlock(TileLanguageId(TileLanguage::russian));
    return language == TileLanguage::russian ? russian : english;
}

const wchar_t* TileText(UINT id, TileLanguage language) {
    const std::map<UINT, std::wstring>& table = TileTextTable(language);
    if (const auto found = table.find(id); found != table.end()) return found->second.c_str();
    if (language != TileLanguage::english) return TileText(id, TileLanguage::english);
    return L"";
}

const wchar_t* TileText(UINT id) { return TileText(id, LanguageNow()); }

std::wstring TileTextWithNumber(UINT id, unsigned long number) {
    std::wstring text = TileText(id);
    const std::size_t at = text.find(L"%1");
    if (at != std::wstring::npos) text.replace(at, 2, std::to_wstring(number));
    return text;
}

TestOnlyScopedTileLanguage::TestOnlyScopedTileLanguage(TileLanguage language)
    : ScopedOverride(g_languageOverride, language) {}
