// The tile speaks one language at a time: every text exists in English and in Russian, the
// blocks hold no word of each other, each thing has one name, the language follows the
// logon screen or the TileLanguage policy, and a tile walked through its steps in either
// language shows only texts of that language. The same test program runs under several
// display languages of Wine (set by CTest through LC_ALL) and checks that the DLL follows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "kiv/machine_policy.h"
#include "kiv/win_handle.h"
#include "logon_ui.h"
#include "provider.h"
#include "local_groups.h"
#include "service_pipe.h"
#include "tile_fields.h"
#include "tile_test_support.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

using kiv::logonui::narrow;

constexpr TileLanguage kLanguages[] = {TileLanguage::english, TileLanguage::russian};

TileLanguage other(TileLanguage language) {
    return language == TileLanguage::english ? TileLanguage::russian : TileLanguage::english;
}

const char* name_of(TileLanguage language) { return language == TileLanguage::english ? "English" : "Russian"; }

bool is_cyrillic(wchar_t c) { return c >= 0x0400 && c <= 0x04FF; }
bool is_latin(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The words written in Latin letters.
std::vector<std::wstring> latin_words(const std::wstring& text) {
    std::vector<std::wstring> words;
    std::wstring word;
    for (wchar_t c : text + L" ") {
        if (is_latin(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// Names that are the same in every language.
const std::set<std::wstring> kNames = {L"Telegram", L"KivRdp", L"Windows"};

// Is the text one of this language's texts, or made from one ("%1" standing for a number)?
bool from_table(const std::wstring& shown, TileLanguage language) {
    for (const auto& [id, text] : tile_text_table(language)) {
        if (shown == text) return true;
        const std::size_t at = text.find(L"%1");
        if (at == std::wstring::npos || shown.size() <= text.size() - 2) continue;
        const std::size_t tail = text.size() - at - 2;
        if (shown.compare(0, at, text, 0, at) != 0 ||
            shown.compare(shown.size() - tail, tail, text, at + 2, tail) != 0) {
            continue;
        }
        const std::wstring number = shown.substr(at, shown.size() - text.size() + 2);
        if (std::all_of(number.begin(), number.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) return true;
    }
    return false;
}

// What a tile showed must be a text of its language and none of the other's (a name such as
// "Telegram" is both).
void expect_only_language(const std::vector<std::wstring>& shown, TileLanguage language) {
    for (const std::wstring& text : shown) {
        if (text.empty()) continue;
        EXPECT_TRUE(from_table(text, language)) << "not a " << name_of(language) << " text: " << narrow(text);
        if (kNames.count(text) == 0) {
            EXPECT_FALSE(from_table(text, other(language)))
                << "a " << name_of(other(language)) << " text on a " << name_of(language) << " tile: " << narrow(text);
        }
    }
}

TEST(TileTexts, EveryTextIsInBothLanguagesAndNothingElse) {
    for (TileLanguage language : kLanguages) {
        SCOPED_TRACE(name_of(language));
        const auto& table = tile_text_table(language);
        for (UINT id = IDS_TILE_FIRST; id <= IDS_TILE_LAST; ++id) {
            const auto found = table.find(id);
            ASSERT_NE(found, table.end()) << "no text " << id;
            EXPECT_FALSE(found->second.empty()) << id;
        }
        EXPECT_EQ(table.size(), static_cast<std::size_t>(IDS_TILE_LAST - IDS_TILE_FIRST + 1));
    }
}

TEST(TileTexts, NoWordOfOneLanguageInTheOther) {
    const auto& english = tile_text_table(TileLanguage::english);
    const auto& russian = tile_text_table(TileLanguage::russian);
    for (UINT id = IDS_TILE_FIRST; id <= IDS_TILE_LAST; ++id) {
        const std::wstring& en = english.at(id);
        const std::wstring& ru = russian.at(id);
        SCOPED_TRACE(narrow(en));
        EXPECT_TRUE(std::none_of(en.begin(), en.end(), is_cyrillic)) << "Cyrillic in the English text";
        for (const std::wstring& word : latin_words(ru)) {
            EXPECT_EQ(kNames.count(word), 1u) << "a Latin word in the Russian text: " << narrow(word);
        }
        if (kNames.count(en) == 0) {
            EXPECT_NE(en, ru) << "not translated";
            EXPECT_TRUE(std::any_of(ru.begin(), ru.end(), is_cyrillic)) << narrow(ru);
        }
    }
}

// One name per thing: no slang or second spellings of the methods, no "OTP", "2FA" or
// "Login", and the texts that name a button or a link use its own label.
TEST(TileTexts, OneTermPerThing) {
    struct Banned {
        TileLanguage language;
        const wchar_t* term;
    };
    const Banned banned[] = {
        {TileLanguage::english, L"OTP"},
        {TileLanguage::english, L"2FA"},
        {TileLanguage::english, L"Login"},
        {TileLanguage::english, L"log in"},
        {TileLanguage::english, L"Google"},
        {TileLanguage::english, L"one-time password"},
        {TileLanguage::english, L"Username"},
        {TileLanguage::russian, L"телеграм"},
        {TileLanguage::russian, L"гугл"},
        {TileLanguage::russian, L"Google"},
        {TileLanguage::russian, L"2FA"},
        {TileLanguage::russian, L"Login"},
        {TileLanguage::russian, L"одноразовый пароль"},
        {TileLanguage::russian, L"аккаунт"},
        {TileLanguage::russian, L"авторизац"},
        {TileLanguage::russian, L"логин"},
    };
    for (const Banned& b : banned) {
        for (const auto& [id, text] : tile_text_table(b.language)) {
            EXPECT_EQ(text.find(b.term), std::wstring::npos) << narrow(b.term) << " in " << narrow(text);
        }
    }

    struct Named {
        UINT text;
        UINT label;  // the button or link the text tells the user to press
    };
    const Named named[] = {
        {IDS_CODE_SENT, IDS_SUBMIT_LABEL},
        {IDS_NOT_REQUIRED, IDS_SUBMIT_LABEL},
        {IDS_PRESS_SEND, IDS_SEND_LINK},
        {IDS_ENTER_CODE_OR_RESEND, IDS_RESEND_LINK},
    };
    for (TileLanguage language : kLanguages) {
        for (const Named& n : named) {
            const std::wstring text = tile_text(n.text, language);
            EXPECT_NE(text.find(tile_text(n.label, language)), std::wstring::npos) << narrow(text);
        }
    }

    // The methods under their own names.
    EXPECT_STREQ(tile_text(IDS_TELEGRAM_ITEM, TileLanguage::english), L"Telegram");
    EXPECT_STREQ(tile_text(IDS_TELEGRAM_ITEM, TileLanguage::russian), L"Telegram");
    EXPECT_STREQ(tile_text(IDS_TOTP_ITEM, TileLanguage::english), L"Authenticator app");
    EXPECT_STREQ(tile_text(IDS_TOTP_ITEM, TileLanguage::russian),
                 L"\u041f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0435-\u0430\u0443\u0442\u0435\u043d\u0442"
                 L"\u0438\u0444\u0438\u043a\u0430\u0442\u043e\u0440");
    EXPECT_STREQ(tile_text(IDS_SUBMIT_LABEL, TileLanguage::english), L"Sign in");
}

TEST(TileTexts, TheWaitNamesItsSecondsInEitherLanguage) {
    for (TileLanguage language : kLanguages) {
        TestOnlyScopedTileLanguage pinned(language);
        const std::wstring text = tile_text_with_number(IDS_RESEND_WAIT, 17);
        EXPECT_NE(text.find(L"17"), std::wstring::npos) << narrow(text);
        EXPECT_EQ(text.find(L"%1"), std::wstring::npos) << narrow(text);
        EXPECT_TRUE(from_table(text, language));
    }
}

TEST(TileLanguageChoice, PolicyFirstThenTheUiLanguage) {
    const LANGID russian = MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA);
    const LANGID moldovan_russian = MAKELANGID(LANG_RUSSIAN, 0x02);
    const LANGID english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    const LANGID german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
    const LANGID ukrainian = MAKELANGID(LANG_UKRAINIAN, SUBLANG_UKRAINIAN_UKRAINE);
    struct Case {
        std::optional<std::string> policy;
        LANGID ui;
        TileLanguage expected;
    };
    const Case cases[] = {
        {std::nullopt, russian, TileLanguage::russian},
        {std::nullopt, moldovan_russian, TileLanguage::russian},
        {std::nullopt, english, TileLanguage::english},
        {std::nullopt, german, TileLanguage::english},
        {std::nullopt, ukrainian, TileLanguage::english},
        {std::string("auto"), russian, TileLanguage::russian},
        {std::string("AUTO"), german, TileLanguage::english},
        {std::string("en"), russian, TileLanguage::english},
        {std::string("ru"), german, TileLanguage::russian},
        {std::string("Ru"), english, TileLanguage::russian},
        // Anything else is "auto": a typing mistake in a policy never silences the tile.
        {std::string("russian"), english, TileLanguage::english},
        {std::string(" ru"), english, TileLanguage::english},
        {std::string(""), russian, TileLanguage::russian},
        {std::string("de"), russian, TileLanguage::russian},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy.value_or("(not set)") + " / " + std::to_string(c.ui));
        EXPECT_EQ(choose_tile_language(c.policy, c.ui), c.expected);
    }
}

// The value is read from the policy key when a logon screen starts.
TEST(TileLanguageChoice, TheProviderReadsThePolicyValue) {
    const std::wstring key = L"SOFTWARE\\KivRdpTileLanguageTest-" + kiv::test::unique_suffix();
    kiv::TestOnlyScopedMachinePolicyKey policy_key(key);
    kiv::UniqueRegKey written;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, written.put(),
                                nullptr),
              ERROR_SUCCESS);
    auto set = [&](const wchar_t* value) {
        ASSERT_EQ(::RegSetValueExW(written.get(), L"TileLanguage", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                   static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    };
    const TileLanguage by_ui = choose_tile_language(std::nullopt, ::GetThreadUILanguage());
    struct Step {
        const wchar_t* value;  // null: the value removed
        TileLanguage expected;
    };
    const Step steps[] = {
        {L"ru", TileLanguage::russian}, {L"en", TileLanguage::english}, {L"auto", by_ui}, {nullptr, by_ui}};
    kiv::logonui::LogonUi ui;
    ui.use(new KivCredentialProvider());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value != nullptr ? narrow(step.value) : "(removed)");
        if (step.value != nullptr) {
            set(step.value);
        } else {
            ::RegDeleteValueW(written.get(), L"TileLanguage");
        }
        ASSERT_EQ(ui.set_scenario(CPUS_LOGON), S_OK);
        EXPECT_EQ(current_tile_language(), step.expected);
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        ASSERT_EQ(ui.provider()->GetFieldDescriptorAt(kFieldSubmit, &descriptor), S_OK);
        EXPECT_STREQ(descriptor->pszLabel, tile_text(IDS_SUBMIT_LABEL, step.expected));
        ::CoTaskMemFree(descriptor->pszLabel);
        ::CoTaskMemFree(descriptor);
    }
    written.reset();
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    refresh_tile_language();
}

// A tile of this process against a scripted service, walked through the password step,
// both methods, a send, a throttled send, a name that is no account and every refusal of a
// code, in each language: everything it shows belongs to that language.
class TileInEachLanguage : public ::testing::Test {
protected:
    TestOnlyScopedLocalGroupQuery groups_{[](const std::wstring&) { return LocalGroupAnswer{0, {L"Users"}}; }};
    cptest::UndecidingWorld world_;
    cptest::CapturedLog log_;
};

TEST_F(TileInEachLanguage, ShowsOnlyTextsOfItsLanguage) {
    const std::vector<std::string> send_answers = {
        "{\"ok\":true,\"status\":\"sent\",\"ttl\":90}\n",
        "{\"ok\":false,\"reason\":\"resend_cooldown\",\"retry_after\":17}\n",
        "{\"ok\":false,\"reason\":\"unknown_account\"}\n",
        "{\"ok\":false,\"reason\":\"telegram_send_failed\"}\n",
        "{\"ok\":false,\"reason\":\"mystery\"}\n",
    };
    const std::vector<std::string> verify_answers = {
        "{\"ok\":false,\"reason\":\"invalid_code\"}\n",       "{\"ok\":false,\"reason\":\"expired\"}\n",
        "{\"ok\":false,\"reason\":\"no_attempts\"}\n",        "{\"ok\":false,\"reason\":\"no_session\"}\n",
        "{\"ok\":false,\"reason\":\"invalid_format\"}\n",     "{\"ok\":false,\"reason\":\"invalid_challenge\"}\n",
        "{\"ok\":false,\"reason\":\"2fa_not_configured\"}\n", "{\"ok\":false,\"reason\":\"mystery\"}\n",
    };
    for (TileLanguage language : kLanguages) {
        SCOPED_TRACE(name_of(language));
        TestOnlyScopedTileLanguage pinned(language);
        std::size_t sends = 0;
        std::size_t verifies = 0;
        cptest::ScriptedPipeServer server([&](const std::string& request) -> std::optional<std::string> {
            if (request.find("\"RequestOtp\"") != std::string::npos) return send_answers[sends++ % send_answers.size()];
            if (request.find("\"VerifyOtp\"") != std::string::npos) {
                return verify_answers[verifies++ % verify_answers.size()];
            }
            return std::string("{\"required\":true,\"telegramConfigured\":true,\"totpConfigured\":true}\n");
        });
        ASSERT_TRUE(server.ok());
        PipeSettings settings;
        settings.pipe_name = server.name();
        TestOnlyScopedPipeSettings pipe(settings);

        std::vector<std::wstring> shown;
        kiv::logonui::LogonUi ui;
        ui.use(new KivCredentialProvider());
        ASSERT_EQ(ui.set_scenario(CPUS_LOGON), S_OK);
        ASSERT_EQ(ui.set_users({}), S_OK);
        for (DWORD field = 0; field < kFieldCount; ++field) {
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
            ASSERT_EQ(ui.provider()->GetFieldDescriptorAt(field, &descriptor), S_OK);
            shown.emplace_back(descriptor->pszLabel);
            ::CoTaskMemFree(descriptor->pszLabel);
            ::CoTaskMemFree(descriptor);
        }
        std::optional<kiv::logonui::Tile> tile = ui.tile_at(0);
        ASSERT_TRUE(tile);
        auto look = [&] {
            for (DWORD field : {kFieldTitle, kFieldSendCode, kFieldNoMethod, kFieldStatus})
                shown.push_back(tile->string(field));
        };
        look();
        tile->type(kFieldUsername, L"ivan");
        look();
        tile->click(kFieldSendCode);  // no password yet
        look();
        tile->type(kFieldPassword, L"secret");
        const kiv::logonui::SubmitResult first = tile->submit();
        shown.push_back(first.status_text.value_or(L""));
        look();
        const std::vector<std::wstring> items = tile->method_items();
        ASSERT_EQ(items.size(), 2u);
        shown.insert(shown.end(), items.begin(), items.end());
        tile->choose_method(1);
        look();
        tile->choose_method(0);
        look();
        for (std::size_t i = 0; i < send_answers.size(); ++i) {
            tile->click(kFieldSendCode);
            look();
        }
        for (std::size_t i = 0; i < verify_answers.size(); ++i) {
            tile->type(kFieldOtp, L"123456");
            const kiv::logonui::SubmitResult refused = tile->submit();
            EXPECT_FALSE(refused.finished());
            shown.push_back(refused.status_text.value_or(L""));
            look();
        }
        tile.reset();
        // The user name is the user's own; everything else came from the tile.
        shown.erase(std::remove(shown.begin(), shown.end(), L"ivan"), shown.end());
        expect_only_language(shown, language);
        // The walk reached the texts it is meant to show.
        for (UINT id : {IDS_CODE_SENT, IDS_UNKNOWN_ACCOUNT, IDS_VERIFY_INVALID_CODE, IDS_TOTP_ITEM, IDS_SUBMIT_LABEL,
                        IDS_ENTER_PASSWORD_FIRST}) {
            EXPECT_NE(std::find(shown.begin(), shown.end(), tile_text(id, language)), shown.end())
                << narrow(tile_text(id, language));
        }
        EXPECT_NE(std::find(shown.begin(), shown.end(), tile_text_with_number(IDS_RESEND_WAIT, 17)), shown.end());
    }
}

// The installed DLL on its own, in the display language Wine takes from the environment:
// CTest runs this program under LC_ALL of English, Russian and German, and names the
// language the tile must speak in KIV_TILE_LANGUAGE_EXPECTED. The service is stopped, so
// the tile decides from the configuration beside it.
TEST(TileInTheDisplayLanguage, TheDllFollowsTheLogonScreen) {
    kiv::tiletest::DllFolder folder;
    ASSERT_TRUE(folder.copied()) << "KIV_CP_DLL is not set or cannot be copied";
    folder.write_config(
        R"({"global":{"enabled":true,"fail_closed":true},"per_user":{)"
        R"("1":{"bot_token":"7000000001:x","id":1,"login":"mira","totp_secret":"GEZDGNBVGY3TQOJQ","user_id":"1","verified":true}},)"
        R"("rules":{"enabled_users":["mira"]}})");

    TileLanguage expected = choose_tile_language(std::nullopt, ::GetThreadUILanguage());
    if (const char* named = std::getenv("KIV_TILE_LANGUAGE_EXPECTED")) {
        // Proves the run had the display language it was started for.
        ASSERT_EQ(expected, std::string(named) == "ru" ? TileLanguage::russian : TileLanguage::english)
            << "the display language is " << ::GetThreadUILanguage();
    }

    auto screen = kiv::tiletest::open_screen(folder, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    std::vector<std::wstring> shown;
    for (DWORD field = 0; field < kFieldCount; ++field) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        ASSERT_EQ(screen->ui.provider()->GetFieldDescriptorAt(field, &descriptor), S_OK);
        shown.emplace_back(descriptor->pszLabel);
        ::CoTaskMemFree(descriptor->pszLabel);
        ::CoTaskMemFree(descriptor);
    }
    kiv::logonui::Tile& tile = *screen->tile;
    shown.push_back(tile.string(kFieldTitle));
    shown.push_back(tile.string(kFieldStatus));
    tile.type(kFieldUsername, L"mira");
    tile.type(kFieldPassword, L"secret");
    shown.push_back(tile.submit().status_text.value_or(L""));
    const std::vector<std::wstring> items = tile.method_items();
    ASSERT_EQ(items.size(), 2u);
    shown.insert(shown.end(), items.begin(), items.end());
    tile.click(kFieldSendCode);
    shown.push_back(tile.string(kFieldStatus));
    tile.type(kFieldOtp, L"12345x");
    shown.push_back(tile.submit().status_text.value_or(L""));
    shown.erase(std::remove(shown.begin(), shown.end(), L"mira"), shown.end());

    expect_only_language(shown, expected);
    EXPECT_NE(std::find(shown.begin(), shown.end(), tile_text(IDS_SUBMIT_LABEL, expected)), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), tile_text(IDS_TOTP_ITEM, expected)), shown.end());
}

}  // namespace

}  // namespace kiv::tile
