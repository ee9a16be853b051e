// The installed DLL with the auth service stopped: the tile decides from the
// configuration beside the module (fail closed, fail open, unreadable), the provider's
// tile table and incoming remote credentials, and the module staying loaded under a
// live tile.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv/totp.h"
#include "logon_ui.h"
#include "module_state.h"
#include "tile_test_support.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace kiv {
namespace {

using logonui::FakeUser;
using logonui::narrow;
using logonui::SubmitResult;
using tiletest::open_screen;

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
    enum Outcome { Logon, held_at_second_factor, held_without_method };
    struct Case {
        const char* name;
        // Always a file beside the DLL: without one the tile reads the installed
        // configuration, which another test of the same prefix may have written.
        std::string config;
        std::wstring user;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"fail closed holds a listed user", config_text("true"), L"ivan", held_at_second_factor},
        {"fail closed lets an unlisted user in", config_text("true"), L"olga", Logon},
        {"fail open lets a listed user in", config_text("false"), L"ivan", Logon},
        {"a document that is not JSON", "KIVRDP garbage", L"ivan", held_without_method},
        {"a damaged encrypted envelope", "KIVRDP_CONFIG_V1:ENCdpapi:@@@@", L"olga", held_without_method},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder_.write_config(c.config);
        auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
        ASSERT_TRUE(screen);
        logonui::Tile& tile = *screen->tile;
        tile.type(kFieldUsername, c.user);
        tile.type(kFieldPassword, L"secret");
        SubmitResult result = tile.submit();
        ASSERT_EQ(result.hr, S_OK);
        switch (c.outcome) {
            case Logon: {
                ASSERT_TRUE(result.finished()) << narrow(result.status_text.value_or(L""));
                const auto logon =
                    logonui::decode_kerberos_logon(result.block.data(), static_cast<ULONG>(result.block.size()));
                EXPECT_EQ(logon.user.text, c.user);
                break;
            }
            case held_at_second_factor:
                EXPECT_FALSE(result.finished());
                EXPECT_TRUE(tile.shown(kFieldOtp));
                tile.click(kFieldSendCode);
                EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_CODE_REQUEST_FAILED));
                tile.type(kFieldOtp, L"123456");
                result = tile.submit();
                EXPECT_FALSE(result.finished());
                EXPECT_TRUE(result.block.empty());
                // Not "invalid": the code may be right; it could not be checked.
                EXPECT_EQ(result.status_text, std::optional<std::wstring>(tile_text(IDS_CODE_NOT_CHECKED)));
                break;
            case held_without_method:
                EXPECT_FALSE(result.finished());
                EXPECT_EQ(result.status_text, std::optional<std::wstring>(tile_text(IDS_NO_METHOD)));
                EXPECT_TRUE(tile.shown(kFieldNoMethod));
                EXPECT_FALSE(tile.shown(kFieldOtp));
                EXPECT_FALSE(tile.shown(kFieldSubmit));
                break;
        }
    }
    // Every logon that went ahead without a second factor because of fail-open is on record.
    const std::vector<std::string> texts = tiletest::tile_log_texts();
    std::size_t fail_open_lines = 0;
    for (const std::string& text : texts) {
        if (text.find("(unresolved name, length 4)") != std::string::npos &&
            text.find("fail_closed=0") != std::string::npos)
            ++fail_open_lines;
    }
    EXPECT_GE(fail_open_lines, 1u);
}

// Rows for the field tests: mira has Telegram and an authenticator, tomas only an
// authenticator, both listed; olga is not listed. Fail closed with the service stopped
// holds a listed user at the second factor with the methods of the row.
std::string methods_config() {
    return R"({"global":{"enabled":true,"fail_closed":true},"per_user":{)"
           R"("1":{"bot_token":"7000000001:x","id":1,"login":"mira","totp_secret":"GEZDGNBVGY3TQOJQ","user_id":"1","verified":true},)"
           R"("2":{"id":2,"login":"tomas","totp_secret":"GEZDGNBVGY3TQOJQ","verified":true},)"
           R"("3":{"bot_token":"7000000001:x","id":3,"login":"olga","user_id":"3","verified":true}},)"
           R"("rules":{"enabled_users":["mira","tomas"]}})";
}

