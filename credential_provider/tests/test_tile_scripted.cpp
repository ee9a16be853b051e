// The tile in this process against a scripted service on a pipe of its own: exactly which
// name each request carries and which name is packed, and the tile's reaction to answers
// the real service gives only in rare moments (a send throttled by the cooldown).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "kiv/text.h"
#include "kiv/event_log.h"
#include "local_policy.h"
#include "logon_ui.h"
#include "password_check.h"
#include "provider.h"
#include "serialization.h"
#include "local_groups.h"
#include "service_pipe.h"
#include "tile_fields.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

using kiv::logonui::FakeUser;
using kiv::logonui::SubmitResult;

// The value of "username" in a request line (escapes kept as sent).
std::string user_of(const std::string& request) {
    const std::string key = "\"username\":\"";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return "<none>";
    std::size_t end = at + key.size();
    while (end < request.size() && request[end] != '"') end += request[end] == '\\' ? 2 : 1;
    return request.substr(at + key.size(), end - at - key.size());
}

std::string action_of(const std::string& request) {
    for (const char* action : {"GetPolicy", "RequestOtp", "VerifyOtp"}) {
        if (request.find(std::string("\"action\":\"") + action + "\"") != std::string::npos) return action;
    }
    return "?";
}

std::string challenge_of(const std::string& request) {
    const std::string key = "\"challenge_id\":\"";
    const std::size_t at = request.find(key);
    return at == std::string::npos ? "" : request.substr(at + key.size(), 36);
}

// A service that asks for a Telegram code, sends it, and calls every code checked wrong.
std::optional<std::string> required_with_telegram_wrong_codes(const std::string& request) {
    const std::string action = action_of(request);
    if (action == "GetPolicy") return std::string("{\"required\":true,\"telegramConfigured\":true}\n");
    if (action == "RequestOtp") return std::string("{\"required\":true,\"status\":\"sent\",\"ttl\":90}\n");
    return std::string("{\"ok\":false,\"reason\":\"invalid_code\"}\n");
}

class TileScripted : public ::testing::Test {
protected:
    void open(const cptest::ScriptedPipeServer& server, const std::vector<FakeUser>& users, DWORD index) {
        open_on(server.name(), users, index);
    }
    void open_on(const std::wstring& pipe_name, const std::vector<FakeUser>& users, DWORD index) {
        PipeSettings settings;
        settings.pipe_name = pipe_name;
        tile_.reset();
        pipe_.reset();  // the earlier setter restores what it replaced before the next one sets
        pipe_ = std::make_unique<TestOnlyScopedPipeSettings>(settings);
        ui_.use(new KivCredentialProvider());
        ASSERT_EQ(ui_.set_scenario(CPUS_LOGON), S_OK);
        ASSERT_EQ(ui_.set_users(users), S_OK);
        tile_ = ui_.tile_at(index);
        ASSERT_TRUE(tile_);
    }

    TestOnlyScopedLocalGroupQuery groups_{[](const std::wstring&) { return LocalGroupAnswer{0, {L"Users"}}; }};
    cptest::UndecidingWorld world_;
    cptest::CapturedLog log_;
    std::unique_ptr<TestOnlyScopedPipeSettings> pipe_;
    kiv::logonui::LogonUi ui_;
    std::optional<kiv::logonui::Tile> tile_;
};

