// The tile's own decision from the configuration file while the service is down, as a
// table of configuration texts; files that are there but decide nothing, the encrypted
// envelope, the reuse of an unchanged file and the logged fallback.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "kiv/account_lookup.h"
#include "kiv/config_read.h"
#include "kiv/event_log.h"
#include "kiv/fallback_snapshot.h"
#include "kiv/identity.h"
#include "kiv/totp.h"
#include "local_policy.h"

namespace kiv::tile {

namespace {

// Windows is asked nothing: no account resolves and nobody has groups beyond the tile's own
// (Wine would answer "Administrators" for any name).
class LocalPolicyTest : public ::testing::Test {
protected:
    kiv::TestOnlyScopedAccountResolver accounts_{[](std::wstring_view) { return std::nullopt; }};
    kiv::TestOnlyScopedGroupLookup groups_{kiv::GroupLookup{}};
    cptest::TempDir dir_;
    std::wstring config_ = dir_.file(L"config.json");
    kiv::ScopedConfigPath path_{config_};
};

// A document as the service writes it: compact, members in byte order (so a row's
// bot_token and group_id come before its login).
std::string document_text(const std::string& global, const std::string& telegram, const std::string& per_user,
                          const std::string& rules) {
    return "{\"admin_auth\":{},\"default_telegram\":{" + telegram + "},\"global\":{" + global +
           "},\"next_user_id\":3,\"per_user\":{" + per_user + "},\"rules\":{" + rules + "},\"version\":1}";
}
std::string row(const std::string& id, const std::string& bot, const std::string& group, const std::string& login,
                const std::string& totp, const std::string& user, bool verified) {
    return "\"" + id + "\":{\"bot_token\":\"" + bot + "\",\"group_id\":\"" + group + "\",\"login\":\"" + login +
           "\",\"totp_secret\":\"" + totp + "\",\"user_id\":\"" + user +
           "\",\"verified\":" + (verified ? "true" : "false") + "}";
}
std::string global_text(bool enabled, bool admin, bool all, bool fail_closed) {
    auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
    return "\"admin_2fa_enabled\":" + b(admin) + ",\"enabled\":" + b(enabled) + ",\"fail_closed\":" + b(fail_closed) +
           ",\"otp_length\":6,\"require_for_all_users\":" + b(all);
}
const std::string kNoDefault = "\"bot_token\":\"\",\"group_id\":\"\",\"user_id\":\"\"";
const std::string kDefaultBot = "\"bot_token\":\"111:DEF\",\"group_id\":\"\",\"user_id\":\"\"";
const std::string kDefaultTarget = "\"bot_token\":\"111:DEF\",\"group_id\":\"-100\",\"user_id\":\"\"";

struct Case {
    const char* what;
    std::string config;
    std::wstring user;
    std::vector<std::wstring> groups;
    bool decided;
    bool required;
    bool fail_closed;
    bool telegram;
    bool totp;
};

TEST_F(LocalPolicyTest, DecidesFromTheConfigurationText) {
    const std::string ivan_verified = row("1", "", "", "ivan", "", "777", true);
    const std::string list_ivan = "\"enabled_groups\":[],\"enabled_users\":[\"ivan\"]";
    const std::string list_none = "\"enabled_groups\":[],\"enabled_users\":[]";
    const std::wstring admins = L"\u0410\u0434\u043c\u0438\u043d\u0438\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u044b";
    const Case cases[] = {
        {"switched off",
         document_text(global_text(false, true, true, false), kDefaultTarget, ivan_verified, list_ivan),
         L"ivan",
         {},
         true,
         false,
         false,
         true,
         false},
        {"required for all, fail open, no row",
         document_text(global_text(true, false, true, false), kNoDefault, "", list_none),
         L"anna",
         {},
         true,
         true,
         false,
         false,
         false},
        {"admin group behind a domain prefix",
         document_text(global_text(true, true, false, true), kNoDefault, "", list_none),
         L"anna",
         {L"Users", L"BUILTIN\\Administrators"},
         true,
         true,
         true,
         false,
         false},
        {"Cyrillic administrators group",
         document_text(global_text(true, true, false, true), kNoDefault, "", list_none),
         L"anna",
         {admins},
         true,
         true,
         true,
         false,
         false},
        {"admin switch without an admin group",
         document_text(global_text(true, true, false, true), kNoDefault, "", list_none),
         L"anna",
         {L"Users"},
         true,
         false,
         true,
         false,
         false},
        {"listed but not verified",
         document_text(global_text(true, false, false, true), kDefaultBot, row("1", "", "", "ivan", "", "777", false),
                       list_ivan),
         L"ivan",
         {},
         true,
         false,
         true,
         true,
         false},
        {"verified, own chat with the default bot",
         document_text(global_text(true, false, false, true), kDefaultBot, ivan_verified, list_ivan),
         L"ivan",
         {},
         true,
         true,
         true,
         true,
         false},
        {"domain prefix and upper case find the row",
         document_text(global_text(true, false, false, true), kDefaultBot, ivan_verified, list_ivan),
         L" CORP\\IVAN ",
         {},
         true,
         true,
         true,
         true,
         false},
        {"verified without any method",
         document_text(global_text(true, false, false, true), kNoDefault, row("1", "", "", "ivan", "", "", true),
                       list_ivan),
         L"ivan",
         {},
         true,
         false,
         true,
         false,
         false},
        {"TOTP only",
         document_text(global_text(true, false, false, true), kNoDefault,
                       row("1", "", "", "ivan", "JBSWY3DP", "", true), list_ivan),
         L"ivan",
         {},
         true,
         true,
         true,
         false,
         true},
        {"the next row's values do not leak",
         document_text(
             global_text(true, false, false, true), kNoDefault,
             row("1", "", "", "ivan", "", "", true) + "," + row("2", "222:B", "", "anna", "JBSWY3DP", "9", true),
             list_ivan),
         L"ivan",
         {},
         true,
         false,
         true,
         false,
         false},
        {"braces inside a row's strings do not end the row",
         document_text(global_text(true, false, false, true), kNoDefault,
                       row("1", "9:a}b{", "", "ivan", "", "777", true), list_ivan),
         L"ivan",
         {},
         true,
         true,
         true,
         true,
         false},
        {"listed by group",
         document_text(global_text(true, false, false, true), kDefaultTarget, ivan_verified,
                       "\"enabled_groups\":[\"Remote Desktop Users\"],\"enabled_users\":[]"),
         L"ivan",
         {L"CORP\\remote desktop users"},
         true,
         true,
         true,
         true,
         false},
        {"verified but not listed",
         document_text(global_text(true, false, false, true), kDefaultTarget, ivan_verified, list_none),
         L"ivan",
         {},
         true,
         false,
         true,
         true,
         false},
        {"no row: the default target decides availability",
         document_text(global_text(true, false, false, true), kDefaultTarget, "", list_ivan),
         L"ivan",
         {},
         true,
         false,
         true,
         true,
         false},
        {"a name that normalises to empty matches nothing",
         document_text(global_text(true, false, false, true), kDefaultTarget, row("1", "", "", "@x", "", "7", true),
                       "\"enabled_groups\":[],\"enabled_users\":[\"@x\"]"),
         L"@corp",
         {},
         true,
         false,
         true,
         true,
         false},
        // The switch is off unless global says otherwise, as the service reads it.
        {"no enabled switch", "{\"global\":{\"fail_closed\":false}}", L"ivan", {}, true, false, false, false, false},
        {"enabled true only in another object",
         "{\"admin_auth\":{\"enabled\":true},\"global\":{\"enabled\":false,\"require_for_all_users\":true}}",
         L"ivan",
         {},
         true,
         false,
         true,
         false,
         false},
        {"a row keyed by the name, without a login",
         document_text(global_text(true, false, false, true), kNoDefault,
                       "\"IVAN\":{\"bot_token\":\"1:a\",\"user_id\":\"7\",\"verified\":true}", list_ivan),
         L"corp\\ivan",
         {},
         true,
         true,
         true,
         true,
         false},
        {"not JSON", "hello", L"ivan", {}, false, false, true, false, false},
        {"byte-order mark",
         "\xEF\xBB\xBF" + document_text(global_text(true, false, true, true), kNoDefault, "", list_none),
         L"ivan",
         {},
         true,
         true,
         true,
         false,
         false},
    };
    for (const Case& c : cases) {
        cptest::write_file_bytes(config_, c.config);
        bool required = !c.required, fail_closed = !c.fail_closed, telegram = !c.telegram, totp = !c.totp;
        EXPECT_EQ(local_policy_requires_2fa(c.user, c.groups, required, fail_closed, telegram, totp), c.decided)
            << c.what;
        if (c.decided) {
            EXPECT_EQ(required, c.required) << c.what;
        }
        EXPECT_EQ(fail_closed, c.fail_closed) << c.what;
        EXPECT_EQ(telegram, c.telegram) << c.what;
        EXPECT_EQ(totp, c.totp) << c.what;
    }
}

TEST_F(LocalPolicyTest, FilesThatAreThereButHoldNoConfigurationDecideNothing) {
    bool required = true, fail_closed = false, telegram = true, totp = true;
    EXPECT_TRUE(local_policy_requires_2fa(L"  ", {}, required, fail_closed, telegram, totp)) << "empty name";
    EXPECT_FALSE(required);

    // No file at all is the service's defaults: nobody is asked for a second factor.
    required = true;
    EXPECT_TRUE(local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp)) << "missing file";
    EXPECT_FALSE(required);
    EXPECT_TRUE(fail_closed);

    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"0 bytes", ""},
        {"only blanks and a byte-order mark", "\xEF\xBB\xBF \r\n"},
        {"cut short", "{\"global\":{\"enabled\":false"},
        {"an array", "[{\"global\":{\"enabled\":false}}]"},
        {"trailing text", "{\"global\":{\"enabled\":false}}x"},
    };
    for (const Case& c : cases) {
        cptest::write_file_bytes(config_, c.file);
        EXPECT_FALSE(local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp)) << c.what;
        EXPECT_TRUE(fail_closed) << c.what;
    }
}

