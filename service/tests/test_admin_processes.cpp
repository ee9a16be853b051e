// The service program itself, run as a separate process: its self-tests and its
// command-line administration beside a running service.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "admin_pipe_fixture.h"
#include "config_document.h"
#include "identity.h"
#include "kiv/win_handle.h"
#include "text.h"

namespace kiv {
namespace admin_test {
namespace {

using test::EnvironmentOverride;

struct ProcessResult {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

std::wstring service_exe() {
    wchar_t buffer[2048];
    const DWORD length = GetEnvironmentVariableW(L"KIV_SERVICE_EXE", buffer, 2048);
    if (length == 0 || length >= 2048) return {};
    std::wstring path(buffer, length);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// Text-mode output of the child arrives with CR LF line ends.
std::string without_cr(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

void drain(HANDLE pipe, std::string& into) {
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &read, nullptr) && read > 0) into.append(chunk, read);
}

// Runs the service program with the arguments; the child inherits this process's
// environment (configuration path, ProgramData).
ProcessResult run_service(const std::vector<std::wstring>& args) {
    ProcessResult result;
    const std::wstring exe = service_exe();
    if (exe.empty()) {
        ADD_FAILURE() << "KIV_SERVICE_EXE is not set (CTest sets it)";
        return result;
    }
    std::wstring command = L"\"" + exe + L"\"";
    for (const std::wstring& a : args) command += L" \"" + a + L"\"";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.put(), out_write.put(), &inherit, 0) ||
        !CreatePipe(err_read.put(), err_write.put(), &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed " << GetLastError();
        return result;
    }
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueFile nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "CreateProcessW failed " << GetLastError();
        return result;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    out_write.reset();
    err_write.reset();

    std::thread err_reader([&] { drain(err_read.get(), result.err); });
    drain(out_read.get(), result.out);
    err_reader.join();
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &result.exit_code);
    result.out = without_cr(result.out);
    result.err = without_cr(result.err);
    return result;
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
        const ProcessResult r = run_service({c.option});
        EXPECT_EQ(r.exit_code, 0u) << wide_to_utf8(c.option);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(config.config_exists());
}

TEST(SelfTests, PipeSelfTestFailsWhenTheConfigurationRequiresASecondFactor) {
    IsolatedConfig config;
    Json document = default_config();
    document["global"]["enabled"] = true;
    document["global"]["require_for_all_users"] = true;
    config.write_plain(document);
    EnvironmentOverride path(L"KIV_RDP_CONFIG", config.config_path());

    const ProcessResult r = run_service({L"--pipe-self-test"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PIPE SELFTEST FAIL\n");
}

using SelfTestBesideAService = AdminPipeTest;

TEST_F(SelfTestBesideAService, PipeSelfTestFailsWhenAnotherServerHoldsThePipe) {
    // This process serves the pipe (as an installed service would), answering every
    // GetPolicy with "not required": the child must still notice it is not its own server.
    EnvironmentOverride path(L"KIV_RDP_CONFIG", config_.config_path());
    const ProcessResult r = run_service({L"--pipe-self-test"});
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
        const ProcessResult cli = run_service(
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
