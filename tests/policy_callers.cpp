// One decision, two callers: the same configuration texts, names and groups given to the
// service (GetPolicy through the dispatcher) and to the logon tile's own fallback must give
// the same answer, which is also the one expected here.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth_core.h"
#include "core_test_support.h"
#include "json.h"
#include "kiv/account_lookup.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"
#include "kiv/text.h"
#include "kiv/session_origin.h"
#include "local_policy.h"
#include "module_state.h"

namespace kiv {
namespace {

// Both callers' helpers return this same text when they cannot decide, so a refusal is compared
// like any other answer.
constexpr char kNoDecision[] = "no decision";

// Switched on, one verified row with a Telegram target, the rules given.
std::string on(const std::string& rows, const std::string& rules, const std::string& global_extra = "") {
    // The pieces are pasted in as raw JSON. global_extra follows "enabled":true and so must bring
    // its own leading comma, while rows and rules must not: on("", "",
    // R"(,"require_for_all_users":true)") puts both settings in "global" and leaves "per_user" and
    // "rules" empty.
    return R"({"global":{"enabled":true)" + global_extra + R"(},"per_user":{)" + rows + R"(},"rules":{)" + rules + "}}";
}
// Key and login are inserted without escaping, so a backslash has to arrive doubled: the C++
// literal "CORP\\\\Ivan" becomes CORP\\Ivan in the file and CORP\Ivan once parsed.
std::string row(const std::string& key, const std::string& login) {
    std::string row = "\"" + key + R"(":{"bot_token":"1:a","user_id":"7","verified":true)";
    // With an empty login the field is left out altogether, and the row can be matched by its key
    // alone.
    if (!login.empty()) row += R"(,"login":")" + login + "\"";
    return row + "}";
}
// The list is raw JSON as well, quotes included: R"("ivan")" gives "enabled_users":["ivan"].
std::string users(const std::string& list) { return R"("enabled_users":[)" + list + "]"; }

// A missing file and an empty one are different inputs: nullopt falls back to the defaults and
// gives "not required", while "" is a damaged configuration and gives no decision.
struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string user;                 // UTF-8, as typed
    std::vector<std::string> groups;  // the tile's local groups
    std::string expected;             // "required", "not required" or kNoDecision
};

// Turns the answers of both callers into the same few words, so that a test can compare them
// directly with each other and with its table.
class PolicyCallers : public ::testing::Test {
protected:
    // What the service answers: its "required", or no decision when it refuses to decide.
    static Json policy_request(const std::string& user, const std::vector<std::string>& client_groups) {
        // Returned by value, so a test can change the action or add a code and send the same
        // request again.
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = user;
        Json groups = Json::array();
        for (const std::string& g : client_groups) groups.push_back(g);
        request["groups"] = groups;
        return request;
    }
    // A new core for each question, so nothing learnt from the previous case's file can influence
    // this one.
    std::string service_answer(const Case& c) {
        const Json request = policy_request(c.user, c.groups);
        const Json answer = AuthCore([] { return test::kRfcTime; }).dispatch(request);
        // The service's refusal to decide ("policy_error") holds the user as the tile does.
        if (answer.find("error") != nullptr && answer.find("error")->is_string()) return kNoDecision;
        const Json* required = answer.find("required");
        // An answer without a boolean "required" is taken as no decision rather than as "not
        // required", so a malformed answer fails the cases that expect a decision.
        if (required == nullptr || !required->is_bool()) return kNoDecision;
        return required->bool_value ? "required" : "not required";
    }
    // Gives the fallback the same name and groups as the request. A false return means that it
    // could not decide, and required is then not read.
    std::string fallback_answer(const Case& c) {
        std::vector<std::wstring> groups;
        for (const std::string& g : c.groups) groups.push_back(utf8_to_wide(g));
        bool required = false, fail_closed = true, telegram = false, totp = false;
        if (!tile::local_policy_requires_2fa(utf8_to_wide(c.user), groups, required, fail_closed, telegram, totp)) {
            return kNoDecision;
        }
        return required ? "required" : "not required";
    }

