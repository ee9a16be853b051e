// Administrator access, sessions and settings over the real service pipe, with a real
// configuration file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "admin_pipe_fixture.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/identity.h"

namespace kiv {
namespace admin_test {
namespace {

bool is_lower_hex_token(const std::string& token) {
    return token.size() == 64 && std::all_of(token.begin(), token.end(),
                                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns a reference into object, or one to a shared null value when the key is absent, so
// lookups can be nested in a single expression. The object has to outlive the use: a temporary
// such as config_.stored() lasts only to the end of the full expression.
const Json& member(const Json& object, const std::string& key) {
    static const Json kNull;
    const Json* found = object.find(key);
    return found != nullptr ? *found : kNull;
}

// Takes its document by value, so the caller's copy keeps its credentials. Comparisons drop this
// section because the service answers show only a configured flag there, while the file holds
// login and hash.
Json without_admin_auth(Json document) {
    document.object_value.erase("admin_auth");
    return document;
}

using AdminAccess = AdminPipeTest;

TEST_F(AdminAccess, SetupOnAMachineWithoutAFileThenSecondSetupRefused) {
    Json status = call(request("AdminAuthStatus"));
    EXPECT_EQ(status.dump(), R"({"configured":false,"ok":true})");
    EXPECT_EQ(error_of(authenticate("Admin", "first-password")), "administrator setup is required");
    EXPECT_FALSE(config_.config_exists());

    const Json first = setup("  Admin  ", "first-password");
    ASSERT_TRUE(ok(first)) << first.dump();
    EXPECT_TRUE(is_lower_hex_token(json_string(first, "admin_session", ""))) << first.dump();
    EXPECT_EQ(json_string(first, "message", ""), "Administrator access configured.");
    EXPECT_EQ(config_.config_bytes().rfind("KIVRDP_CONFIG_V1:ENCdpapi:", 0), 0u);

    const Json stored = config_.stored();
    const Json& auth = object_member_or_empty(stored, "admin_auth");
    EXPECT_EQ(json_string(auth, "username", ""), "Admin");
    const std::string hash = json_string(auth, "password_hash", "");
    EXPECT_TRUE(verify_admin_password("first-password", hash));
    EXPECT_EQ(without_admin_auth(stored).dump(), without_admin_auth(default_config()).dump());
    EXPECT_EQ(call(request("AdminAuthStatus")).dump(), R"({"configured":true,"ok":true})");

    const std::string bytes = config_.config_bytes();
    EXPECT_EQ(error_of(setup("Intruder", "second-password")), "administrator access is already configured");
    EXPECT_EQ(config_.config_bytes(), bytes);
    EXPECT_NE(config_.log_text().find("[Admin] [pid="), std::string::npos);
    EXPECT_NE(config_.log_text().find("administrator access configured"), std::string::npos);
}

// Uses reset because it can be repeated on one fixture, whereas a second setup is refused once an
// administrator exists.
TEST_F(AdminAccess, PasswordLimitsAreCountedInBytes) {
    const std::string two_byte = "\xc3\xa4";
    struct Case {
        std::string password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {std::string(7, 'p'), false},
        {std::string(8, 'p'), true},
        {two_byte + two_byte + two_byte + "p", false},
        {two_byte + two_byte + two_byte + two_byte, true},
        {std::string(4096, 'p'), true},
        {std::string(4097, 'p'), false},
    };
    for (const Case& c : cases) {
        // Taken anew in each round, since every accepted reset changes the file that the next
        // refusal is compared with.
        const std::string before = config_.config_bytes();
        const Json answer = reset("Admin", c.password);
        EXPECT_EQ(ok(answer), c.accepted) << c.password.size() << " bytes: " << answer.dump();
        // One derivation over a 4096-byte password takes seconds under Wine: the
        // long one is only stored, the short ones also sign in.
        if (c.accepted && c.password.size() < 100) {
            EXPECT_TRUE(ok(authenticate("admin", c.password))) << c.password.size() << " bytes";
        } else if (c.accepted) {
            EXPECT_NE(config_.config_bytes(), before);
        } else {
            EXPECT_EQ(error_of(answer), "administrator password must be 8 to 4096 characters");
            EXPECT_EQ(config_.config_bytes(), before);
        }
    }
}

TEST_F(AdminAccess, LoginMustBeOneNonBlankLineOfAtMost512Bytes) {
    struct Case {
        std::string login;
        std::string stored;  // empty: refused
    };
    // Leading and trailing blanks, tabs and line breaks are cut off before the rules apply, so the
    // padded login passes as Admin while a break inside the name is refused. The length limit lies
    // between 512 and 513 bytes.
    const std::vector<Case> cases = {
        {"   ", ""},
        {"", ""},
        {"ad\nmin", ""},
        {"ad\rmin", ""},
        {std::string(513, 'a'), ""},
        {" \tAdmin \r\n", "Admin"},
        {std::string(512, 'a'), std::string(512, 'a')},
    };
    for (const Case& c : cases) {
        // The password is 11 bytes long and so within its own limits; a refusal here can come only
        // from the login.
        const Json answer = reset(c.login, "long-enough");
        if (c.stored.empty()) {
            EXPECT_EQ(error_of(answer), "administrator login is invalid") << c.login.size();
        } else {
            EXPECT_TRUE(ok(answer)) << answer.dump();
            EXPECT_EQ(json_string(object_member_or_empty(config_.stored(), "admin_auth"), "username", ""), c.stored);
        }
    }
}

// A domain in front of a backslash or slash, or after an at sign, is left out of the comparison,
// as are case and outer blanks. The password gets no such leniency: one capital letter or a
// trailing blank is enough to refuse it.
TEST_F(AdminAccess, AuthenticateIgnoresCaseAndDomainButNotThePassword) {
    setup_session("Admin", "first-password");
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"Admin", "first-password", true},
        {"ADMIN", "first-password", true},
        {"CORP\\Admin", "first-password", true},
        {"corp/admin", "first-password", true},
        {"admin@corp.example", "first-password", true},
        {" admin ", "first-password", true},
        {"Admin", "First-password", false},
        {"Admin", "first-password ", false},
        {"Admin2", "first-password", false},
        {"", "first-password", false},
    };
    for (const Case& c : cases) {
        const Json answer = authenticate(c.user, c.password);
        if (c.accepted) {
            ASSERT_TRUE(ok(answer)) << c.user << ": " << answer.dump();
            EXPECT_EQ(json_string(answer, "message", ""), "Administrator authenticated.");
            EXPECT_TRUE(ok(get(json_string(answer, "admin_session", "")))) << c.user;
        } else {
            // An unknown login and a wrong password give the same answer, so the caller cannot
            // learn whether a login exists.
            EXPECT_EQ(answer.dump(), R"({"error":"invalid administrator login or password","ok":false})") << c.user;
        }
    }
    const std::string log = config_.log_text();
    EXPECT_NE(log.find("administrator authenticated"), std::string::npos);
    EXPECT_NE(log.find("administrator authentication rejected"), std::string::npos);
    EXPECT_EQ(log.find("first-password"), std::string::npos);
}

TEST_F(AdminAccess, ResetKeepsUsersSwitchesAndEarlierSessions) {
    // There is no admin_auth here, so the stored document minus that section must equal this text
    // in full after setup and reset. The custom section shows that members outside the usual ones
    // are carried over too.
    const Json original = Json::parse(R"({
        "version": 1,
        "global": {"enabled": true, "fail_closed": false, "otp_length": 8},
        "default_telegram": {"bot_token": "1:default", "user_id": "500"},
        "rules": {"enabled_users": ["bob"], "enabled_groups": ["Remote Desktop Users"]},
        "per_user": {"bob": {"login": "CORP\\bob", "user_id": "7", "verified": true}},
        "custom": {"kept": [1, 2]}
    })");
    config_.write_plain(original);
    const std::string earlier = setup_session("Admin", "first-password");

