// What the service reports to the Event Log, seen through the recording seam: sign-in
// decisions about a second factor, the configuration that cannot be used (once per
// fault), and the administrator's sign-ins, saves and refused lock-outs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "kiv/account_lookup.h"
#include "kiv/event_log.h"

namespace kiv {
namespace {

using test::PrivateEnvironment;

constexpr char kAliceTotp[] =
    R"({"global":{"enabled":true},"per_user":{"1":{"id":1,"login":"CORP\\alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
// The login is stored without a domain, yet the events must name CORP\alice. The domain can
// therefore come only from the account resolver.
constexpr char kAliceBoth[] =
    R"({"global":{"enabled":true},"telegram_api":{"host":"no such host"},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("bot_token":"123:abc","user_id":"123456789","totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",)"
    R"("verified":true}},"rules":{"enabled_users":["alice"]}})";
constexpr char kAliceOff[] =
    R"({"global":{"enabled":false},"per_user":{"1":{"id":1,"login":"alice",)"
    R"("totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},"rules":{"enabled_users":["alice"]}})";
constexpr char kErinNoMethod[] =
    R"({"global":{"enabled":true,"require_for_all_users":true},"per_user":{"5":{"id":5,"login":"erin",)"
    R"("bot_token":"123:abc","verified":true}}})";

// The strings are compared in order. For a decision they are the account, the method or methods,
// and on a refusal the reason; for a code that was not sent, the account, the reason and the
// masked target.
struct SignInCase {
    const char* name;
    const char* config;
    const char* request;
    DWORD event;  // 0: nothing reported
    std::vector<std::wstring> strings;
};

// Code 12 is too short for an authenticator and no Telegram code is pending, so the reason is
// no_session, while 000000 is checked and gives invalid_code. The target 123456789 is reported as
// ***6789, with just its last four digits.
const SignInCase kSignInCases[] = {
    {"authenticator code accepted",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"050471"})",
     KIV_EVENT_SECOND_FACTOR_ACCEPTED,
     {L"CORP\\alice", L"totp"}},
    {"wrong code refused",
     kAliceTotp,
     R"({"action":"VerifyOtp","username":"alice","code":"000000"})",
     KIV_EVENT_SECOND_FACTOR_REFUSED,
     {L"CORP\\alice", L"totp", L"invalid_code"}},
    {"both methods named on a refusal",
     kAliceBoth,
     R"({"action":"VerifyOtp","username":"alice","code":"12"})",
     KIV_EVENT_SECOND_FACTOR_REFUSED,
     {L"CORP\\alice", L"telegram+totp", L"no_session"}},
    {"no method to give",
     kErinNoMethod,
     R"({"action":"VerifyOtp","username":"erin","code":"123456"})",
     KIV_EVENT_SECOND_FACTOR_REFUSED,
     {L"CORP\\erin", L"none", L"2fa_not_configured"}},
    {"no second factor needed", kAliceOff, R"({"action":"VerifyOtp","username":"alice","code":"1"})", 0, {}},
    {"a policy question is no decision", kAliceTotp, R"({"action":"GetPolicy","username":"alice"})", 0, {}},
    {"code that Telegram could not take",
     kAliceBoth,
     R"({"action":"RequestOtp","username":"alice"})",
     KIV_EVENT_CODE_NOT_SENT,
     {L"CORP\\alice", L"telegram_endpoint_invalid", L"***6789"}},
};

class ServiceEvents : public ::testing::Test {
protected:
    std::shared_ptr<AuthCore> fresh_core() {
        // The record of used codes is not deleted here. The table has one row that accepts 050471,
        // so keep that in mind before adding a second.
        return std::make_shared<AuthCore>([] { return test::kRfcTime; });
    }

    PrivateEnvironment env_;
    TestOnlyScopedGroupLookup groups_{test::fake_groups({})};
    // The events name the account Windows resolves the name to.
    TestOnlyScopedAccountResolver accounts_{[](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        for (const wchar_t* name : {L"alice", L"erin"}) {
            // Takes the bare name or the one with CORP in front, spelled exactly like this. Other
            // names stay unresolved.
            if (typed == name || typed == std::wstring(L"CORP\\") + name)
                return ResolvedAccount{L"CORP", name, L"S-1-5-21-9"};
        }
        return std::nullopt;
    }};
};

TEST_F(ServiceEvents, SignInDecisionsAboutASecondFactor) {
    for (const SignInCase& c : kSignInCases) {
        SCOPED_TRACE(c.name);
        env_.write_config(std::string(c.config));
        // Created after the configuration is written and destroyed with the iteration, so the
        // reports of one row are not counted for the next.
        const TestOnlyScopedEventRecorder events;
        fresh_core()->dispatch(Json::parse(c.request));
        const std::vector<EventReport> reports = events.reports();
        if (c.event == 0) {
            // The message is evaluated only when the expectation fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(reports.empty()) << reports.front().id;
            continue;
        }
        // Fatal because the checks below index the first element. It ends the whole test, so the
        // rows after a failing one do not run.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, c.event);
        EXPECT_EQ(reports[0].strings, c.strings);
    }
}

