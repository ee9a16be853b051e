// The service program as Windows starts it: its command line, and the service mode under
// the service control manager (create, start, answer on the real pipe, stop, delete).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "kiv/event_log.h"
#include "known_folders_test_support.h"
#include "kiv/win_handle.h"
#include "service_log.h"
#include "pipe_create.h"
#include "pipe_server.h"
#include "service_host.h"
#include "kiv/text.h"

namespace kiv {
namespace {

std::wstring make_private_dir() {
    const std::wstring dir = test::unique_temp_path(L"kivsvc-");
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

TEST(ServiceCommandLine, WithoutServiceControlManagerOrOptionExitsWithTwo) {
    const std::wstring program = test::service_program();
    ASSERT_FALSE(program.empty()) << "KIV_SERVICE_EXE is not set";
    // Options are compared exactly, so these all mean service mode (--help prints the usage).
    const std::vector<std::vector<std::wstring>> argument_cases = {{}, {L"--CONSOLE"}, {L"--HELP"}};
    for (const std::vector<std::wstring>& arguments : argument_cases) {
        SCOPED_TRACE(arguments.empty() ? std::string("no argument") : wide_to_utf8(arguments[0]));
        const test::ProgramRun run = test::run_program(program, arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 2u);
        EXPECT_EQ(run.err, "KivRdpAuthService must run under SCM or with --console (error=1063).\n");
    }
}

TEST(ServiceConsoleMode, ServesUntilCtrlBreakThenExitsWithZero) {
    const std::wstring program = test::service_program();
    ASSERT_FALSE(program.empty()) << "KIV_SERVICE_EXE is not set";
    // The child inherits KIV_RDP_CONFIG from this environment and logs to the data folder
    // the machine's known folders name, moved here.
    test::PrivateEnvironment env;
    const test::KnownFoldersRedirect known_folders(env.dir());
    env.write_config(std::string(R"({"global":{"enabled":true,"require_for_all_users":true}})"));
    const std::wstring output_path = env.dir() + L"\\stdout.txt";

    PROCESS_INFORMATION process{};
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueFile output(::CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(output);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output.get();
        startup.hStdError = output.get();
        std::wstring command = L"\"" + program + L"\" --console";
        ASSERT_TRUE(::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                     nullptr, &startup, &process))
            << ::GetLastError();
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    struct KillOnFailure {
        HANDLE process;
        ~KillOnFailure() {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 99);
        }
    } kill_on_failure{process.hProcess};

    EXPECT_EQ(test::exchange_line(kServicePipeName, R"({"action":"GetPolicy","username":"alice"})"),
              R"({"configured":false,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
              R"("totpConfigured":false,"verified":false})");

    // Ctrl+C reaches the processes of one's own console: join the child's (ignoring the
    // event ourselves) and press it there.
    ::FreeConsole();
    ASSERT_TRUE(::AttachConsole(process.dwProcessId)) << ::GetLastError();
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, test::kHangGuardMs), WAIT_OBJECT_0);
    DWORD exit_code = 99;
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(test::read_file(output_path)
                  .find("KIV-RDP native auth service is running in console mode. Press Ctrl+C to stop."),
              0u);
    EXPECT_EQ(env.log_texts("AuthService", process.dwProcessId),
              (std::vector<std::string>{"native pipe server started", "native pipe server stopped"}));
}

// --- service mode ---

bool wait_for_state(SC_HANDLE service, DWORD wanted, SERVICE_STATUS_PROCESS& status) {
    const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
    for (;;) {
        DWORD needed = 0;
        if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                    &needed)) {
            return false;
        }
        if (status.dwCurrentState == wanted) return true;
        if (::GetTickCount64() > give_up) return false;
        ::Sleep(50);
    }
}

// Stops and deletes the service whatever the test did, so a failed run leaves nothing.
void remove_service(SC_HANDLE manager) {
    UniqueServiceHandle service(::OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS));
    if (!service) return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    SERVICE_STATUS_PROCESS process_status{};
    wait_for_state(service.get(), SERVICE_STOPPED, process_status);
    ::DeleteService(service.get());
}

