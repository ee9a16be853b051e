// The service program itself, run as a separate process: its self-tests and its
// command-line administration beside a running service.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "admin_pipe_fixture.h"
#include "kiv/config_document.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv {
namespace admin_test {
namespace {

using test::EnvironmentOverride;
using test::ProgramRun;

// The service program with the arguments, run to its end.
ProgramRun run_service(const std::vector<std::wstring>& args) {
    const std::wstring exe = test::service_program();
    if (exe.empty()) {
        ADD_FAILURE() << "KIV_SERVICE_EXE is not set (CTest sets it)";
        return {};
    }
    ProgramRun run = test::run_program(exe, args);
    EXPECT_TRUE(run.finished) << "still running after the hang guard";
    return run;
}

const char* kPipePass = "PIPE SELFTEST PASS: named-pipe JSONL protocol and native dispatch are healthy.\n";

TEST(SelfTests, EachPrintsItsPassLineAndExitsZero) {
    IsolatedConfig config;  // no configuration file: 2FA is off
    EnvironmentOverride path(L"KIV_RDP_CONFIG", config.config_path());
    struct Case {
        const wchar_t* option;
        const char* line;
    };
    const std::vector<Case> cases = {
        {L"--self-test",
         "SELFTEST PASS: resend invalidates only its own tile code; parallel tiles and legacy clients remain "
         "independent.\n"},
        {L"--admin-self-test",
         "ADMIN SELFTEST PASS: numeric legacy rows are deduplicated, current values win, changed delivery methods "
         "lose verification, per-user admin 2FA is accepted, require-all still needs a default target, Windows "
         "groups are canonicalized, and legacy PBKDF2 admin credentials remain compatible.\n"},
        {L"--pipe-self-test", kPipePass},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run_service({c.option});
        EXPECT_EQ(r.exit_code, 0u) << wide_to_utf8(c.option);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(config.config_exists());
}

TEST(CommandLine, HelpPrintsTheUsageInsteadOfTryingToBeAService) {
    for (const wchar_t* option : {L"--help", L"-h", L"/?"}) {
        const ProgramRun r = run_service({option});
        EXPECT_EQ(r.exit_code, 0u) << wide_to_utf8(option);
        EXPECT_EQ(r.out.rfind("KivRdpAuthService: ", 0), 0u) << r.out;
        for (const char* mode : {"--console", "--admin", "--self-test", "--admin-self-test", "--pipe-self-test"}) {
            EXPECT_NE(r.out.find(std::string("  ") + mode + " "), std::string::npos) << mode;
        }
        EXPECT_EQ(r.err, "");
    }
    // Anything else still starts service mode, which a console cannot host.
    const ProgramRun r = run_service({L"--HELP"});
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_NE(r.err.find("error=1063"), std::string::npos) << r.err;
}

TEST(SelfTests, PipeSelfTestFailsWhenTheConfigurationRequiresASecondFactor) {
    IsolatedConfig config;
    Json document = default_config();
    document["global"]["enabled"] = true;
    document["global"]["require_for_all_users"] = true;
    config.write_plain(document);
    EnvironmentOverride path(L"KIV_RDP_CONFIG", config.config_path());

    const ProgramRun r = run_service({L"--pipe-self-test"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PIPE SELFTEST FAIL\n");
}

using SelfTestBesideAService = AdminPipeTest;

TEST_F(SelfTestBesideAService, PipeSelfTestFailsWhenAnotherServerHoldsThePipe) {
    // This process serves the pipe (as an installed service would), answering every
    // GetPolicy with "not required": the child must still notice it is not its own server.
    EnvironmentOverride path(L"KIV_RDP_CONFIG", config_.config_path());
    const ProgramRun r = run_service({L"--pipe-self-test"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PIPE SELFTEST FAIL\n");
    // The server here is unharmed.
    EXPECT_TRUE(ok(call(request("AdminAuthStatus"))));
}

using CommandLineBesideTheService = AdminPipeTest;

TEST_F(CommandLineBesideTheService, ConcurrentSavesNeverCorruptTheFile) {
    // The reset spends a password derivation before it loads the file; starting the
    // command line at a different moment each round moves its save across the reset's.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        config_.write_plain(default_config());
        const std::string login = "cli-user-" + std::to_string(round);

        Json answer;
        std::thread service_side([&] { answer = reset("Admin", "reset-password-" + std::to_string(round)); });
        Sleep(static_cast<DWORD>(round * 25));
        const ProgramRun cli = run_service(
            {L"--admin", L"--config", config_.config_path(), L"upsert-user", utf8_to_wide(login), L"--chat-id", L"42"});
        service_side.join();

        const bool cli_saved = cli.exit_code == 0;
        const bool reset_saved = ok(answer);
        EXPECT_TRUE(cli.exit_code == 0 || cli.exit_code == 1 || cli.exit_code == 5) << cli.err;
        if (!reset_saved) {
            EXPECT_EQ(error_of(answer).rfind("cannot reset administrator access: ", 0), 0u);
        }

        // Whichever wrote last, the file is one whole document of one of the writers.
        const Json stored = config_.stored();
        const bool has_admin = !json_string(object_member_or_empty(stored, "admin_auth"), "username", "").empty();
        const bool has_user = find_user_node(stored, login) != nullptr;
        if (cli_saved && reset_saved) {
            EXPECT_TRUE(has_admin || has_user) << round;
        } else if (cli_saved) {
            EXPECT_TRUE(has_user && !has_admin) << round;
        } else if (reset_saved) {
            EXPECT_TRUE(has_admin) << round;
        }
        EXPECT_EQ(GetFileAttributesW((config_.config_path() + L".new").c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

}  // namespace
}  // namespace admin_test
}  // namespace kiv
