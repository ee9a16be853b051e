// The tile's pipe client against scripted servers on pipes of their own: the request
// lines as the server receives them, the answers turned into tile state and texts, a
// busy pipe, a server that never answers, and the group lookup seam.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "kiv/account_lookup.h"
#include "kiv/config_read.h"
#include "kiv/identity.h"
#include "kiv/pipe_client.h"
#include "local_policy.h"
#include "service_client.h"
#include "local_groups.h"
#include "pipe_backoff.h"
#include "remembered_answers.h"
#include "service_pipe.h"
#include "uncarriable_characters.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

using cptest::ScriptedPipeServer;
using cptest::u8;

// Initialised before main runs, so tile_text has to work that early. Two rows of the code request
// table expect it, both for answers that leave the authenticator code as the only method.
const std::wstring kTotpPrompt = tile_text(IDS_TOTP_PROMPT);

// Every test runs with a fixed group lookup, no account resolution, a private log and a
// configuration file that decides nothing (0 bytes) until a test writes one.
class ServiceClient : public ::testing::Test {
protected:
    // Replaces the bytes at the path world_ hands out, so a test calls it before the tile call
    // whose fallback it wants to steer.
    void write_config(const std::string& text) { cptest::write_file_bytes(world_.config(), text); }

    // Status 0 with the one group Users is why the request lines below carry "groups":["Users"].
    // The lambda also notes the name it was asked for in asked_, which is declared further down
    // and so constructed later: no lookup may run until the fixture is complete.
    TestOnlyScopedLocalGroupQuery groups_{[this](const std::wstring& name) {
        asked_.push_back(name);
        return LocalGroupAnswer{0, {L"Users"}};
    }};
    cptest::UndecidingWorld world_;
    cptest::CapturedLog log_;
    std::vector<std::wstring> asked_;

    // Sets the pipe name and nothing else. Tests that need a short read limit, a clock of their
    // own or a busy callback add those to the returned copy before they install it.
    static PipeSettings on(const ScriptedPipeServer& server) {
        PipeSettings settings;
        settings.pipe_name = server.name();
        return settings;
    }
};

// Checks the whole policy path in one go: the typed name is escaped into the request, the answer
// sets both method flags, and the return value says whether a second factor is needed.
TEST_F(ServiceClient, SendsOneEscapedLineAndReadsThePolicyAnswer) {
    struct Case {
        const char* what;
        std::string answer;
        bool required;
        bool telegram;
        bool totp;
    };
    // A member left out reads as false, as totpConfigured does in the second row, and "ok" is not
    // needed for a decision. In the last row the error outweighs "required":false, so the user is
    // held. The second row also takes back the "required" of the first, so the two held rows after
    // it rest on the fallback and not on a remembered answer.
    const Case cases[] = {
        {"required with both", "{\"ok\":true,\"required\":true,\"telegramConfigured\":true,\"totpConfigured\":true}\n",
         true, true, true},
        {"not required, telegram only", "{\"required\":false,\"telegramConfigured\":true}\n", false, true, false},
        // No decision and a configuration file that decides nothing: held with no method.
        {"malformed", "{\"ok\":true}\n", true, false, false},
        {"backend error", "{\"error\":\"service_unavailable\",\"ok\":false,\"required\":false}\n", true, false, false},
    };
    for (const Case& c : cases) {
        // A new server per row starts with no requests, which lets the count below be exactly 1.
        ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(c.answer); });
        ASSERT_TRUE(server.ok());
        TestOnlyScopedPipeSettings pipe(on(server));
        TileServiceState tile;
        // Both flags start as the opposite of what the row expects, so a call that leaves one
        // untouched fails the test.
        tile.telegram_available = !c.telegram;
        tile.totp_available = !c.totp;
        EXPECT_EQ(should_require_2fa(L"CORP\\ivan \"x", tile), c.required) << c.what;
        EXPECT_EQ(tile.telegram_available, c.telegram) << c.what;
        EXPECT_EQ(tile.totp_available, c.totp) << c.what;
        ASSERT_EQ(server.requests().size(), 1u) << c.what;
        // The name holds one backslash and one quote, and both arrive escaped. Members come in
        // alphabetical order, which makes a comparison of the whole line possible.
        EXPECT_EQ(server.requests()[0],
                  "{\"action\":\"GetPolicy\",\"groups\":[\"Users\"],\"username\":\"CORP\\\\ivan \\\"x\"}");
    }
    // The length is that of the typed name: CORP, the backslash, ivan, a space, the quote and x
    // make 4+1+4+1+1+1 = 12. The name itself is not written because no account was resolved for
    // it.
    EXPECT_TRUE(log_.contains(
        "Policy malformed policy response; local fallback unavailable for (unresolved name, length 12), fail closed"));
    EXPECT_TRUE(log_.contains("Policy backend unavailable; local fallback unavailable"));
}

