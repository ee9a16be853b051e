// The command-line administration as a table: arguments, standard input, expected
// standard output, standard error and exit code, run in order on one configuration file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_cli.h"
#include "admin_test_support.h"
#include "core_test_support.h"
#include "auth_core.h"
#include "kiv/bot_api_endpoint.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "kiv/text.h"

namespace kiv {
namespace {

using admin_test::TempDir;

// Stands for the usage text in a step's expected output: checked for what it must say
// (every command), not as a copy of itself.
const std::string kUsage = "{usage}";
// expect_usage looks for each of these in the usage text, so a command dropped from the help fails
// every step that expects it.
constexpr const char* kCommands[] = {"init",        "show",        "set-global",  "set-telegram-api",
                                     "upsert-user", "remove-user", "exempt-user", "exempt-group"};
const std::string kSaved = "user saved; verification is required before rule-based 2FA applies.\n";
const std::string kAdminExists = "administrator authentication is configured; use KivRdpAdmin.exe\n";
// The end of the refusal for duplicate rows; DuplicateRowsAreNeverWritten puts the two logins in
// front of it.
const std::string kDuplicates = "duplicate user records detected; open KivRdpAdmin.exe to repair them safely\n";

// One command line with everything it must leave behind. The texts are compared whole, final
// newline included, except where out is kUsage.
struct Step {
    std::vector<std::string> args;  // "{config}" stands for the configuration path
    std::string in;
    std::string out;  // "{config}" likewise
    std::string err;
    // The codes the tables expect: 0 done, 1 the file cannot be read or is locked, 2 bad
    // arguments, 3 the state forbids it (already there, not found), 4 duplicate rows, 5 an
    // administrator login exists.
    int code;
    // Gets the configuration as loaded again after the command, on failing steps too. When left
    // out, the file is not loaded for that step.
    std::function<void(const Json& stored)> check = nullptr;
};

// Each test starts in a temporary folder of its own and feeds a table of steps to run, which calls
// run_admin in this process with string streams in place of the console. Tests that need a
// starting state write it with store, or as raw text where the form of the file matters. The file
// is the state the steps share: a step works on what the one before it left, so the order within a
// table matters.
class AdminCli : public ::testing::Test {
protected:
    // Declared first because the members below are initialised from it; members are destroyed in
    // reverse order, so the folder also outlives them.
    TempDir dir_;
    // The commands' log lines go to this test's own data folder, not the machine's.
    const TestOnlyScopedMachineFolders folders_{dir_.file(L"files\\KivRdp"), dir_.file(L"data\\KivRdp")};
    std::wstring path_ = dir_.file(L"config.json");
    // run_admin takes its arguments as UTF-8, and the same spelling is expected back in the output
    // of show.
    std::string path_utf8_ = wide_to_utf8(path_);

    // The search goes on behind the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again. The placeholder must not be empty: it would match at
    // every position and the loop would not end.
    static std::string replace_all(std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    }

    // load_config reads whichever path is configured, so the test's path is set just for this
    // call. A load error fails the test but does not stop it.
    Json stored() {
        const ScopedConfigPath scoped(path_);
        LoadedConfig loaded = load_config();
        EXPECT_TRUE(loaded.error.empty()) << loaded.error;
        return loaded.config;
    }

    // Goes through save_config, so the file gets the encrypted form that show reports as "yes".
    // Tests that need plain JSON or a damaged file write the bytes themselves.
    void store(const Json& document) {
        const ScopedConfigPath scoped(path_);
        std::string error;
        EXPECT_TRUE(save_config(document, error)) << error;
    }

    // The raw file rather than the parsed configuration, so that even a rewrite with equal content
    // would show if it changed a byte.
    std::string bytes() const { return test::read_file(path_); }

    static void expect_usage(const std::string& out, const std::string& shown) {
        // rfind with position 0 can match just at the start, so this asks whether the text begins
        // with the heading.
        EXPECT_EQ(out.rfind("KIV-RDP native admin\n", 0), 0u) << shown << ": " << out;
        for (const char* command : kCommands) {
            const std::string line = std::string("--admin [--config <path>] ") + command;
            // A space or a line end must follow the command, so a longer word that merely begins
            // with it does not count as listed.
            const bool listed = out.find(line + " ") != std::string::npos || out.find(line + "\n") != std::string::npos;
            EXPECT_TRUE(listed) << shown << ": the usage leaves out " << command;
        }
        EXPECT_NE(out.find("require_for takes all"), std::string::npos) << shown;
        EXPECT_NE(out.find("--token-stdin reads"), std::string::npos) << shown;
    }

    // The checks are EXPECTs, so a failing step does not end the table. Later steps then run on
    // whatever it left and may fail as a consequence; look at the first failure.
    void run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            std::vector<std::string> args;
            std::string shown;
            for (const std::string& a : step.args) {
                args.push_back(replace_all(a, "{config}", path_utf8_));
                // Failure messages show the arguments with the placeholder left in, so they do not
                // depend on the temporary folder's name.
                shown += " " + a;
            }
            std::istringstream in(step.in);
            std::ostringstream out;
            std::ostringstream err;
            // Taken before the command for the comparison below. Before the first init there is no
            // file yet, and the two reads just have to agree.
            const std::string before = bytes();
            const int code = run_admin(args, in, out, err);
            EXPECT_EQ(code, step.code) << shown;
            if (step.out == kUsage) {
                expect_usage(out.str(), shown);
            } else {
                EXPECT_EQ(out.str(), replace_all(step.out, "{config}", path_utf8_)) << shown;
            }
            EXPECT_EQ(err.str(), step.err) << shown;
            // A command that reports failure must have written nothing at all. Successful ones are
            // left to check, since show leaves the file alone and the others save.
            if (code != 0) {
                EXPECT_EQ(bytes(), before) << shown << ": a failing command wrote the file";
            }
            if (step.check) step.check(stored());
            // --config is meant for one run. If the path stayed configured, later code in this
            // process that uses the configured path would work on this test's file.
            EXPECT_NE(configured_config_path(), path_) << shown << ": --config outlived the run";
        }
    }
};