TEST_F(LocalPolicyTest, AnUnchangedFileIsParsedOnceAndAChangedOneAgain) {
    const std::string on = document_text(global_text(true, false, true, true), kNoDefault, "", "");
    const std::string off = document_text(global_text(false, false, false, true), kNoDefault, "", "");
    struct Step {
        const char* what;
        std::string file;
        bool required;
    };
    // Same length, different bytes, and back: each change is seen at the next decision.
    const Step steps[] = {{"on", on, true}, {"on again", on, true}, {"off", off, false}, {"on once more", on, true}};
    for (const Step& step : steps) {
        cptest::write_file_bytes(config_, step.file);
        bool required = !step.required, fail_closed = false, telegram = false, totp = false;
        ASSERT_TRUE(local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp)) << step.what;
        EXPECT_EQ(required, step.required) << step.what;
    }
}

// A fresh logon screen decides from the snapshot the service keeps beside the file, but only
// when it is of this very file: here the snapshot is made to say otherwise than the file,
// so each answer shows which one was decided from.
TEST_F(LocalPolicyTest, DecidesFromTheServicesSnapshotOnlyWhenItIsOfThisFile) {
    const std::string file = document_text(global_text(true, false, true, true), kNoDefault, "", "");  // everyone asked
    const kiv::Json snapshot_document =
        kiv::Json::parse(document_text(global_text(false, false, false, true), kNoDefault, "", ""));
    const std::wstring snapshot = kiv::fallback_snapshot_path(config_);
    enum class Snapshot { current, left_from_before, damaged, none };
    struct Step {
        const char* what;
        Snapshot snapshot;
        bool required;
    };
    const Step steps[] = {
        {"a snapshot of this file", Snapshot::current, false},
        {"a snapshot of the file before", Snapshot::left_from_before, true},
        {"a damaged snapshot", Snapshot::damaged, true},
        {"no snapshot", Snapshot::none, true},
        {"a snapshot of this file again", Snapshot::current, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Written anew each time: another file, as far as anyone can tell.
        cptest::write_file_bytes(config_, file);
        kiv::UniqueFile opened;
        kiv::FallbackSource source;
        unsigned long code = 0;
        ASSERT_EQ(kiv::open_config_file(config_, opened, source.identity, code), kiv::ConfigState::ok);
        opened.reset();
        std::string bytes;
        ASSERT_TRUE(kiv::build_fallback_snapshot(snapshot_document, source, bytes));
        switch (step.snapshot) {
            case Snapshot::current:
                cptest::write_file_bytes(snapshot, bytes);
                break;
            case Snapshot::left_from_before:
                break;
            case Snapshot::damaged:
                bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x5a);
                cptest::write_file_bytes(snapshot, bytes);
                break;
            case Snapshot::none:
                ::DeleteFileW(snapshot.c_str());
                break;
        }
        bool required = !step.required, fail_closed = false, telegram = false, totp = false;
        ASSERT_TRUE(local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp));
        EXPECT_EQ(required, step.required);
    }
}