using logonui::Push;

// tomas and lena have only an authenticator key, ivan only Telegram; all are listed.
const std::string kOfflineSecret = "GEZDGNBVGY3TQOJQ";
std::string offline_config(const char* fail_closed, const char* offline_totp_member) {
    return std::string(R"({"global":{"enabled":true,"fail_closed":)") + fail_closed + offline_totp_member +
           R"(},"per_user":{"1":{"bot_token":"7000000001:x","id":1,"login":"ivan","user_id":"1","verified":true},)"
           R"("2":{"id":2,"login":"tomas","totp_secret":")" +
           kOfflineSecret +
           R"(","verified":true},)"
           R"("3":{"id":3,"login":"lena","totp_secret":")" +
           kOfflineSecret +
           R"(","verified":true}},)"
           R"("rules":{"enabled_users":["ivan","tomas","lena"]}})";
}

std::wstring current_code() {
    std::string code;
    EXPECT_TRUE(totp_code_at(kOfflineSecret, unix_seconds_now(), code));
    return logonui::widen(code);
}

// Name and password on a fresh screen; the result of that first submit and, when a code is
// given and the tile asked for one, of submitting the code.
struct Attempt {
    bool asked = false;
    SubmitResult result;
};
Attempt sign_in(const tiletest::DllFolder& folder, const std::wstring& user, const std::vector<std::wstring>& codes) {
    Attempt attempt;
    auto screen = open_screen(folder, CPUS_LOGON, {}, 0);
    EXPECT_TRUE(screen);
    if (!screen) return attempt;
    logonui::Tile& tile = *screen->tile;
    tile.type(kFieldUsername, user);
    tile.type(kFieldPassword, L"Pa55word!");
    attempt.result = tile.submit();
    attempt.asked = !attempt.result.finished() && tile.shown(kFieldOtp);
    if (!attempt.asked) return attempt;
    for (const std::wstring& code : codes) {
        tile.type(kFieldOtp, code);
        attempt.result = tile.submit();
        if (attempt.result.finished()) break;
    }
    return attempt;
}

std::wstring status_of(const SubmitResult& result) { return result.status_text.value_or(L"(none)"); }

std::vector<std::pair<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE>> states_of(const logonui::Tile& tile) {
    std::vector<std::pair<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE>> states;
    for (DWORD field = 0; field <= 10; ++field) states.emplace_back(field, tile.state(field));
    return states;
}

TEST_F(TileFallback, PasswordStepOfAListedUserAndTheShowPasswordBox) {
    folder_.write_config(methods_config());
    auto screen = open_screen(folder_, CPUS_LOGON, {{L"olga", L"WS01\\olga", L"Olga"}}, 0);
    ASSERT_TRUE(screen);
    logonui::Tile& tile = *screen->tile;
    const CREDENTIAL_PROVIDER_FIELD_STATE H = CPFS_HIDDEN, S = CPFS_DISPLAY_IN_SELECTED_TILE, B = CPFS_DISPLAY_IN_BOTH;
    using States = std::vector<std::pair<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE>>;
    EXPECT_EQ(states_of(tile),
              (States{{0, B}, {1, H}, {2, S}, {3, H}, {4, S}, {5, H}, {6, H}, {7, H}, {8, H}, {9, S}, {10, S}}));
    EXPECT_EQ(tile.submit_adjacent(), 2u);
    tile.type(kFieldPassword, L"hunter2");
    tile.take_pushes();
    ASSERT_EQ(tile.check(true), S_OK);
    EXPECT_EQ(tile.state(2), H);
    EXPECT_EQ(tile.state(3), S);
    EXPECT_EQ(tile.submit_adjacent(), 3u);
    // The box pushes the password to both fields, the three states and the button.
    const std::vector<Push> pushes = tile.take_pushes();
    ASSERT_EQ(pushes.size(), 6u);
    EXPECT_EQ(pushes[0].text, L"hunter2");
    EXPECT_EQ(pushes[1].text, L"hunter2");
    EXPECT_EQ(pushes[3].field, 3u);
    EXPECT_EQ(pushes[3].state, S);
    EXPECT_EQ(pushes[5].kind, Push::kSubmitButton);
    EXPECT_EQ(pushes[5].adjacent, 3u);
    tiletest::expect_logon(tile.submit(), L"WS01", L"olga", L"hunter2");
}