// A missing section or key gives a shared null value instead of a null pointer, so a check can
// call dump on the result and compare it with "null". The reference otherwise points into the
// document, which must stay alive while it is used.
const Json& at(const Json& document, const std::string& section, const std::string& key) {
    static const Json kNull;
    const Json* s = document.find(section);
    const Json* m = s != nullptr ? s->find(key) : nullptr;
    return m != nullptr ? *m : kNull;
}

// Until the init step there is no file, and show then reports the defaults with "not created".
// From there the accepted values and rows pile up, and the last show lists their sum: enabled
// turned on, fail_closed turned off, three users. A number in plain digits outside its range gets
// the message that names the range, as 4000 does for otp_length. A sign, a letter, an empty text
// or the nine digits of 999999999 get the general "invalid" message instead.
TEST_F(AdminCli, CommandsOnAFreshFile) {
    const std::string kInit = "native DPAPI configuration initialized (2FA remains disabled until configured).\n";
    const std::string kGlobalSaved = "global setting saved.\n";
    // Asking for help exits with 0, while an unknown command prints the same usage with 2.
    // --config may stand before or after the command but needs a path that is not empty. --force
    // counts directly after init: "init extra --force" is refused with 3, and "init --force extra"
    // replaces the file.
    run({
        {{}, "", kUsage, "", 0},
        {{"help"}, "", kUsage, "", 0},
        {{"--help", "--config", "{config}"}, "", kUsage, "", 0},
        {{"show", "--config"}, "", "", "--config needs a path\n", 2},
        {{"--config", "", "show"}, "", "", "--config needs a path\n", 2},
        {{"--config", "{config}", "bogus"}, "", kUsage, "", 2},
        {{"--config", "{config}", "show"},
         "",
         "config: {config}\nencrypted DPAPI config: not created\n"
         "enabled=false admin_2fa=false require_all=false fail_closed=true users=0\n"
         "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n",
         "",
         0},
        {{"init", "--config", "{config}"},
         "",
         kInit,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(s.dump(), default_config().dump()); }},
        {{"--config", "{config}", "init"}, "", "", "config already exists; use init --force to replace it\n", 3},
        {{"--config", "{config}", "init", "extra", "--force"},
         "",
         "",
         "config already exists; use init --force to replace it\n",
         3},
        {{"--config", "{config}", "init", "--force", "extra"}, "", kInit, "", 0},

        // Each number only within its own range, the edges included; what the window and a
        // save would refuse is refused here and leaves the file as it was.
        {{"--config", "{config}", "set-global", "otp_ttl_sec", "15"},
         "",
         kGlobalSaved,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "otp_ttl_sec").dump(), "15"); }},
        {{"--config", "{config}", "set-global", "otp_ttl_sec", "5"},
         "",
         "",
         "global numeric value is out of range: otp_ttl_sec takes 15 to 3600\n",
         2},
        {{"--config", "{config}", "set-global", "max_attempts", "20"}, "", kGlobalSaved, "", 0},
        {{"--config", "{config}", "set-global", "max_attempts", "999"},
         "",
         "",
         "global numeric value is out of range: max_attempts takes 1 to 20\n",
         2},
        {{"--config", "{config}", "set-global", "max_attempts", "0"},
         "",
         "",
         "global numeric value is out of range: max_attempts takes 1 to 20\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "13"},
         "",
         "",
         "global numeric value is out of range: otp_length takes 4 to 12\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "3"},
         "",
         "",
         "global numeric value is out of range: otp_length takes 4 to 12\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "12"}, "", kGlobalSaved, "", 0},
        {{"--config", "{config}", "set-global", "resend_cooldown_sec", "0000000007"},
         "",
         kGlobalSaved,
         "",
         0,
         [](const Json& s) {
             // Leading zeros do not change the number: 0000000007 is stored as 7. The three values
             // below were accepted earlier and must have survived the refusals around them, such
             // as max_attempts at 20 after 999 and 0 were turned down.
             EXPECT_EQ(at(s, "global", "resend_cooldown_sec").dump(), "7");
             EXPECT_EQ(at(s, "global", "otp_ttl_sec").dump(), "15");
             EXPECT_EQ(at(s, "global", "max_attempts").dump(), "20");
             EXPECT_EQ(at(s, "global", "otp_length").dump(), "12");
         }},
        {{"--config", "{config}", "set-global", "resend_cooldown_sec", "3601"},
         "",
         "",
         "global numeric value is out of range: resend_cooldown_sec takes 0 to 3600\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "00003601"},
         "",
         "",
         "global numeric value is out of range: otp_length takes 4 to 12\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "4000"},
         "",
         "",
         "global numeric value is out of range: otp_length takes 4 to 12\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "999999999"},
         "",
         "",
         "global numeric value is invalid\n",
         2},
        {{"--config", "{config}", "set-global", "otp_length", "-1"}, "", "", "global numeric value is invalid\n", 2},
        {{"--config", "{config}", "set-global", "otp_length", "12a"}, "", "", "global numeric value is invalid\n", 2},
        {{"--config", "{config}", "set-global", "otp_length", ""}, "", "", "global numeric value is invalid\n", 2},
        {{"--config", "{config}", "set-global", "enabled", "YES"},
         "",
         kGlobalSaved,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "enabled").dump(), "true"); }},
        {{"--config", "{config}", "set-global", "fail_closed", " Off "},
         "",
         kGlobalSaved,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "fail_closed").dump(), "false"); }},
        {{"--config", "{config}", "set-global", "enabled", "maybe"}, "", "", "global boolean value is invalid\n", 2},
        {{"--config", "{config}", "set-global", "colour", "1"}, "", "", "unsupported global setting\n", 2},
        {{"--config", "{config}", "set-global", "enabled"}, "", kUsage, "", 2},
        {{"--config", "{config}", "set-global", "enabled", "1", "2"}, "", kUsage, "", 2},

        {{"--config", "{config}", "upsert-user"}, "", kUsage, "", 2},
        {{"--config", "{config}", "upsert-user", "CORP\\Alice", "--chat-id", "123", "--token-stdin"},
         "1:tok\nrest\n",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // The first line of standard input alone becomes the token, so "rest" is dropped. The
             // chat id is kept as text in user_id, and a new row starts out unverified.
             EXPECT_EQ(at(s, "per_user", "1").dump(),
                       R"({"bot_token":"1:tok","id":1,"login":"CORP\\Alice","user_id":"123","verified":false})");
             // The row took id 1, so the counter for the next one stands at 2.
             EXPECT_EQ(s.find("next_user_id")->dump(), "2");
         }},
        {{"upsert-user", "alice", "--config", "{config}", "--group-id", "-100"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // A bare name is another row than the domain account's: it answers for every
             // other account of that name.
             EXPECT_EQ(object_member_or_empty(s, "per_user").object_value.size(), 2u);
             // The domain account's row must be untouched by the command for the bare name.
             EXPECT_EQ(at(s, "per_user", "1").dump(),
                       R"({"bot_token":"1:tok","id":1,"login":"CORP\\Alice","user_id":"123","verified":false})");
             // A group id may be negative and is kept as text, sign included.
             EXPECT_EQ(at(s, "per_user", "2").dump(), R"({"group_id":"-100","id":2,"login":"alice","verified":false})");
         }},
        {{"upsert-user", "corp/ALICE", "--config", "{config}", "--chat-id", "124"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // corp/ALICE names the same account as CORP\Alice, since neither case nor the kind of
             // slash matters. So there are still two rows; the login takes the new spelling, the
             // chat id becomes 124, and the token, which this command does not mention, stays.
             EXPECT_EQ(object_member_or_empty(s, "per_user").object_value.size(), 2u);
             EXPECT_EQ(at(s, "per_user", "1").dump(),
                       R"({"bot_token":"1:tok","id":1,"login":"corp/ALICE","user_id":"124","verified":false})");
         }},
        {{"--config", "{config}", "upsert-user", "bob", "--groups", " Remote Desktop Users , ,Admins,,", "--totp",
          "jbsw y3dp ehpk 3pxp"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // The group list is cut at commas, each name is trimmed and empty pieces are dropped,
             // which leaves two of the six pieces. The key is stored as typed, blanks and lower
             // case included.
             EXPECT_EQ(
                 at(s, "per_user", "3").dump(),
                 R"({"groups":["Remote Desktop Users","Admins"],"id":3,"login":"bob","totp_secret":"jbsw y3dp ehpk 3pxp",)"
                 R"("verified":false})");
             EXPECT_EQ(s.find("next_user_id")->dump(), "4");
         }},
        {{"--config", "{config}", "upsert-user", "bob", "--token-stdin"},
         "",
         "",
         "cannot read a non-empty token from stdin\n",
         2},
        {{"--config", "{config}", "upsert-user", "bob", "--token-stdin"},
         "\r\n",
         "",
         "cannot read a non-empty token from stdin\n",
         2},
        {{"--config", "{config}", "upsert-user", "bob", "--chat-id"}, "", "", "--chat-id needs a value\n", 2},
        {{"--config", "{config}", "upsert-user", "bob", "--chat-id", "5", "--groups"},
         "",
         "",
         "--groups needs a value\n",
         2},
        {{"--config", "{config}", "upsert-user", "bob", "--verify"},
         "",
         "",
         "--verify is retired; use KivRdpAdmin.exe and prove Telegram/TOTP possession instead\n",
         2},
        {{"--config", "{config}", "upsert-user", "bob", "--colour", "red"},
         "",
         "",
         "unknown upsert option: --colour\n",
         2},
        {{"--config", "{config}", "upsert-user", "  "}, "", "", "login is empty\n", 2},

        {{"--config", "{config}", "show"},
         "",
         "config: {config}\nencrypted DPAPI config: yes\n"
         "enabled=true admin_2fa=false require_all=false fail_closed=false users=3\n"
         "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n"
         "- corp/ALICE verified=false telegram=configured totp=none groups=0\n"
         "- alice verified=false telegram=none totp=none groups=0\n"
         "- bob verified=false telegram=none totp=configured groups=2\n",
         "",
         0},
        {{"--config", "{config}", "remove-user", "CORP\\Bob"}, "", "", "user not found\n", 3},
        {{"--config", "{config}", "remove-user", " BOB "},
         "",
         "user removed.\n",
         "",
         0,
         [](const Json& s) {
             // " BOB " finds the row because blanks around the name and its case are ignored. The
             // step before shows the limit: CORP\Bob does not match a row stored under the bare
             // name.
             EXPECT_EQ(at(s, "per_user", "3").dump(), "null");
             // The neighbouring row must still be there.
             EXPECT_NE(at(s, "per_user", "2").dump(), "null");
         }},
        {{"--config", "{config}", "remove-user", "bob"}, "", "", "user not found\n", 3},
        {{"--config", "{config}", "remove-user"}, "", kUsage, "", 2},
        {{"--config", "{config}", "remove-user", "a", "b"}, "", kUsage, "", 2},
    });
}