TEST_F(LocalPolicyTest, OpensTheEncryptedEnvelopeAndLogsABrokenOne) {
    cptest::CapturedLog log;
    const std::string sealed =
        kiv::test::sealed_config(document_text(global_text(true, false, true, false), kNoDefault, "", ""));
    ASSERT_FALSE(sealed.empty());
    struct Case {
        const char* what;
        std::string file;
        bool decided;
        const char* logged;
    };
    const Case cases[] = {
        {"sealed document", "\r\n" + sealed + "\r\n", true, nullptr},
        {"damaged base64", "KIVRDP_CONFIG_V1:ENCdpapi:%%%%", false, "Local policy: DPAPI config base64 decode failed"},
        {"not a DPAPI blob", "KIVRDP_CONFIG_V1:ENCdpapi:QUJDREVGRw==", false,
         "Local policy: DPAPI config decrypt failed"},
        {"prefix only", "KIVRDP_CONFIG_V1:ENCdpapi:", false, "Local policy: DPAPI config base64 decode failed"},
        {"a sealed empty text", kiv::test::sealed_config(" \r\n"), false,
         "Local policy: invalid config: the file is empty"},
    };
    for (const Case& c : cases) {
        cptest::write_file_bytes(config_, c.file);
        bool required = false, fail_closed = true, telegram = false, totp = false;
        EXPECT_EQ(local_policy_requires_2fa(L"ivan", {}, required, fail_closed, telegram, totp), c.decided) << c.what;
        if (c.decided) {
            EXPECT_TRUE(required);
            EXPECT_FALSE(fail_closed);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.what;
        }
    }
}