// Covers both ends of the length check. A blank name needs no second factor, a name that is too
// long is held, and neither costs a connection.
TEST_F(ServiceClient, EmptyOrOverlongNamesAreNeverSent) {
    ScriptedPipeServer server([](const std::string&) { return std::optional<std::string>("{\"required\":false}\n"); });
    TestOnlyScopedPipeSettings pipe(on(server));
    TileServiceState tile;
    EXPECT_FALSE(should_require_2fa(L" \t ", tile));
    // Four letters and kMaxUserNameChars spaces are over the limit as typed, although trimming
    // would leave just "ivan". Being held without a connection shows that the length is measured
    // before any trimming.
    EXPECT_TRUE(should_require_2fa(L"ivan" + std::wstring(kMaxUserNameChars, L' '), tile));
    EXPECT_FALSE(tile.telegram_available || tile.totp_available);
    EXPECT_EQ(server.connections(), 0);
    // Exactly kMaxUserNameChars characters are still within the limit: the name is sent, and the
    // server's "required":false is what comes back.
    EXPECT_TRUE(should_require_2fa(std::wstring(kMaxUserNameChars, L'a'), tile) == false);
    EXPECT_EQ(server.connections(), 1);
}

// The file requires a second factor for everyone but has fail_closed off. With no service there,
// the second setting wins and the user is let through, and the log has to show both values that
// led to it.
TEST_F(ServiceClient, FailOpenFallbackWhileTheServiceIsDownIsLogged) {
    write_config("{\"global\":{\"enabled\":true,\"fail_closed\":false,\"require_for_all_users\":true}}");
    PipeSettings settings;
    // The unique suffix makes a name that no server has created, so opening it gives error 2, file
    // not found, which is the case that counts as an absent service.
    settings.pipe_name = L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix();
    TestOnlyScopedPipeSettings pipe(settings);
    TileServiceState tile;
    EXPECT_FALSE(should_require_2fa(L"ivan", tile));
    EXPECT_TRUE(log_.contains("Pipe open failed, error=2, request={\"action\":\"GetPolicy\""));
    EXPECT_TRUE(log_.contains(
        "Policy pipe unavailable; local fallback for (unresolved name, length 4) required=1 fail_closed=0"));
}