// A private copy of the program with its configuration beside it (a service does not see
// this test's environment), created as the service; stopped and deleted whatever the test
// did, so a failed run leaves nothing.
class ServiceUnderScm : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring program = test::service_program();
        ASSERT_FALSE(program.empty()) << "KIV_SERVICE_EXE is not set";
        dir_ = make_private_dir();
        const std::wstring copy = dir_ + L"\\KivRdpAuthService.exe";
        ASSERT_TRUE(::CopyFileW(program.c_str(), copy.c_str(), FALSE)) << ::GetLastError();
        test::write_file(dir_ + L"\\config.json", R"({"global":{"enabled":true,"require_for_all_users":true}})");

        manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(manager_) << ::GetLastError();
        remove_service(manager_.get());
        const std::wstring binary_path = L"\"" + copy + L"\"";
        service_.reset(::CreateServiceW(manager_.get(), kServiceName, L"KIV-RDP auth service (test)",
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr));
        ASSERT_TRUE(service_) << ::GetLastError();
    }
    void TearDown() override {
        service_.reset();
        if (manager_) remove_service(manager_.get());
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }

    std::wstring dir_;
    UniqueServiceHandle manager_;
    UniqueServiceHandle service_;
};

// The Wine-only record of Event Log reports that the service (run with the prefix's own
// ProgramData, not this test's) wrote since `from` bytes; lines of other programs of the
// prefix may be among them.
std::string service_events_since(std::size_t from) {
    const std::string all = test::read_file(L"C:\\ProgramData\\KivRdp\\wine-events.txt");
    return from < all.size() ? all.substr(from) : std::string();
}

std::wstring registered_message_file() {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return L"";
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
        return L"";
    }
    return buffer;
}

TEST_F(ServiceUnderScm, CreateStartAnswerStopDelete) {
    const std::size_t events_before = test::read_file(L"C:\\ProgramData\\KivRdp\\wine-events.txt").size();
    unregister_event_source();
    ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << ::GetLastError();

    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_RUNNING, status)) << status.dwCurrentState;
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    // Running means listening: a client that does not wait finds an instance at once.
    {
        UniqueFile at_once(
            ::CreateFileW(kServicePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(at_once) << ::GetLastError();
    }

    EXPECT_EQ(test::exchange_line(kServicePipeName, R"({"action":"GetPolicy","username":"alice"})"),
              R"({"configured":false,"error":null,"failClosed":true,"required":true,"telegramConfigured":false,)"
              R"("totpConfigured":false,"verified":false})");

    // A client that connects and says nothing does not keep the service from stopping.
    UniqueFile silent = test::connect_pipe(kServicePipeName);
    ASSERT_TRUE(silent);
    SERVICE_STATUS control_status{};
    ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &control_status)) << ::GetLastError();
    ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_STOPPED, status)) << status.dwCurrentState;
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    const test::ClientResult silent_result = test::client_read_all(silent.get());
    EXPECT_TRUE(silent_result.closed);
    EXPECT_EQ(silent_result.received, "");

    // The service named itself as the source's message file, and monitoring saw it start
    // and stop, in that order.
    EXPECT_EQ(registered_message_file(), dir_ + L"\\KivRdpAuthService.exe");
    const std::string events = service_events_since(events_before);
    const std::size_t started = events.find("1000\t4\r\n");
    EXPECT_NE(started, std::string::npos) << events;
    EXPECT_NE(events.find("1001\t4\r\n", started == std::string::npos ? 0 : started), std::string::npos) << events;

    EXPECT_TRUE(::DeleteService(service_.get())) << ::GetLastError();
}