TEST_F(LocalPolicyTest, FallbackFailsOpenOnlyForAnAbsentServiceAndLogsEveryOutcome) {
    cptest::CapturedLog log;
    cptest::write_file_bytes(config_, document_text(global_text(true, false, true, false), kNoDefault, "", ""));
    EXPECT_FALSE(local_fallback_requires_2fa(L"ivan", {}, L"pipe unavailable", true));
    EXPECT_TRUE(log.contains(
        "Policy pipe unavailable; local fallback for (unresolved name, length 4) required=1 fail_closed=0 "
        "configured_fail_closed=0 service_absent=1 telegram=0 totp=0 offline_totp=0 effective_required=0\r\n"));
    EXPECT_TRUE(local_fallback_requires_2fa(L"ivan", {}, L"pipe failed", false));
    EXPECT_TRUE(log.contains(
        "Policy pipe failed; local fallback for (unresolved name, length 4) required=1 fail_closed=1 "
        "configured_fail_closed=0 service_absent=0 telegram=0 totp=0 offline_totp=0 effective_required=1\r\n"));

    cptest::write_file_bytes(config_, "");
    EXPECT_TRUE(local_fallback_requires_2fa(L"ivan", {}, L"backend unavailable", true));
    EXPECT_TRUE(log.contains(
        "Policy backend unavailable; local fallback unavailable for (unresolved name, length 4), fail closed\r\n"));
}

// Each decision names its event; the tile reports it when a logon is asked for (once per
// sign-in, see the tile's tests), so the decision itself, taken at every keystroke, reports
// nothing.
TEST_F(LocalPolicyTest, EachFallbackDecisionNamesItsEvent) {
    struct Case {
        const char* what;
        std::string config;  // "" : a 0-byte file, which decides nothing
        bool service_absent;
        DWORD event;
    };
    const Case cases[] = {
        {"held by fail_closed", document_text(global_text(true, false, true, true), kNoDefault, "", ""), true,
         KIV_EVENT_TILE_HELD},
        {"held: a failing service is not an absent one",
         document_text(global_text(true, false, true, false), kNoDefault, "", ""), false, KIV_EVENT_TILE_HELD},
        {"let on by fail-open, service absent",
         document_text(global_text(true, false, true, false), kNoDefault, "", ""), true, KIV_EVENT_TILE_FAIL_OPEN},
        {"no second factor needed", document_text(global_text(false, false, true, true), kNoDefault, "", ""), true,
         KIV_EVENT_TILE_NOT_REQUIRED},
        {"no configuration to read", "", true, KIV_EVENT_TILE_CONFIG_UNREADABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cptest::write_file_bytes(config_, c.config);
        const kiv::TestOnlyScopedEventRecorder events;
        FallbackEvent event;
        local_fallback_requires_2fa(L"\x0418\x0432\x0430\x043D", {}, L"pipe unavailable", c.service_absent, nullptr,
                                    nullptr, nullptr, &event);
        EXPECT_EQ(event.id, c.event);
        EXPECT_EQ(event.reason, L"pipe unavailable");
        EXPECT_EQ(event.user, L"\x0418\x0432\x0430\x043D");
        for (const kiv::EventReport& report : events.reports()) {
            EXPECT_FALSE(report.id >= 4000 && report.id < 5000) << "reported by the decision itself: " << report.id;
        }
    }
}

}  // namespace