TEST_F(ServiceEvents, AnUnusableConfigurationIsReportedOncePerFault) {
    // One core takes all the requests, since reporting once per fault can be seen only across
    // several of them.
    const auto core = fresh_core();
    const TestOnlyScopedEventRecorder events;
    const Json ask = Json::parse(R"({"action":"GetPolicy","username":"alice"})");
    env_.write_config(std::string("{"));
    core->dispatch(ask);
    core->dispatch(ask);
    std::vector<EventReport> reports = events.reports(KIV_EVENT_CONFIG_UNREADABLE);
    ASSERT_EQ(reports.size(), 1u) << "each request must not add an event";
    EXPECT_EQ(reports[0].strings[0], env_.config_path());
    EXPECT_FALSE(reports[0].strings[1].empty());
    EXPECT_EQ(reports[0].type, EVENTLOG_ERROR_TYPE);

    env_.write_config(std::string(kAliceTotp));
    core->dispatch(ask);
    // The count stays at one: the readable file adds no event, but it ends the first fault.
    EXPECT_EQ(events.reports(KIV_EVENT_CONFIG_UNREADABLE).size(), 1u);
    // Broken again after a repair: a new fault, a new event. The sign-in refused meanwhile
    // is no decision about a code, so it reports nothing of its own.
    env_.write_config(std::string("[1]"));
    // This content parses but is an array and not an object, which is a fault as well. Two
    // requests meet it and just one event is added, which makes two in all.
    core->dispatch(Json::parse(R"({"action":"VerifyOtp","username":"alice","code":"050471"})"));
    core->dispatch(ask);
    EXPECT_EQ(events.reports(KIV_EVENT_CONFIG_UNREADABLE).size(), 2u);
    EXPECT_TRUE(events.reports(KIV_EVENT_SECOND_FACTOR_REFUSED).empty());
}

TEST_F(ServiceEvents, AdministratorSignInsSavesAndRefusedLockOuts) {
    env_.write_config(std::string("{}"));
    const auto core = fresh_core();
    ASSERT_TRUE(json_bool(
        core->dispatch(Json::parse(R"({"action":"AdminSetup","username":"admin","password":"correct horse"})")), "ok",
        false));
    // The derivation itself is not what is tested here.
    const TestOnlyScopedPasswordCheck quick(
        [](const std::string& password, const std::string&) { return password == "correct horse"; });
    // Starts after the setup, so events from creating the administrator stay out of the list,
    // which is compared as a whole.
    const TestOnlyScopedEventRecorder events;
    const Json signed_in =
        core->dispatch(Json::parse(R"({"action":"AdminAuthenticate","username":"ADMIN","password":"correct horse"})"));
    const std::string token = json_string(signed_in, "admin_session", "");
    ASSERT_FALSE(token.empty()) << signed_in.dump();
    // An unknown login and a known one with a wrong password must each leave a refusal that
    // carries the login.
    core->dispatch(Json::parse(R"({"action":"AdminAuthenticate","username":"mallory","password":"guess"})"));
    core->dispatch(Json::parse(R"({"action":"AdminAuthenticate","username":"admin","password":"wrong"})"));

    // Supplies the closing brace of the request, so the AdminSave texts below close their config
    // but not the outer object.
    const std::string session = R"(,"admin_session":")" + token + R"("})";
    const Json saved =
        core->dispatch(Json::parse(R"({"action":"AdminSave","config":{"global":{"enabled":false}})" + session));
    ASSERT_TRUE(json_bool(saved, "ok", false)) << saved.dump();
    // The stored document has no verified user, so switching the second factor on would lock
    // everyone out and the save is refused. The save before it switches it off and goes through.
    const Json refused =
        core->dispatch(Json::parse(R"({"action":"AdminSave","config":{"global":{"enabled":true}})" + session));
    // The default is true here, so an answer without ok fails the test and does not pass for a
    // refusal.
    ASSERT_FALSE(json_bool(refused, "ok", true)) << refused.dump();

    struct Expected {
        DWORD id;
        std::vector<std::wstring> strings;
    };
    const Expected expected[] = {
        {KIV_EVENT_ADMIN_SIGNIN_ACCEPTED, {L"admin"}},  // the stored login, not the spelling typed
        {KIV_EVENT_ADMIN_SIGNIN_REFUSED, {L"mallory"}},
        {KIV_EVENT_ADMIN_SIGNIN_REFUSED, {L"admin"}},
        {KIV_EVENT_CONFIG_SAVED, {}},
        {KIV_EVENT_LOCKOUT_REFUSED, {utf8_to_wide(json_string(refused, "error", ""))}},
    };
    const std::vector<EventReport> reports = events.reports();
    // Both lists must have the same length before the loop indexes them together. An unexpected
    // extra event also fails here.
    ASSERT_EQ(reports.size(), std::size(expected));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].id, expected[i].id);
        EXPECT_EQ(reports[i].strings, expected[i].strings);
    }
    // The expected string above is taken from the answer itself, so two empty texts would match.
    // This phrase makes sure that the event really states the reason.
    EXPECT_NE(reports.back().strings[0].find(L"verifying at least one user"), std::wstring::npos);
}

}  // namespace
}  // namespace kiv
