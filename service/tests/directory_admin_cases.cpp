// The administrator's test code for a directory user, against a real domain controller
// (prepared_domain.py inside dc_fixture.py). The service reads the record as a host in
// "KivRdp Servers" does; an enrolment member wrote it. Nothing is saved into the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth_core.h"
#include "core_test_support.h"
#include "kiv/config_document.h"
#include "kiv/config_read.h"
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

// A record for `user` with an authenticator key only, written as the enrolment member.
void enrol_with_key(const std::wstring& user) {
    TestOnlyScopedDirectoryCredentials as(
        DirectoryTestCredentials{kDomain, L"enroller", env("KIV_DC_USER_ENROLLER_PASSWORD")});
    std::string error;
    auto enrolment =
        DirectoryEnrolment::open(DirectoryServerChoice{env("KIV_DC_HOST"), DcRole::any}, L"", 20000, error);
    ASSERT_TRUE(enrolment) << error;
    DirectoryAccount account;
    ASSERT_EQ(enrolment->find_account(user, account, error), AccountFinding::found) << error;
    Json row = Json::object();
    row["totp_secret"] = kKey;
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

}  // namespace
}  // namespace kiv
