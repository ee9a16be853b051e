// The installed DLL with the auth service stopped: the tile decides from the
// configuration beside the module (fail closed, fail open, unreadable), the provider's
// tile table and incoming remote credentials, and the module staying loaded under a
// live tile.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logon_ui.h"
#include "tile_test_support.h"

namespace kiv {
namespace {

using logonui::FakeUser;
using logonui::Narrow;
using logonui::SubmitResult;
using tiletest::open_screen;

constexpr DWORD kUsername = 1, kPassword = 2, kSendCode = 6, kNoMethod = 7, kOtp = 8, kSubmit = 9, kStatus = 10;

// ivan is listed and verified with Telegram; olga has a row but is not listed.
std::string config_text(const char* fail_closed) {
    return std::string(R"({"global":{"enabled":true,"fail_closed":)") + fail_closed +
           R"(},"per_user":{"1":{"bot_token":"7000000001:x","id":1,"login":"ivan","user_id":"123","verified":true},)"
           R"("2":{"bot_token":"7000000001:x","id":2,"login":"olga","user_id":"456","verified":true}},)"
           R"("rules":{"enabled_users":["ivan"]}})";
}

class TileFallback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.copied()) << "KIV_CP_DLL is not set or cannot be copied"; }
    tiletest::DllFolder folder_;
};

TEST_F(TileFallback, ServiceStoppedDecidesFromTheConfiguration) {
    enum Outcome { Logon, HeldAtSecondFactor, HeldWithoutMethod };
    struct Case {
        const char* name;
        std::string config;  // empty: no file at all
        std::wstring user;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"fail closed holds a listed user", config_text("true"), L"ivan", HeldAtSecondFactor},
        {"fail closed lets an unlisted user in", config_text("true"), L"olga", Logon},
        {"fail open lets a listed user in", config_text("false"), L"ivan", Logon},
        {"a document that is not JSON", "KIVRDP garbage", L"ivan", HeldWithoutMethod},
        {"a damaged encrypted envelope", "KIVRDP_CONFIG_V1:ENCdpapi:@@@@", L"olga", HeldWithoutMethod},
        {"no configuration file", "", L"olga", HeldWithoutMethod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(folder_.config_path().c_str());
        if (!c.config.empty()) folder_.write_config(c.config);
        auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
        ASSERT_TRUE(screen);
        logonui::Tile& tile = *screen->tile;
        tile.Type(kUsername, c.user);
        tile.Type(kPassword, L"secret");
        SubmitResult result = tile.Submit();
        ASSERT_EQ(result.hr, S_OK);
        switch (c.outcome) {
            case Logon: {
                ASSERT_TRUE(result.finished()) << Narrow(result.statusText.value_or(L""));
                const auto logon = logonui::DecodeKerberosLogon(result.block.data(),
                                                                static_cast<ULONG>(result.block.size()));
                EXPECT_EQ(logon.user.text, c.user);
                break;
            }
            case HeldAtSecondFactor:
                EXPECT_FALSE(result.finished());
                EXPECT_TRUE(tile.Shown(kOtp));
                tile.Click(kSendCode);
                EXPECT_EQ(tile.String(kStatus), L"Code request failed");
                tile.Type(kOtp, L"123456");
                result = tile.Submit();
                EXPECT_FALSE(result.finished());
                EXPECT_TRUE(result.block.empty());
                EXPECT_EQ(result.statusText, std::optional<std::wstring>(L"Invalid OTP"));
                break;
            case HeldWithoutMethod:
                EXPECT_FALSE(result.finished());
                EXPECT_EQ(result.statusText, std::optional<std::wstring>(L"В аккаунте не настроена 2FA авторизация"));
                EXPECT_TRUE(tile.Shown(kNoMethod));
                EXPECT_FALSE(tile.Shown(kOtp));
                EXPECT_FALSE(tile.Shown(kSubmit));
                break;
        }
    }
    // Every logon that went ahead without a second factor because of fail-open is on record.
    const std::vector<std::string> texts = tiletest::tile_log_texts();
    std::size_t fail_open_lines = 0;
    for (const std::string& text : texts) {
        if (text.find("ivan") != std::string::npos && text.find("fail_closed=0") != std::string::npos) ++fail_open_lines;
    }
    EXPECT_GE(fail_open_lines, 1u);
}

