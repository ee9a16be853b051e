// The installer and uninstaller builds run as programs against this prefix's service
// control manager and registry: the refusals that change nothing, and a whole life of an
// installation (install, upgrade over the running service with the module held, a failed
// upgrade that brings the earlier installation back, uninstall, uninstall with purge).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "setup.h"
#include "setup_test_support.h"
#include "kiv/text.h"

namespace kiv::setup {
namespace {

using test::exists;
using test::machine_default_value;
using test::PrivateMachine;
using test::read_file;

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\kivrdp-auth-pipe";
constexpr char kHealthLine[] = R"({"action":"GetPolicy","username":"alice"})";
const std::wstring kProviderClassServer =
    std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kProviderClsid + L"\\InprocServer32";
const std::wstring kFilterClassServer =
    std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsid + L"\\InprocServer32";

// A program of the build (CTest names each as KIV_EXE_<TARGET IN CAPITALS>) or the package.
std::wstring program(const wchar_t* variable) {
    const std::wstring path = test::path_from_environment(variable);
    EXPECT_FALSE(path.empty()) << wide_to_utf8(variable) << " is not set";
    return path;
}

struct ServiceState {
    DWORD state = 0;
    DWORD pid = 0;
};

std::optional<ServiceState> service_state() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!service) return std::nullopt;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return std::nullopt;
    }
    return ServiceState{status.dwCurrentState, status.dwProcessId};
}

// Leaves the machine as no installation had been there, before and after each test.
void remove_installation_traces() {
    stop_delete_service();
    test::remove_setup_keys();
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kProviderClsid).c_str());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsid).c_str());
}

class SetupPrograms : public ::testing::Test {
protected:
    SetupPrograms() { remove_installation_traces(); }
    ~SetupPrograms() override { remove_installation_traces(); }

    // A payload folder with the four files; `replace` names files to take from elsewhere,
    // `omit` one to leave out.
    std::wstring make_payload(const std::wstring& name, const std::vector<std::pair<const wchar_t*, std::wstring>>& replace = {},
                              const wchar_t* omit = nullptr) {
        const std::wstring dir = machine_.dir() + L"\\" + name;
        ::CreateDirectoryW(dir.c_str(), nullptr);
        // The package the project builds; the administrator window is never started (--no-launch).
        const std::wstring package = program(L"KIV_PACKAGE_DIR") + L"\\payload\\";
        std::vector<std::pair<const wchar_t*, std::wstring>> files = {
            {kServiceProgram, package + kServiceProgram},
            {kAdminProgram, package + kAdminProgram},
            {kProviderModule, package + kProviderModule},
            {kUninstallerProgram, package + kUninstallerProgram},
        };
        for (auto& [file, source] : files) {
            for (const auto& [replaced, other] : replace) {
                if (std::wstring(replaced) == file) source = other;
            }
            if (omit && std::wstring(omit) == file) continue;
            EXPECT_TRUE(::CopyFileW(source.c_str(), (dir + L"\\" + file).c_str(), FALSE)) << wide_to_utf8(source);
        }
        return dir;
    }

    // Each run's backup folder is named by its second, and a second run within the same
    // second is refused by design: the next run waits for the clock to move on.
    test::ProgramRun install_from(const std::wstring& payload) {
        const std::wstring last = last_run_stamp_;
        while (setup::timestamp() == last) ::SwitchToThread();
        last_run_stamp_ = setup::timestamp();
        return test::run_program(program(L"KIV_EXE_KIVRDPINSTALLER"), {L"--install", L"--no-launch", L"--payload", payload});
    }

    PrivateMachine machine_;
    std::wstring last_run_stamp_;
};