// Follows an answer to a code request into four places: the result's ok and status_set, the text,
// the two method flags and the selected method.
TEST_F(ServiceClient, CodeRequestAnswersBecomeTileStateAndTexts) {
    struct Case {
        const char* what;
        std::string answer;
        bool ok;
        // Tells whether the call wrote a status text. It is true with an empty text in the "not
        // configured" row, so an empty text alone does not mean that nothing was written.
        bool status_set;
        std::wstring status;
        bool telegram;
        bool totp;
        int method;
    };
    const std::wstring before = L"before";
    // "skipped" counts as success just like "sent" and leaves the text alone. An answer that
    // points to the authenticator switches Telegram off and selects the other method, whether ok
    // is true or false. A failed send or a cool-down keeps both methods, so the user can try
    // again. A reason the tile does not know fails the call without touching the text.
    const Case cases[] = {
        {"sent", "{\"ok\":true,\"status\":\"sent\",\"ttl\":90}\n", true, false, before, true, true, kMethodTelegram},
        {"skipped", "{\"ok\":true,\"status\":\"skipped\"}\n", true, false, before, true, true, kMethodTelegram},
        {"totp available", "{\"ok\":true,\"status\":\"totp_available\"}\n", true, true, kTotpPrompt, false, true,
         kMethodTotp},
        {"not configured", "{\"ok\":false,\"reason\":\"2fa_not_configured\",\"status\":\"error\"}\n", false, true, L"",
         false, false, kMethodTelegram},
        {"telegram missing, totp there", "{\"ok\":false,\"reason\":\"telegram_not_configured\"}\n", false, true,
         kTotpPrompt, false, true, kMethodTotp},
        {"send failed", "{\"ok\":false,\"reason\":\"telegram_send_failed\"}\n", false, true,
         tile_text(IDS_TELEGRAM_SEND_FAILED), true, true, kMethodTelegram},
        {"cool-down", "{\"ok\":false,\"reason\":\"resend_cooldown\",\"retry_after\":25,\"status\":\"error\"}\n", false,
         true, tile_text_with_number(IDS_RESEND_WAIT, 25), true, true, kMethodTelegram},
        {"a name that is no account", "{\"ok\":false,\"reason\":\"unknown_account\"}\n", false, true,
         tile_text(IDS_UNKNOWN_ACCOUNT), true, true, kMethodTelegram},
        {"unknown reason", "{\"ok\":false,\"reason\":\"new_thing\"}\n", false, false, before, true, true,
         kMethodTelegram},
    };
    for (const Case& c : cases) {
        ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(c.answer); });
        TestOnlyScopedPipeSettings pipe(on(server));
        TileServiceState tile;
        // Both methods start as available, so a row that expects false proves that the answer
        // cleared the flag. The text starts as a marker for the same purpose: finding "before"
        // afterwards means it was not written.
        tile.telegram_available = true;
        tile.totp_available = true;
        tile.status_text = before;
        const ServiceCallResult result = request_otp(L"ivan", tile);
        EXPECT_EQ(result.ok, c.ok) << c.what;
        EXPECT_EQ(result.status_set, c.status_set) << c.what;
        EXPECT_EQ(tile.status_text, c.status) << c.what;
        EXPECT_EQ(tile.telegram_available, c.telegram) << c.what;
        EXPECT_EQ(tile.totp_available, c.totp) << c.what;
        EXPECT_EQ(tile.selected_method, c.method) << c.what;
        // 36 characters are 32 hexadecimal digits and 4 hyphens. Since the identifier also
        // survives a refused request, a later request or check can go on with the same one.
        EXPECT_EQ(tile.challenge_id.size(), 36u) << c.what << ": the challenge is kept whatever the answer";
    }
}

// The challenge ties a check to the code that was sent. If a resend made a new one, the service
// would see two unrelated sign-ins, so three calls on one tile must carry the same identifier.
TEST_F(ServiceClient, OneChallengeServesTheFirstRequestTheResendAndTheCheck) {
    // One script serves both actions and tells them apart by the action name in the request line.
    ScriptedPipeServer server([](const std::string& request) {
        return std::optional<std::string>(
            request.find("VerifyOtp") != std::string::npos ? "{\"ok\":true}\n" : "{\"ok\":true,\"status\":\"sent\"}\n");
    });
    TestOnlyScopedPipeSettings pipe(on(server));
    TileServiceState tile;
    ASSERT_TRUE(request_otp(L"ivan", tile).ok);
    const std::wstring challenge = tile.challenge_id;
    ASSERT_EQ(challenge.size(), 36u);
    // The expected form is 8-4-4-4-12 digits, which puts the hyphens at 8, 8+1+4 = 13, 18 and 23.
    // Letters have to be upper case and there are no braces around it.
    for (std::size_t i = 0; i < challenge.size(); ++i) {
        const wchar_t c = challenge[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, L'-');
        } else {
            EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')) << i;
        }
    }
    ASSERT_TRUE(request_otp(L"ivan", tile).ok);
    EXPECT_EQ(tile.challenge_id, challenge);
    EXPECT_TRUE(verify_otp(L"ivan", L"123456", tile).ok);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string id = u8(challenge);
    EXPECT_EQ(requests[0], "{\"action\":\"RequestOtp\",\"challenge_id\":\"" + id +
                               "\",\"groups\":[\"Users\"],\"username\":\"ivan\"}");
    // The resend is byte for byte the first request; nothing in the line marks it as a repeat.
    EXPECT_EQ(requests[1], requests[0]);
    EXPECT_EQ(requests[2], "{\"action\":\"VerifyOtp\",\"challenge_id\":\"" + id +
                               "\",\"code\":\"123456\",\"groups\":[\"Users\"],\"username\":\"ivan\"}");
}

