// Group Policy over the configuration file: values set in the machine's registry (a key of
// this test's own, as the prefix is shared) change what the service answers and what the
// logon tile's fallback decides, at once and without a change to the file; values of the
// wrong kind change nothing; the administrator sees them as managed and the file keeps its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth_core.h"
#include "core_test_support.h"
#include "json.h"
#include "kiv/account_lookup.h"
#include "kiv/config_document.h"
#include "kiv/machine_policy.h"
#include "kiv/session_origin.h"
#include "kiv/text.h"
#include "local_policy.h"
#include "module_state.h"

namespace kiv {
namespace {

constexpr char kIvanRequired[] =
    R"({"global":{"enabled":true,"fail_closed":true},"telegram_api":{"host":"localhost","port":9},)"
    R"("per_user":{"1":{"id":1,"login":"ivan","bot_token":"1:a","user_id":"777777","verified":true}},)"
    R"("rules":{"enabled_users":["ivan"]}})";
constexpr char kSwitchedOff[] =
    R"({"global":{"enabled":false},"per_user":{"1":{"id":1,"login":"ivan","bot_token":"1:a","user_id":"7",)"
    R"("verified":true}},"rules":{"enabled_users":["ivan"]}})";
constexpr char kIvanUnlisted[] =
    R"({"global":{"enabled":true,"fail_closed":true},"telegram_api":{"host":"localhost","port":9},)"
    R"("per_user":{"1":{"id":1,"login":"ivan","bot_token":"1:a","user_id":"777777","verified":true}}})";
constexpr char kNobodyListed[] = R"({"global":{"enabled":true}})";

struct Value {
    const wchar_t* name;
    DWORD type;
    DWORD number;
    const wchar_t* text;
};

// The policy key of one test, removed at the end.
class PolicyKey {
public:
    PolicyKey() : path_(L"SOFTWARE\\KivRdpPolicyTest-" + test::unique_suffix()), scoped_(path_) {}
    ~PolicyKey() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }
    void set(const std::vector<Value>& values) const {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
        if (values.empty()) return;
        UniqueRegKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                    nullptr),
                  ERROR_SUCCESS);
        for (const Value& v : values) {
            if (v.type == REG_DWORD) {
                ::RegSetValueExW(key.get(), v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number),
                                 sizeof(v.number));
            } else {
                // A list is written one entry a line here, NUL-separated in the registry.
                std::wstring text = v.text;
                if (v.type == REG_MULTI_SZ) {
                    for (wchar_t& c : text) {
                        if (c == L'\n') c = L'\0';
                    }
                    text.push_back(L'\0');
                }
                ::RegSetValueExW(key.get(), v.name, 0, v.type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
            }
        }
    }

private:
    std::wstring path_;
    TestOnlyScopedMachinePolicyKey scoped_;
};

struct Decision {
    bool decided = false;
    bool required = false;
    bool fail_closed = true;
    bool operator==(const Decision& o) const {
        return decided == o.decided && required == o.required && fail_closed == o.fail_closed;
    }
};

class GroupPolicy : public ::testing::Test {
protected:
    Decision service(AuthCore& core, const std::string& user, const std::vector<std::string>& groups = {}) {
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = user;
        Json list = Json::array();
        for (const std::string& g : groups) list.push_back(g);
        request["groups"] = list;
        const Json answer = core.dispatch(request);
        Decision d;
        const Json* required = answer.find("required");
        d.decided = answer.find("status") == nullptr && required != nullptr && required->is_bool();
        d.required = d.decided && required->bool_value;
        d.fail_closed = json_bool(answer, "failClosed", true);
        return d;
    }
    Decision tile(const std::string& user, const std::vector<std::string>& groups = {}) {
        std::vector<std::wstring> wide;
        for (const std::string& g : groups) wide.push_back(utf8_to_wide(g));
        Decision d;
        bool telegram = false, totp = false;
        d.decided =
            tile::local_policy_requires_2fa(utf8_to_wide(user), wide, d.required, d.fail_closed, telegram, totp);
        return d;
    }