    test::PrivateEnvironment env_;
    // Windows knows ipetrov, whose user principal name begins otherwise, and ivan's groups.
    TestOnlyScopedAccountResolver accounts_{[](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        // Two spellings of one account. The part before the @ is "ivan.p" while the account is
        // ipetrov, so a match on the typed text would miss the row; the decision has to go through
        // the resolved name.
        if (typed == L"ivan.p@corp.example" || typed == L"CORP\\ipetrov") {
            return ResolvedAccount{L"CORP", L"ipetrov", L"S-1-5-21-1-2-3-1105"};
        }
        // Other names, plain "ivan" among them, stay unresolved here and are decided by the text
        // as typed.
        return std::nullopt;
    }};
    // Gives ivan a group that no request mentions, so a caller that looked only at the groups it
    // was sent would miss the group rule.
    TestOnlyScopedGroupLookup windows_groups_{test::fake_groups({{L"ivan", {L"Users", L"RDP Users"}}})};
};

TEST_F(PolicyCallers, SameConfigurationAndNameGiveTheSameDecision) {
    const std::string ivan_listed = users(R"("ivan")");
    // The well-formed document that the damaged, sealed and prefixed variants below are made from.
    // Its last three characters are the closing ]}} and cutting them off leaves JSON that never
    // ends.
    const std::string valid = on(row("1", "ivan"), ivan_listed);
    // Three things are pinned down. Damaged input gives no decision, never "not required".
    // Settings are read from their exact place: "enabled" under "admin_auth" does not switch the
    // feature on, and a "login" nested in "extra" does not name the row. Names match without
    // regard to case, beyond ASCII too, and with the domain part dropped for unresolved names, so
    // OTHER\IVAN finds CORP\Ivan; yet the Turkish ı and İ are not folded to i, and "ivanov" is not
    // "ivan".
    const std::vector<Case> cases = {
        {"no file: the defaults", std::nullopt, "ivan", {}, "not required"},
        {"0 bytes", "", "ivan", {}, kNoDecision},
        {"blanks only", " \r\n\t", "ivan", {}, kNoDecision},
        {"not JSON", "enabled=true", "ivan", {}, kNoDecision},
        {"cut short", valid.substr(0, valid.size() - 3), "ivan", {}, kNoDecision},
        {"not an object", "[" + valid + "]", "ivan", {}, kNoDecision},
        {"damaged envelope", "KIVRDP_CONFIG_V1:ENCdpapi:AAAA@@@@", "ivan", {}, kNoDecision},
        {"sealed, empty inside", kiv::test::sealed_config("  "), "ivan", {}, kNoDecision},
        {"sealed", kiv::test::sealed_config(valid), "ivan", {}, "required"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid, "ivan", {}, "required"},
        {"row keyed by name, no login", on(row("IVAN", ""), ivan_listed), "CORP\\ivan", {}, "required"},
        {"row keyed by id with a login", valid, "ivan", {}, "required"},
        {"an unrelated enabled first",
         R"({"admin_auth":{"enabled":true},"global":{"enabled":false,"require_for_all_users":true}})",
         "ivan",
         {},
         "not required"},
        {"an unrelated login inside another row",
         on(R"("1":{"bot_token":"1:a","extra":{"login":"ivan"},"login":"olga","user_id":"7","verified":true})",
            ivan_listed),
         "ivan",
         {},
         "not required"},
        {"domain form with a backslash", on(row("1", "CORP\\\\Ivan"), ivan_listed), "OTHER\\IVAN", {}, "required"},
        {"domain form with a slash", valid, "PC01/ivan", {}, "required"},
        {"user principal name form", valid, "Ivan@corp.example", {}, "required"},
        {"dot form", valid, ".\\ivan", {}, "required"},
        {"Cyrillic in other case", on(row("1", "Пётр"), users(R"("ПЁТР")")), "пётр", {}, "required"},
        {"Greek in other case", on(row("1", "ΑΘΗΝΆ"), users(R"("αθηνά")")), "Αθηνά", {}, "required"},
        {"Turkish dotless i is another letter", on(row("1", "ivan"), ivan_listed), "ıvan", {}, "not required"},
        {"Turkish dotted capital I is another letter", on(row("1", "ivan"), ivan_listed), "İvan", {}, "not required"},
        {"a different name", valid, "ivanov", {}, "not required"},
        {"the account Windows signs in, not the spelling",
         on(row("1", "ipetrov"), users(R"("CORP\\ipetrov")")),
         "ivan.p@corp.example",
         {},
         "required"},
        {"a name that does not resolve is decided as typed",
         on(row("1", "ivan.p"), users(R"("ivan.p")")),
         "ivan.p@other.example",
         {},
         "required"},
        {"a group Windows completes",
         on(row("1", "ivan"), R"("enabled_groups":["CORP\\RDP Users"])"),
         "ivan",
         {},
         "required"},
        {"a group the tile sent",
         on(row("1", "olga"), R"("enabled_groups":["Remote Desktop Users"])"),
         "olga",
         {"remote desktop users"},
         "required"},
        {"administrators rule",
         on("", "", R"(,"admin_2fa_enabled":true)"),
         "anna",
         {"BUILTIN\\Administrators"},
         "required"},
        {"required for everyone, even without a row",
         on("", "", R"(,"require_for_all_users":true)"),
         "anna",
         {},
         "required"},
        {"listed but not verified",
         on(R"("1":{"bot_token":"1:a","login":"ivan","user_id":"7","verified":false})", ivan_listed),
         "ivan",
         {},
         "not required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The no-file case must delete what the previous case may have left, since all cases share
        // one environment.
        if (c.file) {
            env_.write_config(*c.file);
        } else {
            env_.remove_config();
        }
        const std::string service = service_answer(c);
        EXPECT_EQ(service, c.expected);
        // Compared with the service's answer and not with the table, so this check reports a
        // disagreement between the callers even when both differ from the expectation.
        EXPECT_EQ(fallback_answer(c), service);
    }
}

// What Windows says about the session a sign-in comes from; nullopt: that query fails.
struct Session {
    const char* what;
    // The same id is reported for the pipe's client and for the tile's own session, so both
    // callers judge one session.
    std::optional<ULONG> id;
    std::optional<USHORT> protocol;
    std::optional<bool> is_remote;
    std::optional<bool> remote_metric;
};
// The values are id, protocol, is_remote and remote_metric. Protocol 0 is the console and 2 is RDP
// in Windows' numbering.
const Session kConsole{"console", 1, 0, false, false};
const Session kRdp{"RDP", 3, 2, true, true};

// The lambdas copy the session, so the facts stay valid after the argument is gone. Handle and
// session id are ignored: whatever is asked about, the answer is this session's. An empty optional
// is passed on as it is and plays the failed query.
SessionFacts facts_of(const Session& session) {
    SessionFacts facts;
    facts.pipe_client_session = [session](HANDLE) { return session.id; };
    facts.own_session = [session] { return session.id; };
    facts.client_protocol = [session](ULONG) { return session.protocol; };
    facts.is_remote_session = [session](ULONG) { return session.is_remote; };
    facts.remote_session_metric = [session] { return session.remote_metric; };
    return facts;
}

// Like Case, with the session and the remote credential added; expected can also be "exempt",
// which tells an account spared by name or group from one that was merely not asked.
struct SwitchCase {
    const char* what;
    std::string file;
    std::string user;
    std::vector<std::string> groups;
    Session session;
    // Reaches the two callers by different ways: the service gets it as a field of the request,
    // the tile as a note made before its fallback runs.
    bool remote_credential;
    std::string expected;
};

// Adds the session and the exemptions to the comparison. Its account and group fakes are
// constructed after those of the base fixture and take over from them, so names such as svc-backup
// resolve here.
class PolicySwitches : public PolicyCallers {
protected:
    // Asks as a pipe client in the case's session. Unlike service_answer, it passes an origin,
    // without which the session facts would not be consulted.
    std::string service_answer_from(const SwitchCase& c) {
        Json request = policy_request(c.user, c.groups);
        if (c.remote_credential) request["remote_credential"] = true;
        // Any handle: the session facts are the test's.
        RequestOrigin origin;
        origin.pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4d4));
        const Json answer = AuthCore([] { return test::kRfcTime; }).dispatch(request, origin);
        const Json* required = answer.find("required");
        // A refusal is looked for before the other fields are judged, so an error can end up
        // neither as "exempt" nor as "not required".
        if (answer.find("error") != nullptr && answer.find("error")->is_string()) return kNoDecision;
        if (required == nullptr || !required->is_bool()) return kNoDecision;
        // The exempt flag counts only together with required being false; an answer with both set
        // would be reported as "required".
        if (!required->bool_value && json_bool(answer, "exempt", false)) return "exempt";
        return required->bool_value ? "required" : "not required";
    }
    std::string fallback_answer_from(const SwitchCase& c) {
        std::vector<std::wstring> groups;
        for (const std::string& g : c.groups) groups.push_back(utf8_to_wide(g));
        // The note is state kept inside the tile and outlives this call. The scoped reset in the
        // test's loop is what keeps it from reaching the next case.
        if (c.remote_credential) tile::note_remote_credential();
        bool required = false, fail_closed = true, telegram = false, totp = false, exempt = false;
        if (!tile::local_policy_requires_2fa(utf8_to_wide(c.user), groups, required, fail_closed, telegram, totp,
                                             &exempt)) {
            return kNoDecision;
        }
        if (!required && exempt) return "exempt";
        return required ? "required" : "not required";
    }

    // Taken from the real machine, because a name like .\Administrator means an account of this
    // very computer. The resolver below reads it through this.
    const std::wstring computer_ = utf8_to_wide(computer_name());
    // A local administrator of this computer, a domain account of the same name, a service
    // account and a person, as Windows resolves them.
    TestOnlyScopedAccountResolver switch_accounts_{[this](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        // Both administrators have the same name and a SID ending in 500; only the domain and the
        // middle of the SID tell them apart, which is what the exemption cases rely on.
        const struct {
            const wchar_t* typed;
            ResolvedAccount account;
        } known[] = {
            {L"administrator", {computer_, L"Administrator", L"S-1-5-21-9-9-9-500"}},
            {L"CORP\\administrator", {L"CORP", L"Administrator", L"S-1-5-21-1-2-3-500"}},
            {L"svc-backup", {L"CORP", L"svc-backup", L"S-1-5-21-1-2-3-2001"}},
            {L"ivan", {L"CORP", L"ivan", L"S-1-5-21-1-2-3-1105"}},
        };
        for (const auto& k : known) {
            // The comparison is exact, including case, so a test must type a name just as it
            // stands in the table for it to resolve.
            if (typed == k.typed) return k.account;
        }
        // CORP\olga and others end here. An exemption needs a resolved account, so such a name is
        // asked even if the list spells it identically.
        return std::nullopt;
    }};
    // CORP\ivan is in Break Glass; a local account named ivan (another account) is in Rescue.
    TestOnlyScopedGroupLookup switch_groups_{
        test::fake_groups({{L"CORP\\ivan", {L"Users", L"Break Glass"}}, {L"ivan", {L"Rescue"}}})};
    // Starts every test of this fixture without a remembered remote credential, whatever ran
    // before in the same process.
    tile::TestOnlyScopedNoRemoteCredential no_remote_credential_;
};