// Whatever the name field was told, each request names the user that is packed.
TEST_F(TileScripted, TheNameAskedAboutIsTheNamePacked) {
    cptest::ScriptedPipeServer server([](const std::string&) -> std::optional<std::string> {
        return std::string("{\"required\":false,\"telegramConfigured\":false}\n");
    });
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::vector<FakeUser> users;
        std::vector<std::wstring> typed;
        std::string asked;         // in every request after the typing
        std::wstring packed_user;  // UserName of the logon
        std::wstring packed_domain = L"";
    };
    const std::vector<Case> cases = {
        {"a tab after the name", {}, {L"ivan\t"}, "ivan", L"ivan"},
        {"spaces around a domain name", {}, {L"  CORP\\ivan  "}, "CORP\\\\ivan", L"ivan", L"CORP"},
        {"a quote in the name", {}, {L"iv\"an"}, "iv\\\"an", L"iv\"an"},
        {"a listed tile told of other names",
         {{L"ivan", L"WS01\\ivan", L"Ivan"}},
         {L"", L"olga", L"\tolga"},
         "WS01\\\\ivan",
         L"ivan",
         L"WS01"},
        // On a domain member with a local root and CORP\root: the account the name resolves to
        // is asked about and packed with its domain, never the bare text with an empty domain.
        {"a bare name of a local account", {}, {L"root"}, "PC01\\\\root", L"root", L"PC01"},
        {"a dot name", {}, {L".\\root"}, "PC01\\\\root", L"root", L"PC01"},
        {"a user principal name", {}, {L"Zed@corp.example"}, "CORP\\\\zed", L"zed", L"CORP"},
        {"the domain namesake", {}, {L"corp\\ROOT"}, "CORP\\\\root", L"root", L"CORP"},
    };
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            if (typed == L"root" || typed == L".\\root") return kiv::ResolvedAccount{L"PC01", L"root", L"S-1-5-21-9-1"};
            if (typed == L"corp\\ROOT") return kiv::ResolvedAccount{L"CORP", L"root", L"S-1-5-21-1-2"};
            if (typed == L"Zed@corp.example") return kiv::ResolvedAccount{L"CORP", L"zed", L"S-1-5-21-1-3"};
            return std::nullopt;
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(server, c.users, 0);
        const std::size_t before = server.requests().size();
        for (const std::wstring& name : c.typed) EXPECT_EQ(tile_->type(kFieldUsername, name), S_OK);
        tile_->type(kFieldPassword, L"secret");
        const SubmitResult result = tile_->submit();
        ASSERT_TRUE(result.finished());
        const auto logon =
            kiv::logonui::decode_kerberos_logon(result.block.data(), static_cast<ULONG>(result.block.size()));
        EXPECT_EQ(logon.user.text, c.packed_user);
        EXPECT_EQ(logon.domain.text, c.packed_domain);
        const std::vector<std::string> requests = server.requests();
        ASSERT_GT(requests.size(), before);
        for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(user_of(requests[i]), c.asked) << requests[i];
    }
}

// An exempt account's sign-in is written to the log once, when the logon is handed over,
// however many times the name was asked about while it was typed.
TEST_F(TileScripted, AnExemptSignInIsLoggedOnceAtTheLogon) {
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            // As Windows does, the account's own DOMAIN\name resolves to it as well.
            if (typed == L"svc-backup" || typed == L"CORP\\svc-backup") {
                return kiv::ResolvedAccount{L"CORP", L"svc-backup", L"S-1-5-21-1-2-3-2001"};
            }
            return std::nullopt;
        });
    struct Case {
        const char* what;
        std::string answer;
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {"exempt", R"({"required":false,"exempt":true,"telegramConfigured":false})", 1},
        {"not required, not exempt", R"({"required":false,"telegramConfigured":false})", 0},
        {"exempt given as text", R"({"required":false,"exempt":"true","telegramConfigured":false})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cptest::ScriptedPipeServer server(
            [&](const std::string&) -> std::optional<std::string> { return c.answer + "\n"; });
        ASSERT_TRUE(server.ok());
        open(server, {}, 0);
        const std::size_t before = log_.count("Policy exempt: ");
        for (const wchar_t* typed : {L"s", L"sv", L"svc", L"svc-backup"}) {
            EXPECT_EQ(tile_->type(kFieldUsername, typed), S_OK);
        }
        tile_->type(kFieldPassword, L"secret");
        ASSERT_GE(server.requests().size(), 4u);
        EXPECT_EQ(log_.count("Policy exempt: "), before) << "logged while typing";
        ASSERT_TRUE(tile_->submit().finished());
        EXPECT_EQ(log_.count("Policy exempt: CORP\\svc-backup signs in without a second factor"), before + c.lines);
    }

    // No service at all: the tile's own decision spares the account and logs it the same way.
    cptest::write_file_bytes(world_.config(), R"({"global":{"enabled":true,"require_for_all_users":true},)"
                                              R"("rules":{"exempt_users":["CORP\\svc-backup"]}})");
    open_on(L"\\\\.\\pipe\\kivcp-test-absent-" + kiv::test::unique_suffix(), {}, 0);
    const std::size_t before = log_.count("Policy exempt: ");
    for (const wchar_t* typed : {L"s", L"svc", L"svc-backup"}) EXPECT_EQ(tile_->type(kFieldUsername, typed), S_OK);
    tile_->type(kFieldPassword, L"secret");
    EXPECT_EQ(log_.count("Policy exempt: "), before) << "logged while typing";
    ASSERT_TRUE(tile_->submit().finished());
    EXPECT_EQ(log_.count("Policy exempt: CORP\\svc-backup signs in without a second factor"), before + 1);
    EXPECT_TRUE(log_.contains("local fallback for CORP\\svc-backup required=0")) << log_.text();
}

