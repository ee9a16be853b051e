// Directory records as the service checks them before they may decide, and the decision
// document they make; both without a directory (the cases against a real one are
// directory_client_cases and tests/directory).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_core.h"
#include "core_test_support.h"
#include "kiv/account_lookup.h"
#include "kiv/directory_client.h"
#include "kiv/directory_record.h"
#include "kiv/directory_cache.h"
#include "kiv/identity.h"
#include "kiv/policy_decision.h"
#include "kiv/policy_index.h"
#include "json.h"

namespace kiv {
namespace {

// The two SIDs differ only in their last number, so a case that mixes them up stands for two
// accounts of one domain.
constexpr char kSid[] = "S-1-5-21-1-2-3-1105";
constexpr char kOtherSid[] = "S-1-5-21-1-2-3-1106";
constexpr char kLogin[] = "KIVTEST\\alice";

// Builds the text through record_settings_text, so the tests read what the writer really produces.
// The row has no login and no group_id on purpose: a reader has to get the login elsewhere and
// cope with the missing group. The last argument comes out as "revoked":false, which cases below
// search for and replace.
std::string good_text() {
    Json row = Json::object();
    row["user_id"] = "12345";
    row["totp_secret"] = "JBFHX9CSUMMI2IFV";
    row["verified"] = true;
    return record_settings_text(kSid, row, "KIVTEST\\enroller", 1767400000, false);
}

// The login in the row can only come from the kLogin argument, since good_text never writes one.
TEST(DirectoryRecord, AWrittenRecordReadsBackAsTheRowItWasMadeFrom) {
    const DirectoryRecord record = check_record(kSid, kLogin, {good_text()}, kSid, {"7"});
    // This check must stop the test: a record that is not usable has an empty row, and the lines
    // below would only add noise.
    ASSERT_EQ(record.verdict, RecordVerdict::usable) << record.why;
    EXPECT_EQ(json_string(record.row, "login", ""), kLogin);
    EXPECT_EQ(json_string(record.row, "user_id", ""), "12345");
    // The fallback is "x", so an empty answer proves that group_id is present as empty text, not
    // merely missing.
    EXPECT_EQ(json_string(record.row, "group_id", "x"), "");
    EXPECT_EQ(json_string(record.row, "totp_secret", ""), "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(json_bool(record.row, "verified", false));
    EXPECT_EQ(record.steps, std::vector<long long>{7});
}

// Each case departs from a good call in one respect. Text or steps that cannot be read are
// damaged, a readable record tied to the wrong SID is refused, and a well-formed record marked as
// revoked has its own verdict.
TEST(DirectoryRecord, EveryRecordThatCannotSpeakForTheAccountHolds) {
    struct Case {
        const char* what;
        std::vector<std::string> settings;
        std::string reference_sid;
        std::vector<std::string> steps;
        RecordVerdict verdict;
    };
    const std::string good = good_text();
    // Swaps the first match in the good text. The match is on exact JSON spelling, without spaces,
    // so a change in how the writer formats its output makes it fail here; otherwise the case
    // would quietly test an unchanged record. EXPECT is used because ASSERT cannot return from a
    // lambda that gives back a string.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The step "7x" shows that a leading number is not enough: the whole value must be one. The
    // revoked case carries a valid step, "3", and still gives no row.
    const Case cases[] = {
        {"no msDS-Settings", {}, kSid, {}, RecordVerdict::damaged},
        {"two msDS-Settings values", {good, good}, kSid, {}, RecordVerdict::damaged},
        {"bad JSON", {"{\"v\":1,"}, kSid, {}, RecordVerdict::damaged},
        {"an array", {"[1]"}, kSid, {}, RecordVerdict::damaged},
        {"a key twice", {"{\"v\":1,\"v\":1}"}, kSid, {}, RecordVerdict::damaged},
        {"verified as text", {with("\"verified\":true", "\"verified\":\"yes\"")}, kSid, {}, RecordVerdict::damaged},
        {"chat as a number", {with("\"user_id\":\"12345\"", "\"user_id\":12345")}, kSid, {}, RecordVerdict::damaged},
        {"revoked as a number", {with("\"revoked\":false", "\"revoked\":0")}, kSid, {}, RecordVerdict::damaged},
        {"unknown version", {with("\"v\":1", "\"v\":2")}, kSid, {}, RecordVerdict::damaged},
        {"a step that is no number", {good}, kSid, {"7x"}, RecordVerdict::damaged},
        {"a negative step", {good}, kSid, {"-1"}, RecordVerdict::damaged},
        {"copied under another SID", {good}, kOtherSid, {}, RecordVerdict::refused},
        {"reference names nothing", {good}, "", {}, RecordVerdict::refused},
        {"text names another SID", {with(kSid, kOtherSid)}, kSid, {}, RecordVerdict::refused},
        {"revoked", {with("\"revoked\":false", "\"revoked\":true")}, kSid, {"3"}, RecordVerdict::revoked},
    };
    for (const Case& c : cases) {
        const DirectoryRecord record = check_record(kSid, kLogin, c.settings, c.reference_sid, c.steps);
        EXPECT_EQ(record.verdict, c.verdict) << c.what << ": " << record.why;
        // Whatever the reason for the hold, no settings may leak out through the row for a caller
        // to use by mistake.
        EXPECT_TRUE(record.row.is_null() || record.row.object_value.empty()) << c.what << " gave a row";
        EXPECT_FALSE(record.why.empty()) << c.what;
        // Looks for just the first eight characters of the key, so a reason that quotes it cut
        // short fails too.
        EXPECT_EQ(record.why.find("JBSWY3DP"), std::string::npos) << c.what << " logs the key";
    }
}

TEST(DirectoryRecord, TheRecordDecidesThroughTheUsualPolicy) {
    // The local configuration is set up to compete: it has its own bot token and a verified row
    // for alice with chat 999. Either one showing up in a result means that local data won over
    // the directory.
    Json config = Json::parse(
        "{\"global\":{\"enabled\":true},\"default_telegram\":{\"bot_token\":\"local-token\",\"user_id\":\"1\"},"
        "\"per_user\":{\"1\":{\"login\":\"KIVTEST\\\\alice\",\"user_id\":\"999\",\"verified\":true}},"
        "\"rules\":{\"enabled_users\":[\"KIVTEST\\\\alice\"]}}");
    // The group -100 should appear only when there is no record; a record with an empty group
    // keeps it empty.
    const Json defaults = fleet_defaults({"{\"bot_token\":\"fleet-token\",\"user_id\":\"\",\"group_id\":\"-100\"}"});
    struct Case {
        const char* what;
        std::optional<std::string> settings;  // none: the directory has no record
        bool required;
        const char* chat;
        const char* group;
    };
    // The unverified record still yields chat 5 but does not make the second factor required. With
    // no record it is not required either, although enabled_users names alice.
    const Case cases[] = {
        // The local row of the same name is not used: the directory speaks for domain users.
        {"verified record", good_text(), true, "12345", ""},
        {"unverified record", record_settings_text(kSid, Json::parse("{\"user_id\":\"5\"}"), "x", 1, false), false, "5",
         ""},
        {"no record", std::nullopt, false, "", "-100"},
    };
    for (const Case& c : cases) {
        // Declared outside the if so that the row is still alive when its address is passed on
        // below. A null pointer there means that the directory has no record.
        std::optional<DirectoryRecord> record;
        if (c.settings) record = check_record(kSid, kLogin, {*c.settings}, kSid, {});
        const Json document = directory_decision_document(config, kSid, record ? &record->row : nullptr, defaults);
        PolicyIndex index(document);
        const PolicyDecision decision = decide_policy(index, SignInSubject(kLogin, {}));
        EXPECT_EQ(decision.required, c.required) << c.what;
        EXPECT_EQ(decision.methods.chat_id, c.chat) << c.what;
        EXPECT_EQ(decision.methods.group_chat_id, c.group) << c.what;
        EXPECT_EQ(decision.methods.bot_token, "fleet-token") << c.what;
    }
}

// Age is counted in seconds and the limit is inclusive. With 7 days, a record written at 1000000
// is good up to 1604800 and gone at 1604801. Zero days turns the cache off even for a record of
// age zero, and a time before the writing is not taken as fresh.
TEST(DirectoryRecord, TheCacheFileDecidesOnlyForItsAgeAndSid) {
    const Json cache = Json::parse(
        "{\"version\":1,\"records\":{\"S-1-5-21-1-2-3-1105\":{\"at\":1000000,\"verdict\":\"usable\","
        "\"row\":{\"login\":\"KIVTEST\\\\alice\"},\"steps\":[5],\"defaults\":{}}}}");
    struct Case {
        const char* what;
        const char* sid;
        std::int64_t now;
        int days;
        bool found;
    };
    const Case cases[] = {
        {"fresh", kSid, 1000000 + 86400, 7, true},
        {"at its last second", kSid, 1000000 + 7 * 86400, 7, true},
        {"too old", kSid, 1000000 + 7 * 86400 + 1, 7, false},
        {"no cache kept", kSid, 1000000, 0, false},
        {"written in the future", kSid, 999999, 7, false},
        {"another SID", kOtherSid, 1000000, 7, false},
    };
    for (const Case& c : cases) {
        const auto record = cached_directory_record(cache, c.sid, c.now, c.days);
        EXPECT_EQ(record.has_value(), c.found) << c.what;
        // The check above does not stop the test, so this guard keeps a wrongly missing record
        // from being dereferenced.
        if (record) EXPECT_EQ(record->steps, std::vector<long long>{5});
    }
}

TEST(DirectoryRecord, SettingsComeFromTheDirectorySection) {
    const DirectorySettings off = directory_settings(Json::parse("{}"));
    EXPECT_FALSE(off.mode);
    EXPECT_EQ(off.cache_days, 7);
    const DirectorySettings on = directory_settings(Json::parse(
        "{\"directory\":{\"mode\":true,\"container\":\"CN=X,DC=a\",\"server\":\"dc1\",\"cache_days\":9999}}"));
    EXPECT_TRUE(on.mode);
    EXPECT_EQ(on.container, "CN=X,DC=a");
    EXPECT_EQ(on.server, "dc1");
    // 9999 is cut to the upper limit of 365 days, not rejected or replaced by the default of 7.
    EXPECT_EQ(on.cache_days, 365);
    // A switch of the wrong kind is off, as every other switch of the configuration.
    EXPECT_FALSE(directory_settings(Json::parse("{\"directory\":{\"mode\":1}}")).mode);
}

// A break-glass account must sign in while the domain controllers are away: exemption
// is decided before any record is looked for, and no directory can hold it.
TEST(DirectoryRecord, AnExemptAccountIsNeverHeldByTheDirectory) {
    test::PrivateEnvironment files;
    // Nothing listens there: every read fails at once, and no record is cached.
    files.write_config(
        Json::parse(R"({"global":{"enabled":true,"fail_closed":true},"directory":{"mode":true,"server":"127.0.0.2"},)"
                    R"("rules":{"exempt_users":["S-1-5-21-7-8-9-1500"]}})"));
    // The exemption lists a SID while the request carries a login, so the match depends on this
    // lookup. The configuration and both fakes are in place before the core is built and, as
    // locals, outlive it.
    TestOnlyScopedAccountResolver accounts{[](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == L"KIVTEST\\breakglass") return ResolvedAccount{L"KIVTEST", L"breakglass", L"S-1-5-21-7-8-9-1500"};
        if (typed == L"KIVTEST\\alice") return ResolvedAccount{L"KIVTEST", L"alice", L"S-1-5-21-7-8-9-1105"};
        return std::nullopt;
    }};
    TestOnlyScopedGroupLookup groups{test::fake_groups({})};
    AuthCore core;
    auto ask = [&](const char* user) {
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = user;
        return core.dispatch(request);
    };
    // Both fallbacks are the failing answer, so a reply that lacks the field cannot pass.
    const Json exempt = ask("KIVTEST\\breakglass");
    EXPECT_FALSE(json_bool(exempt, "required", true)) << exempt.dump();
    EXPECT_TRUE(json_bool(exempt, "exempt", false)) << exempt.dump();
    // The counterpart: same setup, but no exemption. It proves that the directory really is in use
    // and out of reach, without which the exempt answer would show nothing.
    const Json held = ask("KIVTEST\\alice");
    EXPECT_EQ(json_string(held, "status", ""), "error") << held.dump();
    EXPECT_EQ(json_string(held, "error", ""), "directory_unavailable") << held.dump();
}

// A login becomes part of a search: none of it may change what the search asks.
TEST(DirectoryRecord, ALoginCannotWidenASearch) {
    // A special character becomes a backslash and its two hex digits: * is 2a, the brackets are 28
    // and 29, the backslash is 5c. The equals sign and Cyrillic letters pass unchanged.
    const struct {
        const wchar_t* typed;
        const wchar_t* escaped;
    } cases[] = {
        {L"alice", L"alice"},
        {L"*", L"\\2a"},
        {L"a*)(objectClass=*", L"a\\2a\\29\\28objectClass=\\2a"},
        {L"back\\slash", L"back\\5cslash"},
        {L"\u0410\u043d\u043d\u0430", L"\u0410\u043d\u043d\u0430"},
    };
    for (const auto& c : cases) EXPECT_EQ(ldap_filter_value(c.typed), c.escaped);
    // Kept out of the table because a plain pointer would end at the zero character; the explicit
    // length 3 carries it through.
    EXPECT_EQ(ldap_filter_value(std::wstring(L"a\0b", 3)), L"a\\00b");
}

}  // namespace
}  // namespace kiv