TEST_F(PolicySwitches, ExemptAccountsAndRemoteOnlyDecideAlikeInBothCallers) {
    // Everyone is asked, unless a switch spares them.
    const std::string all = R"(,"require_for_all_users":true)";
    // Everyone is required in these documents, so an entry that fails to match shows up as
    // "required". Entries have to identify one account: .\name, COMPUTER\name, DOMAIN\name or a
    // SID. A bare name or a principal name could fit more than one and exempts nobody.
    const auto exempt_users = [&](const std::string& list, const std::string& global = "") {
        return on("", R"("exempt_users":[)" + list + "]", all + global);
    };
    // Only groups that Windows reports for the resolved account can exempt. A group sent by the
    // tile can make a user asked, but must not spare one, so svc-backup with "Break Glass" from
    // the tile stays "required".
    const auto exempt_groups = [&](const std::string& list) {
        return on("", R"("exempt_groups":[)" + list + "]", all);
    };
    // The value is raw JSON, so a case can pass something that is not a string, such as true.
    const auto require_for = [&](const std::string& value) { return on("", "", all + R"(,"require_for":)" + value); };
    // These sessions differ from the plain console or RDP one in a single fact or so. Any sign of
    // remoteness, and any query that fails, must make the session count as remote: a user is
    // spared only when all the facts are known and say console.
    const Session rdp_called_local{"RDP that the metric calls local", 3, 2, true, false};
    const Session remote_flag_only{"console protocol, but Windows says remote", 1, 0, true, false};
    const Session protocol_fails{"protocol query fails", 1, std::nullopt, false, false};
    const Session remoteness_fails{"remoteness query fails", 1, 0, std::nullopt, false};
    const Session session_fails{"session id unknown", std::nullopt, 0, false, false};
    const Session ica{"another protocol", 2, 1, false, false};

    // Some rows guard near misses. S-1-5-21-1-2-3-20011 begins with the SID of svc-backup,
    // ...-2001, and must not match it, so SIDs are compared whole. For ivan the groups must be
    // looked up as CORP\ivan: a lookup by the bare name would find "Rescue" and spare the wrong
    // account. "Remote" with a capital is not the known value, so everyone is asked, as with
    // "all". And "require_for":"remote" only narrows a requirement: with no rule that asks ivan,
    // an RDP session is still "not required".
    const std::vector<SwitchCase> cases = {
        {"local administrator by .\\name",
         exempt_users(R"(".\\Administrator")"),
         "administrator",
         {},
         kRdp,
         false,
         "exempt"},
        {"the local exemption never covers the domain account of that name",
         exempt_users(R"(".\\Administrator")"),
         "CORP\\administrator",
         {},
         kRdp,
         false,
         "required"},
        {"local account by COMPUTER\\name",
         exempt_users("\"" + wide_to_utf8(computer_) + R"(\\ADMINISTRATOR")"),
         "administrator",
         {},
         kConsole,
         false,
         "exempt"},
        {"by SID, any case", exempt_users(R"("s-1-5-21-1-2-3-2001")"), "svc-backup", {}, kRdp, false, "exempt"},
        {"a SID of another account",
         exempt_users(R"("S-1-5-21-1-2-3-20011")"),
         "svc-backup",
         {},
         kRdp,
         false,
         "required"},
        {"domain-qualified name", exempt_users(R"("corp\\SVC-BACKUP")"), "svc-backup", {}, kRdp, false, "exempt"},
        {"same name in another domain",
         exempt_users(R"("OTHER\\svc-backup")"),
         "svc-backup",
         {},
         kRdp,
         false,
         "required"},
        {"a bare name exempts nobody", exempt_users(R"("svc-backup")"), "svc-backup", {}, kRdp, false, "required"},
        {"a principal name exempts nobody",
         exempt_users(R"("svc-backup@corp.example")"),
         "svc-backup",
         {},
         kRdp,
         false,
         "required"},
        {"a name Windows does not resolve is never exempt",
         exempt_users(R"("CORP\\olga")"),
         "CORP\\olga",
         {},
         kRdp,
         false,
         "required"},
        {"exemption beats the administrators rule",
         exempt_users(R"("CORP\\svc-backup")", R"(,"admin_2fa_enabled":true)"),
         "svc-backup",
         {"Administrators"},
         kRdp,
         false,
         "exempt"},
        {"exemption beats require_for all in a remote session",
         exempt_users(R"("CORP\\svc-backup")", R"(,"require_for":"all")"),
         "svc-backup",
         {},
         kRdp,
         true,
         "exempt"},
        {"an exempt group of the account", exempt_groups(R"("break glass")"), "ivan", {}, kRdp, false, "exempt"},
        {"an exempt group only the tile named",
         exempt_groups(R"("Break Glass")"),
         "svc-backup",
         {"Break Glass"},
         kRdp,
         false,
         "required"},
        {"an exempt group of another account with the same bare name",
         exempt_groups(R"("Rescue")"),
         "ivan",
         {},
         kRdp,
         false,
         "required"},
        {"an exempt group spelled with a domain Windows does not report",
         exempt_groups(R"("CORP\\Break Glass")"),
         "ivan",
         {},
         kRdp,
         false,
         "required"},

        {"remote only: the console is spared", require_for(R"("remote")"), "ivan", {}, kConsole, false, "not required"},
        {"remote only: RDP is asked", require_for(R"("remote")"), "ivan", {}, kRdp, false, "required"},
        {"remote only: RDP the metric calls local",
         require_for(R"("remote")"),
         "ivan",
         {},
         rdp_called_local,
         false,
         "required"},
        {"remote only: Windows says remote",
         require_for(R"("remote")"),
         "ivan",
         {},
         remote_flag_only,
         false,
         "required"},
        {"remote only: another protocol", require_for(R"("remote")"), "ivan", {}, ica, false, "required"},
        {"remote only: protocol query fails",
         require_for(R"("remote")"),
         "ivan",
         {},
         protocol_fails,
         false,
         "required"},
        {"remote only: remoteness query fails",
         require_for(R"("remote")"),
         "ivan",
         {},
         remoteness_fails,
         false,
         "required"},
        {"remote only: session unknown", require_for(R"("remote")"), "ivan", {}, session_fails, false, "required"},
        {"remote only: console with a remote client's credential",
         require_for(R"("remote")"),
         "ivan",
         {},
         kConsole,
         true,
         "required"},
        {"remote only does not switch a user on",
         on("", "", R"(,"require_for":"remote")"),
         "ivan",
         {},
         kRdp,
         false,
         "not required"},
        {"another spelling is all", require_for(R"("Remote")"), "ivan", {}, kConsole, false, "required"},
        {"not a string is all", require_for("true"), "ivan", {}, kConsole, false, "required"},
        {"all", require_for(R"("all")"), "ivan", {}, kConsole, false, "required"},
        {"absent is all", on("", "", all), "ivan", {}, kConsole, false, "required"},
    };
    for (const SwitchCase& c : cases) {
        // The session is part of the trace because several cases differ in nothing else.
        SCOPED_TRACE(std::string(c.what) + " / " + c.session.what);
        env_.write_config(c.file);
        // Must be in place before either caller is asked, and ends with the case.
        TestOnlyScopedSessionFacts facts(facts_of(c.session));
        // Clears the note that fallback_answer_from may have left, otherwise one case with a
        // remote credential would make the later console cases "required".
        tile::TestOnlyScopedNoRemoteCredential fresh_logon_screen;
        const std::string service = service_answer_from(c);
        EXPECT_EQ(service, c.expected);
        EXPECT_EQ(fallback_answer_from(c), service);
    }
}