    test::PrivateEnvironment env_;
    TestOnlyScopedAccountResolver accounts_{[](std::wstring_view) { return std::nullopt; }};
    TestOnlyScopedGroupLookup windows_groups_{test::fake_groups({})};
    ScopedConfigPath tile_path_{env_.config_path()};
    PolicyKey policy_;
};

TEST_F(GroupPolicy, PolicyValuesOverrideTheFileForTheServiceAndTheTile) {
    struct Case {
        const char* what;
        const char* file;
        std::vector<Value> policy;
        const char* user;
        std::vector<std::string> groups;
        Decision expected;
    };
    const std::vector<Case> cases = {
        {"no policy: the file decides", kIvanRequired, {}, "ivan", {}, {true, true, true}},
        {"two-factor switched off by policy",
         kIvanRequired,
         {{L"Enabled", REG_DWORD, 0, nullptr}},
         "ivan",
         {},
         {true, false, true}},
        {"two-factor switched on by policy",
         kSwitchedOff,
         {{L"Enabled", REG_DWORD, 1, nullptr}},
         "ivan",
         {},
         {true, true, true}},
        {"fail_closed off by policy",
         kIvanRequired,
         {{L"FailClosed", REG_DWORD, 0, nullptr}},
         "ivan",
         {},
         {true, true, false}},
        {"everyone by policy",
         kNobodyListed,
         {{L"AllUsersRequired", REG_DWORD, 1, nullptr}},
         "anna",
         {},
         {true, true, true}},
        {"administrators by policy",
         kNobodyListed,
         {{L"AdministratorsRequired", REG_DWORD, 1, nullptr}},
         "anna",
         {"BUILTIN\\Administrators"},
         {true, true, true}},
        {"administrators rule off by policy for others",
         kNobodyListed,
         {{L"AdministratorsRequired", REG_DWORD, 1, nullptr}},
         "anna",
         {"Users"},
         {true, false, true}},
        {"a switch of the wrong type counts as not set",
         kIvanRequired,
         {{L"Enabled", REG_SZ, 0, L"0"}},
         "ivan",
         {},
         {true, true, true}},
        {"a switch other than 0 or 1 counts as not set",
         kIvanRequired,
         {{L"Enabled", REG_DWORD, 2, nullptr}},
         "ivan",
         {},
         {true, true, true}},
        {"the rule list of the policy replaces the file's",
         kIvanRequired,
         {{L"EnabledUsers", REG_MULTI_SZ, 0, L"anna\nboris"}},
         "ivan",
         {},
         {true, false, true}},
        {"a verified row listed by the policy alone",
         kIvanUnlisted,
         {{L"EnabledUsers", REG_MULTI_SZ, 0, L" \nivan "}},
         "ivan",
         {},
         {true, true, true}},
        {"a group listed by the policy",
         kIvanUnlisted,
         {{L"EnabledGroups", REG_MULTI_SZ, 0, L"RDP Users"}},
         "ivan",
         {"CORP\\RDP Users"},
         {true, true, true}},
        {"a list of the wrong type counts as not set",
         kIvanRequired,
         {{L"EnabledUsers", REG_SZ, 0, L"anna"}},
         "ivan",
         {},
         {true, true, true}},
        {"an unreadable file stays undecided whatever the policy",
         "{",
         {{L"Enabled", REG_DWORD, 0, nullptr}},
         "ivan",
         {},
         {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.write_config(std::string(c.file));
        policy_.set(c.policy);
        AuthCore core([] { return test::kRfcTime; });
        const Decision from_service = service(core, c.user, c.groups);
        const Decision from_tile = tile(c.user, c.groups);
        EXPECT_EQ(from_service.decided, c.expected.decided);
        if (c.expected.decided) {
            EXPECT_EQ(from_service.required, c.expected.required);
            EXPECT_EQ(from_service.fail_closed, c.expected.fail_closed);
            EXPECT_EQ(from_tile.required, c.expected.required);
            EXPECT_EQ(from_tile.fail_closed, c.expected.fail_closed);
        }
        EXPECT_EQ(from_tile.decided, c.expected.decided);
    }
}

// The console of this machine as Windows describes it, for both callers (the service's pipe
// client and the tile's own session).
SessionFacts console_session() {
    SessionFacts facts;
    facts.pipe_client_session = [](HANDLE) { return std::optional<ULONG>(1); };
    facts.own_session = [] { return std::optional<ULONG>(1); };
    facts.client_protocol = [](ULONG) { return std::optional<USHORT>(0); };
    facts.is_remote_session = [](ULONG) { return std::optional<bool>(false); };
    facts.remote_session_metric = [] { return std::optional<bool>(false); };
    return facts;
}

TEST_F(GroupPolicy, RemoteSessionsOnlyByPolicySparesTheConsoleInBothCallers) {
    constexpr char kEveryone[] = R"({"global":{"enabled":true,"require_for_all_users":true}})";
    constexpr char kEveryoneRemoteOnly[] =
        R"({"global":{"enabled":true,"require_for_all_users":true,"require_for":"remote"}})";
    struct Case {
        const char* what;
        const char* file;
        std::vector<Value> policy;
        bool required;
    };
    const std::vector<Case> cases = {
        {"the file asks everyone, no policy", kEveryone, {}, true},
        {"the policy spares the console", kEveryone, {{L"RemoteSessionsOnly", REG_DWORD, 1, nullptr}}, false},
        {"the policy asks the console the file spared",
         kEveryoneRemoteOnly,
         {{L"RemoteSessionsOnly", REG_DWORD, 0, nullptr}},
         true},
        {"the file spares the console, no policy", kEveryoneRemoteOnly, {}, false},
        {"a value other than 0 or 1 counts as not set",
         kEveryone,
         {{L"RemoteSessionsOnly", REG_DWORD, 7, nullptr}},
         true},
    };
    const TestOnlyScopedSessionFacts console(console_session());
    const tile::TestOnlyScopedNoRemoteCredential fresh_logon_screen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.write_config(std::string(c.file));
        policy_.set(c.policy);
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = "anna";
        request["groups"] = Json::array();
        RequestOrigin origin;
        // Any handle: the session facts are this test's.
        origin.pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4d4));
        const Json answer = AuthCore([] { return test::kRfcTime; }).dispatch(request, origin);
        const Json* required = answer.find("required");
        ASSERT_TRUE(required != nullptr && required->is_bool()) << answer.dump();
        EXPECT_EQ(required->bool_value, c.required);
        const Decision from_tile = tile("anna");
        EXPECT_TRUE(from_tile.decided);
        EXPECT_EQ(from_tile.required, c.required);
    }
}