// Known reasons become a text for the user. Anything else fails the check and leaves the text as
// it was.
TEST_F(ServiceClient, VerificationReasonsBecomeTileTexts) {
    struct Case {
        std::string answer;
        bool ok;
        std::wstring status;
    };
    // Success needs the boolean true: the string "true" in the last row fails. That row and the
    // unknown reason give no text either, so the caller has to go by ok and not by a changed
    // status.
    const Case cases[] = {
        {"{\"ok\":true}\n", true, L"before"},
        {"{\"ok\":false,\"reason\":\"expired\"}\n", false, tile_text(IDS_VERIFY_EXPIRED)},
        {"{\"ok\":false,\"reason\":\"no_session\"}\n", false, tile_text(IDS_VERIFY_NO_SESSION)},
        {"{\"ok\":false,\"reason\":\"no_attempts\"}\n", false, tile_text(IDS_VERIFY_NO_ATTEMPTS)},
        {"{\"ok\":false,\"reason\":\"invalid_challenge\"}\n", false, tile_text(IDS_VERIFY_INVALID_CHALLENGE)},
        {"{\"ok\":false,\"reason\":\"invalid_code\"}\n", false, tile_text(IDS_VERIFY_INVALID_CODE)},
        // A replayed code looks like any wrong one at the screen.
        {"{\"ok\":false,\"reason\":\"replayed_code\"}\n", false, tile_text(IDS_VERIFY_INVALID_CODE)},
        {"{\"reason\":\"mystery\"}\n", false, L"before"},
        {"{\"ok\":\"true\"}\n", false, L"before"},
    };
    for (const Case& c : cases) {
        ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(c.answer); });
        TestOnlyScopedPipeSettings pipe(on(server));
        TileServiceState tile;
        tile.status_text = L"before";
        const ServiceCallResult result = verify_otp(L"ivan", L"123456", tile);
        EXPECT_EQ(result.ok, c.ok) << c.answer;
        EXPECT_EQ(tile.status_text, c.status) << c.answer;
        // The expected flag is derived from the text column: a row that still expects "before"
        // must report that no text was set.
        EXPECT_EQ(result.status_set, c.status != L"before") << c.answer;
    }
}

// A request that cannot be sent is logged together with its beginning, and a verification request
// contains the code the user typed. This test keeps the two apart.
TEST_F(ServiceClient, TheCodeNeverReachesTheLog) {
    PipeSettings settings;
    settings.pipe_name = L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix();
    TestOnlyScopedPipeSettings pipe(settings);
    TileServiceState tile;
    tile.challenge_id = L"ID";
    EXPECT_FALSE(verify_otp(L"ivan", L"864209", tile).ok);
    // Proves that the request was logged at all. Without this line the check for the missing code
    // would also pass if nothing had been written.
    EXPECT_TRUE(log_.contains("Pipe open failed, error=2, request={\"action\":\"VerifyOtp\""));
    EXPECT_FALSE(log_.contains("864209"));
}

// Fixes the limit of an answer at 4095 bytes including its line feed, and makes that line feed
// compulsory.
TEST_F(ServiceClient, AnAnswerIsOneLineWithinOneRead) {
    struct Case {
        const char* what;
        std::string answer;
        bool answered;
    };
    // This opening is 25 bytes and the closing quote, brace and line feed are 3. The first row
    // therefore has 4095 - 25 - 3 = 4067 letters x and 4095 bytes in total; the second has 4068
    // and 4096.
    const std::string pad = "{\"required\":false,\"pad\":\"";
    const Case cases[] = {
        {"4095 bytes with the line feed", pad + std::string(4095 - pad.size() - 3, 'x') + "\"}\n", true},
        {"one byte more", pad + std::string(4096 - pad.size() - 3, 'x') + "\"}\n", false},
        {"cut off before its line feed", "{\"required\":false}", false},
        {"closed without a byte", "", false},
    };
    for (const Case& c : cases) {
        ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(c.answer); });
        TestOnlyScopedPipeSettings pipe(on(server));
        std::wstring response;
        // The request is an empty object because the script ignores it; only the shape of the
        // answer counts here.
        EXPECT_EQ(pipe_request(kiv::Json::object(), response), c.answered) << c.what;
        // An accepted answer is handed over without its line feed. A rejected one leaves the
        // response empty, so a partial answer does not reach the caller.
        EXPECT_EQ(u8(response), c.answered ? c.answer.substr(0, c.answer.size() - 1) : "") << c.what;
    }
}