TEST_F(TileFallback, ModuleStaysLoadedWhileATileLives) {
    folder_.write_config(config_text("true"));
    auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->ui.CanUnloadNow(), S_FALSE);
    screen->ui.ReleaseProvider();
    EXPECT_EQ(screen->ui.CanUnloadNow(), S_FALSE);  // the tile alone holds it
    screen->tile.reset();
    EXPECT_EQ(screen->ui.CanUnloadNow(), S_OK);
    ICredentialProviderFilter* filter = nullptr;
    ASSERT_EQ(screen->ui.CreateFilter(&filter), S_OK);
    EXPECT_EQ(screen->ui.CanUnloadNow(), S_FALSE);
    filter->Release();
    EXPECT_EQ(screen->ui.CanUnloadNow(), S_OK);
}

TEST_F(TileFallback, TileTableAndFieldDescriptors) {
    folder_.write_config(config_text("true"));
    logonui::LogonUi ui;
    ASSERT_TRUE(ui.Load(folder_.dll_path())) << Narrow(ui.error());
    struct Case {
        const char* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        std::size_t users;
        DWORD count;
        DWORD default_index;
    };
    const Case cases[] = {
        {"change password", CPUS_CHANGE_PASSWORD, 2, 0, CREDENTIAL_PROVIDER_NO_DEFAULT},
        {"logon, two users", CPUS_LOGON, 2, 3, 0},
        {"logon, no users", CPUS_LOGON, 0, 1, CREDENTIAL_PROVIDER_NO_DEFAULT},
        {"unlock, one user", CPUS_UNLOCK_WORKSTATION, 1, 2, 0},
        {"credential UI, no users", CPUS_CREDUI, 0, 1, CREDENTIAL_PROVIDER_NO_DEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui.SetScenario(c.scenario), S_OK);
        EXPECT_EQ(ui.SetUsers(std::vector<FakeUser>(c.users, FakeUser{L"olga", L"WS01\\olga", L"Olga"})), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.TileCount(&default_index), c.count);
        EXPECT_EQ(default_index, c.default_index);
    }
    // The last tile of a user array is the other-user tile.
    ui.SetScenario(CPUS_LOGON);
    ui.SetUsers({{L"olga", L"WS01\\olga", L"Olga"}, {L"ivan", L"WS01\\ivan", L"Ivan"}});
    std::optional<logonui::Tile> other = ui.TileAt(2);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->String(0), L"Other user");
    EXPECT_TRUE(other->Shown(kUsername));
    EXPECT_EQ(other->String(kStatus), L"Enter username and password");
    EXPECT_FALSE(ui.TileAt(3));
    std::optional<logonui::Tile> listed = ui.TileAt(1);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->String(0), L"Ivan");
    EXPECT_FALSE(listed->Shown(kUsername));
    EXPECT_EQ(listed->String(kStatus), L"Enter password");
    // The same index gives the same object until the cache is emptied.
    std::optional<logonui::Tile> again = ui.TileAt(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), listed->get());

    ICredentialProvider* provider = ui.provider();
    DWORD count = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
    EXPECT_EQ(count, 11u);
    const struct {
        DWORD index;
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
        std::wstring label;
    } descriptors[] = {{0, CPFT_SMALL_TEXT, L"KIV-RDP 2FA"},          {2, CPFT_PASSWORD_TEXT, L"Password"},
                       {5, CPFT_COMBOBOX, L"2FA method"},             {6, CPFT_COMMAND_LINK, L"Отправить одноразовый код"},
                       {8, CPFT_PASSWORD_TEXT, L"Одноразовый пароль"}, {9, CPFT_SUBMIT_BUTTON, L"Login"},
                       {10, CPFT_SMALL_TEXT, L""}};
    for (const auto& expected : descriptors) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        ASSERT_EQ(provider->GetFieldDescriptorAt(expected.index, &descriptor), S_OK);
        EXPECT_EQ(descriptor->dwFieldID, expected.index);
        EXPECT_EQ(descriptor->cpft, expected.type);
        EXPECT_EQ(std::wstring(descriptor->pszLabel), expected.label);
        EXPECT_TRUE(IsEqualGUID(descriptor->guidFieldType, GUID{}));
        CoTaskMemFree(descriptor->pszLabel);
        CoTaskMemFree(descriptor);
    }
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* none = nullptr;
    EXPECT_EQ(provider->GetFieldDescriptorAt(11, &none), E_INVALIDARG);
}