// RequestOtp and VerifyOtp decide as GetPolicy does: a sign-in the switches spare is neither
// sent a code nor asked for one; any other is.
TEST_F(PolicySwitches, CodeRequestsAndChecksFollowTheSameDecision) {
    // Both kinds of sparing in one document: svc-backup by exemption in any session, everyone else
    // by sitting at the console.
    const std::string file =
        on("", R"("exempt_users":["CORP\\svc-backup"])", R"(,"require_for_all_users":true,"require_for":"remote")");
    struct Sent {
        const char* what;
        std::string user;
        Session session;
        bool asked;
    };
    // ivan appears twice with the same configuration, so the session alone makes the difference.
    const std::vector<Sent> cases = {
        {"exempt, remote session", "svc-backup", kRdp, false},
        {"console spared", "ivan", kConsole, false},
        {"remote session asked", "ivan", kRdp, true},
    };
    env_.write_config(file);
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.what);
        TestOnlyScopedSessionFacts facts(facts_of(c.session));
        RequestOrigin origin;
        origin.pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4d4));
        // Issue and check go to the same core, as the two steps of one sign-in do.
        AuthCore core([] { return test::kRfcTime; });
        Json request = policy_request(c.user, {});
        request["action"] = "RequestOtp";
        const Json issued = core.dispatch(request, origin);
        // Both sides are booleans: "skipped" must be the status exactly when the user is not
        // asked. There is no row with a target for ivan, so the check looks at no more than that
        // his request was not skipped.
        EXPECT_EQ(json_string(issued, "status", "") == "skipped", !c.asked) << issued.dump();
        request["action"] = "VerifyOtp";
        // No code was issued with this value. A spared user is let through in spite of it, and one
        // who is asked is refused.
        request["code"] = "123456";
        const Json checked = core.dispatch(request, origin);
        EXPECT_EQ(json_bool(checked, "ok", false), !c.asked) << checked.dump();
        // Names the reason for the success, so an accepted code could not be mistaken for a
        // sign-in that needed none.
        if (!c.asked) EXPECT_EQ(json_string(checked, "method", ""), "not_required");
    }
}