TEST_F(TileFallback, TwoFactorStepByAvailableMethods) {
    folder_.write_config(methods_config());
    struct Case {
        const char* name;
        std::wstring user;
        std::vector<std::wstring> items;
        bool link;
        DWORD totp_index;  // the index that selects the authenticator
        DWORD missing_index;
    };
    const Case cases[] = {
        {"Telegram and authenticator", L"mira", {tile_text(IDS_TELEGRAM_ITEM), tile_text(IDS_TOTP_ITEM)}, true, 1, 2},
        {"authenticator only", L"tomas", {tile_text(IDS_TOTP_ITEM)}, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
        ASSERT_TRUE(screen);
        logonui::Tile& tile = *screen->tile;
        tile.type(kFieldUsername, c.user);
        tile.type(kFieldPassword, L"secret");
        EXPECT_FALSE(tile.submit().finished());
        EXPECT_EQ(tile.method_items(), c.items);
        EXPECT_EQ(tile.shown(kFieldSendCode), c.link);
        EXPECT_TRUE(tile.shown(kFieldOtp));
        EXPECT_EQ(tile.submit_adjacent(), static_cast<DWORD>(kFieldOtp));
        tile.type(kFieldOtp, L"12");
        tile.take_pushes();
        EXPECT_EQ(tile.choose_method(c.missing_index), E_INVALIDARG);
        ASSERT_EQ(tile.choose_method(c.totp_index), S_OK);
        EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_TOTP_PROMPT));
        EXPECT_EQ(tile.string(kFieldOtp), L"");
        EXPECT_EQ(tile.shown(kFieldSendCode), c.link);  // the link stays while Telegram is there
        // The code field is emptied, then the whole step is pushed in its fixed order.
        const std::vector<Push> pushes = tile.take_pushes();
        std::vector<std::pair<int, DWORD>> order;
        for (const Push& push : pushes) order.emplace_back(push.kind, push.field);
        const std::vector<std::pair<int, DWORD>> expected = {
            {Push::kString, 8},  {Push::kState, 1},       {Push::kState, 2},  {Push::kState, 3},  {Push::kState, 4},
            {Push::kState, 5},   {Push::kState, 7},       {Push::kState, 8},  {Push::kState, 6},  {Push::kState, 9},
            {Push::kString, 2},  {Push::kString, 3},      {Push::kString, 6}, {Push::kString, 7}, {Push::kString, 8},
            {Push::kString, 10}, {Push::kSubmitButton, 9}};
        EXPECT_EQ(order, expected);
        ASSERT_EQ(tile.click(kFieldSendCode), S_OK);  // with the authenticator chosen, no code is sent
        EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_TOTP_PROMPT));

        // Windows sends empty values for the hidden fields: they do not leave the step.
        EXPECT_EQ(tile.type(kFieldUsername, L""), S_OK);
        EXPECT_EQ(tile.type(kFieldPassword, L""), S_OK);
        EXPECT_TRUE(tile.shown(kFieldOtp));
        // A real change of the password does.
        EXPECT_EQ(tile.type(kFieldPassword, L"other"), S_OK);
        EXPECT_FALSE(tile.shown(kFieldOtp));
        EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_ENTER_PASSWORD));
    }
}

// Whoever stands at the logon screen types the name: a line break in it must not start a
// line of its own in the log, and a name that is no account is not written at all.
TEST_F(TileFallback, NameWithLineBreaksStaysOnOneLogLine) {
    folder_.write_config(config_text("true"));
    const std::string forged = "[2026-1-1 0:0:0] [CredentialProvider] [pid=1] Credential serialized for ivan";
    auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    const std::size_t before = tiletest::tile_log_texts().size();
    screen->tile->type(kFieldUsername, L"mallory\r\n" + logonui::widen(forged));
    const std::vector<std::string> texts = tiletest::tile_log_texts();
    ASSERT_GT(texts.size(), before);
    const std::string log = test::read_file(L"C:\\ProgramData\\KivRdp\\logs.txt");
    EXPECT_EQ(log.find("\n" + forged), std::string::npos);
    // A name that is no account is written by its length only, so its text is nowhere.
    const std::string length = "(unresolved name, length " + std::to_string(9 + forged.size()) + ")";
    std::size_t carrying = 0;
    for (std::size_t i = before; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].find("mallory"), std::string::npos) << texts[i];
        if (texts[i].find(length) != std::string::npos) ++carrying;
    }
    EXPECT_GE(carrying, 2u);  // "policy refreshed" and "username changed" at least
}