TEST_F(AdminCli, RemoteOnlyAndExemptionsAreSetExactly) {
    // The one refusal for every spelling that does not pin down an account. A bare name, a name
    // with @ and a name with a line break all end here with code 2.
    const std::string kUserRule = "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID\n";
    // Returns a check for one list under "rules". The inner lambda copies the pointer to the
    // member's name, because it is called after this one has returned.
    const auto list = [](const char* member) {
        return [member](const Json& s) { return at(s, "rules", member).dump(); };
    };
    const auto users = list("exempt_users");
    const auto groups = list("exempt_groups");
    // Exempt names are trimmed, and compared without regard to case: corp\SVC-BACKUP is already
    // there once CORP\svc-backup is. The domain counts, so OTHER\svc-backup is a separate entry.
    // require_for is stricter than the on/off settings and takes its two words in lower case, so
    // "Remote" is refused.
    run({
        {{"--config", "{config}", "init"},
         "",
         "native DPAPI configuration initialized (2FA remains disabled until configured).\n",
         "",
         0},
        {{"--config", "{config}", "set-global", "require_for", "remote"},
         "",
         "global setting saved.\n",
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "require_for").dump(), R"("remote")"); }},
        {{"--config", "{config}", "set-global", "offline_totp", "off"},
         "",
         "global setting saved.\n",
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "offline_totp").dump(), "false"); }},
        {{"--config", "{config}", "set-global", "offline_totp", "maybe"},
         "",
         "",
         "global boolean value is invalid\n",
         2},
        {{"--config", "{config}", "set-global", "offline_totp", "on"},
         "",
         "global setting saved.\n",
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "global", "offline_totp").dump(), "true"); }},
        {{"--config", "{config}", "set-global", "require_for", "Remote"},
         "",
         "",
         "require_for must be \"all\" or \"remote\"\n",
         2},
        {{"--config", "{config}", "set-global", "require_for", "console"},
         "",
         "",
         "require_for must be \"all\" or \"remote\"\n",
         2},
        {{"--config", "{config}", "exempt-user", "add", " CORP\\svc-backup "},
         "",
         "exemption saved.\n",
         "",
         0,
         [&](const Json& s) { EXPECT_EQ(users(s), R"(["CORP\\svc-backup"])"); }},
        {{"--config", "{config}", "exempt-user", "add", "corp\\SVC-BACKUP"}, "", "", "already exempt\n", 3},
        {{"--config", "{config}", "exempt-user", "add", "OTHER\\svc-backup"}, "", "exemption saved.\n", "", 0},
        {{"--config", "{config}", "exempt-user", "add", ".\\Administrator"}, "", "exemption saved.\n", "", 0},
        {{"--config", "{config}", "exempt-user", "add", "S-1-5-21-1-2-3-500"}, "", "exemption saved.\n", "", 0},
        {{"--config", "{config}", "exempt-user", "add", "svc-backup"}, "", "", kUserRule, 2},
        {{"--config", "{config}", "exempt-user", "add", "svc@corp.example"}, "", "", kUserRule, 2},
        {{"--config", "{config}", "exempt-user", "add", "CORP\\a\nb"}, "", "", kUserRule, 2},
        {{"--config", "{config}", "exempt-user", "remove", "CORP\\SVC-backup"},
         "",
         "exemption removed.\n",
         "",
         0,
         [&](const Json& s) {
             // Just the CORP entry goes, although the command spelled it differently. The namesake
             // in the other domain stays, and the rest keep the order in which they were added.
             EXPECT_EQ(users(s), R"(["OTHER\\svc-backup",".\\Administrator","S-1-5-21-1-2-3-500"])");
         }},
        {{"--config", "{config}", "exempt-user", "remove", "CORP\\svc-backup"}, "", "", "not exempt\n", 3},
        {{"--config", "{config}", "exempt-user", "drop", "CORP\\svc-backup"}, "", kUsage, "", 2},
        {{"--config", "{config}", "exempt-group", "add", "Break Glass"},
         "",
         "exemption saved.\n",
         "",
         0,
         [&](const Json& s) { EXPECT_EQ(groups(s), R"(["Break Glass"])"); }},
        {{"--config", "{config}", "exempt-group", "add", "break glass"}, "", "", "already exempt\n", 3},
        {{"--config", "{config}", "exempt-group", "add", "  "}, "", "", "invalid exempt group name\n", 2},
        {{"--config", "{config}", "exempt-group", "remove", "BREAK GLASS"},
         "",
         "exemption removed.\n",
         "",
         0,
         [&](const Json& s) { EXPECT_EQ(groups(s), "[]"); }},
        {{"--config", "{config}", "exempt-group", "add"}, "", kUsage, "", 2},
        {{"--config", "{config}", "show"},
         "",
         "config: {config}\nencrypted DPAPI config: yes\n"
         "enabled=false admin_2fa=false require_all=false fail_closed=true users=0\n"
         "require_for=remote offline_totp=true "
         "exempt_users=[\"OTHER\\\\svc-backup\",\".\\\\Administrator\",\"S-1-5-21-1-2-3-500\"] "
         "exempt_groups=[]\n",
         "",
         0},
    });
}