// Directory mode with the service stopped: a domain account is decided from the service's
// cache of its directory record beside the configuration, never from a row of the file.
TEST_F(LocalPolicyTest, DirectoryAccountsAreDecidedFromTheCachedRecord) {
    const std::wstring sid = L"S-1-5-21-7-8-9-1105";
    kiv::TestOnlyScopedAccountResolver accounts{[&](std::wstring_view typed) -> std::optional<kiv::ResolvedAccount> {
        if (typed == L"KIVTEST\\alice") return kiv::ResolvedAccount{L"KIVTEST", L"alice", sid};
        return std::nullopt;
    }};
    const std::string now = std::to_string(kiv::unix_seconds_now());
    const std::string old = std::to_string(kiv::unix_seconds_now() - 8 * 86400);
    auto cache = [&](const std::string& verdict, const std::string& at) {
        return "{\"version\":1,\"records\":{\"S-1-5-21-7-8-9-1105\":{\"at\":" + at + ",\"verdict\":\"" + verdict +
               "\",\"login\":\"KIVTEST\\\\alice\",\"row\":{\"login\":\"KIVTEST\\\\alice\",\"user_id\":\"42\","
               "\"totp_secret\":\"JBSWY3DPEHPK3PXP\",\"verified\":true},\"steps\":[0],"
               "\"defaults\":{\"bot_token\":\"111:DEF\"}}}}";
    };
    // The file's own row for the same name says "not verified": it must not decide.
    const std::string file_row = row("1", "", "", "KIVTEST\\\\alice", "", "9", false);
    struct DirectoryCase {
        const char* what;
        bool directory_mode;
        bool file_fail_closed;
        std::string cache;  // empty: no cache file
        std::wstring user;
        bool required;
        bool fail_closed;
        bool telegram;
    };
    const DirectoryCase cases[] = {
        {"a fresh usable record", true, true, cache("usable", now), L"KIVTEST\\alice", true, true, true},
        {"directory mode off: the file's row", false, true, cache("usable", now), L"KIVTEST\\alice", false, true, true},
        {"a revoked record holds", true, false, cache("revoked", now), L"KIVTEST\\alice", true, true, false},
        {"a record older than the cache days", true, true, cache("usable", old), L"KIVTEST\\alice", true, true, false},
        {"no cache file, fail_closed on", true, true, "", L"KIVTEST\\alice", true, true, false},
        {"no cache file, fail_closed off", true, false, "", L"KIVTEST\\alice", true, false, false},
        {"the directory had no record", true, true, cache("none", now), L"KIVTEST\\alice", false, true, false},
        {"a domain name that resolves to nothing", true, true, cache("usable", now), L"KIVTEST\\nobody", true, true,
         false},
    };
    const std::wstring cache_file = dir_.file(L"directory-cache.json");
    for (const DirectoryCase& c : cases) {
        std::string global = global_text(true, false, false, c.file_fail_closed);
        std::string document = document_text(global, kDefaultBot, file_row, "\"enabled_users\":[\"KIVTEST\\\\alice\"]");
        if (c.directory_mode) document.insert(1, "\"directory\":{\"mode\":true},");
        cptest::write_file_bytes(config_, document);
        ::DeleteFileW(cache_file.c_str());
        if (!c.cache.empty()) cptest::write_file_bytes(cache_file, c.cache);
        bool required = false, fail_closed = false, telegram = false, totp = false;
        ASSERT_TRUE(local_policy_requires_2fa(c.user, {}, required, fail_closed, telegram, totp)) << c.what;
        EXPECT_EQ(required, c.required) << c.what;
        EXPECT_EQ(fail_closed, c.fail_closed) << c.what;
        EXPECT_EQ(telegram, c.telegram) << c.what;
    }
    // An exempt account is never held for want of a record.
    ::DeleteFileW(cache_file.c_str());
    std::string document = document_text(global_text(true, false, false, true), kDefaultBot, file_row,
                                         "\"exempt_users\":[\"S-1-5-21-7-8-9-1105\"]");
    document.insert(1, "\"directory\":{\"mode\":true},");
    cptest::write_file_bytes(config_, document);
    bool required = true, fail_closed = false, telegram = false, totp = false, exempt = false;
    ASSERT_TRUE(local_policy_requires_2fa(L"KIVTEST\\alice", {}, required, fail_closed, telegram, totp, &exempt));
    EXPECT_FALSE(required);
    EXPECT_TRUE(exempt);
}

}  // namespace kiv::tile
