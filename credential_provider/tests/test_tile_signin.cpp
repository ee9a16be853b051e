// The installed DLL driven as the logon screen drives it, against the auth service in
// console mode on the real pipe and the fake Telegram Bot API: a whole sign-in, the texts
// of a sign-in in their real order, and the names that must never reach a logon without
// the second factor.
#include <windows.h>

#include <gtest/gtest.h>

#include "kiv/totp.h"

#include <functional>
#include <string>
#include <vector>

#include "fake_bot.h"
#include "json.h"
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

// The link carries the first text until a send has been asked for and the second from then on. A
// later refused send or a stopped service does not turn it back.
const std::wstring kSendLink = tile_text(IDS_SEND_LINK);
const std::wstring kResendLink = tile_text(IDS_RESEND_LINK);

// ivan needs a second factor (listed, verified, Telegram through the fake bot); olga has
// a row but is not listed, so she needs none.
Json signin_config(const std::string& token, bool fail_closed) {
    Json config = Json::object();
    config["global"]["enabled"] = true;
    config["global"]["fail_closed"] = fail_closed;
    // The status test clicks the link several times within moments and expects a result from each
    // click, so no wait between sends may apply.
    config["global"]["resend_cooldown_sec"] = 0;
    config["rules"]["enabled_users"].push_back("ivan");
    // The key in per_user is the id as text and the id field is the same value as a number, so "2"
    // is stored as 2. Both rows carry the same bot token, so messages counted by token are not
    // split between ivan and olga.
    const auto add_row = [&](const char* id, const char* login, const char* chat) {
        Json& row = config["per_user"][id];
        row["id"] = std::stoi(id);
        row["login"] = login;
        row["bot_token"] = token;
        row["user_id"] = chat;
        row["verified"] = true;
    };
    add_row("1", "ivan", "123456789");
    add_row("2", "olga", "987654321");
    config["next_user_id"] = 3;
    fakebot::use_fake_bot(config);
    return config;
}

// Gives one entry for each message recorded under the token, so the tests use its size as the
// number of sends tried. A send the fake bot refuses is counted too, as the check on failing_token
// shows.
std::vector<std::string> delivered_codes(const std::string& token) {
    std::vector<std::string> codes;
    for (const Json& message : fakebot::messages_for_token(token)) {
        codes.push_back(fakebot::code_in_message(json_string(message, "text", "")));
    }
    return codes;
}

// gtest builds a new fixture for each test, so a test may rewrite the config or stop the service
// without touching the next one. SetUp writes the config before it starts the service, and a
// failed ASSERT there keeps the test body from running. Members are destroyed in reverse order, so
// service_ goes before folder_.
class TileSignin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.copied()) << "KIV_CP_DLL is not set or cannot be copied";
        use_config(signin_config(token_, true));
        ASSERT_TRUE(service_.start()) << "the service did not start in console mode";
    }
    void use_config(const Json& config) { folder_.write_config(config.dump()); }

    std::string token_ = fakebot::token("tile");
    tiletest::DllFolder folder_;
    tiletest::ConsoleService service_;
};

// A code the running service accepted is in the record the tile checks once the service
// has stopped: it cannot sign in a second time there.
TEST_F(TileSignin, ACodeTheServiceAcceptedIsRefusedByTheTileOnceItStops) {
    const std::string secret = "GEZDGNBVGY3TQOJQ";
    Json config = signin_config(token_, true);
    Json& row = config["per_user"]["3"];
    row["id"] = 3;
    row["login"] = "tomas";
    row["totp_secret"] = secret;
    row["verified"] = true;
    config["rules"]["enabled_users"].push_back("tomas");
    use_config(config);
    std::string typed;
    // The code is worked out once from the same secret that is in the row, and that one string is
    // reused. Working it out again for the second submit could give a different code, and then a
    // replay would not be what is tested.
    ASSERT_TRUE(totp_code_at(secret, unix_seconds_now(), typed));
    const std::wstring code = logonui::widen(typed);

    const auto submit_code = [&]() {
        auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
        EXPECT_TRUE(screen);
        logonui::Tile& tile = *screen->tile;
        tile.type(kFieldUsername, L"tomas");
        tile.type(kFieldPassword, L"Pa55word!");
        // The password alone must not finish the sign-in. It only moves the tile to the step where
        // the code field is shown.
        EXPECT_FALSE(tile.submit().finished());
        EXPECT_TRUE(tile.shown(kFieldOtp));
        tile.type(kFieldOtp, code);
        return tile.submit();
    };
    const SubmitResult by_service = submit_code();
    tiletest::expect_logon(by_service, L"", L"tomas", L"Pa55word!");

    service_.stop();
    const SubmitResult offline = submit_code();
    EXPECT_FALSE(offline.finished());
    EXPECT_TRUE(offline.block.empty());
    EXPECT_EQ(offline.status_text, std::optional<std::wstring>(tile_text(IDS_VERIFY_INVALID_CODE)));
    // The status text is the one a wrong code gets, so only this log line proves that the code was
    // recognised as used. The name appears by its length alone, 5 for tomas, next to the row id.
    EXPECT_EQ(tiletest::count_starting_with(tiletest::tile_log_texts(),
                                            "Offline TOTP: replayed for (unresolved name, length 5) row=3"),
              1u);
}