TEST_F(AdminCli, KeysThatCanNeverVerifyAreRefusedAndTheRowIsLeftAlone) {
    Json document = default_config();
    // The starting key has 16 base32 characters, the least that is accepted. The row has no
    // "verified" member, so a command that touched it would show in the dump.
    document["per_user"]["1"] = Json::parse(R"({"id":1,"login":"bob","totp_secret":"JBSWY3DPEHPK3PXP"})");
    store(document);
    // Runs after each refusal, on top of the byte comparison in run, and shows that the old key
    // can still be read back.
    const auto unchanged = [](const Json& s) {
        EXPECT_EQ(at(s, "per_user", "1").dump(), R"({"id":1,"login":"bob","totp_secret":"JBSWY3DPEHPK3PXP"})");
    };
    const std::string refused = "invalid --totp key: ";
    const std::string alphabet = " is not base32 (letters A-Z and digits 2-7)\n";
    // Positions count from 1, so the 8 that ends JBSWY3DPEHPK3PX8 is at 16 and the first hyphen of
    // the grouped key at 5. A bad character is reported ahead of the length: "0" is also too
    // short, yet the message names the character. At 5 bits each, 16 characters give 80 bits or 10
    // bytes, while 15 give 75 bits and so 9 whole bytes.
    run({
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "0"},
         "",
         "",
         refused + "character '0' at position 1" + alphabet,
         2,
         unchanged},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "1"},
         "",
         "",
         refused + "character '1' at position 1" + alphabet,
         2,
         unchanged},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "JBSWY3DPEHPK3PX8"},
         "",
         "",
         refused + "character '8' at position 16" + alphabet,
         2,
         unchanged},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "JBSW-Y3DP-EHPK-3PXP"},
         "",
         "",
         refused + "character '-' at position 5" + alphabet,
         2,
         unchanged},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "J"},
         "",
         "",
         refused + "the key has 1 base32 characters; at least 16 are needed\n",
         2,
         unchanged},
        // Nine bytes: decodes, and still too short to be a secret.
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "JBSWY3DPEHPK3PX"},
         "",
         "",
         refused + "the key has 15 base32 characters; at least 16 are needed\n",
         2,
         unchanged},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "jbswy3dpehpk3pxp===="},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // Lower case is accepted and the padding does not count towards the length. The key
             // is stored as typed, with the equals signs.
             EXPECT_EQ(json_string(at(s, "per_user", "1"), "totp_secret", ""), "jbswy3dpehpk3pxp====");
         }},
    });
}