TEST_F(GroupPolicy, OfflineAuthenticatorCodesByPolicyDecideWhetherTheTileChecksThemItself) {
    // ivan has a verified authenticator key and must give a second factor.
    constexpr char kTotpUser[] =
        R"({"global":{"enabled":true,"fail_closed":false},"per_user":{"1":{"id":1,"login":"ivan",)"
        R"("totp_secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP","verified":true}},"rules":{"enabled_users":["ivan"]}})";
    constexpr char kTotpUserOfflineOff[] =
        R"({"global":{"enabled":true,"fail_closed":false,"offline_totp":false},"per_user":{"1":{"id":1,)"
        R"("login":"ivan","totp_secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP","verified":true}},)"
        R"("rules":{"enabled_users":["ivan"]}})";
    struct Case {
        const char* what;
        const char* file;
        std::vector<Value> policy;
        bool offline;
    };
    const std::vector<Case> cases = {
        {"the file says nothing: on", kTotpUser, {}, true},
        {"the policy switches it off", kTotpUser, {{L"OfflineAuthenticatorCodes", REG_DWORD, 0, nullptr}}, false},
        {"the policy switches on what the file switched off",
         kTotpUserOfflineOff,
         {{L"OfflineAuthenticatorCodes", REG_DWORD, 1, nullptr}},
         true},
        {"the file switched it off, no policy", kTotpUserOfflineOff, {}, false},
        {"a value of the wrong type counts as not set",
         kTotpUserOfflineOff,
         {{L"OfflineAuthenticatorCodes", REG_SZ, 0, L"1"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.write_config(std::string(c.file));
        policy_.set(c.policy);
        bool required = false, fail_closed = true, telegram = false, totp = false, exempt = false, offline = false;
        ASSERT_TRUE(
            tile::local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp, &exempt, &offline));
        EXPECT_TRUE(required);
        EXPECT_EQ(offline, c.offline);
    }
}

TEST_F(GroupPolicy, AChangedPolicyAppliesAtOnceToAnUnchangedFile) {
    env_.write_config(std::string(kIvanRequired));
    AuthCore core([] { return test::kRfcTime; });
    EXPECT_TRUE(service(core, "ivan").required);
    EXPECT_TRUE(tile("ivan").required);
    policy_.set({{L"Enabled", REG_DWORD, 0, nullptr}});
    EXPECT_FALSE(service(core, "ivan").required);
    EXPECT_FALSE(tile("ivan").required);
    policy_.set({});
    EXPECT_TRUE(service(core, "ivan").required);
    EXPECT_TRUE(tile("ivan").required);
}

TEST_F(GroupPolicy, TheBotApiServerOfThePolicyIsTheOneCodesGoTo) {
    env_.write_config(std::string(kIvanRequired));
    // The file's server is a closed local port; the policy's name is not a host name at all,
    // so nothing is sent anywhere and the refusal tells whose server was used.
    policy_.set({{L"TelegramApiHost", REG_SZ, 0, L"not a host"}, {L"TelegramApiPort", REG_DWORD, 8443, nullptr}});
    AuthCore core([] { return test::kRfcTime; });
    env_.clear_log();
    core.dispatch(Json::parse(R"({"action":"RequestOtp","username":"ivan"})"));
    EXPECT_TRUE(env_.logged("Telegram", "send failed reason=telegram_endpoint_invalid target=***7777"))
        << env_.whole_log();
}

TEST_F(GroupPolicy, TheAdministratorSeesManagedValuesAndTheFileKeepsItsOwn) {
    env_.write_config(std::string(kIvanRequired));
    policy_.set({{L"FailClosed", REG_DWORD, 0, nullptr}, {L"TelegramApiHost", REG_SZ, 0, L"bot.corp.example"}});
    AuthCore core([] { return test::kRfcTime; });
    const Json setup =
        core.dispatch(Json::parse(R"({"action":"AdminSetup","username":"admin","password":"correct horse"})"));
    const std::string token = json_string(setup, "admin_session", "");
    ASSERT_FALSE(token.empty()) << setup.dump();
    const Json got = core.dispatch(Json::parse(R"({"action":"AdminGet","admin_session":")" + token + R"("})"));
    ASSERT_TRUE(json_bool(got, "ok", false)) << got.dump();
    EXPECT_EQ(got.find("managed")->dump(),
              R"({"global":{"fail_closed":false},"telegram_api":{"host":"bot.corp.example"}})");
    // The document is the file's: what the administrator saves stays the file's own choice.
    const Json& global = object_member_or_empty(*got.find("config"), "global");
    EXPECT_TRUE(json_bool(global, "fail_closed", false));
    EXPECT_EQ(json_string(object_member_or_empty(*got.find("config"), "telegram_api"), "host", ""), "localhost");
}

}  // namespace
}  // namespace kiv