// A busy pipe is not a failed one: the tile waits for an instance, and neither an open error nor a
// fallback may show up in the log.
TEST_F(ServiceClient, ABusyPipeIsWaitedForAndThenServed) {
    ScriptedPipeServer server([](const std::string&) { return std::optional<std::string>("{\"required\":true}\n"); });
    ASSERT_TRUE(server.ok());
    // Another client holds the only instance, as at a terminal server's morning rush.
    kiv::UniqueFile holder(
        ::CreateFileW(server.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.valid());
    int busy = 0;
    PipeSettings settings = on(server);
    // Runs while the tile finds the pipe busy. Closing the handle here, and not earlier,
    // guarantees that the tile met the busy state at least once before an instance came free.
    settings.on_pipe_busy = [&] {
        ++busy;
        holder.reset();  // the other client finishes while the tile waits
    };
    TestOnlyScopedPipeSettings pipe(settings);
    TileServiceState tile;
    EXPECT_TRUE(should_require_2fa(L"ivan", tile));
    // At least one and not exactly one, because the tile may find the pipe busy again before the
    // server is ready for its next client.
    EXPECT_GE(busy, 1) << "connections " << server.connections();
    // One connection is the holder's and the other is the tile's.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_FALSE(log_.contains("Pipe open failed")) << log_.text();
    EXPECT_FALSE(log_.contains("local fallback"));
}

// After one time-out the tile stops asking for a while, so a hung service does not cost the full
// read limit again at each keystroke.
TEST_F(ServiceClient, AHungServiceTimesOutFallsBackAndIsNotWaitedForAgainFor30Seconds) {
    write_config("{\"global\":{\"enabled\":false}}");
    // An empty optional makes the server take the request and send nothing back.
    ScriptedPipeServer server([](const std::string&) { return std::optional<std::string>(); });
    // The back-off is measured on this variable, which the clock lambda reads by reference. The
    // test can step over 30 seconds without sleeping; only the 200 ms read limit passes in real
    // time.
    std::uint64_t now = 1000000;
    PipeSettings settings = on(server);
    settings.read_limit_override_ms = 200;
    settings.clock_ms = [&] { return now; };
    TestOnlyScopedPipeSettings pipe(settings);

    TileServiceState tile;
    // The file has the feature switched off, so the fallback lets the user through after the
    // time-out.
    EXPECT_FALSE(should_require_2fa(L"ivan", tile));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(log_.contains("Pipe read timed out after 200 ms"));
    EXPECT_TRUE(log_.contains("Policy pipe failed; local fallback for (unresolved name, length 4) required=0"));

    // Keystrokes within the next 30 s go straight to the fallback.
    now += kTimeoutBackoffMs - 1;
    EXPECT_FALSE(should_require_2fa(L"ivan", tile));
    // A code request shares the back-off with the policy question. It has no fallback, so it
    // simply fails, and the two skipped calls make the count of 2 below.
    EXPECT_FALSE(request_otp(L"ivan", tile).ok);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(log_.count("Pipe skipped after a recent time-out"), 2u);

    // The full kTimeoutBackoffMs has now passed, and that exact moment already counts as over.
    now += 1;
    std::wstring response;
    // The server still does not answer, so the call fails either way. Only the second connection
    // shows that the pipe was tried again.
    EXPECT_FALSE(pipe_request(kiv::Json::object(), response));
    EXPECT_EQ(server.connections(), 2) << "asked again once the 30 s are over";
}

// The lookup takes an account name without its domain, so user_groups strips surrounding blanks, a
// prefix up to a slash or backslash, and a suffix from the at sign.
TEST_F(ServiceClient, GroupsAreLookedUpForTheBareName) {
    struct Case {
        std::wstring user;
        // Holds the name the lookup must receive, or nothing where no lookup may be made.
        std::optional<std::wstring> asked;
    };
    // "corp/ivan@x" loses both its prefix and its suffix. A backslash with nothing behind it is no
    // prefix, so "CORP\" is asked for whole. "@corp" has nothing before the at sign, which leaves
    // no name to ask for. Letter case is kept.
    const Case cases[] = {
        {L" CORP\\Ivan ", L"Ivan"}, {L"ivan@corp.example", L"ivan"}, {L"corp/ivan@x", L"ivan"},
        {L"ivan\\", L"ivan\\"},     {L"@corp", std::nullopt},        {L"CORP\\", L"CORP\\"},
    };
    for (const Case& c : cases) {
        // asked_ belongs to the fixture and gathers names across rows, so it is emptied for the
        // count of 1 to hold.
        asked_.clear();
        const std::vector<std::wstring> groups = user_groups(c.user);
        if (c.asked) {
            ASSERT_EQ(asked_.size(), 1u);
            EXPECT_EQ(asked_[0], *c.asked);
            EXPECT_EQ(groups, std::vector<std::wstring>{L"Users"});
        } else {
            EXPECT_TRUE(asked_.empty());
            EXPECT_TRUE(groups.empty());
        }
    }
    // Takes the place of the fixture's lookup. A status other than 0 makes the group list count as
    // empty, even though this answer carries one.
    TestOnlyScopedLocalGroupQuery refusing([](const std::wstring&) { return LocalGroupAnswer{2221, {L"ignored"}}; });
    EXPECT_TRUE(user_groups(L"ghost").empty());
    EXPECT_TRUE(log_.contains("NetUserGetLocalGroups failed user=(unresolved name, length 5) status=2221"));
}

// Every way of not getting an answer, with fail_closed on and off: only a service that is
// not there at all lets the fail-open setting apply; everything else holds the user.
TEST_F(ServiceClient, OnlyAnAbsentServiceFailsOpen) {
    // The first five kinds change how the test is set up. The others differ only in the answer the
    // server gives, and their names just label the rows.
    enum Kind {
        absent,
        timed_out,
        skipped_after_time_out,
        busy_past_the_budget,
        untrusted_server,
        closed_without_answer,
        cut_off,
        not_json,
        trailing_text,
        required_twice,
        required_not_a_bool,
        backend_error
    };
    struct Case {
        const char* what;
        Kind kind;
        std::string answer;  // for the kinds where a server answers
    };
    const Case cases[] = {
        {"no pipe at all", absent, ""},
        {"read time-out", timed_out, ""},
        {"skipped during the back-off", skipped_after_time_out, ""},
        {"every instance busy past the wait", busy_past_the_budget, ""},
        {"server neither SYSTEM nor an administrator", untrusted_server, "{\"required\":false}\n"},
        {"closed without an answer", closed_without_answer, ""},
        {"cut off", cut_off, "{\"required\":false"},
        {"not JSON", not_json, "required=false\n"},
        {"trailing text", trailing_text, "{\"required\":false}x\n"},
        {"required twice", required_twice, "{\"required\":true,\"required\":false}\n"},
        {"required not a boolean", required_not_a_bool, "{\"required\":\"false\"}\n"},
        {"backend error", backend_error, "{\"error\":\"policy_error\",\"required\":false}\n"},
    };
    // None of the rows yields a valid decision from the service, so no remembered answer mixes
    // into the results and the file setting alone separates the two rounds.
    for (const bool fail_closed : {true, false}) {
        write_config(std::string("{\"global\":{\"enabled\":true,\"fail_closed\":") + (fail_closed ? "true" : "false") +
                     ",\"require_for_all_users\":true}}");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fail_closed ? ", fail closed" : ", fail open"));
            // For these two kinds the script returns nothing and the read limit is cut to 100 ms,
            // so that the real time-out stays short.
            const bool holds = c.kind == timed_out || c.kind == skipped_after_time_out;
            ScriptedPipeServer server([&](const std::string&) {
                return holds ? std::optional<std::string>() : std::optional<std::string>(c.answer);
            });
            ASSERT_TRUE(server.ok());
            std::uint64_t now = 5000000;
            PipeSettings settings = on(server);
            if (c.kind == absent) settings.pipe_name = L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix();
            settings.read_limit_override_ms = holds ? 100 : 0;
            settings.clock_ms = [&] { return now; };
            // The other client never lets go; the wait ends when the budget is spent.
            settings.on_pipe_busy = [&] { now += kBusyWaitTotalMs; };
            TestOnlyScopedPipeSettings pipe(settings);
            kiv::UniqueFile holder;
            if (c.kind == busy_past_the_budget) {
                // Takes the server's only instance and keeps it until the end of the row, because
                // holder is declared outside this block.
                holder.reset(::CreateFileW(server.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
                ASSERT_TRUE(holder.valid());
            }
            // Declared out here so that the replaced check lasts until the tile has made its call.
            // Inside the if block it would be gone again before that.
            std::optional<kiv::TestOnlyScopedPipeServerCheck> untrusted;
            // An administrator's process serving the name, not the service itself: the admin
            // window would talk to it, the tile must not.
            if (c.kind == untrusted_server) {
                // Accepts the server only for callers that do not insist on the local system
                // account. The tile does insist, so it is turned away.
                untrusted.emplace([](HANDLE, bool require_local_system) { return !require_local_system; });
            }
            TileServiceState tile;
            if (c.kind == skipped_after_time_out) {
                // This first call runs into the time-out and starts the back-off; its result does
                // not matter. The call measured below is the one that must be skipped.
                should_require_2fa(L"ivan", tile);
                ASSERT_TRUE(log_.contains("Pipe read timed out"));
            }
            // Read after the setup, so the holder's connection and the first timed-out call are
            // not counted against the measured call.
            const int before = server.connections();
            // Works out to false in one combination only: fail_closed off and no pipe at all. A
            // time-out with fail_closed off gives true.
            const bool expected = fail_closed || c.kind != absent;
            EXPECT_EQ(should_require_2fa(L"ivan", tile), expected);
            if (c.kind == skipped_after_time_out) EXPECT_EQ(server.connections(), before) << "not asked again";
            // Being held is not enough here: the user name must not have been written to a server
            // that failed the check.
            if (c.kind == untrusted_server) EXPECT_TRUE(server.requests().empty()) << "nothing written to it";
        }
    }
    EXPECT_TRUE(log_.contains("Pipe open failed, error=5 (the server is not the sign-in service)"));
    EXPECT_TRUE(log_.contains("Pipe answer rejected: duplicate JSON object key"));
    // The two log lines show how the setting is applied. With the service absent, the configured 0
    // is used as it stands.
    EXPECT_TRUE(log_.contains(
        "Policy pipe unavailable; local fallback for (unresolved name, length 4) required=1 fail_closed=0 "
        "configured_fail_closed=0 service_absent=1"));
    // With the service present but failing, the configured 0 is raised to an effective 1, so the
    // log carries both values and the reason for the difference.
    EXPECT_TRUE(
        log_.contains("Policy pipe failed; local fallback for (unresolved name, length 4) required=1 fail_closed=1 "
                      "configured_fail_closed=0 service_absent=0"));
}