TEST_F(TileFallback, ModuleStaysLoadedWhileATileLives) {
    folder_.write_config(config_text("true"));
    auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->ui.can_unload_now(), S_FALSE);
    screen->ui.release_provider();
    EXPECT_EQ(screen->ui.can_unload_now(), S_FALSE);  // the tile alone holds it
    screen->tile.reset();
    EXPECT_EQ(screen->ui.can_unload_now(), S_OK);
    ICredentialProviderFilter* filter = nullptr;
    ASSERT_EQ(screen->ui.create_filter(&filter), S_OK);
    EXPECT_EQ(screen->ui.can_unload_now(), S_FALSE);
    filter->Release();
    EXPECT_EQ(screen->ui.can_unload_now(), S_OK);
}

TEST_F(TileFallback, TileTableAndFieldDescriptors) {
    folder_.write_config(config_text("true"));
    logonui::LogonUi ui;
    ASSERT_TRUE(ui.load(folder_.dll_path())) << narrow(ui.error());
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
        EXPECT_EQ(ui.set_scenario(c.scenario), S_OK);
        EXPECT_EQ(ui.set_users(std::vector<FakeUser>(c.users, FakeUser{L"olga", L"WS01\\olga", L"Olga"})), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.tile_count(&default_index), c.count);
        EXPECT_EQ(default_index, c.default_index);
    }
    // The last tile of a user array is the other-user tile.
    ui.set_scenario(CPUS_LOGON);
    ui.set_users({{L"olga", L"WS01\\olga", L"Olga"}, {L"ivan", L"WS01\\ivan", L"Ivan"}});
    std::optional<logonui::Tile> other = ui.tile_at(2);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->string(0), tile_text(IDS_OTHER_USER));
    EXPECT_TRUE(other->shown(kFieldUsername));
    EXPECT_EQ(other->string(kFieldStatus), tile_text(IDS_ENTER_USERNAME_AND_PASSWORD));
    EXPECT_FALSE(ui.tile_at(3));
    std::optional<logonui::Tile> listed = ui.tile_at(1);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->string(0), L"Ivan");
    EXPECT_FALSE(listed->shown(kFieldUsername));
    EXPECT_EQ(listed->string(kFieldStatus), tile_text(IDS_ENTER_PASSWORD));
    // The same index gives the same object until the cache is emptied.
    std::optional<logonui::Tile> again = ui.tile_at(1);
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
    } descriptors[] = {{0, CPFT_SMALL_TEXT, tile_text(IDS_TITLE)},
                       {2, CPFT_PASSWORD_TEXT, tile_text(IDS_PASSWORD_LABEL)},
                       {5, CPFT_COMBOBOX, tile_text(IDS_METHOD_LABEL)},
                       {6, CPFT_COMMAND_LINK, tile_text(IDS_SEND_LINK)},
                       {8, CPFT_PASSWORD_TEXT, tile_text(IDS_OTP_LABEL)},
                       {9, CPFT_SUBMIT_BUTTON, tile_text(IDS_SUBMIT_LABEL)},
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

// The credential dialog's package goes back in as a remote credential: the packing of one
// and the unpacking of the other agree, and the tile logs on with what the user typed.
TEST_F(TileFallback, CredentialUiPackageComesBackAsOneTile) {
    folder_.write_config(methods_config());
    auto dialog = open_screen(folder_, CPUS_CREDUI, {}, 0);
    ASSERT_TRUE(dialog);
    dialog->tile->type(kFieldUsername, L"WS01\\olga");
    dialog->tile->type(kFieldPassword, L"hunter2");
    SubmitResult packed = dialog->tile->submit();
    ASSERT_TRUE(packed.finished()) << narrow(packed.status_text.value_or(L""));
    ASSERT_FALSE(packed.block.empty());
    EXPECT_TRUE(IsEqualGUID(packed.provider, CLSID_KivRdpCredentialProvider));

    logonui::LogonUi logon;
    ASSERT_TRUE(logon.load(folder_.dll_path()));
    logon.set_scenario(CPUS_LOGON);
    logon.set_users({});
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION incoming{};
    incoming.ulAuthenticationPackage = packed.package;
    incoming.clsidCredentialProvider = packed.provider;
    incoming.cbSerialization = static_cast<ULONG>(packed.block.size());
    incoming.rgbSerialization = packed.block.data();
    ASSERT_EQ(logon.set_serialization(&incoming), S_OK);
    DWORD default_index = 7;
    ASSERT_EQ(logon.tile_count(&default_index), 1u);
    EXPECT_EQ(default_index, 0u);
    std::optional<logonui::Tile> tile = logon.tile_at(0);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->string(kFieldUsername), L"WS01\\olga");
    EXPECT_EQ(tile->string(kFieldPassword), L"hunter2");
    EXPECT_EQ(tile->select(), TRUE);  // olga needs no second factor: Windows logs on at once
    tiletest::expect_logon(tile->submit(), L"WS01", L"olga", L"hunter2");
}