TEST_F(SetupPrograms, TheTwoBuildsDifferOnlyWithoutArguments) {
    test::ProgramRun run = test::run_program(program(L"KIV_EXE_KIVRDPINSTALLER"), {});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.out, std::string(kUsageLine) + "\n");
    EXPECT_FALSE(exists(machine_.install_dir()));

    run = test::run_program(program(L"KIV_EXE_KIVUNISTALL"), {});  // nothing installed here
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.out,
              "KIV-RDP native uninstall complete. Config and logs were kept unless --purge-data was supplied.\n");
    EXPECT_EQ(run.err, "");

    for (const wchar_t* variable : {L"KIV_EXE_KIVRDPINSTALLER", L"KIV_EXE_KIVUNISTALL"}) {
        run = test::run_program(program(variable), {L"--self-test"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 0u);
        EXPECT_EQ(run.out, "INSTALLER SELFTEST PASS\n");
    }
}

TEST_F(SetupPrograms, PayloadWithoutOneOfItsFilesChangesNothing) {
    for (const wchar_t* missing : {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram}) {
        SCOPED_TRACE(wide_to_utf8(missing));
        const std::wstring payload = make_payload(std::wstring(L"without-") + missing, {}, missing);
        const test::ProgramRun run = install_from(payload);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 2u);
        EXPECT_EQ(run.err,
                  "Payload must contain KivRdpAuthService.exe, KivRdpAdmin.exe, KivRdpCredentialProvider.dll and "
                  "KIVUnIstall.exe.\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(exists(machine_.install_dir()));
        EXPECT_FALSE(exists(machine_.data_dir()));
    }
}

TEST_F(SetupPrograms, LegacyConfigurationBlocksBeforeAnyChange) {
    const std::wstring payload = make_payload(L"payload");
    ASSERT_TRUE(::CreateDirectoryW(machine_.install_dir().c_str(), nullptr));
    for (const std::string& legacy : {std::string("KIVRDP_CONFIG_V1:ENCv1:c2VjcmV0"),
                                      std::string("\xEF\xBB\xBFKIVRDP_CONFIG_V1:ENCv1:c2VjcmV0")}) {
        SCOPED_TRACE(legacy.size());
        test::write_file(machine_.installed(L"config.json"), legacy);
        const test::ProgramRun run = install_from(payload);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1u);
        EXPECT_EQ(run.err,
                  "Install blocked before service/filter changes: existing ENCv1 configuration must be migrated with "
                  "the legacy KIV-RDP admin before installing the native release\n");
        EXPECT_EQ(read_file(machine_.installed(L"config.json")), legacy);
        EXPECT_FALSE(exists(machine_.installed(kServiceProgram)));
        EXPECT_FALSE(exists(machine_.data_dir()));
        EXPECT_FALSE(service_state());
        EXPECT_FALSE(machine_default_value(kProviderKey));
    }
}

TEST_F(SetupPrograms, ServiceThatNeverAnswersLeavesTheFilterOff) {
    const std::wstring payload =
        make_payload(L"payload", {{kServiceProgram, program(L"KIV_EXE_KIVRDP_SILENT_SERVICE")}});
    // A plain configuration already there: nothing to initialise with the silent program.
    ASSERT_TRUE(::CreateDirectoryW(machine_.install_dir().c_str(), nullptr));
    test::write_file(machine_.installed(L"config.json"), R"({"global":{"enabled":false}})");

    const test::ProgramRun run = install_from(payload);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err,
              "Install failed before filter activation: native service did not pass the named-pipe health check\n");
    EXPECT_EQ(run.out, "");
    // Everything before the health check is done; the filter is not.
    EXPECT_EQ(machine_default_value(kProviderKey), std::optional<std::wstring>(L"KivRdp Credential Provider"));
    const std::optional<ServiceState> state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(machine_default_value(kFilterKey));
}

// --- one installation's life ---