    const Json answer = reset("Other", "second-password");
    ASSERT_TRUE(ok(answer)) << answer.dump();
    EXPECT_EQ(json_string(answer, "message", ""), "Administrator access reset. 2FA settings were preserved.");
    const std::string later = json_string(answer, "admin_session", "");
    EXPECT_NE(later, earlier);

    const Json stored = config_.stored();
    EXPECT_EQ(without_admin_auth(stored).dump(), original.dump());
    EXPECT_EQ(json_string(object_member_or_empty(stored, "admin_auth"), "username", ""), "Other");
    // A token is tied to the session, not to the login it was opened with: the old password stops
    // working at the reset, the old token does not.
    EXPECT_TRUE(ok(get(earlier)));
    EXPECT_TRUE(ok(get(later)));
    EXPECT_EQ(error_of(authenticate("Admin", "first-password")), "invalid administrator login or password");
    EXPECT_TRUE(ok(authenticate("other", "second-password")));
    EXPECT_NE(config_.log_text().find("administrator access reset by local administrator"), std::string::npos);
}

TEST_F(AdminAccess, SessionTokenMustMatchExactly) {
    const std::string token = setup_session();
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(upper, token);
    const std::vector<std::string> refused = {token.substr(0, 63), token + "0", upper, "", std::string(64, '0')};
    for (const std::string& t : refused) {
        EXPECT_EQ(get(t).dump(), R"({"error":"administrator authentication required","ok":false})") << t;
    }
    Json missing = request("AdminGet");
    EXPECT_EQ(error_of(call(missing)), "administrator authentication required");
    EXPECT_TRUE(ok(get(token)));
}

// The limit is 900 seconds since the last successful use, not since creation: 899 seconds idle
// still pass, exactly 900 do not.
TEST_F(AdminAccess, SessionExpirySlidesWithEveryUse) {
    const std::string used = setup_session();
    const std::string idle = json_string(authenticate("Admin", "first-password"), "admin_session", "");
    ASSERT_FALSE(idle.empty());

    advance(899);
    EXPECT_TRUE(ok(get(used)));
    advance(899);  // 1798 s after creation, 899 after the last use
    EXPECT_TRUE(ok(get(used)));
    EXPECT_EQ(error_of(get(idle)), "administrator authentication required");
    advance(900);
    EXPECT_EQ(error_of(get(used)), "administrator authentication required");
    // The clock returns to 1798, the moment of the last use, where the token's age would be 0; the
    // refusal therefore shows that the session itself is gone.
    advance(-900);  // a removed session does not come back
    EXPECT_EQ(error_of(get(used)), "administrator authentication required");
}

TEST_F(AdminAccess, SessionsCreatedAtOnceAreDistinct) {
    const std::string a = setup_session();
    const std::string b = json_string(authenticate("Admin", "first-password"), "admin_session", "");
    EXPECT_TRUE(is_lower_hex_token(b));
    EXPECT_NE(a, b);
}

using AdminSettings = AdminPipeTest;

TEST_F(AdminSettings, GetNeverReturnsTheLoginOrHash) {
    const std::string token = setup_session("SecretAdminName", "first-password");
    const std::string hash = json_string(object_member_or_empty(config_.stored(), "admin_auth"), "password_hash", "");
    ASSERT_FALSE(hash.empty());

    const Json got = get(token);
    ASSERT_TRUE(ok(got)) << got.dump();
    EXPECT_TRUE(json_bool(got, "exists", false));
    EXPECT_EQ(json_string(got, "message", ""), "Settings loaded.");
    EXPECT_EQ(object_member_or_empty(got, "config").find("admin_auth")->dump(), R"({"configured":true})");

    const Json saved = save(token, *got.find("config"));
    ASSERT_TRUE(ok(saved)) << saved.dump();
    for (const Json* answer : {&got, &saved}) {
        const std::string text = answer->dump();
        EXPECT_EQ(text.find("SecretAdminName"), std::string::npos);
        // The first 16 characters, PBKDF2v1:260000:, are skipped so that salt and key are found
        // even if they leaked without the tag; the next check covers the tag.
        EXPECT_EQ(text.find(hash.substr(16)), std::string::npos);
        EXPECT_EQ(text.find("PBKDF2"), std::string::npos);
    }
    // The save kept the stored credentials although the window sent only "configured".
    EXPECT_EQ(json_string(object_member_or_empty(config_.stored(), "admin_auth"), "password_hash", ""), hash);
}

TEST_F(AdminSettings, SaveIgnoresTheAdministratorLoginItCarries) {
    const std::string token = setup_session();
    Json document = default_config();
    document["admin_auth"]["username"] = "Mallory";
    document["admin_auth"]["password_hash"] = kEarlierHash;
    ASSERT_TRUE(ok(save(token, document)));
    EXPECT_EQ(error_of(authenticate("Mallory", kEarlierPassword)), "invalid administrator login or password");
    EXPECT_TRUE(ok(authenticate("Admin", "first-password")));

    // Also when the file has gone: the save starts from the defaults, without a login.
    ASSERT_TRUE(DeleteFileW(config_.config_path().c_str()));
    const Json got = get(token);
    EXPECT_FALSE(json_bool(got, "exists", true));
    EXPECT_EQ(json_string(got, "message", ""),
              "No settings file yet - save to create a protected native configuration.");
    ASSERT_TRUE(ok(save(token, document)));
    EXPECT_EQ(object_member_or_empty(config_.stored(), "admin_auth").dump(), R"({"password_hash":"","username":""})");
}

TEST_F(AdminSettings, RefusedSavesLeaveTheFileUntouched) {
    const std::string token = setup_session();
    const std::string bytes = config_.config_bytes();
    const std::vector<std::wstring> files = config_.dir().files();

    // Valid in form but refused by a rule across sections: 2FA is on while no user is verified and
    // no default Telegram target is set.
    Json strict_failure = default_config();
    strict_failure["global"]["enabled"] = true;
    // The error names the row by its login bob, not by its key 1. Letters, the blank and the
    // digits 3 and 2 pass, which leaves the exclamation mark as the first character to be refused.
    Json bad_row = default_config();
    bad_row["per_user"]["1"] = Json::object();
    bad_row["per_user"]["1"]["login"] = "bob";
    bad_row["per_user"]["1"]["totp_secret"] = "not base32!";
    struct Case {
        Json config;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Json::parse("[1,2]"), "configuration must be a JSON object"},
        {Json("text"), "configuration must be a JSON object"},
        {strict_failure, "enable 2FA only after verifying at least one user, or configure a default Telegram target"},
        {bad_row,
         "invalid Google Authenticator secret for bob: character '!' at position 10 is not base32 (letters A-Z and "
         "digits 2-7)"},
    };
    for (const Case& c : cases) {
        const Json answer = save(token, c.config);
        EXPECT_FALSE(ok(answer));
        EXPECT_EQ(error_of(answer), c.error);
    }
    // Leaving config out is reported differently from sending a value of the wrong type, as the
    // array and the text above are.
    Json missing = request("AdminSave");
    missing["admin_session"] = token;
    EXPECT_EQ(error_of(call(missing)), "configuration payload is missing");

