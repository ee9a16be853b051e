/*
 * Fixes how names lead to a sign-in decision: names are normalised and compared, a user's row is
 * found by them, the row is completed into Methods, and PolicyIndex combines those with the rules
 * and groups to say whether a second factor is required. Most tests walk a table of cases, each
 * traced by its input or label. The group tests replace the Windows queries with FakeAccounts
 * through a scoped lookup, which holds only while the scope object lives, so the scope has to be
 * opened before resolve_windows_groups is called.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kiv/identity.h"
#include "kiv/policy_index.h"

namespace kiv {
namespace {

using Groups = std::vector<std::string>;
using WideNames = std::vector<std::wstring>;

TEST(Normalize, IdentityAndUsername) {
    struct Case {
        const char* input;
        const char* identity;
        const char* username;
    };
    // Edge cases: with nothing after the separator the username stays the whole name, and "CORP/"
    // keeps its slash there while the identity turns it round. "@corp.example" has nothing before
    // the @, so its username is empty. Text that is not valid UTF-8, such as a cut-off "john\xc3",
    // gives two empty results rather than a partial name.
    const Case cases[] = {
        {"CORP/John", "corp\\john", "john"},
        {" corp\\JOHN ", "corp\\john", "john"},
        {"\tCORP\\John.Doe\r\n", "corp\\john.doe", "john.doe"},
        {".\\john.doe", ".\\john.doe", "john.doe"},
        {"PC01\\john.doe", "pc01\\john.doe", "john.doe"},
        {"John.Doe@corp.example", "john.doe@corp.example", "john.doe"},
        {"CORP\\john@corp.example", "corp\\john@corp.example", "john"},
        {"a/b\\c", "a\\b\\c", "c"},
        {"CORP\\", "corp\\", "corp\\"},
        {"CORP/", "corp\\", "corp/"},
        {"@corp.example", "@corp.example", ""},
        {"", "", ""},
        {"   ", "", ""},
        {"\xff\xfe", "", ""},
        {"john\xc3", "", ""},
        {"\xed\xa0\x80", "", ""},  // an encoded surrogate is not UTF-8
        {"Администраторы", "администраторы", "администраторы"},
        {"ИВАНОВ\\ПЁТР", "иванов\\пётр", "пётр"},
        {"Ärger@Straße", "ärger@straße", "ärger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_identity(c.input), c.identity);
        EXPECT_EQ(normalize_username(c.input), c.username);
    }
}

// Only the account parts are compared, so "CORP\\john" and "OTHER\\john" are the same user. An
// empty account part matches nothing: were two empty parts equal, "@corp" would match "@other".
TEST(IdentityMatches, IsDomainBlindAndCaseBlind) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    const Case cases[] = {
        {"CORP\\john", "john@corp.example", true},
        {"CORP\\john", "OTHER\\john", true},
        {"CORP/John", " corp\\JOHN ", true},
        {".\\john", "PC01\\JOHN", true},
        {"Пётр", "ПЁТР", true},
        // Names without an account part name nobody, not even each other.
        {"", "\xff", false},
        {"@corp", "@other", false},
        {"@corp", "@corp", false},
        {"CORP\\@x", "@x", false},
        {"CORP\\john", "CORP\\johnny", false},
        {"john", "jane", false},
        {"john", "", false},
        {"CORP\\", "CORP\\john", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(identity_matches(c.a, c.b), c.expected);
        // Asked the other way round as well, since the answer must not depend on which name comes
        // from the rules and which from the sign-in.
        EXPECT_EQ(identity_matches(c.b, c.a), c.expected);
    }
}

// Unlike identity_matches, this looks at the domain: the bare name and BUILTIN count, while
// "CORP\\Administrators" is a group of another authority and does not. The whole name must fit, so
// "Administrators2" is refused.
TEST(IsAdminGroup, KnowsWindowsOwnNames) {
    struct Case {
        const char* group;
        bool expected;
    };
    const Case cases[] = {
        {"Administrators", true},
        {"administrator", true},
        {"BUILTIN\\Administrators", true},
        {"BUILTIN/Administrators", true},
        {" Domain Admins ", true},
        {"Администраторы", true},  // as Russian Windows reports it, capital first letter
        {"АДМИНИСТРАТОРЫ", true},
        {"администраторы", true},
        {"CORP\\Administrators", false},
        {"CORP\\Domain Admins", false},
        {"Administrators2", false},
        {"Users", false},
        {"", false},
        {"\xff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(is_admin_group(c.group), c.expected);
    }
}

// Rows "1" and "2" can be found only through their login, "Bob" and "CORP\\Carl" only through
// their key. "3" is no object, and "4" has a login of the wrong type.
constexpr const char kRows[] = R"({"per_user":{
    "1":{"id":1,"login":"CORP\\John"},
    "2":{"id":2,"login":"jane@corp.example"},
    "3":"not a row",
    "4":{"id":4,"login":7},
    "Bob":{"user_id":"42"},
    "CORP\\Carl":{"user_id":"43"}
}})";

TEST(FindUserNode, FindsRowsByKeyOrLogin) {
    const Json config = Json::parse(kRows);
    // A reference into config, which must therefore outlive it; the expected addresses below are
    // taken from here.
    const Json::Object& rows = config.find("per_user")->object_value;
    struct Case {
        const char* user;
        const char* key;  // nullptr: no row
    };
    const Case cases[] = {
        {"john", "1"},
        {"OTHER\\JOHN", "1"},
        {"CORP\\jane", "2"},
        {"bob", "Bob"},
        {"corp\\bob", "Bob"},
        {"carl@corp.example", "CORP\\Carl"},
        {"CORP/CARL", "CORP\\Carl"},
        {"4", "4"},      // a login that is not a string leaves the key to decide
        {"3", nullptr},  // a member that is not an object is no row
        {"nobody", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const Json* row = find_user_node(config, c.user);
        if (c.key) {
            // Compares addresses, not content: the result has to be the row inside the document,
            // and a copy with equal members would fail.
            EXPECT_EQ(row, &rows.at(c.key));
        } else {
            EXPECT_EQ(row, nullptr);
        }
    }
}

TEST(FindUserNode, FirstRowInKeyOrderWins) {
    // Row "1" is found through its login before the row keyed by the name itself.
    const Json config = Json::parse(R"({"per_user":{"1":{"login":"alice"},"alice":{}}})");
    EXPECT_EQ(find_user_node(config, "alice"), &config.find("per_user")->object_value.at("1"));
}

// A row found in a document that may be changed must point into it, so that a write through the
// pointer changes the document itself.
TEST(FindUserNode, MutableRowIsTheDocumentsOwn) {
    Json config = Json::parse(kRows);
    Json* row = find_user_node(config, "john");
    ASSERT_NE(row, nullptr);
    (*row)["verified"] = true;
    // The cast picks the const overload, so the change is read back by the other way in and under
    // another spelling of the name.
    EXPECT_TRUE(json_bool(*find_user_node(static_cast<const Json&>(config), "CORP\\john"), "verified", false));
}

// Three shapes without usable rows: per_user as an array, no per_user at all, and a document that
// is itself a string.
TEST(FindUserNode, NoRowsWithoutPerUserObject) {
    for (const char* text : {R"({"per_user":[{"login":"john"}]})", R"({})", R"("john")"}) {
        SCOPED_TRACE(text);
        // The parsed document is a temporary that ends with this statement, so the result may be
        // compared here but not kept.
        EXPECT_EQ(find_user_node(Json::parse(text), "john"), nullptr);
    }
}

// The bot token falls back to the default by itself, but user and group fall back as a pair, only
// when the row has neither. So "grouponly" gets DEF_BOT and keeps an empty chat_id; filling in
// DEF_USER would send its messages to a chat the row never named.
TEST(ResolveMethods, CompletesRowsFromTheDefaultTarget) {
    const Json config = Json::parse(R"({
        "default_telegram":{"bot_token":"DEF_BOT","user_id":"DEF_USER","group_id":"DEF_GROUP"},
        "per_user":{
            "1":{"login":"full","bot_token":"OWN_BOT","user_id":"U1","group_id":"G1","verified":true},
            "2":{"login":"grouponly","group_id":"G2","verified":true},
            "3":{"login":"useronly","user_id":"U3"},
            "4":{"login":"bare"},
            "5":{"login":"totp","totp_secret":" jbsw y3dp\tehpk 3pxp\n","verified":true},
            "6":{"login":"mistyped","bot_token":5,"user_id":7,"verified":"true","totp_secret":["x"]}
        }})");
    struct Case {
        const char* user;
        Methods expected;
    };
    // Methods are listed as bot token, chat, group chat, TOTP secret, verified. The secret of
    // "totp" loses its blanks, tab and line break and turns to upper case. In "mistyped" values of
    // the wrong type count as absent, and the string "true" does not verify. "stranger" has no
    // row, so it gets the defaults but is not verified.
    const Case cases[] = {
        {"full", {"OWN_BOT", "U1", "G1", "", true}},
        {"grouponly", {"DEF_BOT", "", "G2", "", true}},
        {"useronly", {"DEF_BOT", "U3", "", "", false}},
        {"bare", {"DEF_BOT", "DEF_USER", "DEF_GROUP", "", false}},
        {"totp", {"DEF_BOT", "DEF_USER", "DEF_GROUP", "JBSWY3DPEHPK3PXP", true}},
        {"mistyped", {"DEF_BOT", "DEF_USER", "DEF_GROUP", "", false}},
        {"stranger", {"DEF_BOT", "DEF_USER", "DEF_GROUP", "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const Methods m = resolve_methods(config, c.user);
        EXPECT_EQ(m.bot_token, c.expected.bot_token);
        EXPECT_EQ(m.chat_id, c.expected.chat_id);
        EXPECT_EQ(m.group_chat_id, c.expected.group_chat_id);
        EXPECT_EQ(m.totp_secret, c.expected.totp_secret);
        EXPECT_EQ(m.verified, c.expected.verified);
    }
}

// default_telegram is a string here and not an object, so it supplies nothing, and without a row
// all methods stay empty and unverified.
TEST(ResolveMethods, NothingWithoutRowOrDefaults) {
    const Methods m = resolve_methods(Json::parse(R"({"default_telegram":"x","per_user":{}})"), "john");
    EXPECT_TRUE(m.bot_token.empty() && m.chat_id.empty() && m.group_chat_id.empty() && m.totp_secret.empty());
    EXPECT_FALSE(m.verified);
    EXPECT_FALSE(m.telegram_configured());
    EXPECT_FALSE(m.totp_configured());
}

// Telegram needs a bot token and at least one of the two chats; TOTP needs only a secret. The
// verified flag plays no part in either: the third case is verified, has a token but no chat, and
// is not configured.
TEST(Methods, ConfiguredFacts) {
    struct Case {
        Methods methods;
        bool telegram;
        bool totp;
    };
    const Case cases[] = {
        {{"BOT", "U", "", "", false}, true, false}, {{"BOT", "", "G", "", false}, true, false},
        {{"BOT", "", "", "", true}, false, false},  {{"", "U", "G", "", true}, false, false},
        {{"", "", "", "ABC", false}, false, true},  {{"BOT", "U", "G", "ABC", true}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.methods.bot_token + "/" + c.methods.chat_id + "/" + c.methods.group_chat_id + "/" +
                     c.methods.totp_secret);
        EXPECT_EQ(c.methods.telegram_configured(), c.telegram);
        EXPECT_EQ(c.methods.totp_configured(), c.totp);
    }
}

// Users of the policy documents: alice (verified, TOTP), bob (verified, Telegram through
// the default bot), carl (not verified, TOTP), dave (verified, no method).
constexpr const char kRowsForPolicy[] = R"("default_telegram":{"bot_token":"BOT"},"per_user":{
    "1":{"login":"CORP\\alice","totp_secret":"JBSWY3DP","verified":true},
    "2":{"login":"bob","user_id":"42","verified":true},
    "3":{"login":"carl","totp_secret":"JBSWY3DP","verified":false},
    "4":{"login":"dave","verified":true},
    "5":{"login":"@corp","totp_secret":"JBSWY3DP","verified":true}})";

// Both arguments are pasted in as JSON text, so a case can pass a wrong type such as an array for
// "global". kRowsForPolicy is a run of members without outer braces, which is why only a comma
// goes before it and a single brace after.
std::string policy_doc(const std::string& global, const std::string& rules) {
    return "{\"global\":" + global + ",\"rules\":" + rules + "," + kRowsForPolicy + "}";
}

// The switches are tried from the broadest down. Without enabled being true nothing is required;
// require_for_all_users and the administrators rule then apply even to a user without a row; the
// user and group lists count only for a user who is verified and has a method.
TEST(PolicyIndexRequires2fa, Table) {
    const std::string all_users = R"({"enabled_users":["alice","bob","CORP\\carl","dave"],"enabled_groups":[]})";
    // The 5 is no string and must be passed over without spoiling the entry after it. "CORP\\RDP
    // Users" then fits both "rdp users" and "OTHER/RDP USERS", since rule groups are compared
    // without their domain.
    const std::string rdp_group = R"({"enabled_users":[],"enabled_groups":[5,"CORP\\RDP Users"]})";
    const std::string no_rules = R"({})";
    const std::string on = R"({"enabled":true})";
    const std::string admins_on = R"({"enabled":true,"admin_2fa_enabled":true})";
    const std::string everything_on = R"({"enabled":true,"require_for_all_users":true,"admin_2fa_enabled":true})";
    struct Case {
        const char* name;
        std::string document;
        const char* user;
        Groups groups;
        bool expected;
    };
    // Worked cases: bob's row has only a chat, the default adds the token, so Telegram is
    // configured and the list applies. dave is verified, but the default has no chat to offer, so
    // he has no method and is not asked. Row "5" and the entry "@corp" are spelled alike and still
    // do not meet, because neither has an account part.
    const Case cases[] = {
        {"disabled overrides everything",
         policy_doc(R"({"enabled":false,"require_for_all_users":true,"admin_2fa_enabled":true})", all_users),
         "alice",
         {"Administrators"},
         false},
        {"enabled must be the boolean true",
         policy_doc(R"({"enabled":"true","require_for_all_users":true})", all_users),
         "alice",
         {},
         false},
        {"global not an object", policy_doc(R"(["enabled"])", all_users), "alice", {}, false},
        {"all users, even without a row", policy_doc(everything_on, no_rules), "stranger", {}, true},
        {"all users must be the boolean true",
         policy_doc(R"({"enabled":true,"require_for_all_users":1})", no_rules),
         "stranger",
         {},
         false},
        {"administrators without a row",
         policy_doc(admins_on, no_rules),
         "stranger",
         {"Users", "Administrators"},
         true},
        {"Russian administrators", policy_doc(admins_on, no_rules), "stranger", {"Администраторы"}, true},
        {"domain-qualified administrators are not the local group",
         policy_doc(admins_on, no_rules),
         "stranger",
         {"CORP\\Administrators"},
         false},
        {"administrators rule off", policy_doc(on, no_rules), "stranger", {"Administrators"}, false},
        {"listed, verified, TOTP", policy_doc(on, all_users), "alice", {}, true},
        {"listed by another spelling", policy_doc(on, all_users), "OTHER\\ALICE", {}, true},
        {"listed, verified, default bot", policy_doc(on, all_users), "bob@corp.example", {}, true},
        {"listed but not verified", policy_doc(on, all_users), "carl", {}, false},
        {"listed, verified, no method", policy_doc(on, all_users), "dave", {}, false},
        {"listed without a row", policy_doc(on, R"({"enabled_users":["stranger"]})"), "stranger", {}, false},
        {"not listed", policy_doc(on, R"({"enabled_users":["bob"]})"), "alice", {}, false},
        {"user list not an array", policy_doc(on, R"({"enabled_users":"alice"})"), "alice", {}, false},
        {"group rule by bare name", policy_doc(on, rdp_group), "alice", {"Users", "rdp users"}, true},
        {"group rule, other domain", policy_doc(on, rdp_group), "bob", {"OTHER/RDP USERS"}, true},
        {"group rule, not a member", policy_doc(on, rdp_group), "alice", {"Users"}, false},
        {"group rule, not verified", policy_doc(on, rdp_group), "carl", {"RDP Users"}, false},
        {"group rule, no method", policy_doc(on, rdp_group), "dave", {"RDP Users"}, false},
        {"rules not an object", policy_doc(on, R"(["alice"])"), "alice", {"RDP Users"}, false},
        {"name without account part matches no row or entry",
         policy_doc(on, R"({"enabled_users":["@corp"]})"),
         "@other",
         {},
         false},
        {"not even its own spelling", policy_doc(on, R"({"enabled_users":["@corp"]})"), "@corp", {}, false},
        {"group rule without account part",
         policy_doc(on, R"({"enabled_groups":["@rdp"]})"),
         "alice",
         {"@users"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json config = Json::parse(c.document);
        const PolicyIndex index(config);
        // The index resolves the methods and is then given them back, as two separate steps; the
        // next test passes methods that differ from the row.
        EXPECT_EQ(index.requires_2fa(c.user, c.groups, index.methods(c.user)), c.expected);
    }
}

// alice's row is verified and has a secret, yet the second call is false because the methods
// passed in are not verified, and the third because a token without a chat is no method. The row
// is not looked up again behind the caller's back.
TEST(PolicyIndexRequires2fa, DecidesWithTheMethodsItIsGiven) {
    const Json config = Json::parse(policy_doc(R"({"enabled":true})", R"({"enabled_users":["alice"]})"));
    const PolicyIndex index(config);
    EXPECT_TRUE(index.requires_2fa("alice", {}, Methods{"", "", "", "ABC", true}));
    EXPECT_FALSE(index.requires_2fa("alice", {}, Methods{"", "", "", "ABC", false}));
    EXPECT_FALSE(index.requires_2fa("alice", {}, Methods{"BOT", "", "", "", true}));
}

// Only the string elements of the user list name users; anything else in it, or a list that
// is no array, names nobody.
TEST(PolicyIndexRequires2fa, TheUserListTakesOnlyStringElements) {
    const std::string on = R"({"enabled":true})";
    struct Case {
        const char* rules;
        const char* user;
        bool expected;
    };
    const Case cases[] = {
        {R"({"enabled_users":[1,null,{"login":"alice"},["alice"],"OTHER\\Alice"]})", "alice@corp.example", true},
        {R"({"enabled_users":[1,null,{"login":"alice"},["alice"],"OTHER\\Alice"]})", "bob", false},
        {R"({"enabled_users":[1,{"login":"alice"},["alice"]]})", "alice", false},
        {R"({"enabled_users":"alice"})", "alice", false},
        {R"({"enabled_users":{"alice":"alice"}})", "alice", false},
    };
    for (const Case& c : cases) {
        const Json config = Json::parse(policy_doc(on, c.rules));
        const PolicyIndex index(config);
        EXPECT_EQ(index.requires_2fa(c.user, {}, index.methods(c.user)), c.expected) << c.rules << " " << c.user;
    }
}

// A fake account database that records which account names it was asked about.
struct FakeAccounts {
    // Local queries are noted as "L:" and global ones as "G:", in one list, so the order between
    // the two kinds can be checked too.
    std::vector<std::wstring> calls;
    // No value means that the query is refused, which is different from an answer with an empty
    // list.
    std::optional<WideNames> local;
    std::optional<WideNames> global;

    // The lambdas hold this, so the object must stay in place and outlive any scope made from the
    // lookup. They read the lists when called, so lists set after lookup() still take effect.
    GroupLookup lookup() {
        return GroupLookup{[this](const std::wstring& account) {
                               calls.push_back(L"L:" + account);
                               return local;
                           },
                           [this](const std::wstring& account) {
                               calls.push_back(L"G:" + account);
                               return global;
                           }};
    }
};

// The sources are joined in a fixed order, and the first spelling of a group is the one kept, so
// the client's own "Users" wins over "USERS" from the local query.
TEST(ResolveWindowsGroups, ClientGroupsFirstThenLocalThenGlobal) {
    FakeAccounts accounts;
    accounts.local = WideNames{L"USERS", L" Remote Desktop Users ", L"Administrators", L"", L"  "};
    accounts.global = WideNames{L"Domain Users", L"administrators", L"BUILTIN/Users", L"\xD800"};
    const TestOnlyScopedGroupLookup scope(accounts.lookup());

    EXPECT_EQ(resolve_windows_groups("john", {"Users", " users ", "\xff", "Zeta"}),
              (Groups{"Users", "Zeta", "Remote Desktop Users", "Administrators", "Domain Users", "BUILTIN/Users"}));
}

// First comes the trimmed name as given, then the name without its domain, then the name without
// its @ part; each spelling is asked locally and then globally. A spelling that differs from an
// earlier one only in case is not asked again.
TEST(ResolveWindowsGroups, AsksForEverySpellingOnce) {
    struct Case {
        const char* user;
        std::vector<std::wstring> calls;
    };
    const Case cases[] = {
        {"john", {L"L:john", L"G:john"}},
        {" CORP\\john ", {L"L:CORP\\john", L"G:CORP\\john", L"L:john", L"G:john"}},
        {"john@corp.example", {L"L:john@corp.example", L"G:john@corp.example", L"L:john", L"G:john"}},
        {"CORP/john@corp.example",
         {L"L:CORP/john@corp.example", L"G:CORP/john@corp.example", L"L:john@corp.example", L"G:john@corp.example",
          L"L:CORP/john", L"G:CORP/john"}},
        {"john@\\JOHN", {L"L:john@\\JOHN", L"G:john@\\JOHN", L"L:JOHN", L"G:JOHN"}},
        {"CORP\\", {L"L:CORP\\", L"G:CORP\\"}},
        {"@corp", {L"L:@corp", L"G:@corp"}},
        {"   ", {}},
        {"", {}},
        {"\xff", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        // A new object for each case, so the recorded calls start empty. Only the local list is
        // set: the global query is refused and must still be made for each spelling.
        FakeAccounts accounts;
        accounts.local = WideNames{L"Users"};
        const TestOnlyScopedGroupLookup scope(accounts.lookup());
        resolve_windows_groups(c.user, {});
        EXPECT_EQ(accounts.calls, c.calls);
    }
}

TEST(ResolveWindowsGroups, RefusedQueriesContributeNothing) {
    FakeAccounts accounts;  // both queries refuse
    {
        const TestOnlyScopedGroupLookup scope(accounts.lookup());
        EXPECT_EQ(resolve_windows_groups("CORP\\john", {"Users"}), Groups{"Users"});
        // Two spellings times two queries: a refusal must not cut the remaining questions short.
        EXPECT_EQ(accounts.calls.size(), 4u);
    }
    accounts.global = WideNames{L"Domain Users"};
    {
        // A lookup may also lack a query altogether: the null local one is passed over and the
        // global one still answers.
        const TestOnlyScopedGroupLookup scope(GroupLookup{nullptr, accounts.lookup().global_groups});
        EXPECT_EQ(resolve_windows_groups("john", {}), Groups{"Domain Users"});
    }
}

// Scopes nest: ending the inner one must bring back the lookup that was active before it, not the
// Windows default.
TEST(ResolveWindowsGroups, ScopeRestoresThePreviousLookup) {
    FakeAccounts outer;
    outer.local = WideNames{L"Outer"};
    const TestOnlyScopedGroupLookup outer_scope(outer.lookup());
    {
        // Declared before its scope and therefore destroyed after it, so the lookup in force never
        // points to a FakeAccounts that is gone.
        FakeAccounts inner;
        inner.local = WideNames{L"Inner"};
        const TestOnlyScopedGroupLookup inner_scope(inner.lookup());
        EXPECT_EQ(resolve_windows_groups("john", {}), Groups{"Inner"});
    }
    EXPECT_EQ(resolve_windows_groups("john", {}), Groups{"Outer"});
}

TEST(ResolveWindowsGroups, RealAccountDatabase) {
    // Whatever this machine reports, the client's groups lead, once each.
    const TestOnlyScopedGroupLookup scope(windows_group_lookup());
    // "USERS" repeats "Users" and must vanish even when the real queries run. The account is one
    // that should not exist, so the test does not rest on what they answer for it.
    const Groups groups = resolve_windows_groups("CORP\\kivrdp-no-such-user@corp.example", {"Users", "USERS", "Zeta"});
    // An ASSERT, because the two lines after it index into the list.
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups[0], "Users");
    EXPECT_EQ(groups[1], "Zeta");
    std::unordered_set<std::string> identities;
    for (const std::string& g : groups) {
        EXPECT_FALSE(g.empty());
        // insert reports false in second when the identity is already there, so two groups that
        // differ only in case or slash fail here.
        EXPECT_TRUE(identities.insert(normalize_identity(g)).second) << g;
    }
}

// The two containers hold different forms: result the trimmed name in its own spelling, seen the
// normalised identity used to spot repeats. "CORP/Admins" therefore keeps its slash and capitals
// in result, while seen holds corp\admins and turns away "corp\\ADMINS". The tab is blank once
// trimmed and enters neither.
TEST(AppendGroupIdentity, KeepsOwnSpellingOfTheFirstSeen) {
    Groups result;
    std::unordered_set<std::string> seen;
    for (const wchar_t* name :
         {L" RDP Users ", L"rdp users", L"CORP/Admins", L"corp\\ADMINS", L"\t", L"Пользователи", L"ПОЛЬЗОВАТЕЛИ"}) {
        // The same result and seen go into each call; with a new seen, repeats would no longer be
        // noticed.
        append_group_identity(result, seen, name);
    }
    EXPECT_EQ(result, (Groups{"RDP Users", "CORP/Admins", "Пользователи"}));
    EXPECT_EQ(seen, (std::unordered_set<std::string>{"rdp users", "corp\\admins", "пользователи"}));
}

TEST(ComputerName, IsTheNameWithoutBufferTail) {
    const std::string name = computer_name();
    EXPECT_FALSE(name.empty());
    // A zero inside the string would mean that it was cut to the buffer's size and not to the
    // length of the name.
    EXPECT_EQ(name.find('\0'), std::string::npos);
    // One UTF-16 unit takes at most three bytes in UTF-8, so a name of up to 255 units fits in 765
    // bytes.
    EXPECT_LE(name.size(), 255u * 3u);
}

}  // namespace
}  // namespace kiv