// Two accounts of one bare name: the local zed of this computer (what a bare "zed" resolves to)
// and CORP\zed. Each is decided by its own row, never by the other's; a bare-name row answers
// only for an account no row names exactly; a name that resolves to nothing is asked as
// strictly as the strictest row of its bare name; rows of one account that a stored document
// already has decide by the strictest.
TEST_F(PolicySwitches, NamesakesAreDecidedByTheirOwnRowsInBothCallers) {
    // Replaces the fixture's resolver for this test. "zed" and ".\\zed" lead to the same local
    // account, CORP\zed to another, and NOWHERE\zed or OTHER\zed to none.
    const TestOnlyScopedAccountResolver namesakes([this](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == L"zed" || typed == L".\\zed") return ResolvedAccount{computer_, L"zed", L"S-1-5-21-9-9-9-1001"};
        if (typed == L"CORP\\zed") return ResolvedAccount{L"CORP", L"zed", L"S-1-5-21-1-2-3-1107"};
        return std::nullopt;
    });
    // The rule lists the bare name, which covers both accounts, so the choice of the row is what
    // decides in each case.
    const std::string rules = users(R"("zed")");
    // Takes the place of the row() helper above, since these cases vary the method and the
    // verified flag as well as the login.
    const auto row = [](const std::string& key, const std::string& login, const std::string& method, bool verified) {
        return "\"" + key + R"(":{"login":")" + login + "\"," + method + R"(,"verified":)" +
               (verified ? "true" : "false") + "}";
    };
    // The rows carry different methods on purpose: the method in the answer reveals which row was
    // used, where "required" alone would not.
    const std::string totp = std::string(R"("totp_secret":")") + test::kRfcSecret + "\"";
    const std::string telegram = R"("bot_token":"1:a","user_id":"7")";
    const std::string corp_totp = row("1", "CORP\\\\zed", totp, true);
    const std::string local_telegram = row("2", ".\\\\zed", telegram, true);
    const std::string bare_telegram = row("3", "zed", telegram, true);
    // Names the local zed by the SID that the resolver gives it, without any account name.
    const std::string sid_telegram = row("4", "S-1-5-21-9-9-9-1001", telegram, true);
    struct Namesake {
        const char* what;
        std::string rows;
        std::string user;
        std::string expected;  // "not required", or "required" and the methods: "telegram", "totp"
    };
    // Two traces. NOWHERE\zed resolves to nothing, so all three rows named zed are candidates; two
    // are unverified, the third has a verified authenticator, hence "required totp". CORP\zed has
    // two rows that differ only in case; the first is unverified and would not ask him, the second
    // is verified, hence "required telegram". The first two cases give the same rows in both
    // orders, so the position in the file cannot be what decides.
    const std::vector<Namesake> cases = {
        {"the local account, its own row", corp_totp + "," + local_telegram, "zed", "required telegram"},
        {"the domain account, its own row", local_telegram + "," + corp_totp, "CORP\\zed", "required totp"},
        {"the domain account's row is not the local one's", corp_totp, "zed", "not required"},
        {"the local account's row is not the domain one's", local_telegram, "CORP\\zed", "not required"},
        {"a bare row for the account no row names", corp_totp + "," + bare_telegram, "zed", "required telegram"},
        {"an exact row before a bare one", corp_totp + "," + bare_telegram, "CORP\\zed", "required totp"},
        {"a row by SID", corp_totp + "," + sid_telegram, ".\\zed", "required telegram"},
        {"unresolved: the strictest namesake",
         row("1", "CORP\\\\zed", telegram, false) + "," + row("2", ".\\\\zed", telegram, false) + "," +
             row("5", "OTHER\\\\zed", totp, true),
         "NOWHERE\\zed", "required totp"},
        {"stored rows of one account: the stricter",
         row("1", "CORP\\\\zed", totp, false) + "," + row("2", "corp\\\\ZED", telegram, true), "CORP\\zed",
         "required telegram"},
    };
    for (const Namesake& c : cases) {
        SCOPED_TRACE(c.what);
        env_.write_config(on(c.rows, rules));
        const Json answer = AuthCore([] { return test::kRfcTime; }).dispatch(policy_request(c.user, {}));
        std::string service = json_bool(answer, "required", false) ? "required" : "not required";
        // Methods are added only for a user who is asked, Telegram before the authenticator, so
        // the text matches the table's spelling; a row with both would read "required telegram
        // totp".
        if (json_bool(answer, "required", false)) {
            if (json_bool(answer, "telegramConfigured", false)) service += " telegram";
            if (json_bool(answer, "totpConfigured", false)) service += " totp";
        }
        EXPECT_EQ(service, c.expected) << answer.dump();

        bool required = false, fail_closed = true, has_telegram = false, has_totp = false;
        ASSERT_TRUE(
            tile::local_policy_requires_2fa(utf8_to_wide(c.user), {}, required, fail_closed, has_telegram, has_totp));
        // Built in the same order as the service's text, so both are held against one expected
        // string.
        std::string fallback = required ? "required" : "not required";
        if (required && has_telegram) fallback += " telegram";
        if (required && has_totp) fallback += " totp";
        EXPECT_EQ(fallback, c.expected);
    }

    // The domain account's authenticator code signs the local account in nowhere, and the
    // domain account's own code is taken for it.
    env_.write_config(on(corp_totp + "," + local_telegram, rules));
    AuthCore core([] { return test::kRfcTime; });
    Json request = policy_request("zed", {});
    request["action"] = "VerifyOtp";
    // The current code for the secret in corp_totp at the fixed clock time, so it is right for
    // CORP\zed and wrong for the local account, whose row has no authenticator.
    request["code"] = test::kRfcCodeAtTime;
    // The default passed is the opposite of what is expected, here and below, so an answer without
    // "ok" fails the test in both places.
    EXPECT_FALSE(json_bool(core.dispatch(request), "ok", true));
    request["username"] = "CORP\\zed";
    // The same code is accepted after the refusal: the attempt under the other account has not
    // used it up.
    EXPECT_TRUE(json_bool(core.dispatch(request), "ok", false));
}

