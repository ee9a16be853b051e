// The sign-in decision as both of its callers get it, case by case: who is asked for a second
// factor, who is spared and why, and for whom the logon tile may check authenticator codes
// itself while the service is stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/policy_decision.h"
#include "kiv/policy_index.h"

namespace kiv {
namespace {

constexpr char kKey[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// alice: verified key; bob: a key never verified; carol: verified, Telegram only; dave:
// verified key, and exempt as CORP\dave.
std::string document(const std::string& global) {
    return R"({"global":)" + global + R"(,"default_telegram":{"bot_token":"1:bot"},
      "rules":{"enabled_users":["alice","bob","carol","dave"],"exempt_users":["CORP\\dave"]},
      "per_user":{
        "1":{"id":1,"login":"alice","totp_secret":")" +
           kKey + R"(","verified":true},
        "2":{"id":2,"login":"bob","totp_secret":")" +
           kKey + R"(","verified":false},
        "3":{"id":3,"login":"carol","user_id":"42","verified":true},
        "4":{"id":4,"login":"dave","totp_secret":")" +
           kKey + R"(","verified":true}}})";
}

SignInSubject subject(const char* user, bool console = false, bool resolved = false) {
    SignInSubject s(user, {"Users"});
    s.console_session = console;
    if (resolved) s.account = ResolvedAccount{L"CORP", L"dave", L"S-1-5-21-1-2-3-1104"};
    return s;
}

TEST(DecidePolicy, WhoIsAskedWhoIsSparedAndWhereTheTileMayCheckCodesItself) {
    const std::string lists = document(R"({"enabled":true})");
    const std::string everyone = document(R"({"enabled":true,"require_for_all_users":true})");
    const std::string remote_only = document(R"({"enabled":true,"require_for":"remote"})");
    const std::string no_offline = document(R"({"enabled":true,"offline_totp":false,"fail_closed":false})");
    const std::string off = document(R"({"enabled":false,"require_for_all_users":true})");
    struct Case {
        const char* what;
        const std::string& config;
        SignInSubject who;
        bool required, exempt, console_spared, offline_totp, fail_closed;
    };
    const Case cases[] = {
        {"listed, verified key", lists, subject("alice"), true, false, false, true, true},
        {"listed, key never verified", lists, subject("bob"), false, false, false, false, true},
        // Asked because everyone is, yet an unverified key must not open the offline check:
        // nobody has ever shown that this key is the user's.
        {"everyone asked, key never verified", everyone, subject("bob"), true, false, false, false, true},
        {"everyone asked, verified key", everyone, subject("alice"), true, false, false, true, true},
        {"verified, Telegram only", lists, subject("carol"), true, false, false, false, true},
        {"exempt account", everyone, subject("CORP\\dave", false, true), false, true, false, false, true},
        {"exempt name that resolved to no account", lists, subject("dave"), true, false, false, true, true},
        {"console, remote sessions only", remote_only, subject("alice", true), false, false, true, false, true},
        {"remote session, remote sessions only", remote_only, subject("alice"), true, false, false, true, true},
        {"console, every session asked", lists, subject("alice", true), true, false, false, true, true},
        {"offline checks switched off", no_offline, subject("alice"), true, false, false, false, false},
        {"switched off altogether", off, subject("alice"), false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json config = Json::parse(c.config);
        const PolicyIndex index(config);
        const PolicyDecision decision = decide_policy(index, c.who);
        EXPECT_EQ(decision.required, c.required);
        EXPECT_EQ(decision.exempt, c.exempt);
        EXPECT_EQ(decision.console_spared, c.console_spared);
        EXPECT_EQ(decision.offline_totp, c.offline_totp);
        EXPECT_EQ(decision.fail_closed, c.fail_closed);
    }
}

}  // namespace
}  // namespace kiv