TEST_F(TileSignin, TelegramCodeFromTheBotSignsIn) {
    auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    logonui::Tile& tile = *screen->tile;
    EXPECT_EQ(tile.string(0), tile_text(IDS_OTHER_USER));
    ASSERT_EQ(tile.type(kFieldUsername, L"CORP\\ivan"), S_OK);
    ASSERT_EQ(tile.type(kFieldPassword, L"Pa55word!"), S_OK);

    SubmitResult first = tile.submit();
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_FALSE(first.finished());
    EXPECT_TRUE(first.block.empty());
    EXPECT_EQ(first.status_text, std::optional<std::wstring>(tile_text(IDS_PRESS_SEND)));
    EXPECT_EQ(tile.string(0), L"CORP\\ivan");  // the two-factor step names the user
    EXPECT_FALSE(tile.shown(kFieldUsername));
    EXPECT_FALSE(tile.shown(kFieldPassword));
    EXPECT_TRUE(tile.shown(kFieldSendCode));
    EXPECT_TRUE(tile.shown(kFieldOtp));
    // Only the Telegram item is offered, because ivan's row has no totp_secret.
    EXPECT_EQ(tile.method_items(), std::vector<std::wstring>{tile_text(IDS_TELEGRAM_ITEM)});

    ASSERT_EQ(tile.click(kFieldSendCode), S_OK);
    EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_CODE_SENT));
    EXPECT_EQ(tile.string(kFieldSendCode), kResendLink);
    // The code is read from what the fake bot received, so the test depends on a real trip from
    // the tile through the service to the bot. Exactly one message means the password submit sent
    // nothing by itself.
    const std::vector<std::string> codes = delivered_codes(token_);
    ASSERT_EQ(codes.size(), 1u);

    ASSERT_EQ(tile.type(kFieldOtp, logonui::widen(codes[0])), S_OK);
    const SubmitResult second = tile.submit();
    ASSERT_TRUE(second.finished()) << narrow(second.status_text.value_or(L""));
    EXPECT_EQ(second.icon, CPSI_SUCCESS);
    EXPECT_EQ(second.status_text, std::optional<std::wstring>(tile_text(IDS_SIGNING_IN)));
    EXPECT_TRUE(IsEqualGUID(second.provider, CLSID_KivRdpCredentialProvider));
    const logonui::KerberosLogon logon =
        logonui::decode_kerberos_logon(second.block.data(), static_cast<ULONG>(second.block.size()));
    ASSERT_TRUE(logon.valid) << narrow(logon.error);
    // 2 is KerbInteractiveLogon, the message type for a fresh logon. The unlock test below expects
    // 7 instead.
    EXPECT_EQ(logon.message_type, 2u);
    EXPECT_EQ(logon.domain.text, L"CORP");
    EXPECT_EQ(logon.user.text, L"ivan");
    EXPECT_EQ(logon.password.text, L"Pa55word!");  // protection is unavailable under Wine
    // The strings follow the fixed part of the 64-bit structure: 8 bytes for the type with its
    // padding, three UNICODE_STRINGs of 16 bytes and an 8-byte LUID, which makes 64. The domain
    // comes first.
    EXPECT_EQ(logon.domain.offset, 64u);

    // 0xC000006D is STATUS_LOGON_FAILURE: the logon itself is reported as failed after the code
    // was accepted. The tile must then start over from the password, and its log gives only the
    // length of the name, 9 for CORP\ivan.
    EXPECT_EQ(tile.report(static_cast<LONG>(0xC000006D), 0), S_OK);
    EXPECT_FALSE(tile.shown(kFieldOtp));  // back in the password step
    EXPECT_EQ(tiletest::count_starting_with(
                  tiletest::tile_log_texts(),
                  "ReportResult username=(unresolved name, length 9) status=0xC000006D substatus=0x00000000"),
              1u);
}