// The server end's token decides whether the tile talks to it at all: a process of a
// non-elevated administrator (Administrators for deny only) gets nothing written to it, and
// the tile decides from the file as for any failed pipe.
TEST_F(ServiceClient, APipeServedByAFilteredAdministratorIsNotTrusted) {
    // The file says no and the server says yes, so the return value alone tells which of them
    // decided.
    write_config("{\"global\":{\"enabled\":false}}");
    ScriptedPipeServer server(
        [](const std::string&) { return std::optional<std::string>("{\"required\":true,\"totpConfigured\":true}\n"); });
    ASSERT_TRUE(server.ok());
    TestOnlyScopedPipeSettings pipe(on(server));
    const std::wstring someone = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    // The well-known identifier of the built-in Administrators group. The token's user is an
    // ordinary account, so trust can come only from this group and its attributes.
    const std::wstring administrators = L"S-1-5-32-544";
    struct Case {
        const char* what;
        DWORD attributes;
        bool trusted;
    };
    // Both tokens list the group, so looking for its identifier is not enough. A group marked for
    // deny only can refuse access but cannot grant it, and must not count as membership.
    const Case cases[] = {
        {"elevated", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY, true},
        {"filtered", SE_GROUP_USE_FOR_DENY_ONLY, false},
    };
    for (const Case& c : cases) {
        const kiv::TestOnlyScopedServerToken token({someone, {{administrators, c.attributes}}});
        const TestOnlyScopedRequiredMemory fresh;  // no earlier answer of the service holds the name
        // One server serves both rows, so requests are counted from here: one more for the
        // elevated token, none for the filtered one.
        const std::size_t before = server.requests().size();
        TileServiceState tile;
        // The service would say "required"; the file says not.
        EXPECT_EQ(should_require_2fa(L"ivan", tile), c.trusted) << c.what;
        EXPECT_EQ(server.requests().size(), before + (c.trusted ? 1 : 0)) << c.what;
    }
    EXPECT_TRUE(log_.contains("Pipe open failed, error=5 (the server is not the sign-in service)"));
}