TEST_F(AdminCli, ShowTellsAPlainFileAndTheTargetAndKeyEachUserActuallyHas) {
    // Written by hand, as an administrator may: plain JSON, not the encrypted envelope.
    const std::string plain = R"({"default_telegram":{"bot_token":"1:default","user_id":"77"},)"
                              R"("per_user":{"1":{"login":"own","bot_token":"2:own","group_id":"-100"},)"
                              R"("2":{"login":"defaulted"},)"
                              R"("3":{"login":"short","totp_secret":"JBSWY3DPEHPK3PX"},)"
                              R"("4":{"login":"good","totp_secret":"jbsw y3dp ehpk 3pxp"}}})";
    // A token of its own but no chat or group to send to, and default values that are empty: there
    // is nowhere to deliver a code, so show must say "none".
    const std::string no_target = R"({"default_telegram":{"bot_token":"","user_id":""},)"
                                  R"("per_user":{"1":{"login":"nobody","bot_token":"2:own"}}})";
    // Written directly, because store would save it in the encrypted form and show would then
    // report "yes" instead of "plain".
    test::write_file(path_, plain);
    // "own" has a token and a group and counts as configured; the other three have neither and
    // fall back on the default pair. The key of 15 characters is reported as unusable rather than
    // as none, while the spaced lower-case key of 16 is fine.
    run({{{"--config", "{config}", "show"},
          "",
          "config: {config}\nencrypted DPAPI config: plain\n"
          "enabled=false admin_2fa=false require_all=false fail_closed=true users=4\n"
          "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n"
          "- own verified=false telegram=configured totp=none groups=0\n"
          "- defaulted verified=false telegram=default totp=none groups=0\n"
          "- short verified=false telegram=default totp=unusable groups=0\n"
          "- good verified=false telegram=default totp=configured groups=0\n",
          "",
          0}});
    test::write_file(path_, no_target);
    run({{{"--config", "{config}", "show"},
          "",
          "config: {config}\nencrypted DPAPI config: plain\n"
          "enabled=false admin_2fa=false require_all=false fail_closed=true users=1\n"
          "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n"
          "- nobody verified=false telegram=none totp=none groups=0\n",
          "",
          0}});
    // run compares the bytes just for commands that fail, so a show that succeeds needs this check
    // of its own.
    const std::string out = bytes();
    EXPECT_EQ(out, no_target) << "show changed the file";
}

TEST_F(AdminCli, UpsertWithoutOptionsKeepsVerificationAndAnyOptionClearsIt) {
    Json document = default_config();
    // The row sits under a name instead of a number and has no id, the shape the first step has to
    // complete.
    document["per_user"]["bob"] = Json::parse(R"({"login":"bob","verified":true})");
    store(document);
    // The first command matches the row without regard to case and names no option, so it changes
    // the spelling of the login and leaves verified at true. The second sets a key, and the user
    // has to prove possession again: verified goes back to false.
    run({
        {{"--config", "{config}", "upsert-user", "BOB"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // A row under a name key gets the next id; the key stays.
             EXPECT_EQ(at(s, "per_user", "bob").dump(), R"({"id":1,"login":"BOB","verified":true})");
             // The row was given id 1 while its key stayed "bob", and the counter still moves on
             // to 2.
             EXPECT_EQ(s.find("next_user_id")->dump(), "2");
         }},
        {{"--config", "{config}", "upsert-user", "bob", "--totp", "JBSWY3DPEHPK3PXP"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "per_user", "bob").find("verified")->dump(), "false"); }},
    });
}

TEST_F(AdminCli, NumericKeyGivesTheIdAndNewRowsComeAfterEveryId) {
    Json document = default_config();
    // No id inside the row, but the key is a number, so the row is expected to take 12 from it.
    document["per_user"]["12"] = Json::parse(R"({"login":"carol"})");
    // The other way round: the key says nothing about a number, and the id inside is the highest
    // in the file.
    document["per_user"]["x"] = Json::parse(R"({"login":"dave","id":20})");
    store(document);
    run({
        {{"--config", "{config}", "upsert-user", "carol"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) { EXPECT_EQ(at(s, "per_user", "12").dump(), R"({"id":12,"login":"carol"})"); }},
        {{"--config", "{config}", "upsert-user", "erin"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             // The new id follows the largest number in use, whether it is a key or an id. Of 12
             // and 20 the larger is 20, so erin gets 21 both as key and as id, and the counter
             // goes to 22.
             EXPECT_EQ(at(s, "per_user", "21").dump(), R"({"id":21,"login":"erin"})");
             EXPECT_EQ(s.find("next_user_id")->dump(), "22");
         }},
    });
}

