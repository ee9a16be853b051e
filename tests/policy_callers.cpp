// One decision, two callers: the same configuration texts, names and groups given to the
// service (GetPolicy through the dispatcher) and to the logon tile's own fallback must give
// the same answer, which is also the one expected here.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth_core.h"
#include "core_test_support.h"
#include "json.h"
#include "kiv/account_lookup.h"
#include "kiv/identity.h"
#include "kiv/text.h"
#include "local_policy.h"

namespace kiv {
namespace {

constexpr char kNoDecision[] = "no decision";

// Switched on, one verified row with a Telegram target, the rules given.
std::string On(const std::string& rows, const std::string& rules, const std::string& global_extra = "") {
    return R"({"global":{"enabled":true)" + global_extra + R"(},"per_user":{)" + rows + R"(},"rules":{)" + rules +
           "}}";
}
std::string Row(const std::string& key, const std::string& login) {
    std::string row = "\"" + key + R"(":{"bot_token":"1:a","user_id":"7","verified":true)";
    if (!login.empty()) row += R"(,"login":")" + login + "\"";
    return row + "}";
}
std::string Users(const std::string& list) { return R"("enabled_users":[)" + list + "]"; }

struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string user;                 // UTF-8, as typed
    std::vector<std::string> groups;  // the tile's local groups
    std::string expected;             // "required", "not required" or kNoDecision
};

class PolicyCallers : public ::testing::Test {
protected:
    // What the service answers: its "required", or no decision when it refuses to decide.
    std::string ServiceAnswer(const Case& c) {
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = c.user;
        Json groups = Json::array();
        for (const std::string& g : c.groups) groups.push_back(g);
        request["groups"] = groups;
        const Json answer = AuthCore([] { return test::kRfcTime; }).dispatch(request);
        // The service's refusal to decide ("policy_error") holds the user as the tile does.
        if (answer.find("error") != nullptr && answer.find("error")->is_string()) return kNoDecision;
        const Json* required = answer.find("required");
        if (required == nullptr || !required->is_bool()) return kNoDecision;
        return required->bool_value ? "required" : "not required";
    }
    std::string FallbackAnswer(const Case& c) {
        std::vector<std::wstring> groups;
        for (const std::string& g : c.groups) groups.push_back(utf8_to_wide(g));
        bool required = false, fail_closed = true, telegram = false, totp = false;
        if (!LocalPolicyRequires2Fa(utf8_to_wide(c.user), groups, required, fail_closed, telegram, totp)) {
            return kNoDecision;
        }
        return required ? "required" : "not required";
    }

    test::PrivateEnvironment env_;
    // Windows knows ipetrov, whose user principal name begins otherwise, and ivan's groups.
    TestOnlyScopedAccountResolver accounts_{[](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == L"ivan.p@corp.example" || typed == L"CORP\\ipetrov") {
            return ResolvedAccount{L"CORP", L"ipetrov", L"S-1-5-21-1-2-3-1105"};
        }
        return std::nullopt;
    }};
    TestOnlyScopedGroupLookup windows_groups_{test::fake_groups({{L"ivan", {L"Users", L"RDP Users"}}})};
};

TEST_F(PolicyCallers, SameConfigurationAndNameGiveTheSameDecision) {
    const std::string ivan_listed = Users(R"("ivan")");
    const std::string valid = On(Row("1", "ivan"), ivan_listed);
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
        {"row keyed by name, no login", On(Row("IVAN", ""), ivan_listed), "CORP\\ivan", {}, "required"},
        {"row keyed by id with a login", valid, "ivan", {}, "required"},
        {"an unrelated enabled first",
         R"({"admin_auth":{"enabled":true},"global":{"enabled":false,"require_for_all_users":true}})", "ivan", {},
         "not required"},
        {"an unrelated login inside another row",
         On(R"("1":{"bot_token":"1:a","extra":{"login":"ivan"},"login":"olga","user_id":"7","verified":true})",
            ivan_listed),
         "ivan", {}, "not required"},
        {"domain form with a backslash", On(Row("1", "CORP\\\\Ivan"), ivan_listed), "OTHER\\IVAN", {}, "required"},
        {"domain form with a slash", valid, "PC01/ivan", {}, "required"},
        {"user principal name form", valid, "Ivan@corp.example", {}, "required"},
        {"dot form", valid, ".\\ivan", {}, "required"},
        {"Cyrillic in other case", On(Row("1", "Пётр"), Users(R"("ПЁТР")")), "пётр", {}, "required"},
        {"Greek in other case", On(Row("1", "ΑΘΗΝΆ"), Users(R"("αθηνά")")), "Αθηνά", {}, "required"},
        {"Turkish dotless i is another letter", On(Row("1", "ivan"), ivan_listed), "ıvan", {}, "not required"},
        {"Turkish dotted capital I is another letter", On(Row("1", "ivan"), ivan_listed), "İvan", {},
         "not required"},
        {"a different name", valid, "ivanov", {}, "not required"},
        {"the account Windows signs in, not the spelling",
         On(Row("1", "ipetrov"), Users(R"("CORP\\ipetrov")")), "ivan.p@corp.example", {}, "required"},
        {"a name that does not resolve is decided as typed", On(Row("1", "ivan.p"), Users(R"("ivan.p")")),
         "ivan.p@other.example", {}, "required"},
        {"a group Windows completes", On(Row("1", "ivan"), R"("enabled_groups":["CORP\\RDP Users"])"), "ivan", {},
         "required"},
        {"a group the tile sent", On(Row("1", "olga"), R"("enabled_groups":["Remote Desktop Users"])"), "olga",
         {"remote desktop users"}, "required"},
        {"administrators rule", On("", "", R"(,"admin_2fa_enabled":true)"), "anna", {"BUILTIN\\Administrators"},
         "required"},
        {"required for everyone, even without a row", On("", "", R"(,"require_for_all_users":true)"), "anna", {},
         "required"},
        {"listed but not verified",
         On(R"("1":{"bot_token":"1:a","login":"ivan","user_id":"7","verified":false})", ivan_listed), "ivan", {},
         "not required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file) {
            env_.write_config(*c.file);
        } else {
            env_.remove_config();
        }
        const std::string service = ServiceAnswer(c);
        EXPECT_EQ(service, c.expected);
        EXPECT_EQ(FallbackAnswer(c), service);
    }
}

}  // namespace
}  // namespace kiv
