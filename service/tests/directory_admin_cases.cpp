// The administrator's test code for a directory user, against a real domain controller
// (prepared_domain.py inside dc_fixture.py). The service reads the record as a host in
// "KivRdp Servers" does; an enrolment member wrote it. Nothing is saved into the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth_core.h"
#include "core_test_support.h"
#include "directory_store.h"
#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/directory_cache.h"
#include "kiv/directory_enrolment.h"
#include "kiv/directory_record.h"
#include "kiv/text.h"
#include "kiv/totp.h"

namespace kiv {
namespace {

constexpr char kKey[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr std::int64_t kNow = 1800000000;

std::wstring env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? utf8_to_wide(value) : std::wstring();
}

const std::wstring kDomain = env("KIV_DC_DOMAIN");

// A record for `user` with an authenticator key (and a bot of its own when given), written as
// the enrolment member; the account's SID into `sid` when asked.
void enrol_with_key(const std::wstring& user, const char* bot_token = "", std::string* sid = nullptr) {
    TestOnlyScopedDirectoryCredentials as(
        DirectoryTestCredentials{kDomain, L"enroller", env("KIV_DC_USER_ENROLLER_PASSWORD")});
    std::string error;
    auto enrolment =
        DirectoryEnrolment::open(DirectoryServerChoice{env("KIV_DC_HOST"), DcRole::any}, L"", 20000, error);
    ASSERT_TRUE(enrolment) << error;
    DirectoryAccount account;
    ASSERT_EQ(enrolment->find_account(user, account, error), AccountFinding::found) << error;
    if (sid != nullptr) *sid = account.sid;
    Json row = Json::object();
    row["totp_secret"] = kKey;
    row["bot_token"] = bot_token;
    const DirectoryOutcome made = enrolment->create_record(enrolment->record_dn(account.sid), account.dn,
                                                           record_settings_text(account.sid, row, "test", 1, false));
    ASSERT_TRUE(made.ok()) << made.text();
}

class DirectoryAdminTest : public ::testing::Test {
protected:
    void write_config(bool directory_mode) {
        Json config = Json::object();
        config["global"]["enabled"] = true;
        config["directory"]["mode"] = directory_mode;
        config["directory"]["server"] = wide_to_utf8(env("KIV_DC_HOST"));
        files_.write_config(config);
    }
    std::string login(const char* name) const { return wide_to_utf8(kDomain) + "\\" + name; }