TEST_F(AdminCli, NewRowNeverLandsOnALegacyRowWithoutAnId) {
    Json document = default_config();
    // Neither row has an id and the file was given no counter for them, so the keys alone show
    // that 1 and 2 are taken. A new row numbered by the id members alone would start at 1 and
    // overwrite alice.
    document["per_user"]["1"] = Json::parse(R"({"login":"alice","user_id":"42"})");
    document["per_user"]["2"] = Json::parse(R"({"login":"carol"})");
    store(document);
    run({{{"--config", "{config}", "upsert-user", "bob"}, "", kSaved, "", 0, [](const Json& s) {
              // Rows that the command does not name are left exactly as they were; they are not
              // given an id in passing.
              EXPECT_EQ(at(s, "per_user", "1").dump(), R"({"login":"alice","user_id":"42"})");
              EXPECT_EQ(at(s, "per_user", "2").dump(), R"({"login":"carol"})");
              EXPECT_EQ(at(s, "per_user", "3").dump(), R"({"id":3,"login":"bob"})");
              EXPECT_EQ(s.find("next_user_id")->dump(), "4");
          }}});
}

// Two rows answer for one account when both name it exactly or both by the same bare name;
// a change to it cannot tell which was meant, and the refusal names both. A row that names a
// domain account and a bare-name row are two accounts: each is changed on its own.
TEST_F(AdminCli, DuplicateRowsAreNeverWritten) {
    // The real name of this machine is needed because .\bob and COMPUTER\BOB are one account just
    // when COMPUTER is the computer the test runs on.
    const std::string computer = computer_name();
    struct Case {
        const char* what;
        std::string first, second;
        std::string login;
    };
    const Case cases[] = {
        {"two bare spellings", "bob", "bob@corp.example", "Bob"},
        {"this computer, two spellings", ".\\bob", computer + "\\BOB", ".\\bob"},
        {"a domain account, two separators", "CORP\\bob", "corp/Bob", "CORP\\BOB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json document = default_config();
        document["per_user"]["1"] = Json::object();
        // Assigned rather than parsed from text, because the backslashes in these logins would
        // need escaping in JSON.
        document["per_user"]["1"]["login"] = c.first;
        document["per_user"]["2"] = Json::object();
        document["per_user"]["2"]["login"] = c.second;
        store(document);
        // The refusal quotes the two logins as they are stored, in the order of the rows, and not
        // the spelling that was typed on the command line.
        const std::string refusal = "the users \"" + c.first + "\" and \"" + c.second +
                                    "\" are the same account; keep one of them; " + kDuplicates;
        // Changing and removing are both refused with code 4, and run checks that the file keeps
        // its bytes.
        run({
            {{"--config", "{config}", "upsert-user", c.login, "--chat-id", "1"}, "", "", refusal, 4},
            {{"--config", "{config}", "remove-user", c.login}, "", "", refusal, 4},
        });
    }

    Json document = default_config();
    document["per_user"]["1"] = Json::parse(R"({"login":"CORP\\bob","user_id":"5"})");
    document["per_user"]["2"] = Json::parse(R"({"login":"bob@corp.example"})");
    store(document);
    run({
        {{"--config", "{config}", "upsert-user", "bob", "--chat-id", "1"},
         "",
         kSaved,
         "",
         0,
         [](const Json& s) {
             EXPECT_EQ(json_string(at(s, "per_user", "1"), "user_id", ""), "5") << "the domain row is left alone";
             EXPECT_EQ(json_string(at(s, "per_user", "2"), "user_id", ""), "1");
         }},
        {{"--config", "{config}", "remove-user", "CORP\\Bob"},
         "",
         "user removed.\n",
         "",
         0,
         [](const Json& s) {
             // find is used instead of at, since it tells a row that is gone from one stored as
             // null.
             EXPECT_EQ(object_member_or_empty(s, "per_user").find("1"), nullptr);
             EXPECT_NE(object_member_or_empty(s, "per_user").find("2"), nullptr);
         }},
    });
}

TEST_F(AdminCli, RemoveMatchesTheKeyByBareName) {
    Json document = default_config();
    document["per_user"]["frank"] = Json::object();  // no login: only the key names it
    store(document);
    // FRANK matches the key "frank" without regard to case. After the last row has gone, per_user
    // stays in the file as an empty object.
    run({{{"--config", "{config}", "remove-user", "FRANK"}, "", "user removed.\n", "", 0, [](const Json& s) {
              EXPECT_EQ(object_member_or_empty(s, "per_user").dump(), "{}");
          }}});
}

TEST_F(AdminCli, AnAdministratorLoginLocksEverythingButShow) {
    Json document = default_config();
    // A user name without a password hash is already enough to lock the commands.
    document["admin_auth"]["username"] = "Admin";
    document["per_user"]["1"] = Json::parse(R"({"login":"bob","bot_token":"1:t","group_id":"-5","verified":true})");
    store(document);
    // The login is looked for before the arguments are judged: "set-global enabled" without a
    // value gets 5 here and not the usage with 2, and init without --force gets 5 and not 3. show
    // just reads and goes on working.
    run({
        {{"--config", "{config}", "init", "--force"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "init"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "set-global", "enabled", "true"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "set-global", "enabled"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "upsert-user", "carol"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "remove-user", "bob"}, "", "", kAdminExists, 5},
        {{"--config", "{config}", "show"},
         "",
         "config: {config}\nencrypted DPAPI config: yes\n"
         "enabled=false admin_2fa=false require_all=false fail_closed=true users=1\n"
         "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n"
         "- bob verified=true telegram=configured totp=none groups=0\n",
         "",
         0},
    });
    // A hash alone counts as well.
    document["admin_auth"] = Json::parse(R"({"password_hash":"PBKDF2v1:x"})");
    store(document);
    run({{{"--config", "{config}", "init", "--force"}, "", "", kAdminExists, 5}});
}

TEST_F(AdminCli, SetTelegramApiStoresAServerOrRefusesABadOne) {
    store(default_config());
    run({
        {{"--config", "{config}", "set-telegram-api", "bot.corp.example", "8443"},
         "",
         "Telegram API server saved.\n",
         "",
         0,
         [](const Json& s) {
             // The port arrives as text and is stored as a number.
             EXPECT_EQ(s.find("telegram_api")->dump(), R"({"host":"bot.corp.example","port":8443})");
         }},
        {{"--config", "{config}", "set-telegram-api", "bot.corp.example"}, "", kUsage, "", 2},
    });
    // Each of these the service would refuse to connect to: stored, it would only turn
    // every code into a delivery failure. The runner checks that nothing is written.
    const std::string refusal = std::string("Telegram API host or port is invalid: ") + kiv::kBotApiEndpointRule + "\n";
    // Ports 0 and 65536 lie just outside 1 to 65535. "+1" and " 443" are forms that common number
    // parsers let pass, so they are listed to show that plain digits are required. The hosts break
    // one rule each: empty, a hyphen at the edge of a label, a blank, a scheme in front, an empty
    // label between two dots.
    const std::pair<const char*, const char*> bad[] = {
        {"bot.corp.example", "0"},  {"bot.corp.example", "65536"}, {"", "443"},
        {"-bad-", "443"},           {"bot corp", "443"},           {"https://bot.corp.example", "443"},
        {"bot.corp.example", "+1"}, {"bot.corp.example", " 443"},  {"bot..corp", "443"},
    };
    for (const auto& [host, port] : bad) {
        SCOPED_TRACE(std::string(host) + " " + port);
        run({{{"--config", "{config}", "set-telegram-api", host, port}, "", "", refusal, 2}});
    }
}

TEST_F(AdminCli, ShowNamesAnOwnBotApiServer) {
    struct Case {
        const char* api;  // the telegram_api member, or null for none
        const char* line;
    };
    // Without the member, show prints no line at all. With a port alone, the host is filled in
    // with the public Bot API server, giving api.telegram.org:8081. An entry that cannot be used
    // is shown as the word "invalid" and not by its values.
    const Case cases[] = {
        {nullptr, ""},
        {R"({"host":"bot.corp.example","port":8443})", "telegram_api=bot.corp.example:8443\n"},
        {R"({"port":8081})", "telegram_api=api.telegram.org:8081\n"},
        {R"({"host":"bot.corp.example","port":0})", "telegram_api=invalid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Json document = default_config();
        // The null case leaves the member out, which is not the same as storing a JSON null.
        if (c.api != nullptr) document["telegram_api"] = Json::parse(c.api);
        store(document);
        run({{{"--config", "{config}", "show"},
              "",
              std::string("config: {config}\nencrypted DPAPI config: yes\n"
                          "enabled=false admin_2fa=false require_all=false fail_closed=true users=0\n"
                          "require_for=all offline_totp=true exempt_users=[] exempt_groups=[]\n") +
                  c.line,
              "",
              0}});
    }
}

TEST_F(AdminCli, UnreadableFilesAndUnwritablePaths) {
    // Valid JSON, but an array: the file can be read and still is no configuration. That is a
    // different case from the folder further down, which cannot be read at all.
    admin_test::IsolatedConfig::write_bytes(path_, "[1]");
    run({
        {{"--config", "{config}", "show"}, "", "", "cannot read config: invalid config: root is not an object\n", 1},
        {{"--config", "{config}", "set-global", "enabled", "true"},
         "",
         "",
         "cannot read config: invalid config: root is not an object\n",
         1},
    });
    // init replaces a file that was read but is no configuration, even without --force
    // (after a backup).
    run({{{"--config", "{config}", "init"},
          "",
          "native DPAPI configuration initialized (2FA remains disabled until configured).\n",
          "",
          0,
          [](const Json& s) { EXPECT_EQ(s.dump(), default_config().dump()); }}});

    const std::string folder = wide_to_utf8(dir_.path());
    // A smaller runner for a path that is not the test's own file: run would compare the bytes of
    // path_, which these commands do not touch. The last argument labels a failure.
    auto io = [&](std::vector<std::string> args, const std::string& err, int code) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream error;
        EXPECT_EQ(run_admin(args, in, out, error), code) << args.back();
        EXPECT_EQ(error.str(), err);
        EXPECT_EQ(out.str(), "");
    };
    // A folder at the path is a file that cannot be read, for every command.
    const std::string folder_error = "cannot read config: config file cannot be read (Windows error 5)\n";
    // Windows error 5 is "access denied", which is what opening a folder as if it were a file
    // gives. Not even --force gets past it, so all three commands end the same way.
    io({"--config", folder, "set-global", "enabled", "true"}, folder_error, 1);
    io({"--config", folder, "init"}, folder_error, 1);
    io({"--config", folder, "init", "--force"}, folder_error, 1);
}

// Neither init nor init --force may replace a file that could not be read: it cannot be
// backed up first and may hold the administrator login.
TEST_F(AdminCli, InitNeverReplacesAFileThatCannotBeRead) {
    store(Json::parse(R"({"admin_auth":{"username":"admin","password_hash":"x"}})"));
    // Read before the file is locked, for the comparison after the lock is gone.
    const std::string before = bytes();
    {
        // Share mode 0 means that no other handle to the file can be opened while this one is
        // alive, so the commands meet Windows error 32, a sharing violation. The block around it
        // closes the handle again.
        UniqueFile holder(
            CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder.valid());
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"--config", path_utf8_, "init"},
              std::vector<std::string>{"--config", path_utf8_, "init", "--force"}}) {
            std::istringstream in;
            std::ostringstream out;
            std::ostringstream err;
            EXPECT_EQ(run_admin(words, in, out, err), 1) << words.back();
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(err.str(), "cannot read config: config file cannot be read (Windows error 32)\n");
        }
    }
    // Has to wait until the block above has closed its handle, because this read would be shut out
    // as well.
    EXPECT_EQ(bytes(), before);
    std::vector<std::wstring> files = dir_.files();
    // Sorted so that the comparison does not depend on the order in which the folder lists its
    // files.
    std::sort(files.begin(), files.end());
    // No backup and no temporary file; the lock file stays beside the configuration.
    EXPECT_EQ(files, (std::vector<std::wstring>{L"config.json", L"config.json.lock"}));
}