    EXPECT_EQ(config_.config_bytes(), bytes);
    EXPECT_EQ(config_.dir().files(), files);  // no backup either: nothing was saved
}

// Every reader refuses a file past the size limit, so a save that would write one must be
// refused before anything is written: otherwise every sign-in, the administrator's too,
// meets an unreadable configuration and nobody can undo it. The limit is lowered for the
// test so that the documents stay small; readers and the writer see the same one.
TEST_F(AdminSettings, ASavePastTheSizeLimitIsRefusedAndSignInStillAnswers) {
    constexpr std::size_t kLimit = 64 * 1024;
    const TestOnlyScopedConfigByteLimit limit(kLimit);
    Json document = default_config();
    document["global"]["enabled"] = true;
    document["per_user"]["1"] = Json::object();
    document["per_user"]["1"]["login"] = "alice";
    document["per_user"]["1"]["totp_secret"] = "JBSWY3DPEHPK3PXP";
    document["per_user"]["1"]["verified"] = true;
    document["rules"]["enabled_users"] = Json::array();
    document["rules"]["enabled_users"].push_back("alice");
    config_.write_plain(document);
    const std::string token = setup_session();

    Json policy = request("GetPolicy");
    policy["username"] = "alice";
    const std::string required_answer =
        R"({"configured":true,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
        R"("totpConfigured":true,"verified":true})";
    ASSERT_EQ(call(policy).dump(), required_answer);

    // Rows of about 300 bytes of text each; sealed, a third more.
    // Grown from the document as it is now: a case's rows never meet the rows an earlier case
    // saved (those would be a second row of the same account, which a save refuses).
    const Json base = without_admin_auth(config_.stored());
    const auto with_rows = [&](int extra) {
        Json grown = base;
        for (int i = 0; i < extra; ++i) {
            Json row = Json::object();
            row["login"] = "user" + std::to_string(i);
            row["user_id"] = std::to_string(100000 + i);
            row["note"] = std::string(240, 'n');
            grown["per_user"]["u" + std::to_string(i)] = row;
        }
        return grown;
    };
    struct Case {
        const char* name;
        int extra_rows;
        bool saved;
    };
    const Case cases[] = {
        {"well within the limit", 20, true},
        {"just past it once sealed, although its text fits", 175, false},
        {"far past it", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json grown = with_rows(c.extra_rows);
        if (c.extra_rows == 175) ASSERT_LT(grown.dump().size(), kLimit);
        const std::string bytes = config_.config_bytes();
        const std::vector<std::wstring> files = config_.dir().files();
        const Json answer = save(token, grown);
        EXPECT_EQ(ok(answer), c.saved) << error_of(answer);
        if (c.saved) {
            EXPECT_LE(config_.config_bytes().size(), kLimit);
        } else {
            const std::string error = error_of(answer);
            const std::string head = "cannot save configuration: the configuration would take ";
            ASSERT_EQ(error.compare(0, head.size(), head), 0) << error;
            std::string digits;
            for (std::size_t at = head.size(); at < error.size() && error[at] != ' '; ++at) {
                if (error[at] != ',') digits += error[at];
            }
            const std::uint64_t stored = std::stoull(digits);
            EXPECT_GT(stored, kLimit);
            const std::uint64_t users = c.extra_rows + 1;
            EXPECT_EQ(error, head + grouped_digits(stored) +
                                 " bytes on disk, more than the limit of 65,536 bytes that every reader "
                                 "enforces; " +
                                 grouped_digits(users) + " users of this kind take that, about " +
                                 grouped_digits(users * kLimit / stored) + " fit; nothing was saved");
            EXPECT_EQ(config_.config_bytes(), bytes);
            EXPECT_EQ(config_.dir().files(), files);  // not even a backup
        }
        // Sign-in is still decided from a readable file, and the administrator still works.
        EXPECT_EQ(call(policy).dump(), required_answer);
        EXPECT_TRUE(ok(get(token)));
        // The rows of the one save that fitted, and no more.
        EXPECT_EQ(config_.stored().find("per_user")->object_value.size(), 21u);
    }
}

TEST_F(AdminSettings, SaveNormalisesAndRebuildsRulesFromTheVerificationThatSurvives) {
    const std::string token = setup_session();
    // A row proved earlier (as the test delivery stores it).
    Json stored = config_.stored();
    Json verified_row = Json::object();
    verified_row["id"] = 1;
    verified_row["login"] = "CORP\\Bob";
    verified_row["bot_token"] = "1:bob";
    verified_row["user_id"] = "42";
    verified_row["verified"] = true;
    stored["per_user"]["1"] = verified_row;
    std::string error;
    ASSERT_TRUE(save_config(stored, error)) << error;

    Json document = without_admin_auth(stored);
    document["per_user"]["9"] = Json::object();  // a new row, sent as verified
    document["per_user"]["9"]["login"] = "carol";
    document["per_user"]["9"]["totp_secret"] = "jbsw y3dp ehpk 3pxp";
    document["per_user"]["9"]["verified"] = true;

    // A second row of Bob's account under another spelling: which chat signs him in could not
    // be told, so nothing is saved and both rows are named.
    const std::string bytes = config_.config_bytes();
    Json twice = document;
    twice["per_user"]["7"] = Json::object();
    twice["per_user"]["7"]["login"] = "corp\\BOB";
    twice["per_user"]["7"]["user_id"] = "77";
    EXPECT_EQ(error_of(save(token, twice)),
              "the users \"CORP\\Bob\" and \"corp\\BOB\" are the same account; keep one of them");
    EXPECT_EQ(config_.config_bytes(), bytes);

    Json saved = save(token, document);
    ASSERT_TRUE(ok(saved)) << saved.dump();
    EXPECT_EQ(json_string(saved, "message", ""), "Settings saved. Changes apply to the next sign-in request.");
    EXPECT_TRUE(json_bool(saved, "exists", false));
    const Json& config = *saved.find("config");
    EXPECT_EQ(object_member_or_empty(config, "rules").dump(), R"({"enabled_groups":[],"enabled_users":["CORP\\Bob"]})");
    EXPECT_EQ(member(config, "per_user").object_value.size(), 2u);
    const Json* carol = find_user_node(config, "carol");
    ASSERT_NE(carol, nullptr);
    EXPECT_FALSE(json_bool(*carol, "verified", true));
    EXPECT_EQ(json_string(*carol, "totp_secret", ""), "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(without_admin_auth(config_.stored()).dump(), without_admin_auth(config).dump());
    EXPECT_NE(config_.log_text().find("settings saved by local administrator"), std::string::npos);

    // Changing Bob's chat target costs his verification, and the rule list follows.
    Json changed = without_admin_auth(config);
    changed["per_user"]["1"]["user_id"] = "43";
    saved = save(token, changed);
    ASSERT_TRUE(ok(saved)) << saved.dump();
    EXPECT_FALSE(json_bool(member(member(config_.stored(), "per_user"), "1"), "verified", true));
    EXPECT_EQ(object_member_or_empty(config_.stored(), "rules").dump(), R"({"enabled_groups":[],"enabled_users":[]})");
}

TEST_F(AdminSettings, AStoredKeyThatCanNeverVerifyIsNamedAndDoesNotBlockTheOtherRows) {
    const std::string token = setup_session();
    // Stored before keys were checked alike everywhere (the command line took any text).
    Json stored = config_.stored();
    // The key has 15 characters, one short of the 16 needed. save_config stores it without
    // complaint, which is how such a row can be there before any AdminSave.
    stored["per_user"]["1"] = Json::parse(R"({"id":1,"login":"short","totp_secret":"JBSWY3DPEHPK3PX"})");
    stored["per_user"]["2"] = Json::parse(R"({"id":2,"login":"dana","bot_token":"1:d","user_id":"5"})");
    std::string error;
    ASSERT_TRUE(save_config(stored, error)) << error;

    const Json got = get(token);
    ASSERT_TRUE(ok(got)) << got.dump();
    Json document = *got.find("config");
    // An edit to row 2 alone: the bad key in row 1 comes back unchanged and must bring a warning,
    // not a refusal.
    document["per_user"]["2"]["user_id"] = "6";
    const Json saved = save(token, document);
    ASSERT_TRUE(ok(saved)) << saved.dump();
    EXPECT_EQ(json_string(saved, "message", ""),
              "Settings saved. Changes apply to the next sign-in request. The Google Authenticator key of short can "
              "never verify; enter a new one.");
    EXPECT_EQ(json_string(member(member(config_.stored(), "per_user"), "2"), "user_id", ""), "6");
    EXPECT_NE(config_.log_text().find("Google Authenticator key of short can never verify: the key has 15 base32 "
                                      "characters; at least 16 are needed"),
              std::string::npos);

    // The same key typed anew, or put on another row, is refused like any bad key.
    const std::string bytes = config_.config_bytes();
    Json moved = *saved.find("config");
    moved["per_user"]["2"]["totp_secret"] = "JBSWY3DPEHPK3PX";
    Json retyped = *saved.find("config");
    // 14 characters, so the value differs from the stored 15 and no longer counts as an unchanged
    // key.
    retyped["per_user"]["1"]["totp_secret"] = "JBSWY3DPEHPK3P";
    for (const Json* attempt : {&moved, &retyped}) {
        const Json refused = save(token, *attempt);
        EXPECT_FALSE(ok(refused));
        EXPECT_EQ(error_of(refused).rfind("invalid Google Authenticator secret for ", 0), 0u) << error_of(refused);
    }
    EXPECT_EQ(config_.config_bytes(), bytes);
}

TEST_F(AdminSettings, TwoAdministratorsSavingAtOnceNeverInterleave) {
    const std::string first = setup_session();
    const std::string second = json_string(authenticate("Admin", "first-password"), "admin_session", "");

    // Two whole documents that differ in every section: a mix of them would show.
    auto document_of = [](const std::string& writer, int otp_length) {
        Json d = default_config();
        d["global"]["otp_length"] = otp_length;
        d["default_telegram"]["user_id"] = "chat-" + writer;
        d["per_user"]["1"] = Json::object();
        d["per_user"]["1"]["login"] = "user-" + writer;
        d["writer"] = writer;
        return d;
    };
    const Json a = document_of("A", 7);
    const Json b = document_of("B", 9);

    constexpr int kRounds = 16;
    std::vector<Json> answers_a;
    std::vector<Json> answers_b;
    auto writer = [&](const std::string& token, const Json& document, std::vector<Json>& answers) {
        for (int i = 0; i < kRounds; ++i) {
            Json response;
            Json r = request("AdminSave");
            r["admin_session"] = token;
            r["config"] = document;
            if (!pipe_exchange_for_test(r, response)) response = Json("no answer");
            answers.push_back(response);
        }
    };
    std::thread thread_a(writer, first, a, std::ref(answers_a));
    std::thread thread_b(writer, second, b, std::ref(answers_b));
    thread_a.join();
    thread_b.join();

    for (const std::vector<Json>* answers : {&answers_a, &answers_b}) {
        for (const Json& answer : *answers) EXPECT_TRUE(ok(answer)) << answer.dump();
    }
    const Json stored = without_admin_auth(config_.stored());
    const Json expected_a = without_admin_auth(*answers_a.back().find("config"));
    const Json expected_b = without_admin_auth(*answers_b.back().find("config"));
    EXPECT_TRUE(stored.dump() == expected_a.dump() || stored.dump() == expected_b.dump()) << stored.dump();
    EXPECT_TRUE(json_int(member(stored, "global"), "otp_length", 0) ==
                (json_string(stored, "writer", "") == "A" ? 7 : 9));
}

}  // namespace
}  // namespace admin_test
}  // namespace kiv