    test::PrivateEnvironment files_;
    TestOnlyScopedDirectoryCredentials host_{
        DirectoryTestCredentials{kDomain, L"HOST1$", env("KIV_DC_HOST1_PASSWORD")}};
};

TEST_F(DirectoryAdminTest, AnAuthenticatorCodeIsCheckedAgainstTheRecordAndNothingIsSaved) {
    enrol_with_key(L"dave");
    write_config(true);
    AuthCore core([] { return kNow; });
    const Json sent = core.administration().admin_send_test(login("dave"));
    EXPECT_EQ(json_string(sent, "status", ""), "totp_ready") << sent.dump();

    const Json wrong = core.administration().admin_verify_test(login("dave"), "000000");
    EXPECT_FALSE(json_bool(wrong, "ok", true)) << wrong.dump();

    std::string code;
    ASSERT_TRUE(totp_code_at(kKey, kNow, code));
    const Json verified = core.administration().admin_verify_test(login("dave"), code);
    ASSERT_TRUE(json_bool(verified, "ok", false)) << verified.dump();
    EXPECT_TRUE(json_bool(verified, "directory", false));
    EXPECT_EQ(json_string(verified, "method", ""), "totp");
    // What was tested, for the window to compare with the record before marking it.
    ASSERT_NE(verified.find("tested"), nullptr);
    EXPECT_EQ(json_string(*verified.find("tested"), "totp_secret", ""), kKey);
    // The file keeps no row for a directory user.
    const LoadedConfig after = load_config();
    EXPECT_TRUE(object_member_or_empty(after.config, "per_user").object_value.empty()) << after.config.dump();
}

TEST_F(DirectoryAdminTest, UsersWithoutAUsableRecordAreToldWhy) {
    struct Case {
        bool directory_mode;
        const char* user;
        const char* error;
    } const cases[] = {
        {true, "frank", "no directory record"},
        {false, "frank", "user was not found"},
        {true, "nobody", "user was not found"},
    };
    for (const Case& c : cases) {
        write_config(c.directory_mode);
        AuthCore core([] { return kNow; });
        for (const Json& answer : {core.administration().admin_send_test(login(c.user)),
                                   core.administration().admin_verify_test(login(c.user), "1")}) {
            EXPECT_FALSE(json_bool(answer, "ok", true)) << c.user;
            EXPECT_NE(json_string(answer, "error", "").find(c.error), std::string::npos)
                << c.user << ": " << answer.dump();
        }
    }
}

// Find chat asks the bot the user's record names: with nothing listening where the Bot API is
// said to be, that bot's silence shows the record was read (a file row was never looked for).
TEST_F(DirectoryAdminTest, FindChatPairsWithTheBotOfTheUsersRecord) {
    enrol_with_key(L"grace", "123456:grace-own-bot");
    enrol_with_key(L"heidi");  // no bot of its own, and the fleet has no default bot
    Json config = Json::object();
    config["global"]["enabled"] = true;
    config["directory"]["mode"] = true;
    config["directory"]["server"] = wide_to_utf8(env("KIV_DC_HOST"));
    config["telegram_api"]["host"] = "127.0.0.1";
    config["telegram_api"]["port"] = 9;
    files_.write_config(config);
    struct Case {
        const char* user;
        const char* error;
    } const cases[] = {
        {"grace", "Telegram did not answer for the bot"},
        {"heidi", "configure a Telegram bot token first"},
        {"nobody", "user was not found"},
    };
    AuthCore core([] { return kNow; });
    for (const Case& c : cases) {
        const Json answer = core.administration().admin_find_chat(login(c.user), "KIV-ABCD-EFGH");
        EXPECT_FALSE(json_bool(answer, "ok", true)) << c.user;
        EXPECT_NE(json_string(answer, "error", "").find(c.error), std::string::npos) << c.user << ": " << answer.dump();
    }
}

// The record answers but the read of the account it names does not (a controller timing out
// or dropping the connection between the two): the user is decided by the record last read,
// and the cache file goes on holding that record rather than learning a refusal that would
// hold the user for as long as the directory stays away.
TEST_F(DirectoryAdminTest, AnUnansweredReadOfTheNamedAccountRefusesNobody) {
    std::string sid;
    enrol_with_key(L"judy", "", &sid);
    ASSERT_FALSE(sid.empty());
    DirectorySettings settings;
    settings.mode = true;
    settings.server = wide_to_utf8(env("KIV_DC_HOST"));
    std::int64_t now = kNow;
    DirectoryStore store([&now] { return now; });

    const DirectoryAnswer read = store.lookup(settings, sid, login("judy"));
    ASSERT_EQ(read.source, DirectoryAnswer::Source::directory) << read.why;
    ASSERT_EQ(read.verdict, RecordVerdict::usable) << read.why;

    // Past the minute in which the record and its account are taken as read.
    now += kDirectoryMemorySeconds;
    {
        TestOnlyScopedUnansweredReferenceRead silent;
        const DirectoryAnswer held = store.lookup(settings, sid, login("judy"));
        EXPECT_EQ(held.source, DirectoryAnswer::Source::cache_file) << held.why;
        EXPECT_EQ(held.verdict, RecordVerdict::usable) << held.why;
    }
    const LoadedConfig cache = load_config_file(directory_cache_path());
    ASSERT_EQ(cache.state, ConfigState::ok) << cache.error;
    const std::optional<CachedDirectoryRecord> kept =
        cached_directory_record(cache.config, sid, now, settings.cache_days);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->verdict, "usable");

    // Once the account answers again, the record is checked against it as before.
    const DirectoryAnswer again = store.lookup(settings, sid, login("judy"));
    EXPECT_EQ(again.source, DirectoryAnswer::Source::directory) << again.why;
    EXPECT_EQ(again.verdict, RecordVerdict::usable) << again.why;
}

}  // namespace
}  // namespace kiv