// The harness program as scripts use it: its exit code per outcome and what it prints.
TEST_F(TileFallback, HarnessCommandLine) {
    const std::wstring harness = test::path_from_environment(L"KIV_LOGONUI_EXE");
    ASSERT_FALSE(harness.empty()) << "KIV_LOGONUI_EXE is not set";
    const std::wstring dll = folder_.dll_path();
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::wstring> arguments;
        DWORD exit_code;
        std::vector<std::string> printed;  // each must appear
    };
    const std::vector<Case> cases = {
        {"no command", config_text("true"), {}, 2, {"Usage:"}},
        {"an unknown option",
         config_text("true"),
         {L"signin", L"--dll", dll, L"--colour", L"red"},
         2,
         {"unknown option --colour"}},
        {"neither user option",
         config_text("true"),
         {L"signin", L"--dll", dll, L"--password", L"x"},
         2,
         {"give exactly one of --user and --listed-user"}},
        {"a DLL that is not there",
         config_text("true"),
         {L"signin", L"--dll", dll + L".missing", L"--user", L"ivan", L"--password", L"x"},
         3,
         {"LoadLibrary failed"}},
        {"fail open signs in",
         config_text("false"),
         {L"signin", L"--dll", dll, L"--user", L"CORP\\ivan", L"--password", L"Pa55word!", L"--scenario", L"unlock"},
         0,
         {"MessageType=7 (KerbWorkstationUnlockLogon)",
          "LogonDomainName: Length=8 MaximumLength=10 Buffer=+64 \"CORP\"",
          "UserName: Length=8 MaximumLength=10 Buffer=+74 \"ivan\"", "\"*********\" (masked)", "== exit code 0"}},
        {"fail closed wants a code",
         config_text("true"),
         {L"signin", L"--dll", dll, L"--user", L"ivan", L"--password", L"Pa55word!"},
         5,
         {narrow(tile_text(IDS_PRESS_SEND)), "a one-time code is needed"}},
        {"fail closed refuses a code it cannot check",
         config_text("true"),
         {L"signin", L"--dll", dll, L"--user", L"ivan", L"--password", L"Pa55word!", L"--code", L"123456"},
         1,
         {"not finished: " + narrow(tile_text(IDS_CODE_NOT_CHECKED))}},
        {"fail closed cannot send a code",
         config_text("true"),
         {L"signin", L"--dll", dll, L"--listed-user", L"WS01\\ivan", L"--password", L"Pa55word!", L"--code-from-bot",
          folder_.config_path() + L".none"},
         1,
         {"status: " + narrow(tile_text(IDS_CODE_REQUEST_FAILED))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder_.write_config(c.config);
        const test::ProgramRun run = test::run_program(harness, c.arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        for (const std::string& text : c.printed)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        EXPECT_EQ(run.out.find("Pa55word!"), std::string::npos);  // the password is never printed
    }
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
    void set(std::size_t offset, const void* value, std::size_t size) {
        std::memcpy(bytes.data() + offset, value, size);
    }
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
    ASSERT_TRUE(ui.load(folder_.dll_path())) << narrow(ui.error());
    ui.set_scenario(CPUS_LOGON);
    ui.set_users({{L"olga", L"WS01\\olga", L"Olga"}});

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
        ASSERT_EQ(ui.set_serialization(&serialization), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.tile_count(&default_index), 1u);
        EXPECT_EQ(default_index, 0u);
        std::optional<logonui::Tile> tile = ui.tile_at(0);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->string(kFieldUsername), c.shown_user);
        EXPECT_EQ(tile->select(), c.requires_code ? FALSE : TRUE);
        EXPECT_EQ(tile->string(kFieldStatus), c.requires_code ? tile_text(IDS_ENTER_CODE) : tile_text(IDS_SIGNING_IN));
        EXPECT_EQ(tile->shown(kFieldOtp), c.requires_code);
    }

    // A name the tile will not carry (olga, who needs no code, plus one such character):
    // no automatic logon, and nothing is packed when submitted.
    const std::pair<const char*, std::wstring> uncarriable[] = {
        {"U+0000", std::wstring(L"olga\0x", 6)}, {"U+202E", L"olga\x202E"}, {"a lone surrogate", L"olga\xD800"}};
    for (const auto& [what, user] : uncarriable) {
        SCOPED_TRACE(what);
        KerbBlock block(2, L"", user, L"Pa55word!");
        const auto serialization = block.serialization(static_cast<ULONG>(block.bytes.size()));
        ASSERT_EQ(ui.set_serialization(&serialization), S_OK);
        std::optional<logonui::Tile> tile = ui.tile_at(0);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->select(), FALSE);
        EXPECT_EQ(tile->string(kFieldStatus), tile_text(IDS_USERNAME_UNCARRIABLE));
        const SubmitResult result = tile->submit();
        EXPECT_FALSE(result.finished());
        EXPECT_TRUE(result.block.empty());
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
        ASSERT_EQ(ui.set_serialization(&accepted), S_OK);
        ASSERT_EQ(ui.tile_count(), 1u);
        KerbBlock bad(2, L"CORP", L"ivan", L"Pa55word!");
        const auto serialization = b.make(bad);
        EXPECT_EQ(ui.set_serialization(&serialization), S_OK);
        DWORD default_index = 7;
        EXPECT_EQ(ui.tile_count(&default_index), 2u);  // olga's tile and the other-user tile
        EXPECT_EQ(default_index, 0u);
    }
    EXPECT_EQ(ui.set_serialization(nullptr), S_OK);
    EXPECT_EQ(ui.tile_count(), 2u);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST_F(TileFallback, ServiceStoppedTheTileChecksAuthenticatorCodesItself) {
    // Fail-open, offline_totp absent (on): the authenticator users are still asked.
    folder_.write_config(offline_config("false", ""));
    const std::wstring code = current_code();
    const Attempt first = sign_in(folder_, L"tomas", {code});
    ASSERT_TRUE(first.asked);
    tiletest::expect_logon(first.result, L"", L"tomas", L"Pa55word!");

    // The same code at another logon screen: refused, whatever the fail-open setting.
    const Attempt again = sign_in(folder_, L"tomas", {code});
    ASSERT_TRUE(again.asked);
    EXPECT_FALSE(again.result.finished());
    EXPECT_TRUE(again.result.block.empty());
    EXPECT_EQ(status_of(again.result), tile_text(IDS_VERIFY_INVALID_CODE));

    // Wrong codes stop at the bound: after ten, not even the right code is checked.
    const std::vector<std::wstring> wrong(10, L"000000");
    std::vector<std::wstring> then_right = wrong;
    then_right.push_back(current_code());
    const Attempt held = sign_in(folder_, L"lena", then_right);
    ASSERT_TRUE(held.asked);
    EXPECT_FALSE(held.result.finished());
    EXPECT_EQ(status_of(held.result), tile_text(IDS_VERIFY_NO_ATTEMPTS));

    // A Telegram-only user is decided as before: fail-open lets the user in.
    const Attempt telegram = sign_in(folder_, L"ivan", {});
    EXPECT_FALSE(telegram.asked);
    EXPECT_TRUE(telegram.result.finished()) << narrow(status_of(telegram.result));

    const std::vector<std::string> texts = tiletest::tile_log_texts();
    EXPECT_GE(tiletest::count_starting_with(texts, "Offline TOTP: accepted for (unresolved name, length 5) row=2"), 1u);
    EXPECT_GE(tiletest::count_starting_with(texts, "Offline TOTP: replayed for (unresolved name, length 5) row=2"), 1u);
    EXPECT_GE(tiletest::count_starting_with(
                  texts, "Offline TOTP: wrong for (unresolved name, length 4) row=3 hold_seconds=30"),
              1u);
    EXPECT_GE(tiletest::count_starting_with(texts, "Offline TOTP: held for (unresolved name, length 4) row=3"), 1u);
}