// A refused code is reported to the Event Log (readable well beyond the administrators) with
// the account's name; a name that is no account, perhaps a password typed into the name
// field, only by its length.
TEST_F(PolicySwitches, EventsNameAccountsAndOnlyTheLengthOfOtherNames) {
    env_.write_config(on("", "", R"(,"require_for_all_users":true)"));
    // "Hunter2-Sommer!" has 15 characters and resolves to no account, so the length is all that is
    // reported. "ivan" resolves, and the report has the full account name instead of the typed
    // text.
    const struct {
        std::string typed;
        std::wstring reported;
    } cases[] = {
        {"Hunter2-Sommer!", L"(unresolved name, length 15)"},
        {"ivan", L"CORP\\ivan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // A new recorder for each case, so that exactly one report can be demanded below.
        TestOnlyScopedEventRecorder events;
        Json request = policy_request(c.typed, {});
        request["action"] = "VerifyOtp";
        request["code"] = "123456";
        AuthCore([] { return test::kRfcTime; }).dispatch(request);
        const std::vector<EventReport> refused = events.reports(KIV_EVENT_SECOND_FACTOR_REFUSED);
        // The sizes are asserted first because the code below indexes into both lists.
        ASSERT_EQ(refused.size(), 1u);
        ASSERT_FALSE(refused[0].strings.empty());
        // The first string of this event is the account; it must hold the reported form and never
        // the typed one when the name is unresolved.
        EXPECT_EQ(refused[0].strings[0], c.reported);
    }
}

// A request that did not come through a pipe (nothing to ask Windows about) is never the console.
TEST_F(PolicySwitches, ARequestWithoutAPipeIsNeverTheConsole) {
    env_.write_config(on("", "", R"(,"require_for_all_users":true,"require_for":"remote")"));
    // The facts describe a console, so a caller that consulted them regardless of the missing pipe
    // would spare the user and fail the test.
    TestOnlyScopedSessionFacts facts(facts_of(kConsole));
    // No origin is passed to dispatch. The default false makes an answer without "required" fail
    // as well.
    EXPECT_TRUE(
        json_bool(AuthCore([] { return test::kRfcTime; }).dispatch(policy_request("ivan", {})), "required", false));
}

}  // namespace
}  // namespace kiv