// Full paths of what matches the pattern in the folder, sorted.
std::vector<std::wstring> files_matching(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> paths;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
        paths.push_back(folder + L"\\" + found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The backup folders of installation runs (not of uninstallations), oldest first.
std::vector<std::wstring> install_backups(const std::wstring& install_dir) {
    return files_matching(install_dir + L"\\backup", L"2*");
}

// Programs are compared whole without printing them.
bool same_file(const std::wstring& a, const std::wstring& b) {
    const std::string left = read_file(a);
    return !left.empty() && left == read_file(b);
}

void expect_service_answers() {
    const std::string answer = test::exchange_line(kPipe, kHealthLine);
    EXPECT_NE(answer.find("\"required\""), std::string::npos) << answer;
}

TEST_F(SetupPrograms, InstallUpgradeFailedUpgradeUninstallAndPurge) {
    const std::wstring first = make_payload(L"first");
    // The next release's service program: the same program with bytes of its own at the end.
    const std::wstring next_service = machine_.dir() + L"\\next-service.exe";
    test::write_file(next_service, read_file(first + L"\\" + kServiceProgram) + "next release");
    const std::wstring next = make_payload(L"next", {{kServiceProgram, next_service}});
    const std::wstring broken =
        make_payload(L"broken", {{kProviderModule, program(L"KIV_EXE_KIVRDP_PROVIDER_WITHOUT_EXPORTS")}});
    const std::wstring silent = make_payload(L"silent", {{kServiceProgram, program(L"KIV_EXE_KIVRDP_SILENT_SERVICE")}});

    // A fresh installation. A configuration path inherited from the environment must not
    // send the initialisation elsewhere than the file the service will read.
    const std::wstring elsewhere = machine_.dir() + L"\\elsewhere.json";
    test::ProgramRun run;
    {
        test::EnvironmentOverride inherited(L"KIV_RDP_CONFIG", elsewhere);
        run = install_from(first);
    }
    EXPECT_FALSE(exists(elsewhere));
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    // The service program's "--admin init" speaks first on the same console.
    EXPECT_THAT(run.out, ::testing::EndsWith("\nKIV-RDP native C++ installation complete: " +
                                             wide_to_utf8(machine_.install_dir()) + "\n"));
    EXPECT_EQ(run.err, "");
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram}) {
        EXPECT_TRUE(same_file(machine_.installed(name), first + L"\\" + name)) << wide_to_utf8(name);
    }
    EXPECT_FALSE(exists(machine_.install_dir() + L"\\backup"));
    const std::string config = read_file(machine_.installed(L"config.json"));
    EXPECT_EQ(config.rfind("KIVRDP_CONFIG_V1:ENCdpapi:", 0), 0u) << config;
    EXPECT_EQ(machine_default_value(kProviderClassServer), std::optional<std::wstring>(machine_.installed(kProviderModule)));
    EXPECT_EQ(machine_default_value(kFilterClassServer), std::optional<std::wstring>(machine_.installed(kProviderModule)));
    EXPECT_EQ(machine_default_value(kProviderKey), std::optional<std::wstring>(L"KivRdp Credential Provider"));
    EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
    std::optional<ServiceState> state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    expect_service_answers();
    // The started service registered the event source; the uninstaller takes it away.
    EXPECT_TRUE(machine_default_value(kEventSourceKey));
    {
        UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
        ASSERT_TRUE(service);
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                          static_cast<DWORD>(buffer.size()), &needed));
        const auto* definition = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        EXPECT_EQ(std::wstring(definition->lpBinaryPathName), L"\"" + machine_.installed(kServiceProgram) + L"\"");
        EXPECT_EQ(definition->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(definition->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(std::wstring(definition->lpDisplayName), L"KIV-RDP native 2FA service");
        EXPECT_EQ(std::wstring(definition->lpServiceStartName), L"LocalSystem");
    }

    // An upgrade over the running installation, with the module held by another process.
    const DWORD first_pid = state->pid;
    HMODULE held = ::LoadLibraryW(machine_.installed(kProviderModule).c_str());
    ASSERT_NE(held, nullptr);
    run = install_from(next);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::wstring> backups = install_backups(machine_.install_dir());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].size() - backups[0].find_last_of(L'\\') - 1, 15u);  // YYYYMMDD-HHMMSS
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram}) {
        EXPECT_TRUE(same_file(backups[0] + L"\\" + name, first + L"\\" + name)) << wide_to_utf8(name);
        EXPECT_TRUE(same_file(machine_.installed(name), next + L"\\" + name)) << wide_to_utf8(name);
    }
    EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
    // Windows will not overwrite the loaded module: it was moved aside, to go at restart.
    const std::vector<std::wstring> aside = files_matching(machine_.install_dir(), L"*.old");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].rfind(machine_.installed(kProviderModule) + L".", 0), 0u) << wide_to_utf8(aside[0]);
    EXPECT_TRUE(same_file(aside[0], first + L"\\" + kProviderModule));
    state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(state->pid, first_pid);
    expect_service_answers();
    EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));

    // Upgrades that fail after the running service was stopped: one before a new service was
    // made (the new module cannot register), one after (the new service never answers, so it
    // is stopped again). Either way the earlier programs come back and the earlier service
    // answers again behind the filter that stayed on.
    struct FailedUpgrade {
        const char* label;
        const std::wstring& payload;
        std::string error;
    };
    const std::vector<FailedUpgrade> failed_upgrades = {
        {"module without registration entries", broken, "Credential Provider export missing"},
        {"service that never answers", silent, "native service did not pass the named-pipe health check"},
    };
    for (const FailedUpgrade& upgrade : failed_upgrades) {
        SCOPED_TRACE(upgrade.label);
        const DWORD earlier_pid = state->pid;
        run = install_from(upgrade.payload);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1u);
        EXPECT_EQ(run.err, "Install failed before filter activation: " + upgrade.error +
                               "\nThe earlier programs were put back and the earlier service was started again.\n");
        for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram}) {
            EXPECT_TRUE(same_file(machine_.installed(name), next + L"\\" + name)) << wide_to_utf8(name);
        }
        EXPECT_TRUE(same_file(install_backups(machine_.install_dir()).back() + L"\\" + kServiceProgram, next_service));
        state = service_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_NE(state->pid, earlier_pid);
        expect_service_answers();
        EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
        EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
    }
    ::FreeLibrary(held);

    // Uninstall with the installed uninstaller, no arguments: configuration and logs stay.
    test::write_file(machine_.data_dir() + L"\\logs.txt", "a log line\r\n");
    run = test::run_program(machine_.installed(kUninstallerProgram), {});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.out,
              "KIV-RDP native uninstall complete. Config and logs were kept unless --purge-data was supplied.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(machine_default_value(kFilterKey));
    EXPECT_FALSE(machine_default_value(kProviderKey));
    EXPECT_FALSE(machine_default_value(kProviderClassServer));
    EXPECT_FALSE(machine_default_value(kFilterClassServer));
    EXPECT_FALSE(machine_default_value(kEventSourceKey));
    EXPECT_FALSE(service_state());
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule}) {
        EXPECT_FALSE(exists(machine_.installed(name))) << wide_to_utf8(name);
    }
    EXPECT_TRUE(exists(machine_.installed(kUninstallerProgram)));
    EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
    EXPECT_EQ(read_file(machine_.data_dir() + L"\\logs.txt"), "a log line\r\n");
    const std::vector<std::wstring> uninstall_backups = files_matching(machine_.install_dir() + L"\\backup", L"uninstall-*");
    ASSERT_EQ(uninstall_backups.size(), 1u);
    const std::wstring& uninstall_backup = uninstall_backups[0];
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule}) {
        EXPECT_TRUE(same_file(uninstall_backup + L"\\" + name, next + L"\\" + name)) << wide_to_utf8(name);
    }

    // Installed again over the kept configuration, then uninstalled with purge.
    run = install_from(first);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
    expect_service_answers();
    run = test::run_program(program(L"KIV_EXE_KIVRDPINSTALLER"), {L"--uninstall", L"--purge-data"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_FALSE(service_state());
    EXPECT_FALSE(machine_default_value(kFilterKey));
    EXPECT_FALSE(exists(machine_.installed(L"config.json")));
    EXPECT_FALSE(exists(machine_.data_dir()));
    EXPECT_TRUE(exists(machine_.installed(kUninstallerProgram)));
    EXPECT_TRUE(exists(machine_.install_dir() + L"\\backup"));
}

}  // namespace
}  // namespace kiv::setup