// Directory mode with the service stopped: the record the service cached for the login
// decides, even where Windows cannot resolve the name (the domain away; Wine knows none).
TEST_F(TileFallback, ServiceStoppedDirectoryUsersGiveTheirAuthenticatorCodes) {
    folder_.write_config(R"({"global":{"enabled":true,"fail_closed":false},"directory":{"mode":true},)"
                         R"("per_user":{"1":{"id":1,"login":"KIVTEST\\nadia","user_id":"1","verified":false}}})");
    const std::string cache = std::string(R"({"version":1,"records":{"S-1-5-21-7-8-9-1300":{"at":)") +
                              std::to_string(unix_seconds_now()) +
                              R"(,"verdict":"usable","login":"KIVTEST\\nadia","row":{"login":"KIVTEST\\nadia",)"
                              R"("totp_secret":")" +
                              kOfflineSecret + R"(","verified":true},"steps":[0],"defaults":{}}}})";
    {
        const std::wstring path =
            folder_.config_path().substr(0, folder_.config_path().find_last_of(L'\\')) + L"\\directory-cache.json";
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"wb"), &std::fclose);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(cache.data(), 1, cache.size(), file.get()), cache.size());
    }
    const std::wstring code = current_code();
    // The file's own (unverified) row would let her in unasked under fail-open.
    const Attempt first = sign_in(folder_, L"KIVTEST\\nadia", {code});
    ASSERT_TRUE(first.asked);
    EXPECT_TRUE(first.result.finished()) << narrow(status_of(first.result));
    const Attempt again = sign_in(folder_, L"KIVTEST\\nadia", {code});
    ASSERT_TRUE(again.asked);
    EXPECT_FALSE(again.result.finished());
    EXPECT_EQ(status_of(again.result), tile_text(IDS_VERIFY_INVALID_CODE));
}