// Someone holds the pipe name first (Windows refuses our first instance for any pipe of
// the name; Wine only for one whose settings differ, as this single-instance one does).
UniqueFile squat_service_pipe() {
    return UniqueFile(
        ::CreateNamedPipeW(kServicePipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
}

TEST_F(ServiceUnderScm, PipeNameHeldStopsWithServiceSpecificCode) {
    const std::size_t events_before = test::read_file(L"C:\\ProgramData\\KivRdp\\wine-events.txt").size();
    UniqueFile squatter = squat_service_pipe();
    ASSERT_TRUE(squatter) << ::GetLastError();
    ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_STOPPED, status)) << status.dwCurrentState;
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, kExitPipeFirstInstance);
    const std::string events = service_events_since(events_before);
    EXPECT_NE(events.find("1002\t1\t2\r\n"), std::string::npos) << events;
    EXPECT_EQ(events.find("1001\t"), std::string::npos) << "a service that never ran reports no stop";
}

// Someone makes the pipe name before the service starts (an upgrade, a stop, the gap before
// a restart), with the very settings the service uses, so that only Windows' own rules at
// creation can stop it: a standard user may not make the name at all, and an
// administrator's process that is not the service holds it only to keep the service from
// starting, never to be served beside it or trusted by the tile.
TEST_F(ServiceUnderScm, ASquatterOfThePipeNameNeitherServesNorIsTrusted) {
    struct Case {
        const char* name;
        PipeServerIdentity squatter;  // the token its maker presents
        bool made;                    // whether Windows lets it make the name
    };
    const Case cases[] = {
        {"a standard user", {false, false, false}, false},
        {"an administrator's process that is not the service", {false, false, true}, true},
    };
    const std::wstring machine_log = L"C:\\ProgramData\\KivRdp\\logs.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t events_before = test::read_file(L"C:\\ProgramData\\KivRdp\\wine-events.txt").size();
        const std::size_t log_before = test::read_file(machine_log).size();
        UniqueFile squatter;
        {
            const TestOnlyScopedPipeCreatorToken as(c.squatter);
            squatter.reset(create_named_pipe(kServicePipeName, kServicePipeOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                             kServicePipeMode, PIPE_UNLIMITED_INSTANCES, 4096, 4096, nullptr));
        }
        const DWORD made_error = squatter ? NO_ERROR : ::GetLastError();
        ASSERT_EQ(static_cast<bool>(squatter), c.made) << made_error;
        if (!c.made) {
            EXPECT_EQ(made_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }

        ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << ::GetLastError();
        SERVICE_STATUS_PROCESS status{};
        if (!c.made) {
            ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_RUNNING, status)) << status.dwCurrentState;
            EXPECT_EQ(test::exchange_line(kServicePipeName, R"({"action":"GetPolicy","username":"alice"})"),
                      R"({"configured":false,"error":null,"failClosed":true,"required":true,)"
                      R"("telegramConfigured":false,"totpConfigured":false,"verified":false})");
            SERVICE_STATUS control_status{};
            ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &control_status)) << ::GetLastError();
            ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_STOPPED, status)) << status.dwCurrentState;
            EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
            continue;
        }
        ASSERT_TRUE(wait_for_state(service_.get(), SERVICE_STOPPED, status)) << status.dwCurrentState;
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(status.dwServiceSpecificExitCode, kExitPipeFirstInstance);
        const std::string events = service_events_since(events_before);
        EXPECT_NE(events.find("1002\t1\t2\r\n"), std::string::npos) << events;
        const std::string log = test::read_file(machine_log).substr(log_before);
        EXPECT_NE(log.find("CreateNamedPipe failed error=5"), std::string::npos) << log;
        EXPECT_NE(log.find("pipe server cannot start; stopping with service-specific code 2"), std::string::npos)
            << log;

        // The squatter is the only server of the name, and the tile, which asks for
        // LocalSystem, refuses it as Windows shows it (an administrator, not SYSTEM).
        UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED ov{};
        ov.hEvent = connected.get();
        ::ConnectNamedPipe(squatter.get(), &ov);
        UniqueFile client(
            ::CreateFileW(kServicePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(client) << ::GetLastError();
        ULONG server_pid = 0;
        ASSERT_TRUE(::GetNamedPipeServerProcessId(client.get(), &server_pid)) << ::GetLastError();
        EXPECT_EQ(server_pid, ::GetCurrentProcessId());
        const PipeServerIdentity seen = pipe_server_identity(client.get());
        EXPECT_FALSE(seen.local_system);
        EXPECT_FALSE(pipe_server_acceptable(seen, true, false));
        // The connect is over (the client came); waited for all the same, since `ov` lives here.
        ::CancelIoEx(squatter.get(), &ov);
        DWORD unused = 0;
        ::GetOverlappedResult(squatter.get(), &ov, &unused, TRUE);
    }
}