// One tile goes through all the steps, so each step begins in the state the step before left
// behind. Moving, adding or removing a step changes the texts expected after it and may change the
// send counts at the end.
TEST_F(TileSignin, StatusTextsInTheOrderOfASignIn) {
    auto screen = open_screen(folder_, CPUS_LOGON, {}, 0);
    ASSERT_TRUE(screen);
    logonui::Tile& tile = *screen->tile;
    const std::string failing_token = fakebot::token("status403");
    const auto submit_code = [&](const std::wstring& code) {
        tile.type(kFieldOtp, code);
        EXPECT_FALSE(tile.submit().finished());
        EXPECT_EQ(tile.string(kFieldOtp), L"");  // a refused code is cleared
    };

    struct Step {
        const char* action;
        std::function<void()> act;
        std::wstring status;  // field 10 afterwards
        std::wstring link;    // field 6 afterwards
    };
    // Taken in this order; the texts are what the user sees after each action. The
    // failures after a success text must replace it, never keep it.
    const std::vector<Step> steps = {
        {"type name and password",
         [&] {
             tile.type(kFieldUsername, L"ivan");
             tile.type(kFieldPassword, L"secret");
         },
         tile_text(IDS_ENTER_PASSWORD), kSendLink},
        {"submit without a code", [&] { EXPECT_FALSE(tile.submit().finished()); }, tile_text(IDS_PRESS_SEND),
         kSendLink},
        {"click the link", [&] { tile.click(kFieldSendCode); }, tile_text(IDS_CODE_SENT), kResendLink},
        {"submit without a code", [&] { EXPECT_FALSE(tile.submit().finished()); }, tile_text(IDS_ENTER_CODE_OR_RESEND),
         kResendLink},
        {"click the link, Telegram refuses",
         [&] {
             // The token is swapped while the service keeps running, so the next send must use the
             // new config. It is put back at once, because later clicks have to reach token_ for
             // the final counts to hold.
             use_config(signin_config(failing_token, true));
             tile.click(kFieldSendCode);
             use_config(signin_config(token_, true));
         },
         tile_text(IDS_TELEGRAM_SEND_FAILED), kResendLink},
        {"submit a wrong code", [&] { submit_code(L"000000"); }, tile_text(IDS_VERIFY_INVALID_CODE), kResendLink},
        {"submit a code that is not digits", [&] { submit_code(L"12ab56"); }, tile_text(IDS_VERIFY_INVALID_FORMAT),
         kResendLink},
        {"click the link", [&] { tile.click(kFieldSendCode); }, tile_text(IDS_CODE_RESENT), kResendLink},
        {"submit a code, the service is gone",
         [&] {
             // ivan has no totp_secret, so with the service stopped there is nothing to check the
             // code against. The text must say that it was not checked, not that it was wrong.
             service_.stop();
             submit_code(L"123456");
         },
         tile_text(IDS_CODE_NOT_CHECKED), kResendLink},
        {"click the link, the service is back",
         [&] {
             // A failed ASSERT inside this lambda leaves only the lambda. The loop still goes on
             // to compare the texts for this step.
             ASSERT_TRUE(service_.start());
             tile.click(kFieldSendCode);
         },
         tile_text(IDS_CODE_RESENT), kResendLink},
        {"click the link, the service is gone",
         [&] {
             service_.stop();
             tile.click(kFieldSendCode);
         },
         tile_text(IDS_CODE_REQUEST_FAILED), kResendLink},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.action);
        step.act();
        EXPECT_EQ(tile.string(kFieldStatus), step.status);
        EXPECT_EQ(tile.string(kFieldSendCode), step.link);
        // The first step is still in the password step, where there is no code field. It is
        // recognised by its exact action text, so the two strings must be changed together.
        EXPECT_TRUE(tile.shown(kFieldOtp) || std::string(step.action) == "type name and password");
        // What the screen shows is what was pushed last.
        const std::optional<std::wstring> pushed = tile.last_pushed_string(kFieldStatus);
        // A step may push no status at all, and then only the field's own value is compared.
        if (pushed) {
            EXPECT_EQ(*pushed, step.status);
        }
        // Takes away this step's pushes, so that the next step cannot pass or fail on a text
        // pushed earlier.
        tile.take_pushes();
    }
    EXPECT_EQ(delivered_codes(failing_token).size(), 1u);  // the refused send was tried
    // Three clicks got through: the first send, the resend after the malformed code and the one
    // after the service came back. The click with the failing token is counted apart, and the last
    // click found no service.
    EXPECT_EQ(delivered_codes(token_).size(), 3u);
}

