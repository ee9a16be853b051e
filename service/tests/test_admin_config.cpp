/*
 * Exercises the rules by which an administrator configuration is brought to its canonical form,
 * two rows of one user are merged, and a row's verified flag is cleared when its sign-in methods
 * change. Most tests are tables: a case edits a default document or supplies JSON text, the
 * function under test changes that document in place, and the result is compared as dumped text or
 * member by member. Refusals compare the complete error message, so a reworded message breaks
 * them. Many expectations rest on user rows being walked in the text order of their keys, where
 * "10" comes before "2". No state passes between tests, since each builds its own documents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin_config.h"
#include "kiv/config_document.h"
#include "kiv/identity.h"
#include "json.h"

namespace kiv {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// Builds the smallest row a test needs. An empty bot_token leaves the member out altogether rather
// than storing "", and no id, chat or groups are set, so normalisation has to supply them.
Json row(const std::string& login, const std::string& bot_token = "", bool verified = false) {
    Json r = Json::object();
    r["login"] = login;
    if (!bot_token.empty()) r["bot_token"] = bot_token;
    r["verified"] = verified;
    return r;
}

// Works on its own copy and hands back the normalised one. A refusal is reported through
// EXPECT_TRUE with its message, which doesn't stop the caller: the test goes on with the document
// as the refusal left it.
Json normalized(Json document, bool strict = false) {
    std::string error;
    EXPECT_TRUE(normalize_admin_config(document, error, strict)) << error;
    return document;
}

// Reads the text of each element without checking its kind, so it suits lists that normalisation
// has already reduced to strings.
std::vector<std::string> strings_of(const Json& array) {
    std::vector<std::string> out;
    for (const Json& element : array.array_or_empty()) out.push_back(element.string_value);
    return out;
}

// Hands out a reference, not a copy: the document must outlive it, so don't pass a temporary.
const Json& per_user(const Json& document) { return object_member_or_empty(document, "per_user"); }

// --- refusals ---

struct Refusal {
    const char* name;
    // Receives a fresh default_config(), so whatever makes the document invalid has to come from
    // this edit alone.
    std::function<void(Json&)> edit;
    // Passed on as the third argument of normalize_admin_config. It is true just for the cases
    // about enabling 2FA or requiring it of all users; malformed values are refused in lenient
    // mode already.
    bool strict;
    // Compared for equality, not as a prefix, so a message that quotes the login or the refused
    // entry must be spelled out with it.
    const char* error;
};

// Kept at namespace scope so that the captureless lambdas in the table below can use it. It serves
// as an overlong user_id, both in the default target and in a user row.
const std::string k4097(4097, 'x');
// The overlong login and group name. 'x' is one byte, so the 513 characters are also 513 bytes.
const std::string k513(513, 'x');

TEST(NormalizeAdminConfig, RefusesEachInvalidValueWithItsMessage) {
    // For exempt users the message ends with the refused entry when that is plain one-line text,
    // as in "...or a SID: breakglass". An entry with a line break, a number, or a value that is no
    // list gives the bare message without a colon.
    const std::vector<Refusal> cases = {
        {"default bot token with a line break", [](Json& d) { d["default_telegram"]["bot_token"] = "12:ab\ncd"; },
         false, "default Telegram bot_token is invalid"},
        {"default user id too long", [](Json& d) { d["default_telegram"]["user_id"] = k4097; }, false,
         "default Telegram user_id is invalid"},
        {"default group id with a carriage return", [](Json& d) { d["default_telegram"]["group_id"] = "-1\r2"; }, false,
         "default Telegram group_id is invalid"},
        {"admin login without hash", [](Json& d) { d["admin_auth"]["username"] = "admin"; }, false,
         "administrator authentication configuration is invalid"},
        {"admin hash without login", [](Json& d) { d["admin_auth"]["password_hash"] = "PBKDF2v1:x"; }, false,
         "administrator authentication configuration is invalid"},
        {"admin login of 513 bytes",
         [](Json& d) {
             // Login and hash are both set, because either one alone is refused with the same
             // message and the case would then pass without testing the length.
             d["admin_auth"]["username"] = k513;
             d["admin_auth"]["password_hash"] = "h";
         },
         false, "administrator authentication configuration is invalid"},
        {"admin hash of 2049 bytes",
         [](Json& d) {
             d["admin_auth"]["username"] = "admin";
             // The login beside it is valid, which leaves the length of the hash as the only
             // reason to refuse.
             d["admin_auth"]["password_hash"] = std::string(2049, 'h');
         },
         false, "administrator authentication configuration is invalid"},
        {"admin login with an inner line break",
         [](Json& d) {
             // The break stands between two letters, where trimming the ends of the value can't
             // remove it.
             d["admin_auth"]["username"] = "ad\nmin";
             d["admin_auth"]["password_hash"] = "h";
         },
         false, "administrator authentication configuration is invalid"},
        {"offline_totp that is a word", [](Json& d) { d["global"]["offline_totp"] = "no"; }, false,
         "offline_totp must be true or false"},
        {"offline_totp that is a number", [](Json& d) { d["global"]["offline_totp"] = 0; }, false,
         "offline_totp must be true or false"},
        {"row that is a number", [](Json& d) { d["per_user"]["1"] = 5; }, false, "every user row must be an object"},
        {"blank login", [](Json& d) { d["per_user"]["1"] = row("   "); }, false,
         "every user row requires a valid login"},
        {"login with a line break", [](Json& d) { d["per_user"]["1"] = row("bo\nb"); }, false,
         "every user row requires a valid login"},
        {"login of 513 bytes", [](Json& d) { d["per_user"]["1"] = row(k513); }, false,
         "every user row requires a valid login"},
        {"login that is not UTF-8", [](Json& d) { d["per_user"]["1"] = row("\xff\xfe"); }, false,
         "every user row requires a valid login"},
        {"user bot token with a line break", [](Json& d) { d["per_user"]["1"] = row("bob", "1:a\nb"); }, false,
         "invalid user bot_token"},
        {"user id too long",
         [](Json& d) {
             // A valid login comes first; a row without one would be at risk of failing on its
             // login instead of on the chat id.
             d["per_user"]["1"] = row("bob");
             d["per_user"]["1"]["user_id"] = k4097;
         },
         false, "invalid user user_id"},
        {"group id with a line break",
         [](Json& d) {
             d["per_user"]["1"] = row("bob");
             d["per_user"]["1"]["group_id"] = "-100\n1";
         },
         false, "invalid user group_id"},
        {"TOTP secret of 15 characters (9 bytes)",
         [](Json& d) {
             d["per_user"]["1"] = row("bob");
             // Each base32 character carries 5 bits: 15 of them give 75 bits, that is 9 whole
             // bytes, while the required 16 give 80 bits or 10 bytes. The message names the login
             // so that the administrator can find the row.
             d["per_user"]["1"]["totp_secret"] = "JBSWY3DPEHPK3PX";
         },
         false,
         "invalid Google Authenticator secret for bob: the key has 15 base32 characters; at least 16 are needed"},
        {"TOTP secret outside the alphabet",
         [](Json& d) {
             d["per_user"]["1"] = row("bob");
             // Sixteen characters long, so the length rule is met and only the last character is
             // at fault. The message counts positions from 1, hence 16 rather than 15.
             d["per_user"]["1"]["totp_secret"] = "JBQTW2PLTVFD7EG4";
         },
         false,
         "invalid Google Authenticator secret for bob: character '0' at position 16 is not base32 (letters A-Z and "
         "digits 2-7)"},
        {"group with a line break",
         [](Json& d) {
             d["per_user"]["1"] = row("bob");
             // In the raw string \n is a JSON escape, which the parser turns into a real line
             // break. The valid "Users" before it shows that the elements after the first are
             // checked too.
             d["per_user"]["1"]["groups"] = parse(R"(["Users","Remote\nDesktop"])");
         },
         false, "invalid group name"},
        {"group of 513 bytes",
         [](Json& d) {
             d["per_user"]["1"] = row("bob");
             // row() made no groups member, so this line relies on operator[] creating it and
             // push_back turning it into a list.
             d["per_user"]["1"]["groups"].push_back(k513);
         },
         false, "invalid group name"},
        {"require_for of another spelling", [](Json& d) { d["global"]["require_for"] = "Remote"; }, false,
         "require_for must be \"all\" or \"remote\""},
        {"require_for that is not a string", [](Json& d) { d["global"]["require_for"] = true; }, false,
         "require_for must be \"all\" or \"remote\""},
        {"require_for empty", [](Json& d) { d["global"]["require_for"] = ""; }, false,
         "require_for must be \"all\" or \"remote\""},
        {"exempt user by bare name", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["breakglass"])"); }, false,
         "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID: breakglass"},
        {"exempt user by principal name", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["bg@corp.example"])"); },
         false, "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID: bg@corp.example"},
        {"exempt user with an empty domain", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["\\bg"])"); }, false,
         "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID: \\bg"},
        {"exempt user with two separators", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["CORP\\ou\\bg"])"); },
         false, "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID: CORP\\ou\\bg"},
        {"exempt user SID cut short", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["S-1-"])"); }, false,
         "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID: S-1-"},
        {"exempt user with a line break", [](Json& d) { d["rules"]["exempt_users"] = parse(R"(["CORP\\b\ng"])"); },
         false, "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID"},
        {"exempt users not a list", [](Json& d) { d["rules"]["exempt_users"] = "CORP\\bg"; }, false,
         "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID"},
        {"exempt user that is a number", [](Json& d) { d["rules"]["exempt_users"] = parse("[5]"); }, false,
         "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID"},
        {"exempt group blank", [](Json& d) { d["rules"]["exempt_groups"] = parse(R"(["  "])"); }, false,
         "invalid exempt group name"},
        {"exempt group of 513 bytes", [](Json& d) { d["rules"]["exempt_groups"].push_back(k513); }, false,
         "invalid exempt group name"},
        {"require-all without a default target",
         [](Json& d) {
             // Bob's row is verified and has a token and a chat, so the rule about having at least
             // one verified user is met. What remains is that users without such a row would have
             // no default target to receive a code.
             d["global"]["enabled"] = true;
             d["global"]["require_for_all_users"] = true;
             d["per_user"]["1"] = row("bob", "1:tok", true);
             d["per_user"]["1"]["user_id"] = "42";
         },
         true, "Require for all users needs a configured default Telegram target to avoid a sign-in lockout"},
        {"require-all with a default token but no chat",
         [](Json& d) {
             d["global"]["enabled"] = true;
             d["global"]["require_for_all_users"] = true;
             // A token alone is not a target: with neither user_id nor group_id there is no chat
             // to send to, so the outcome is the same as with no default at all.
             d["default_telegram"]["bot_token"] = "1:tok";
         },
         true, "Require for all users needs a configured default Telegram target to avoid a sign-in lockout"},
        {"enabled with neither a verified row nor a default target",
         [](Json& d) {
             d["global"]["enabled"] = true;
             // The row is complete but its verified flag is false, and a row counts towards
             // enabling 2FA only once it is verified.
             d["per_user"]["1"] = row("bob", "1:tok", false);
             d["per_user"]["1"]["user_id"] = "42";
         },
         true, "enable 2FA only after verifying at least one user, or configure a default Telegram target"},
    };
    for (const Refusal& c : cases) {
        // Started anew for each case, so one edit can't hide or cause the refusal of the next.
        Json document = default_config();
        c.edit(document);
        std::string error;
        EXPECT_FALSE(normalize_admin_config(document, error, c.strict)) << c.name;
        // The checks are EXPECT and carry the case name, so a run lists every failing case instead
        // of stopping at the first.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(NormalizeAdminConfig, RefusesANonObjectDocument) {
    // A list, null, a string and a number: valid JSON, but without members to normalise. Even
    // lenient mode refuses them, while an empty object is accepted and filled with defaults.
    for (const char* text : {"[]", "null", "\"x\"", "3"}) {
        Json document = parse(text);
        std::string error;
        EXPECT_FALSE(normalize_admin_config(document, error, false)) << text;
        EXPECT_EQ(error, "configuration must be a JSON object") << text;
    }
}

TEST(NormalizeAdminConfig, StrictRulesApplyOnlyInStrictModeAndAcceptSafeCombinations) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> accepted = {
        {"enabled, admin 2FA, one verified TOTP-only row",
         [](Json& d) {
             d["global"]["enabled"] = true;
             d["global"]["admin_2fa_enabled"] = true;
             // The row has no bot token, only a TOTP secret. One verified row like this is enough
             // to enable 2FA, with no default Telegram target configured.
             d["per_user"]["1"] = row("DOMAIN\\Admin", "", true);
             d["per_user"]["1"]["totp_secret"] = "JBFHX9CSUMMI2IFV";
         }},
        {"require-all with a default group target",
         [](Json& d) {
             d["global"]["enabled"] = true;
             d["global"]["require_for_all_users"] = true;
             d["default_telegram"]["bot_token"] = "1:tok";
             // A group_id serves as the chat just as a user_id would. With the token it makes a
             // complete default target, and then 2FA may be enabled although no user row exists.
             d["default_telegram"]["group_id"] = "-100";
         }},
        {"require-all while 2FA is off", [](Json& d) { d["global"]["require_for_all_users"] = true; }},
    };
    for (const Case& c : accepted) {
        Json document = default_config();
        c.edit(document);
        std::string error;
        EXPECT_TRUE(normalize_admin_config(document, error, true)) << c.name << ": " << error;
    }

    // The same two switches without a default target are refused in strict mode by the table of
    // refusals above. Lenient mode must let them through, so the third argument is the only thing
    // that decides.
    Json lenient = default_config();
    lenient["global"]["enabled"] = true;
    lenient["global"]["require_for_all_users"] = true;
    std::string error;
    EXPECT_TRUE(normalize_admin_config(lenient, error, false)) << error;
}

// --- the canonical shape ---

TEST(NormalizeAdminConfig, ClampsSwitchesAndTrimsValuesKeepingUnknownMembers) {
    // Out-of-range numbers move to the nearest limit: otp_length 2 becomes 4, otp_ttl_sec 5
    // becomes 15, max_attempts 40 becomes 20 and resend_cooldown_sec -5 becomes 0. Text in place
    // of a flag is not read as one, so "true" leaves enabled at false and "false" leaves
    // fail_closed at true. Unknown members are carried along unchanged at all three levels: the
    // document, global and a user row.
    Json document = parse(R"({
        "global": {"enabled": "true", "fail_closed": "false", "otp_length": 2, "otp_ttl_sec": 5,
                   "max_attempts": 40, "resend_cooldown_sec": -5, "extra": 1},
        "default_telegram": {"bot_token": "  1:tok \t", "user_id": 42},
        "admin_auth": {"username": " admin ", "password_hash": "\tPBKDF2v1:h "},
        "future": {"kept": true},
        "per_user": {"7": {"login": "  CORP\\Bob ", "bot_token": " 2:t ", "user_id": " 5 ", "note": "kept",
                           "totp_secret": "jbsw y3dp\tehpk 3pxp", "verified": "yes",
                           "groups": [" Users ", "users", "", 5, "Remote Desktop Users", "REMOTE desktop users", "corp/x",
                                      "CORP\\X"]}}
    })");
    document = normalized(std::move(document));

    // dump() writes members in key order without blanks, so the expected text must be sorted as
    // well. The unknown "extra" stands between "enabled" and "fail_closed", and require_for is not
    // added when it was absent.
    EXPECT_EQ(document["global"].dump(),
              R"({"admin_2fa_enabled":false,"enabled":false,"extra":1,"fail_closed":true,"max_attempts":20,)"
              R"("otp_length":4,"otp_ttl_sec":15,"require_for_all_users":false,"resend_cooldown_sec":0})");
    // A number is not accepted as a chat id: 42 becomes an empty string and isn't converted to
    // "42".
    EXPECT_EQ(document["default_telegram"].dump(), R"({"bot_token":"1:tok","group_id":"","user_id":""})");
    EXPECT_EQ(document["admin_auth"].dump(), R"({"password_hash":"PBKDF2v1:h","username":"admin"})");
    EXPECT_EQ(document["future"].dump(), R"({"kept":true})");
    // The row was stored under "7" but has no id, so it gets id 1 and its key follows the id.
    // Groups are compared without regard to case or to the kind of slash and the first spelling
    // stays: "users" goes in favour of "Users" and "CORP\X" in favour of "corp/x", while the empty
    // and the numeric entry are dropped. The TOTP secret loses its blanks and tab and is put in
    // upper case.
    EXPECT_EQ(per_user(document).dump(),
              R"({"1":{"bot_token":"2:t","group_id":"","groups":["Users","Remote Desktop Users","corp/x"],"id":1,)"
              R"("login":"CORP\\Bob","note":"kept","totp_secret":"JBSWY3DPEHPK3PXP","user_id":"5","verified":false}})");
    // One above the highest id given out, so the next new row would become 2.
    EXPECT_EQ(json_int(document, "next_user_id", 0), 2);
}

// The switches of exempt accounts and remote-only sessions: absent stays absent (behaves as
// before), present is trimmed and written once per account or group.
TEST(NormalizeAdminConfig, ExemptionsAreTrimmedAndListedOnceAndRequireForKept) {
    struct Case {
        const char* what;
        const char* document;
        // Despite its name, holds only the dumped require_for member of global, with the text null
        // standing for an absent one.
        const char* global;
        // The whole rules object as text. The two enabled lists appear in every case, empty
        // because none of the documents has a user row.
        const char* rules;
    };
    // Of several spellings the first one is kept as written apart from its outer blanks:
    // "CORP\svc" stays and "corp\SVC" goes, and the SID keeps its lower-case "s". The domain is
    // part of the account, so CORP\svc and OTHER\svc both remain, and ".\Administrator" is not
    // rewritten to the computer's name.
    const Case cases[] = {
        {"absent", R"({})", R"(null)", R"({"enabled_groups":[],"enabled_users":[]})"},
        {"remote kept", R"({"global":{"require_for":"remote"}})", R"("remote")",
         R"({"enabled_groups":[],"enabled_users":[]})"},
        {"all kept", R"({"global":{"require_for":"all"}})", R"("all")", R"({"enabled_groups":[],"enabled_users":[]})"},
        {"users trimmed, one per account",
         R"({"rules":{"exempt_users":[" CORP\\svc ","corp\\SVC","s-1-5-21-1-500","S-1-5-21-1-500",".\\Administrator"]}})",
         R"(null)",
         R"({"enabled_groups":[],"enabled_users":[],"exempt_users":["CORP\\svc","s-1-5-21-1-500",".\\Administrator"]})"},
        {"another domain is another account", R"({"rules":{"exempt_users":["CORP\\svc","OTHER\\svc"]}})", R"(null)",
         R"({"enabled_groups":[],"enabled_users":[],"exempt_users":["CORP\\svc","OTHER\\svc"]})"},
        {"groups trimmed, once each", R"({"rules":{"exempt_groups":[" Break Glass","break glass","Rescue"]}})",
         R"(null)", R"({"enabled_groups":[],"enabled_users":[],"exempt_groups":["Break Glass","Rescue"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json document = normalized(parse(c.document));
        const Json* require_for = object_member_or_empty(document, "global").find("require_for");
        // An absent member is mapped to the text null to make it comparable. A member that held a
        // JSON null would look the same here.
        EXPECT_EQ(require_for == nullptr ? std::string("null") : require_for->dump(), c.global);
        EXPECT_EQ(object_member_or_empty(document, "rules").dump(), c.rules);
    }
}

// A row that is normal already is kept as it is; one that is off in a single member only
// (the rest normal) must still have that member normalised.
TEST(NormalizeAdminConfig, RowsOffInOneMemberAreStillNormalised) {
    // The id equals the key the row is stored under below, and the members are written in sorted
    // order. Normalising this row must therefore change neither its key nor its text.
    const std::string normal_row =
        R"({"bot_token":"1:t","group_id":"","groups":["RDP Users","Admins"],"id":1,"login":"alice",)"
        R"("totp_secret":"JBSWY3DPEHPK3PXP","user_id":"5","verified":true})";
    struct Case {
        const char* name;
        const char* member;
        const char* value;     // JSON, or null: the member is absent
        const char* expected;  // the member afterwards, JSON
    };
    // Values of the wrong kind are repaired, not refused: groups that are no list become [], a
    // numeric key or chat becomes "". A login of 5 becomes "1" because a row without a text login
    // takes the key it is stored under, and that is "1" in this test.
    const Case cases[] = {
        {"normal groups", "groups", R"(["RDP Users","Admins"])", R"(["RDP Users","Admins"])"},
        {"one spelling twice", "groups", R"(["RDP Users","rdp users"])", R"(["RDP Users"])"},
        {"the same group under a domain spelling", "groups", R"(["CORP\\x","corp/X"])", R"(["CORP\\x"])"},
        {"a group with a blank", "groups", R"(["RDP Users"," Admins"])", R"(["RDP Users","Admins"])"},
        {"an empty group", "groups", R"(["RDP Users",""])", R"(["RDP Users"])"},
        {"a group that is not a string", "groups", R"(["RDP Users",7])", R"(["RDP Users"])"},
        {"groups not a list", "groups", R"("RDP Users")", "[]"},
        {"no groups", "groups", nullptr, "[]"},
        {"one group of blanks only", "groups", R"(["  "])", "[]"},
        {"a lower-case key", "totp_secret", R"("JBSWY3DPEHPK3PXp")", R"("JBSWY3DPEHPK3PXP")"},
        {"a key with a blank", "totp_secret", R"("JBSWY3DP EHPK3PXP")", R"("JBSWY3DPEHPK3PXP")"},
        {"a key that is not a string", "totp_secret", "5", R"("")"},
        {"no key", "totp_secret", nullptr, R"("")"},
        {"a login with a blank", "login", R"("alice ")", R"("alice")"},
        {"a login that is not a string", "login", "5", R"("1")"},
        {"a chat with a blank", "user_id", R"(" 5")", R"("5")"},
        {"a chat that is a number", "user_id", "5", R"("")"},
        {"no bot token", "bot_token", nullptr, R"("")"},
        {"verified not a flag", "verified", R"("true")", "false"},
        {"no verified flag", "verified", nullptr, "false"},
    };
    for (const Case& c : cases) {
        Json row_value = parse(normal_row);
        if (c.value == nullptr) {
            // Removes the member itself. Assigning a null value would leave a member of the wrong
            // kind, which is a different input from a missing one.
            row_value.object_value.erase(c.member);
        } else {
            row_value[c.member] = parse(c.value);
        }
        Json document = Json::object();
        document["per_user"]["1"] = row_value;
        document = normalized(std::move(document));
        Json expected_row = parse(normal_row);
        // Only the member under test is replaced, and the row is then compared as a whole. That
        // also shows that repairing one member leaves the others and the id as they were.
        expected_row[c.member] = parse(c.expected);
        EXPECT_EQ(per_user(document).dump(), R"({"1":)" + expected_row.dump() + "}") << c.name;
    }
}

TEST(NormalizeAdminConfig, NumbersAreTruncatedAndWrongKindsTakeTheirDefaults) {
    // 7.9 is cut to 7, not rounded to 8. The text "600" is not parsed as a number, so otp_ttl_sec
    // falls back to its default of 90, and 3 lies within the limits and stays.
    Json document = parse(R"({"global": {"otp_length": 7.9, "otp_ttl_sec": "600", "max_attempts": 3}})");
    document = normalized(std::move(document));
    EXPECT_EQ(json_int(document["global"], "otp_length", 0), 7);
    EXPECT_EQ(json_int(document["global"], "otp_ttl_sec", 0), 90);
    EXPECT_EQ(json_int(document["global"], "max_attempts", 0), 3);
}

TEST(NormalizeAdminConfig, PerUserThatIsNotAnObjectMeansNoUsers) {
    // The list is dropped along with its entry rather than refused, and bob is not taken over as a
    // user. The counter stays at 4 although no rows are left.
    Json document = parse(R"({"per_user": [{"login": "bob"}], "next_user_id": 4})");
    document = normalized(std::move(document));
    EXPECT_EQ(per_user(document).dump(), "{}");
    EXPECT_EQ(json_int(document, "next_user_id", 0), 4);
}

TEST(NormalizeAdminConfig, RowWithoutAStringLoginTakesItsKey) {
    // Only a login that is not text falls back to the row's key. A login that is text but blank is
    // refused, as the table of refusals shows.
    Json document = parse(R"({"per_user": {"bob": {"login": 5, "verified": true}}})");
    document = normalized(std::move(document));
    // ASSERT instead of EXPECT, because the next line dereferences begin() and must not run on an
    // empty map.
    ASSERT_EQ(per_user(document).object_value.size(), 1u);
    EXPECT_EQ(json_string(per_user(document).object_value.begin()->second, "login", ""), "bob");
}

// --- duplicate rows ---

TEST(NormalizeAdminConfig, LoginKeyedRowWinsOverNumericRowAndTakesItsGaps) {
    // In key order "1" comes before "alice", yet the row under "alice" must win: a row keyed by a
    // login takes precedence over one keyed by a number, whichever is walked first.
    Json document = default_config();
    Json old_row = row("DOMAIN\\Alice", "111:old", true);
    old_row["id"] = 1;
    old_row["user_id"] = "100";
    old_row["groups"] = parse(R"(["Remote Desktop Users"])");
    document["per_user"]["1"] = old_row;
    Json current = Json::object();  // no groups, no chat, no verified flag
    current["login"] = "DOMAIN\\Alice";
    current["bot_token"] = "222:new";
    document["per_user"]["alice"] = current;

    document = normalized(std::move(document), true);
    ASSERT_EQ(per_user(document).object_value.size(), 1u);
    const Json* merged = find_user_node(std::as_const(document), "DOMAIN\\Alice");
    ASSERT_NE(merged, nullptr);
    // The old row fills in the chat, the groups and id 1, while the winning token "222:new" stays.
    // Its verified flag does not come across: the winner had none and ends up unverified, although
    // merge_admin_user_row by itself would fill an absent flag from the source.
    EXPECT_EQ(merged->dump(), R"({"bot_token":"222:new","group_id":"","groups":["Remote Desktop Users"],"id":1,)"
                              R"("login":"DOMAIN\\Alice","totp_secret":"","user_id":"100","verified":false})");
}

TEST(NormalizeAdminConfig, OfTwoNumericRowsTheSmallerKeyKeepsItsValues) {
    Json document = default_config();
    Json first = row("bob", "1:first", true);  // key "10" sorts before "2"
    // Both rows have numeric keys, so the one walked first, under "10", is the target. It keeps
    // its login spelling, token and flag, and takes from this one only the chat and the groups it
    // lacks.
    Json second = row("BOB", "2:second", false);
    second["user_id"] = "77";
    second["groups"] = parse(R"(["Users"])");
    document["per_user"]["10"] = first;
    document["per_user"]["2"] = second;

    document = normalized(std::move(document));
    ASSERT_EQ(per_user(document).object_value.size(), 1u);
    const Json& merged = per_user(document).object_value.begin()->second;
    EXPECT_EQ(json_string(merged, "login", ""), "bob");
    EXPECT_EQ(json_string(merged, "bot_token", ""), "1:first");
    EXPECT_EQ(json_string(merged, "user_id", ""), "77");
    EXPECT_EQ(strings_of(*merged.find("groups")), std::vector<std::string>{"Users"});
    EXPECT_TRUE(json_bool(merged, "verified", false));
}

TEST(NormalizeAdminConfig, RowsOfOneUserInOtherSpellingsMergeButDomainsKeepUsersApart) {
    Json document = default_config();
    // Logins are matched after trimming, without regard to case and with "/" equal to "\", so "
    // corp/JOHN " is the same user as this row, whose spelling is kept. Ids are given out in walk
    // order, which is why CORP comes first in the expected list.
    document["per_user"]["a"] = row("CORP\\John");
    document["per_user"]["b"] = row(" corp/JOHN ");
    document["per_user"]["c"] = row("OTHER\\John");  // another identity: kept apart
    document = normalized(std::move(document));
    std::vector<std::string> logins;
    for (const auto& [key, r] : per_user(document).object_value) logins.push_back(json_string(r, "login", ""));
    EXPECT_EQ(logins, (std::vector<std::string>{"CORP\\John", "OTHER\\John"}));
}

// --- ids ---

TEST(NormalizeAdminConfig, AssignsUniqueIdsAfterEveryClaimedOne) {
    struct Case {
        const char* name;
        std::vector<const char*> ids;  // per row in key order; nullptr = no id
        int next_user_id;
        std::vector<std::string> expected_keys;  // in the walk's order
        int expected_next;
    };
    // An id is kept by the first row that claims it; other rows get numbers from a counter that
    // starts above every claimed id and not below next_user_id. For 5, 5 and none with next 2, the
    // first keeps 5, the second gets 6, the third 7, and next becomes 8. With ids 2 and none and
    // next 9, the counter starts at 9 and ends at 10.
    const std::vector<Case> cases = {
        {"5, 5 and none", {"5", "5", nullptr}, 2, {"5", "6", "7"}, 8},
        {"none with next 1", {nullptr, nullptr}, 1, {"1", "2"}, 3},
        {"next below 1", {nullptr}, -4, {"1"}, 2},
        {"next above every id", {"2", nullptr}, 9, {"2", "9"}, 10},
        {"id 0 and negative ids are replaced", {"0", "-3"}, 1, {"1", "2"}, 3},
        {"fractional id truncated", {"3.7"}, 1, {"3"}, 4},
    };
    for (const Case& c : cases) {
        Json document = default_config();
        document["next_user_id"] = c.next_user_id;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            Json r = row("user" + std::to_string(i));
            if (c.ids[i] != nullptr) r["id"] = parse(c.ids[i]);
            // The keys k0, k1 and so on sort in the order of the ids only up to ten rows, since
            // "k10" would come before "k2". A longer case needs padded numbers.
            document["per_user"]["k" + std::to_string(i)] = r;
        }
        document = normalized(std::move(document));
        std::vector<std::string> keys_by_login(c.ids.size());
        for (const auto& [key, r] : per_user(document).object_value) {
            const std::string login = json_string(r, "login", "");
            // The result is sorted by the new keys, which loses the order of the case. The digits
            // after the four letters of "user" give back the index, so the logins must keep that
            // form or std::stoul throws.
            const std::size_t index = std::stoul(login.substr(4));
            keys_by_login[index] = key;
            // The key must be the id in decimal for each row, so the two can't drift apart.
            EXPECT_EQ(std::to_string(json_int(r, "id", 0)), key) << c.name;
        }
        EXPECT_EQ(keys_by_login, c.expected_keys) << c.name;
        EXPECT_EQ(json_int(document, "next_user_id", 0), c.expected_next) << c.name;
    }
}

TEST(NormalizeAdminConfig, KeysAreTheIdInPlainDecimal) {
    // The number in id decides the new key, not the old key text: "012" with id 12 is moved to
    // "12".
    Json document = parse(R"({"per_user": {"012": {"login": "bob", "id": 12}}})");
    document = normalized(std::move(document));
    EXPECT_NE(per_user(document).find("12"), nullptr);
    EXPECT_EQ(per_user(document).find("012"), nullptr);
}

// --- rule lists ---

TEST(NormalizeAdminConfig, RebuildsRuleListsFromVerifiedRowsInKeyOrder) {
    // The enabled lists are derived data: their old entries are discarded and rebuilt from the
    // verified rows, while the unknown member "other" is kept. Unverified rows add neither their
    // login nor their groups. The rows are walked under their new id keys, so Zed with id 10
    // precedes Amy with id 2 although "a" comes before "b" in the input.
    Json document = parse(R"({
        "rules": {"enabled_users": ["stale"], "enabled_groups": ["stale group"], "other": 1},
        "per_user": {
            "a": {"id": 2, "login": "Amy", "groups": ["shared", "G2"], "verified": true},
            "b": {"id": 10, "login": "Zed", "groups": ["Shared", "G10"], "verified": true},
            "c": {"id": 3, "login": "Unverified", "groups": ["G3"], "verified": false}
        }
    })");
    document = normalized(std::move(document));
    // Key "10" comes before "2": Zed's spelling of the shared group is the one kept.
    EXPECT_EQ(strings_of(document["rules"]["enabled_users"]), (std::vector<std::string>{"Zed", "Amy"}));
    EXPECT_EQ(strings_of(document["rules"]["enabled_groups"]), (std::vector<std::string>{"Shared", "G10", "G2"}));
    EXPECT_EQ(json_int(document["rules"], "other", 0), 1);
}

// --- merge ---

TEST(MergeAdminUserRow, FillsOnlyTheTargetsGaps) {
    struct Case {
        const char* target;
        const char* source;
        const char* expected;
    };
    // What counts as a gap depends on the member. Text is a gap when empty or not a string, groups
    // when empty or not a list, id when zero or negative, but verified only when absent: even the
    // text "no" blocks it. A source value of the wrong kind fills nothing, and an empty group_id
    // is not copied. A fractional id is cut towards zero, 7.9 to 7 and -7.9 to -7. A target that
    // is no object is replaced, while such a source is ignored.
    const std::vector<Case> cases = {
        {R"({"login":"a","bot_token":""})",
         R"({"login":"b","bot_token":"x","user_id":"1","group_id":"","totp_secret":"S"})",
         R"({"bot_token":"x","login":"a","totp_secret":"S","user_id":"1"})"},
        {R"({"bot_token":"keep","user_id":5})", R"({"bot_token":"x","user_id":"9"})",
         R"({"bot_token":"keep","user_id":"9"})"},
        {R"({"groups":[]})", R"({"groups":["g"]})", R"({"groups":["g"]})"},
        {R"({"groups":"x"})", R"({"groups":["g"]})", R"({"groups":["g"]})"},
        {R"({"groups":["t"]})", R"({"groups":["g"]})", R"({"groups":["t"]})"},
        {R"({})", R"({"groups":"g"})", R"({})"},
        {R"({})", R"({"verified":true})", R"({"verified":true})"},
        {R"({"verified":false})", R"({"verified":true})", R"({"verified":false})"},
        {R"({"verified":"no"})", R"({"verified":true})", R"({"verified":"no"})"},
        {R"({})", R"({"verified":"yes"})", R"({})"},
        {R"({"id":0})", R"({"id":7.9})", R"({"id":7})"},
        {R"({"id":-2})", R"({"id":-7.9})", R"({"id":-7})"},
        {R"({"id":3})", R"({"id":9})", R"({"id":3})"},
        {R"({})", R"({"id":"5"})", R"({})"},
        {"5", R"({"login":"x"})", R"({"login":"x"})"},
        {R"({"login":"a"})", "[1]", R"({"login":"a"})"},
    };
    for (const Case& c : cases) {
        Json target = parse(c.target);
        merge_admin_user_row(target, parse(c.source));
        EXPECT_EQ(target.dump(), c.expected) << c.target << " <- " << c.source;
    }
}

// --- verification across saves ---

Json stored_document() {
    // Row "own" has its own token, chats and TOTP secret, so the default target doesn't matter to
    // it. Row "relies" has none of these and depends wholly on the default. The ids equal the
    // keys, so normalising leaves the rows under "1" and "2", which the tests below index
    // directly.
    Json document = parse(R"({
        "default_telegram": {"bot_token": "1:default", "user_id": "500", "group_id": ""},
        "per_user": {
            "1": {"id": 1, "login": "own", "bot_token": "2:own", "user_id": "11", "group_id": "-22",
                  "totp_secret": "JBFHX9CSUMMI2IFV", "groups": ["Users"], "verified": true},
            "2": {"id": 2, "login": "relies", "verified": true}
        }
    })");
    return normalized(std::move(document));
}

TEST(InvalidateUnverifiedMethodChanges, ClearsVerificationOnlyWhereMethodsOrGroupsChanged) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool own_verified;
        bool relies_verified;
    };
    // A change to the default token or chat clears only the row that relies on it, and a change to
    // a row's own methods or groups clears only that row. The last case checks the other
    // direction: identical methods don't raise a flag that the update has set to false.
    const std::vector<Case> cases = {
        {"unchanged", [](Json&) {}, true, true},
        {"own bot token", [](Json& d) { d["per_user"]["1"]["bot_token"] = "3:other"; }, false, true},
        {"own chat target", [](Json& d) { d["per_user"]["1"]["user_id"] = "12"; }, false, true},
        {"own group target", [](Json& d) { d["per_user"]["1"]["group_id"] = ""; }, false, true},
        {"TOTP secret", [](Json& d) { d["per_user"]["1"]["totp_secret"] = "KRUGS4ZANFZSAYJA"; }, false, true},
        {"groups", [](Json& d) { d["per_user"]["1"]["groups"].push_back("Admins"); }, false, true},
        {"groups of a relying row", [](Json& d) { d["per_user"]["2"]["groups"] = parse(R"(["B","A"])"); }, true, false},
        {"default bot token", [](Json& d) { d["default_telegram"]["bot_token"] = "9:new-default"; }, true, false},
        {"default chat target", [](Json& d) { d["default_telegram"]["user_id"] = "501"; }, true, false},
        {"unrelated switch", [](Json& d) { d["global"]["otp_length"] = 8; }, true, true},
        {"flag sent false stays false", [](Json& d) { d["per_user"]["2"]["verified"] = false; }, true, false},
    };
    const Json stored = stored_document();
    for (const Case& c : cases) {
        // A fresh copy per case, so the edits don't add up and stored remains the state to compare
        // against.
        Json updated = stored;
        c.edit(updated);
        invalidate_unverified_method_changes(stored, updated);
        EXPECT_EQ(json_bool(updated["per_user"]["1"], "verified", false), c.own_verified) << c.name;
        EXPECT_EQ(json_bool(updated["per_user"]["2"], "verified", false), c.relies_verified) << c.name;
    }
}

TEST(InvalidateUnverifiedMethodChanges, NewRowsStartUnverifiedAndUnchangedRowsMayBecomeVerified) {
    Json stored = stored_document();
    stored["per_user"]["2"]["verified"] = false;
    Json updated = stored;
    // A flag may go from false to true as long as the methods match the stored row. Otherwise a
    // successful verification could not be saved.
    updated["per_user"]["2"]["verified"] = true;  // methods identical to the stored row
    // Row 3 has no stored counterpart to compare with, so the true it arrives with must not be
    // taken over.
    updated["per_user"]["3"] = row("newcomer", "4:t", true);
    updated["per_user"]["3"]["id"] = 3;
    invalidate_unverified_method_changes(stored, updated);
    EXPECT_TRUE(json_bool(updated["per_user"]["2"], "verified", false));
    // The fallback is true here, so an absent flag would fail the check: the function has to leave
    // an explicit false in the row.
    EXPECT_FALSE(json_bool(updated["per_user"]["3"], "verified", true));
    EXPECT_EQ(json_string(updated["per_user"]["3"], "login", ""), "newcomer");
}

// Groups are compared as they are written: lists of strings element by element, anything
// else (a stored file is not always normalised) by its text.
TEST(InvalidateUnverifiedMethodChanges, GroupsCompareAsWritten) {
    struct Case {
        const char* stored;  // the groups member, JSON, or null: absent
        const char* updated;
        bool kept;
    };
    // Order and case count, unlike in normalisation, where two spellings are one group: ["A","B"]
    // differs from ["B","A"], and "A" from "a". A list holding a number is compared by its dumped
    // text, where 1.0 is written as 1 and so equals 1, while "1" keeps its quotes and differs. An
    // absent member equals [], but [] and {} are different.
    const Case cases[] = {
        {R"(["A","B"])", R"(["A","B"])", true},
        {R"(["A","B"])", R"(["B","A"])", false},
        {R"(["A","B"])", R"(["A"])", false},
        {R"(["A"])", R"(["a"])", false},
        {R"(["A\"B"])", R"(["A\"B"])", true},
        {R"(["A",1])", R"(["A",1])", true},
        {R"(["A",1])", R"(["A","1"])", false},
        {R"(["A",1.0])", R"(["A",1])", true},
        {R"("A")", R"("A")", true},
        {R"("A")", R"(["A"])", false},
        {nullptr, "[]", true},
        {nullptr, R"(["A"])", false},
        {"[]", "{}", false},
    };
    for (const Case& c : cases) {
        // The documents are deliberately not normalised. Normalising would turn a groups value
        // that is no list into [] and drop the numbers, and the comparison by text would never be
        // reached.
        auto document = [](const char* groups) {
            Json d = parse(R"({"per_user":{"1":{"login":"bob","bot_token":"1:t","user_id":"5","verified":true}}})");
            if (groups != nullptr) d["per_user"]["1"]["groups"] = parse(groups);
            return d;
        };
        const Json stored = document(c.stored);
        Json updated = document(c.updated);
        invalidate_unverified_method_changes(stored, updated);
        EXPECT_EQ(json_bool(updated["per_user"]["1"], "verified", false), c.kept)
            << (c.stored ? c.stored : "absent") << " -> " << c.updated;
    }
}

// A login of this computer names its account however it is written (".\name", "./name",
// COMPUTER\name); a dotted login of a domain user is no such login.
TEST(InvalidateUnverifiedMethodChanges, RowsOfThisComputerPairWithTheirStoredRow) {
    // The real name of the machine running the test, asked for at run time, so the expectations
    // hold on any host not itself named OTHERPC.
    const std::string computer = computer_name();
    const auto document = [](const std::string& first, const std::string& second) {
        Json d = parse(R"({"per_user":{"1":{"bot_token":"1:t","user_id":"5","verified":true},)"
                       R"("2":{"bot_token":"1:t","user_id":"6","verified":true}}})");
        d["per_user"]["1"]["login"] = first;
        d["per_user"]["2"]["login"] = second;
        return d;
    };
    // "anna.k" contains a dot but no ".\" prefix. It stays the same on both sides to show that a
    // dot alone doesn't turn a login into one of this computer.
    const Json stored = document(computer + "\\ivan", "anna.k");
    // Each spelling must lead to the stored COMPUTER\ivan row: dot with backslash, dot with slash,
    // and other letter case with outer blanks. If the pairing failed, the row would count as new
    // and lose its flag.
    for (const char* spelling : {".\\ivan", "./ivan", " .\\IVAN "}) {
        Json updated = document(spelling, "anna.k");
        invalidate_unverified_method_changes(stored, updated);
        EXPECT_TRUE(json_bool(updated["per_user"]["1"], "verified", false)) << spelling;
        EXPECT_TRUE(json_bool(updated["per_user"]["2"], "verified", false)) << spelling;
    }
    // Another computer's account of that name is another account.
    Json other = document("OTHERPC\\ivan", "anna.k");
    // The key "1", the token and the chat all equal the stored row's. The flag still has to go,
    // because rows are paired by login and not by key.
    invalidate_unverified_method_changes(stored, other);
    EXPECT_FALSE(json_bool(other["per_user"]["1"], "verified", true));
}

TEST(InvalidateUnverifiedMethodChanges, MissingGroupsEqualAnEmptyList) {
    Json stored =
        parse(R"({"per_user": {"1": {"login": "bob", "bot_token": "1:t", "user_id": "5", "verified": true}}})");
    // Normalisation adds an empty groups list to a row that lacks one. If a missing list counted
    // as a change, the first save of a stored row without groups would clear its verification
    // although nobody edited it.
    Json updated = parse(R"({"per_user": {"1": {"login": "bob", "bot_token": "1:t", "user_id": "5", "groups": [],
                                                "verified": true}}})");
    invalidate_unverified_method_changes(stored, updated);
    EXPECT_TRUE(json_bool(updated["per_user"]["1"], "verified", false));
}

}  // namespace
}  // namespace kiv