TEST(ServiceConsoleMode, PipeNameHeldExitsWithCodeAndLogLine) {
    const std::wstring program = test::service_program();
    ASSERT_FALSE(program.empty()) << "KIV_SERVICE_EXE is not set";
    test::PrivateEnvironment env;
    const test::KnownFoldersRedirect known_folders(env.dir());
    UniqueFile squatter = squat_service_pipe();
    ASSERT_TRUE(squatter) << ::GetLastError();
    const test::ProgramRun run = test::run_program(program, {L"--console"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, static_cast<DWORD>(kConsoleExitPipeFailed));
    EXPECT_NE(env.whole_log().find("pipe server cannot start; stopping with service-specific code 2"),
              std::string::npos)
        << env.whole_log();
}

// The service runs as SYSTEM but is started with an environment someone else made: the
// ProgramData and ProgramFiles variables it was given (planted, or stale from an earlier
// layout) never move where it writes its log or which rules it reads.
TEST(ServiceFolders, LogAndConfigurationStayInTheMachinesFoldersWhateverTheEnvironmentSays) {
    const std::wstring program = test::service_program();
    ASSERT_FALSE(program.empty()) << "KIV_SERVICE_EXE is not set";
    test::PrivateEnvironment env;
    const test::KnownFoldersRedirect known_folders(env.dir());
    const test::EnvironmentOverride no_config_variable(L"KIV_RDP_CONFIG", std::nullopt);
    const std::wstring planted = env.dir() + L"\\planted";
    ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), nullptr)) << ::GetLastError();
    struct Case {
        const char* name;
        std::optional<std::wstring> variables;  // ProgramData and ProgramFiles
    };
    const Case cases[] = {{"pointing elsewhere", planted}, {"unset", std::nullopt}};
    // Named here, not through this process's own log path, which the old variable moved too.
    const std::wstring machine_log = env.dir() + L"\\data\\KivRdp\\logs.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::EnvironmentOverride program_data(L"ProgramData", c.variables);
        const test::EnvironmentOverride program_files(L"ProgramFiles", c.variables);
        std::error_code ignored;
        std::filesystem::remove(machine_log, ignored);
        std::filesystem::remove_all(std::filesystem::path(planted + L"\\KivRdp"), ignored);

        UniqueFile squatter = squat_service_pipe();
        ASSERT_TRUE(squatter) << ::GetLastError();
        const test::ProgramRun console = test::run_program(program, {L"--console"});
        ASSERT_TRUE(console.finished);
        EXPECT_EQ(console.exit_code, static_cast<DWORD>(kConsoleExitPipeFailed));
        const std::string logged = test::read_file(machine_log);
        EXPECT_NE(logged.find("pipe server cannot start; stopping with service-specific code 2"), std::string::npos)
            << "the machine's data folder holds: " << logged;

        const test::ProgramRun show = test::run_program(program, {L"--admin", L"show"});
        ASSERT_TRUE(show.finished);
        EXPECT_EQ(show.out.substr(0, show.out.find('\n')),
                  "config: " + wide_to_utf8(env.dir()) + "\\files\\KivRdp\\config.json")
            << show.out << show.err;

        EXPECT_EQ(::GetFileAttributesW((planted + L"\\KivRdp").c_str()), INVALID_FILE_ATTRIBUTES)
            << "something was written under the variables' folder";
    }
}

}  // namespace
}  // namespace kiv