// The harness program as the demo and the setup's whole-system test run it: the code read
// from the fake bot signs in; a wrong code typed after a real send is refused.
TEST_F(TileSignin, HarnessProgramSignsInWithTheCodeFromTheBot) {
    const std::wstring harness = test::path_from_environment(L"KIV_LOGONUI_EXE");
    ASSERT_FALSE(harness.empty()) << "KIV_LOGONUI_EXE is not set";
    const std::wstring requests = fakebot::state_dir() + L"\\requests.jsonl";
    struct Case {
        const char* name;
        std::vector<std::wstring> extra;
        DWORD exit_code;
        std::vector<std::string> printed;
    };
    const std::vector<Case> cases = {
        {"the delivered code",
         {},
         0,
         {"KIV-RDP code", "logon returned: " + logonui::narrow(tile_text(IDS_SIGNING_IN)),
          "UserName: Length=8 MaximumLength=10 Buffer=+74 \"ivan\"",
          "Password: Length=18 MaximumLength=20 Buffer=+84 \"*********\" (masked)"}},
        {"a wrong code after the send",
         {L"--code", L"000000"},
         1,
         {"KIV-RDP code", "not finished: " + logonui::narrow(tile_text(IDS_VERIFY_INVALID_CODE))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> arguments = {L"signin",     L"--dll",       folder_.dll_path(),    L"--user",
                                               L"CORP\\ivan", L"--password",  L"Pa55word!",          L"--code-from-bot",
                                               requests,      L"--bot-token", logonui::widen(token_)};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        // Messages from the first case are still recorded when the second runs, so each case
        // checks for one more than before instead of a fixed total.
        const std::size_t sent_before = delivered_codes(token_).size();
        const test::ProgramRun run = test::run_program(harness, arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        for (const std::string& text : c.printed)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        // The password is passed on the command line but must not appear anywhere in the output,
        // whether the sign-in finishes or not.
        EXPECT_EQ(run.out.find("Pa55word!"), std::string::npos);
        EXPECT_EQ(delivered_codes(token_).size(), sent_before + 1);
    }
}

// With fail_closed off, a name the service cannot answer for would once have gone through
// the fallback and logged ivan on without a code. Each case must end at the second factor
// (or with the name refused), never with a logon.
TEST_F(TileSignin, NamesThatOnceBypassedTheSecondFactor) {
    use_config(signin_config(token_, false));
    struct Case {
        const char* name;
        std::vector<FakeUser> users;
        DWORD tile;
        std::vector<std::wstring> typed_names;  // in order; empty for a listed tile
        bool refused_name;
    };
    // The blanks are at the end, so this name must still be taken as ivan and reach the second
    // factor in spite of its 70004 characters.
    const std::wstring padded = L"ivan" + std::wstring(70000, L' ');
    // The final x puts the 600 blanks inside the name, so dropping trailing blanks cannot shorten
    // its 605 characters. It must be refused, not cut down to ivan or to some other name.
    const std::wstring over_limit = L"ivan" + std::wstring(600, L' ') + L"x";
    const std::vector<Case> cases = {
        {"a tab after the name", {}, 0, {L"ivan\t"}, false},
        {"spaces past the line limit", {}, 0, {padded}, false},
        {"a name longer than the tile takes", {}, 0, {over_limit}, true},
        {"a listed user's tile told of an empty and then another name",
         {{L"ivan", L"WS01\\ivan", L"Ivan"}},
         0,
         {L"", L"olga"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = open_screen(folder_, CPUS_LOGON, c.users, c.tile);
        ASSERT_TRUE(screen);
        logonui::Tile& tile = *screen->tile;
        // The call succeeds even for a name the tile refuses or ignores. The refusal shows only in
        // the status text after the submit, and the ignored update only in the log.
        for (const std::wstring& name : c.typed_names) EXPECT_EQ(tile.type(kFieldUsername, name), S_OK);
        tile.type(kFieldPassword, L"secret");
        const SubmitResult result = tile.submit();
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_FALSE(result.finished());
        EXPECT_TRUE(result.block.empty());
        if (c.refused_name) {
            EXPECT_EQ(result.status_text, std::optional<std::wstring>(tile_text(IDS_USERNAME_TOO_LONG)));
            // Clicking the link must not get past the refusal: the text stays, and the check after
            // the loop shows that no code was sent.
            EXPECT_EQ(tile.click(kFieldSendCode), S_OK);
            EXPECT_EQ(tile.string(kFieldStatus), tile_text(IDS_USERNAME_TOO_LONG));
        } else {
            EXPECT_EQ(result.status_text, std::optional<std::wstring>(tile_text(IDS_PRESS_SEND)));
            EXPECT_TRUE(tile.shown(kFieldOtp));
            // A method on offer means the odd spelling was matched to ivan's row. A code step with
            // no method would also stop the logon, but it would lock ivan out.
            EXPECT_TRUE(tile.shown(kFieldMethod));
            EXPECT_FALSE(tile.shown(kFieldNoMethod));
        }
    }
    EXPECT_TRUE(delivered_codes(token_).empty());
    // The listed tile was told two names, the empty one and olga, and each must leave a line in
    // the log.
    EXPECT_GE(tiletest::count_starting_with(tiletest::tile_log_texts(), "ignored username update on listed-user tile"),
              2u);
}

// The listed user's tile signs in as that user, whatever field 1 was told.
TEST_F(TileSignin, ListedTilePacksItsOwnUser) {
    auto screen = open_screen(folder_, CPUS_UNLOCK_WORKSTATION, {{L"ivan", L"WS01\\ivan", L"Ivan"}}, 0);
    ASSERT_TRUE(screen);
    logonui::Tile& tile = *screen->tile;
    // The third value of the fake user is the name shown on the tile. The second, WS01\ivan, is
    // the one that ends up in the logon, split at the backslash into domain and user.
    EXPECT_EQ(tile.string(0), L"Ivan");
    EXPECT_FALSE(tile.shown(kFieldUsername));
    // The name field is hidden on this tile, but a value can still be pushed into it. The code
    // request and the packed logon below must both ignore it.
    tile.type(kFieldUsername, L"olga");
    tile.type(kFieldPassword, L"secret");
    EXPECT_FALSE(tile.submit().finished());
    tile.click(kFieldSendCode);
    const std::vector<std::string> codes = delivered_codes(token_);
    ASSERT_EQ(codes.size(), 1u);
    tile.type(kFieldOtp, logonui::widen(codes[0]));
    const SubmitResult result = tile.submit();
    ASSERT_TRUE(result.finished()) << narrow(result.status_text.value_or(L""));
    const logonui::KerberosLogon logon =
        logonui::decode_kerberos_logon(result.block.data(), static_cast<ULONG>(result.block.size()));
    ASSERT_TRUE(logon.valid);
    // 7 is KerbWorkstationUnlockLogon, which follows from opening the screen with
    // CPUS_UNLOCK_WORKSTATION.
    EXPECT_EQ(logon.message_type, 7u);
    EXPECT_EQ(logon.domain.text, L"WS01");
    EXPECT_EQ(logon.user.text, L"ivan");
}

}  // namespace
}  // namespace kiv

}  // namespace kiv::tile