// A "required" from the service holds for that name until the service itself says otherwise.
TEST_F(ServiceClient, ARequiredAnswerIsTakenBackOnlyByTheService) {
    // With the feature off in the file, a true while the service is gone can come only from the
    // remembered answer.
    write_config("{\"global\":{\"enabled\":false}}");
    std::string answer = "{\"required\":true,\"telegramConfigured\":true}\n";
    // Reads answer by reference, so one server can say something different at each step.
    ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(answer); });
    PipeSettings present = on(server);
    PipeSettings gone;
    gone.pipe_name = L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix();
    struct Step {
        const char* what;
        bool service_there;
        const char* answer;
        std::wstring user;
        bool required;
    };
    // The first step stores the requirement, and the next two find it under both spellings of
    // ivan. The malformed answer fails on its duplicate key and leaves it in place; the valid
    // "required":false removes it, so the last step returns the file's no.
    const Step steps[] = {
        {"the service requires ivan", true, "{\"required\":true,\"telegramConfigured\":true}\n", L"ivan", true},
        {"then the service is gone and the file says no", false, nullptr, L"ivan", true},
        {"the same account spelled with its domain", false, nullptr, L"CORP\\IVAN", true},
        {"another user is not held", false, nullptr, L"olga", false},
        {"a malformed answer takes nothing back", true, "{\"required\":false,\"required\":false}\n", L"ivan", true},
        {"the service says not required", true, "{\"required\":false}\n", L"ivan", false},
        {"now the file decides", false, nullptr, L"ivan", false},
    };
    for (const Step& step : steps) {
        // Steps without the service keep the old text in answer, which has no effect because their
        // pipe name leads nowhere.
        if (step.answer != nullptr) answer = step.answer;
        TestOnlyScopedPipeSettings pipe(step.service_there ? present : gone);
        // A new tile for each step shows that the requirement is remembered outside the tile
        // state.
        TileServiceState tile;
        EXPECT_EQ(should_require_2fa(step.user, tile), step.required) << step.what;
    }
}