// A stored limit outside its range (a hand edit, an older command line) does not stop the
// offline check: it is used at its bound, and the tile's log says so.
TEST_F(TileFallback, AStoredLimitOutOfRangeIsUsedAtItsBoundAndNamed) {
    folder_.write_config(offline_config("true", R"(,"max_attempts":999)"));
    const Attempt attempt = sign_in(folder_, L"tomas", {current_code()});
    ASSERT_TRUE(attempt.asked);
    tiletest::expect_logon(attempt.result, L"", L"tomas", L"Pa55word!");
    EXPECT_GE(tiletest::count_starting_with(tiletest::tile_log_texts(),
                                            "Offline TOTP: stored settings out of range: max_attempts 999 read as 20"),
              1u);
}

TEST_F(TileFallback, WithOfflineTotpOffTheStoppedServiceIsDecidedAsBefore) {
    struct Case {
        const char* name;
        const char* fail_closed;
        bool asked;
        const wchar_t* status;  // after a right code, when asked
    };
    const Case cases[] = {
        {"fail-open lets the user in without a code", "false", false, nullptr},
        {"fail-closed cannot check the code", "true", true, tile_text(IDS_CODE_NOT_CHECKED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder_.write_config(offline_config(c.fail_closed, R"(,"offline_totp":false)"));
        const Attempt attempt = sign_in(folder_, L"tomas", {current_code()});
        EXPECT_EQ(attempt.asked, c.asked);
        if (c.asked) {
            EXPECT_FALSE(attempt.result.finished());
            EXPECT_EQ(status_of(attempt.result), c.status);
        } else {
            EXPECT_TRUE(attempt.result.finished());
        }
    }
}

}  // namespace
}  // namespace kiv

}  // namespace kiv::tile