// A KERB_INTERACTIVE_UNLOCK_LOGON whose Buffer fields hold addresses inside the block,
// as a remote desktop client's credential arrives in the logon process.
struct KerbBlock {
    std::vector<BYTE> bytes;
    KerbBlock(ULONG message_type, const std::wstring& domain, const std::wstring& user, const std::wstring& password) {
        bytes.assign(64 + (domain.size() + user.size() + password.size()) * 2, 0);
        std::memcpy(bytes.data(), &message_type, 4);
        std::size_t at = 64;
        const std::wstring* texts[] = {&domain, &user, &password};
        for (int i = 0; i < 3; ++i) {
            const USHORT length = static_cast<USHORT>(texts[i]->size() * 2);
            const ULONGLONG address = reinterpret_cast<ULONG_PTR>(bytes.data() + at);
            std::memcpy(bytes.data() + 8 + 16 * i, &length, 2);
            std::memcpy(bytes.data() + 10 + 16 * i, &length, 2);
            std::memcpy(bytes.data() + 16 + 16 * i, &address, 8);
            if (length) std::memcpy(bytes.data() + at, texts[i]->data(), length);
            at += length;
        }
    }
    void set(std::size_t offset, const void* value, std::size_t size) { std::memcpy(bytes.data() + offset, value, size); }
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization(ULONG size) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
        s.cbSerialization = size;
        s.rgbSerialization = bytes.data();
        return s;
    }
};

TEST_F(TileFallback, RemoteCredentialBecomesOnePrefilledTile) {
    folder_.write_config(config_text("true"));
    logonui::LogonUi ui;
    ASSERT_TRUE(ui.Load(folder_.dll_path())) << Narrow(ui.error());
    ui.SetScenario(CPUS_LOGON);
    ui.SetUsers({{L"olga", L"WS01\\olga", L"Olga"}});

    struct Case {
        const char* name;
        std::wstring domain, user;
        bool requires_code;
        std::wstring shown_user;
    };
    const Case cases[] = {
        {"a user who needs a code", L"CORP", L"ivan", true, L"CORP\\ivan"},
        {"a user who needs none", L"", L"olga", false, L"olga"},
        {"a name with an at-sign keeps it", L"CORP", L"olga@corp.example", false, L"olga@corp.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KerbBlock block(2, c.domain, c.user, L"Pa55word!");
        const auto serialization = block.serialization(static_cast<ULONG>(block.bytes.size()));
        ASSERT_EQ(ui.SetSerialization(&serialization), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.TileCount(&default_index), 1u);
        EXPECT_EQ(default_index, 0u);
        std::optional<logonui::Tile> tile = ui.TileAt(0);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->String(kUsername), c.shown_user);
        EXPECT_EQ(tile->Select(), c.requires_code ? FALSE : TRUE);
        EXPECT_EQ(tile->String(kStatus), c.requires_code ? L"Enter one-time code" : L"Signing in");
        EXPECT_EQ(tile->Shown(kOtp), c.requires_code);
    }

    // Whatever cannot be read counts as no credential: the normal tiles come back.
    struct Broken {
        const char* name;
        std::function<CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION(KerbBlock&)> make;
    };
    const Broken broken[] = {
        {"shorter than the header", [](KerbBlock& b) { return b.serialization(40); }},
        {"an unknown message type",
         [](KerbBlock& b) {
             const ULONG six = 6;
             b.set(0, &six, 4);
             return b.serialization(static_cast<ULONG>(b.bytes.size()));
         }},
        {"an odd user length",
         [](KerbBlock& b) {
             const USHORT odd = 7;
             b.set(24, &odd, 2);
             return b.serialization(static_cast<ULONG>(b.bytes.size()));
         }},
        {"a user name past the end",
         [](KerbBlock& b) { return b.serialization(static_cast<ULONG>(b.bytes.size()) - 20); }},
        {"offsets instead of addresses",
         [](KerbBlock& b) {
             const ULONGLONG offset = 64 + 8;
             b.set(32, &offset, 8);
             return b.serialization(static_cast<ULONG>(b.bytes.size()));
         }},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        KerbBlock good(2, L"CORP", L"ivan", L"Pa55word!");
        const auto accepted = good.serialization(static_cast<ULONG>(good.bytes.size()));
        ASSERT_EQ(ui.SetSerialization(&accepted), S_OK);
        ASSERT_EQ(ui.TileCount(), 1u);
        KerbBlock bad(2, L"CORP", L"ivan", L"Pa55word!");
        const auto serialization = b.make(bad);
        EXPECT_EQ(ui.SetSerialization(&serialization), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.TileCount(&default_index), 2u);  // olga's tile and the other-user tile
        EXPECT_EQ(default_index, 0u);
    }
    EXPECT_EQ(ui.SetSerialization(nullptr), S_OK);
    EXPECT_EQ(ui.TileCount(), 2u);
}

}  // namespace
}  // namespace kiv