// Remembered by the account Windows resolves the name to: other spellings of it ("root.", a
// fullwidth name, a user principal name with another prefix) stay held, an answer about
// another account of the same bare name takes nothing back, and only the service's own fresh
// answer for that account does.
TEST_F(ServiceClient, ARequiredAnswerIsRememberedForTheAccount) {
    write_config("{\"global\":{\"enabled\":false}}");
    // Replaces the lookup of accounts for this test, so that the result does not depend on the
    // machine it runs on.
    const kiv::TestOnlyScopedAccountResolver accounts(
        [](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
            // The security identifier is what the listed spellings have in common. The domain
            // account further down has the same user name but another identifier.
            const kiv::ResolvedAccount local{L"PC01", L"root", L"S-1-5-21-9-9-9-1000"};
            for (const wchar_t* spelling :
                 {L"root", L"root.", L"\xFF52\xFF4F\xFF4F\xFF54", L"PC01\\root", L"boss@pc01.example"}) {
                if (typed == spelling) return local;
            }
            if (typed == L"CORP\\root") return kiv::ResolvedAccount{L"CORP", L"root", L"S-1-5-21-1-2-3-1000"};
            // Any other spelling, such as OTHER\root, stays unresolved and can be matched only by
            // its bare name.
            return std::nullopt;
        });
    std::string answer;
    ScriptedPipeServer server([&](const std::string&) { return std::optional<std::string>(answer); });
    PipeSettings present = on(server);
    PipeSettings gone;
    gone.pipe_name = L"\\\\.\\pipe\\kivcp-nobody-" + kiv::test::unique_suffix();
    struct Step {
        const char* what;
        const char* answer;  // null: the service is gone
        std::wstring user;
        bool required;
    };
    // CORP\root resolves to its own account, so it is not held by the local root's requirement and
    // its exemption does not lift it either. OTHER\root resolves to nothing and is held because
    // its bare name matches a held one. The answer given for "root." counts for the local account
    // and so frees "root" as well.
    const Step steps[] = {
        {"the service requires the local root", "{\"required\":true,\"telegramConfigured\":true}\n", L"root", true},
        {"a trailing dot", nullptr, L"root.", true},
        {"fullwidth letters", nullptr, L"\xFF52\xFF4F\xFF4F\xFF54", true},
        {"a user principal name of another prefix", nullptr, L"boss@pc01.example", true},
        {"the domain namesake is another account", nullptr, L"CORP\\root", false},
        {"an exempt answer for the namesake", "{\"required\":false,\"exempt\":true}\n", L"CORP\\root", false},
        {"takes nothing back from the local root", nullptr, L"PC01\\root", true},
        {"a name that is no account is held as strictly", nullptr, L"OTHER\\root", true},
        {"the service's own answer for the account", "{\"required\":false}\n", L"root.", false},
        {"now the file decides", nullptr, L"root", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.answer != nullptr) answer = step.answer;
        // A step with an answer talks to the server and one without goes to the absent pipe, so
        // the answer column also decides whether the service is there.
        TestOnlyScopedPipeSettings pipe(step.answer != nullptr ? present : gone);
        TileServiceState tile;
        EXPECT_EQ(should_require_2fa(step.user, tile), step.required);
    }
}

}  // namespace

}  // namespace kiv::tile