// Names that leave nobody to log on are refused, whatever the policy says.
TEST_F(TileScripted, NamesWithoutAUserAreRefused) {
    cptest::ScriptedPipeServer server(
        [](const std::string&) -> std::optional<std::string> { return std::string("{\"required\":false}\n"); });
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::wstring typed;
        bool asked;  // the service was asked about it
    };
    const Case cases[] = {
        {"nothing typed", L"", false},
        {"only white space", L" \t ", false},
        {"a domain and nothing after the separator", L"CORP\\", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(server, {}, 0);
        const std::size_t before = server.requests().size();
        tile_->type(kFieldUsername, c.typed);
        tile_->type(kFieldPassword, L"secret");
        const SubmitResult result = tile_->submit();
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_FALSE(result.finished());
        EXPECT_TRUE(result.block.empty());
        EXPECT_EQ(result.icon, CPSI_ERROR);
        EXPECT_EQ(result.status_text, std::optional<std::wstring>(tile_text(IDS_USERNAME_REQUIRED)));
        EXPECT_EQ(server.requests().size() > before, c.asked);
    }
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    EXPECT_EQ(tile_->get()->GetSerialization(&response, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
}

// A name holding a character that would hide, reorder or end text, or a lone surrogate (which
// has no UTF-8 form), is refused on the tile: never sent, never packed.
TEST_F(TileScripted, NamesTheTileWillNotCarryAreRefused) {
    cptest::ScriptedPipeServer server(
        [](const std::string&) -> std::optional<std::string> { return std::string("{\"required\":false}\n"); });
    ASSERT_TRUE(server.ok());
    const std::wstring refused = tile_text(IDS_USERNAME_UNCARRIABLE);
    const std::pair<const char*, std::wstring> cases[] = {
        // (U+0000 cannot be typed: the field's text ends there. It comes with a remote credential.)
        {"zero width space", L"ivan\x200B"},
        {"right-to-left override", L"\x202Eivan"},
        {"isolate",
         L"iv\x2066"
         L"an"},
        {"byte-order mark", L"\xFEFFivan"},
        {"line separator", L"ivan\x2028x"},
        {"lone high surrogate", L"ivan\xD800"},
        {"lone low surrogate", L"\xDC00ivan"},
    };
    for (const auto& [what, name] : cases) {
        SCOPED_TRACE(what);
        open(server, {}, 0);
        const std::size_t before = server.requests().size();
        EXPECT_EQ(tile_->type(kFieldUsername, name), S_OK);
        EXPECT_EQ(tile_->string(kFieldStatus), refused);
        tile_->type(kFieldPassword, L"secret");
        tile_->click(kFieldSendCode);
        EXPECT_EQ(tile_->string(kFieldStatus), refused);
        const SubmitResult result = tile_->submit();
        EXPECT_FALSE(result.finished());
        EXPECT_TRUE(result.block.empty());
        EXPECT_EQ(result.status_text, std::optional<std::wstring>(refused));
        EXPECT_EQ(server.requests().size(), before) << "the service was asked about it";
    }
    // The log names the refused name escaped, on one line.
    EXPECT_FALSE(log_.contains(std::string("ivan\xE2\x80\x8B")));
}

// Windows refused the logon (a wrong password): the next attempt has a challenge of its own,
// and the screen does not speak of the code sent for the last one.
TEST_F(TileScripted, ANewAttemptDoesNotShowTheLastAttemptsCodeSent) {
    cptest::ScriptedPipeServer server([](const std::string& request) -> std::optional<std::string> {
        if (request.find("\"RequestOtp\"") != std::string::npos)
            return std::string("{\"ok\":true,\"status\":\"sent\"}\n");
        if (request.find("\"VerifyOtp\"") != std::string::npos) return std::string("{\"ok\":true}\n");
        return std::string("{\"required\":true,\"telegramConfigured\":true}\n");
    });
    ASSERT_TRUE(server.ok());
    open(server, {}, 0);
    tile_->type(kFieldUsername, L"ivan");
    tile_->type(kFieldPassword, L"wrong");
    tile_->click(kFieldSendCode);
    ASSERT_EQ(tile_->string(kFieldStatus), tile_text(IDS_CODE_SENT));
    tile_->type(kFieldOtp, L"123456");
    ASSERT_TRUE(tile_->submit().finished());
    EXPECT_EQ(tile_->report(static_cast<NTSTATUS>(0xC000006D), 0), S_OK);

    EXPECT_EQ(tile_->string(kFieldStatus), tile_text(IDS_ENTER_PASSWORD));
    EXPECT_EQ(tile_->string(kFieldSendCode), tile_text(IDS_SEND_LINK));
    const SubmitResult again = tile_->submit();
    EXPECT_FALSE(again.finished());
    EXPECT_EQ(again.status_text, std::optional<std::wstring>(tile_text(IDS_PRESS_SEND)));
}

// A counted string of the logon holds at most 65535 bytes: a longer password is refused
// on the tile, never cut, and no block is handed out.
TEST_F(TileScripted, PasswordTooLongForTheLogonIsRefused) {
    cptest::ScriptedPipeServer server(
        [](const std::string&) -> std::optional<std::string> { return std::string("{\"required\":false}\n"); });
    ASSERT_TRUE(server.ok());
    open(server, {}, 0);
    tile_->type(kFieldUsername, L"ivan");
    tile_->type(kFieldPassword, std::wstring(32767, L'p'));  // 65534 bytes: no room for the terminator
    const SubmitResult refused = tile_->submit();
    EXPECT_EQ(refused.hr, S_OK);
    EXPECT_FALSE(refused.finished());
    EXPECT_TRUE(refused.block.empty());
    EXPECT_EQ(refused.status_text, std::optional<std::wstring>(tile_text(IDS_CREDENTIAL_TOO_LONG)));
    tile_->type(kFieldPassword, std::wstring(32766, L'p'));  // 65532 bytes and the terminator still fit
    EXPECT_TRUE(tile_->submit().finished());
}

TEST_F(TileScripted, ThrottledResendKeepsTheStepTheChallengeAndTheCodeSent) {
    int sends = 0;
    cptest::ScriptedPipeServer server([&sends](const std::string& request) -> std::optional<std::string> {
        const std::string action = action_of(request);
        if (action == "GetPolicy") return std::string("{\"required\":true,\"telegramConfigured\":true}\n");
        if (action == "RequestOtp") {
            return std::string(++sends == 1 ? "{\"required\":true,\"status\":\"sent\",\"ttl\":90}\n"
                                            : "{\"ok\":false,\"reason\":\"resend_cooldown\",\"retry_after\":17}\n");
        }
        return std::string("{\"method\":\"telegram\",\"ok\":true}\n");
    });
    ASSERT_TRUE(server.ok());
    open(server, {}, 0);
    tile_->type(kFieldUsername, L"ivan");
    tile_->type(kFieldPassword, L"secret");
    EXPECT_FALSE(tile_->submit().finished());
    ASSERT_EQ(tile_->click(kFieldSendCode), S_OK);
    EXPECT_EQ(tile_->string(kFieldStatus), tile_text(IDS_CODE_SENT));
    ASSERT_EQ(tile_->click(kFieldSendCode), S_OK);
    EXPECT_EQ(tile_->string(kFieldStatus), tile_text_with_number(IDS_RESEND_WAIT, 17));
    EXPECT_TRUE(tile_->shown(kFieldOtp));
    EXPECT_EQ(tile_->string(kFieldSendCode), tile_text(IDS_RESEND_LINK));

    tile_->type(kFieldOtp, L"123456");
    const SubmitResult result = tile_->submit();
    EXPECT_TRUE(result.finished());
    std::vector<std::string> challenges;
    for (const std::string& request : server.requests()) {
        if (action_of(request) != "GetPolicy") challenges.push_back(challenge_of(request));
    }
    ASSERT_EQ(challenges.size(), 3u);  // two sends, one check
    EXPECT_EQ(challenges[0].size(), 36u);
    EXPECT_EQ(challenges[1], challenges[0]);
    EXPECT_EQ(challenges[2], challenges[0]);
}

// With the service down, a sign-in's decision goes to the Event Log once: not at each
// keystroke of the name, nor again at the second submit of the same attempt. A new
// attempt (after ReportResult) reports its own.
TEST_F(TileScripted, AFallbackDecisionIsReportedOncePerSignIn) {
    const std::string held =
        R"({"global":{"enabled":true,"fail_closed":true},"per_user":{"1":{"bot_token":"7000000001:x","id":1,)"
        R"("login":"ivan","user_id":"123","verified":true}},"rules":{"enabled_users":["ivan"]}})";
    struct Case {
        const char* name;
        std::string config;
        std::wstring user;
        DWORD event;
        bool logon;
    };
    const Case cases[] = {
        {"no second factor needed", R"({"global":{"enabled":false}})", L"olga", KIV_EVENT_TILE_NOT_REQUIRED, true},
        {"held by fail_closed", held, L"ivan", KIV_EVENT_TILE_HELD, false},
    };
    // The event names the account (a name that is no account only by its length).
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            for (const wchar_t* name : {L"olga", L"ivan"}) {
                if (typed == name || typed == std::wstring(L"CORP\\") + name) {
                    return kiv::ResolvedAccount{L"CORP", name, L"S-1-5-21-1-2-3-1300"};
                }
            }
            return std::nullopt;
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cptest::write_file_bytes(world_.config(), c.config);
        const kiv::TestOnlyScopedEventRecorder events;
        auto tile_events = [&] {
            std::vector<kiv::EventReport> found;
            for (const kiv::EventReport& report : events.reports()) {
                if (report.id >= 4000 && report.id < 5000) found.push_back(report);
            }
            return found;
        };
        open_on(L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix(), {}, 0);
        for (std::size_t typed = 1; typed <= c.user.size(); ++typed)
            tile_->type(kFieldUsername, c.user.substr(0, typed));
        tile_->type(kFieldPassword, L"secret");
        EXPECT_EQ(tile_->submit().finished(), c.logon);
        if (!c.logon) {
            tile_->click(kFieldSendCode);
            tile_->type(kFieldOtp, L"123456");
            EXPECT_FALSE(tile_->submit().finished());
        }
        std::vector<kiv::EventReport> reported = tile_events();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].id, c.event);
        EXPECT_EQ(reported[0].strings, (std::vector<std::wstring>{L"pipe unavailable", L"CORP\\" + c.user}));

        EXPECT_EQ(tile_->report(c.logon ? 0 : static_cast<NTSTATUS>(0xC000006D), 0), S_OK);
        tile_->type(kFieldPassword, L"another");
        tile_->submit();
        reported = tile_events();
        ASSERT_EQ(reported.size(), 2u) << "the next attempt reports its own decision";
        EXPECT_EQ(reported[1].id, c.event);
    }
}

}  // namespace