// The command line and the service's administrator actions write one file; the lock
// beside it keeps each one's load and save together.
class ConfigWriters : public ::testing::Test {
protected:
    // Runs one command on the fixture's file. Standard output is dropped and the error text handed
    // over on request. The streams are local to the call, so it can run on a second thread.
    int cli(const std::vector<std::string>& words, std::string* error = nullptr) {
        std::vector<std::string> args = {"--config", wide_to_utf8(config_.config_path())};
        args.insert(args.end(), words.begin(), words.end());
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        const int code = run_admin(args, in, out, err);
        if (error != nullptr) *error = err.str();
        return code;
    }

    admin_test::IsolatedConfig config_;
};

TEST_F(ConfigWriters, WriterGivesUpWithBusyWhileAnotherHoldsTheLock) {
    config_.write_plain(default_config());
    const std::string before = config_.config_bytes();
    // Shortens the time a writer waits for the lock; without it, each of the five busy attempts
    // below would take the usual wait.
    const TestOnlyScopedConfigLockWait short_wait(200);
    AuthCore core;
    const std::string token = core.administration().create_admin_session();
    {
        // Plays the other writer. It holds the lock until the end of this block, so everything in
        // between meets a lock that is taken.
        ConfigWriteLock other;
        std::string error;
        ASSERT_TRUE(other.acquire(error)) << error;

        EXPECT_EQ(cli({"set-global", "otp_length", "8"}, &error), 1);
        EXPECT_EQ(error, "configuration is busy\n");
        EXPECT_EQ(cli({"init", "--force"}, &error), 1);
        EXPECT_EQ(error, "configuration is busy\n");
        // The service reports the same words as the command line, as a JSON answer instead of an
        // exit code.
        const std::string busy = R"({"error":"configuration is busy","ok":false})";
        EXPECT_EQ(core.administration().admin_setup("admin", "correct horse").dump(), busy);
        EXPECT_EQ(core.administration().admin_reset("admin", "correct horse").dump(), busy);
        const Json document = default_config();
        EXPECT_EQ(core.administration().admin_save(&document).dump(), busy);
        // Readers take no lock.
        EXPECT_EQ(cli({"show"}, &error), 0) << error;
        EXPECT_TRUE(json_bool(core.administration().admin_get(), "ok", false));
        // Five refused writes and two reads must not have changed a byte.
        EXPECT_EQ(config_.config_bytes(), before);
    }
    // The same command that was refused above now goes through, which shows that the lock alone
    // had stopped it.
    EXPECT_EQ(cli({"set-global", "otp_length", "8"}), 0);
    EXPECT_EQ(json_int(object_member_or_empty(config_.stored(), "global"), "otp_length", 0), 8);
}