namespace {

// Anyone who knows a name could otherwise spend its owner's wrong-code holds and code requests:
// while Windows refuses the password, no code is sent and none is checked, however often the
// tile is submitted; the password Windows takes is checked once, and a changed password again.
TEST_F(TileScripted, NoCodeIsSentOrCountedBeforeWindowsTakesThePassword) {
    cptest::ScriptedPipeServer server(required_with_telegram_wrong_codes);
    ASSERT_TRUE(server.ok());
    struct Logon {
        std::wstring domain, user, password;
    };
    std::vector<Logon> asked;
    DWORD answer = ERROR_LOGON_FAILURE;
    const TestOnlyScopedPasswordLogon windows(
        [&](const wchar_t* domain, const std::wstring& user, const std::wstring& password) {
            asked.push_back({domain != nullptr ? domain : L"<null>", user, password});
            return password == L"right" ? DWORD{ERROR_SUCCESS} : answer;
        });
    const auto code_requests = [&] {
        std::size_t n = 0;
        for (const std::string& request : server.requests()) n += action_of(request) != "GetPolicy";
        return n;
    };
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            if (typed == L"CORP\\ivan") return kiv::ResolvedAccount{L"CORP", L"ivan", L"S-1-5-21-1-2-3-1105"};
            return std::nullopt;
        });
    open(server, {}, 0);
    tile_->type(kFieldUsername, L"CORP\\ivan");
    for (const DWORD refusal : {DWORD{ERROR_LOGON_FAILURE}, DWORD{ERROR_ACCOUNT_LOCKED_OUT}}) {
        answer = refusal;
        tile_->type(kFieldPassword, L"guess-" + std::to_wstring(refusal));
        EXPECT_EQ(tile_->click(kFieldSendCode), S_OK);
        EXPECT_EQ(tile_->string(kFieldStatus), password_refusal_text(refusal));
        for (int i = 0; i < 10; ++i) {
            tile_->type(kFieldOtp, L"00000" + std::to_wstring(i));
            EXPECT_FALSE(tile_->submit().finished());
        }
        EXPECT_EQ(tile_->string(kFieldStatus), password_refusal_text(refusal));
    }
    EXPECT_EQ(code_requests(), 0u) << "a code was sent or checked for a password Windows refused";
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().domain, L"CORP");
    EXPECT_EQ(asked.back().user, L"ivan");
    EXPECT_TRUE(log_.contains("Blocked: Windows refused the password for CORP\\ivan error=1909")) << log_.text();

    tile_->type(kFieldPassword, L"right");
    const std::size_t checks = asked.size();
    ASSERT_EQ(tile_->click(kFieldSendCode), S_OK);
    for (int i = 0; i < 3; ++i) {
        tile_->type(kFieldOtp, L"12345" + std::to_wstring(i));
        EXPECT_FALSE(tile_->submit().finished());
    }
    EXPECT_EQ(code_requests(), 4u) << "one send and three checks";
    EXPECT_EQ(asked.size(), checks + 1) << "a password Windows took is checked once";

    // Where Windows cannot check, the tile goes on as before, code first, and says so.
    answer = ERROR_NO_LOGON_SERVERS;
    tile_->type(kFieldPassword, L"offline");
    tile_->type(kFieldOtp, L"654321");
    EXPECT_FALSE(tile_->submit().finished());
    EXPECT_EQ(code_requests(), 5u);
    EXPECT_TRUE(log_.contains("password could not be checked by Windows for CORP\\ivan error=1311")) << log_.text();
}

}  // namespace

namespace {

// People type their password into the name field by mistake. A name that is no account is
// written to the log by its length only, whether the service answers or the tile decides
// itself; an account's name is written as Windows names it.
TEST_F(TileScripted, ANameThatIsNoAccountNeverReachesTheLog) {
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            if (typed == L"olga") return kiv::ResolvedAccount{L"CORP", L"olga", L"S-1-5-21-1-2-3-1200"};
            return std::nullopt;
        });
    cptest::ScriptedPipeServer server(required_with_telegram_wrong_codes);
    ASSERT_TRUE(server.ok());
    cptest::write_file_bytes(world_.config(), R"({"global":{"enabled":true,"require_for_all_users":true}})");
    const std::wstring secret = L"Hunter2-Sommer!";
    for (const bool service_up : {true, false}) {
        SCOPED_TRACE(service_up ? "service answers" : "service absent");
        if (service_up) {
            open(server, {}, 0);
        } else {
            open_on(L"\\\\.\\pipe\\kivcp-test-absent-" + kiv::test::unique_suffix(), {}, 0);
        }
        for (const std::wstring& name : {std::wstring(L"H"), secret, std::wstring(L"olga")}) {
            tile_->type(kFieldUsername, name);
            tile_->type(kFieldPassword, L"pw");
            tile_->click(kFieldSendCode);
            tile_->type(kFieldOtp, L"123456");
            tile_->submit();
            if (name == secret) {
                EXPECT_EQ(log_.text().find(kiv::wide_to_utf8(secret)), std::string::npos) << log_.text();
                EXPECT_EQ(log_.text().find("Hunter2"), std::string::npos);
                EXPECT_TRUE(log_.contains("(unresolved name, length 15)")) << log_.text();
            }
        }
        EXPECT_TRUE(log_.contains("CORP\\olga")) << log_.text();
    }
}

}  // namespace

}  // namespace kiv::tile