// A file that an older command line or a hand edit left outside the ranges is never refused:
// the window is handed the nearest bounds and told which values were moved.
TEST_F(ConfigWriters, StoredValuesOutOfRangeReachTheWindowAtTheirBoundAndNamed) {
    Json document = default_config();
    // 13 is above the upper bound of 12 for otp_length, and 999 above the 20 for max_attempts.
    // write_plain puts the document in the file as it is, where set-global would refuse both
    // numbers.
    document["global"]["otp_length"] = 13;
    document["global"]["max_attempts"] = 999;
    config_.write_plain(document);
    AuthCore core;
    const Json answer = core.administration().admin_get();
    ASSERT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
    const Json& global = object_member_or_empty(*answer.find("config"), "global");
    // Each value is moved to the nearest end of its range and not back to its default.
    EXPECT_EQ(json_int(global, "otp_length", 0), 12);
    EXPECT_EQ(json_int(global, "max_attempts", 0), 20);
    // The message names the old and the new number for each moved value, so the administrator can
    // see what a save would change.
    EXPECT_EQ(json_string(answer, "message", ""),
              "Settings loaded. Out of range in the stored file, read at the nearest allowed value: "
              "max_attempts 999 read as 20, otp_length 13 read as 12.");
    std::string error;
    // The command line must be able to open such a file too.
    EXPECT_EQ(cli({"show"}, &error), 0) << error;
}

// Command-line saves run back to back while the service stores the administrator login:
// whichever comes first, the login is never lost.
TEST_F(ConfigWriters, CommandLineNeverDropsALoginJustStored) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        config_.write_plain(default_config());
        AuthCore core;
        // Both are shared between the two threads, hence atomic.
        std::atomic<bool> setup_done{false};
        std::atomic<int> cli_saves{0};
        std::thread command_line([&] {
            // Until the login is there and seen: every run before it saves over the file.
            for (int i = 0; i < 1000; ++i) {
                // The number runs from 60 to 119 and starts over, so it stays within 15 to 3600
                // and successive saves differ. A refusal can therefore not come from the value.
                const int code = cli({"set-global", "otp_ttl_sec", std::to_string(60 + i % 60)});
                if (code == 0) ++cli_saves;
                // Before the login is stored, a failure may just mean that the lock was taken, so
                // the loop goes on. Once setup_done is set, a failure ends it. The limit of 1000
                // runs ends the loop even if no refusal is ever seen.
                if (code != 0 && setup_done) break;
            }
        });
        const Json answer = core.administration().admin_setup("admin-" + std::to_string(round), "correct horse");
        setup_done = true;
        // Joined before the ASSERT below: a failed ASSERT returns from the test, and destroying a
        // thread that has not been joined ends the whole process.
        command_line.join();
        ASSERT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
        // A command that had loaded the file before the login was stored and saved it afterwards
        // would have wiped the login out. Finding the round's own name here shows that no load and
        // save overlapped with the setup in that way.
        const Json stored = config_.stored();
        EXPECT_EQ(json_string(object_member_or_empty(stored, "admin_auth"), "username", ""),
                  "admin-" + std::to_string(round));
        // At least one command-line save must have gone through, or the round had no competing
        // writer and proved nothing.
        EXPECT_GT(cli_saves, 0);
    }
}

}  // namespace
}  // namespace kiv
