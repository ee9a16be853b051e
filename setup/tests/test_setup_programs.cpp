// The installer and uninstaller builds run as programs against this prefix's service
// control manager and registry: the refusals that change nothing, and a whole life of an
// installation (install, upgrade over the running service while another program holds the
// service and the module, failed upgrades that bring the earlier installation back whether
// its service ran or not, kills at every step, uninstall without the module, purge).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install_lock.h"
#include "installation_test_support.h"
#include "kiv/machine_folders.h"
#include "setup.h"
#include "setup_internal.h"
#include "setup_test_support.h"
#include "kiv/text.h"

namespace kiv::setup {
namespace {

using test::exists;
using test::machine_default_value;
using test::PrivateMachine;
using test::read_file;
using namespace programs;

class SetupPrograms : public Installation {};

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
    for (const std::string& legacy :
         {std::string("KIVRDP_CONFIG_V1:ENCv1:c2VjcmV0"), std::string("\xEF\xBB\xBFKIVRDP_CONFIG_V1:ENCv1:c2VjcmV0")}) {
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
              "Install failed before filter activation: native service did not pass the named-pipe health check\n"
              "Nothing of this installation was left registered: no provider and no service.\n");
    EXPECT_EQ(run.out, "");
    // Nothing was there before, so nothing of the failed run stays registered.
    EXPECT_FALSE(machine_default_value(kProviderKey));
    EXPECT_FALSE(machine_default_value(kProviderClassServer));
    EXPECT_FALSE(machine_default_value(kFilterClassServer));
    EXPECT_FALSE(service_state());
    EXPECT_FALSE(machine_default_value(kFilterKey));
    EXPECT_FALSE(exists(machine_.installed(kJournalName)));
    EXPECT_EQ(files_matching(machine_.install_dir(), L"staging*"), std::vector<std::wstring>{});
}

// Payloads refused before anything is stopped or replaced: one the installer does not know
// (the real installer and a service program that is not the one it was built with), a
// module without its entries, a service program that fails its own self-test.
TEST_F(SetupPrograms, PayloadThatFailsItsChecksChangesNothing) {
    const std::wstring first = make_payload(L"first");
    test::ProgramRun run = install_from(first);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    const std::optional<ServiceState> before = service_state();
    ASSERT_TRUE(before);
    const std::optional<std::wstring> module = machine_default_value(kProviderClassServer);

    struct Refused {
        const char* label;
        std::wstring payload;
        const wchar_t* installer;
        std::string error;
    };
    const std::vector<Refused> cases = {
        {"service unknown to the installer", make_payload(L"next", {{kServiceProgram, program(L"KIV_NEXT_SERVICE")}}),
         L"KIV_EXE_KIVRDPINSTALLER", "payload file does not match this installer: KivRdpAuthService.exe"},
        {"module without its entries",
         make_payload(L"broken", {{kProviderModule, program(L"KIV_EXE_KIVRDP_PROVIDER_WITHOUT_EXPORTS")}}),
         L"KIV_EXE_KIVRDP_TEST_INSTALLER", "Credential Provider export missing"},
        {"service program that is not the service",
         make_payload(L"swapped", {{kServiceProgram, program(L"KIV_EXE_KIVRDP_SILENT_SERVICE")}}),
         L"KIV_EXE_KIVRDPINSTALLER", "payload file does not match this installer: KivRdpAuthService.exe"},
        {"uninstaller build", first, L"KIV_EXE_KIVUNISTALL",
         "this program carries no payload hashes; install with KivRdpInstaller.exe"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.label);
        run = install_from(c.payload, c.installer);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1u);
        EXPECT_EQ(run.err, "Preflight failed: " + c.error + "\n");
        const std::optional<ServiceState> now = service_state();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->pid, before->pid) << "the running service was not touched";
        EXPECT_TRUE(same_file(machine_.installed(kServiceProgram), first + L"\\" + kServiceProgram));
        EXPECT_EQ(machine_default_value(kProviderClassServer), module);
        EXPECT_FALSE(exists(machine_.install_dir() + L"\\backup"));
        EXPECT_EQ(files_matching(machine_.install_dir(), L"staging*"), std::vector<std::wstring>{});
    }
}

// A fresh installation refused by its checks leaves no trace: no install folder, no lock
// file, no data folder.
TEST_F(SetupPrograms, RefusedFreshInstallationLeavesNothing) {
    const std::wstring payload =
        make_payload(L"broken", {{kProviderModule, program(L"KIV_EXE_KIVRDP_PROVIDER_WITHOUT_EXPORTS")}});
    const test::ProgramRun run = install_from(payload);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, "Preflight failed: Credential Provider export missing\n");
    EXPECT_FALSE(exists(machine_.install_dir())) << "left: " << wide_to_utf8(machine_.installed(kInstallLockName));
    EXPECT_FALSE(exists(machine_.data_dir()));
    EXPECT_FALSE(service_state());
    EXPECT_FALSE(apps_entry_text(L"DisplayName"));
}

// Backup folders named ahead of the clock were made before this run: the backup this run
// makes is the newest one, and pruning keeps it.
TEST_F(SetupPrograms, PruningKeepsTheBackupOfTheRunThatPrunes) {
    const std::wstring first = make_payload(L"first");
    const std::wstring next = make_next_payload();
    test::ProgramRun run = install_from(first);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    for (int n = 1; n <= static_cast<int>(kKeptBackups); ++n) {
        kiv::ensure_directory(machine_.install_dir() + L"\\backup\\20990101-00000" + std::to_wstring(n));
    }
    run = install_from(next);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    const std::vector<std::wstring> backups = install_backups(machine_.install_dir());
    const auto ours = std::find_if(backups.begin(), backups.end(), [](const std::wstring& path) {
        return path.find(L"\\backup\\2099") == std::wstring::npos;
    });
    ASSERT_NE(ours, backups.end()) << "the upgrade's own backup was pruned";
    EXPECT_TRUE(same_file(*ours + L"\\" + kServiceProgram, first + L"\\" + kServiceProgram));
    EXPECT_EQ(backups.size(), kKeptBackups);
}

TEST_F(SetupPrograms, InstallUpgradeFailedUpgradeUninstallAndPurge) {
    const std::wstring first = make_payload(L"first");
    const std::wstring next_service = program(L"KIV_NEXT_SERVICE");
    const std::wstring next =
        make_payload(L"next", {{kServiceProgram, next_service}, {kProviderModule, program(L"KIV_NEXT_MODULE")}});
    // With the earlier module again: the undo has to switch the classes back as well.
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
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
        EXPECT_TRUE(same_file(machine_.installed(name), first + L"\\" + name)) << wide_to_utf8(name);
    }
    // The module lives under a name of its own version, and both classes name it.
    const std::wstring module = registered_module_path();
    EXPECT_EQ(module.rfind(machine_.installed(L"KivRdpCredentialProvider-"), 0), 0u) << wide_to_utf8(module);
    EXPECT_TRUE(same_file(module, first + L"\\" + kProviderModule));
    EXPECT_EQ(machine_default_value(kFilterClassServer), std::optional<std::wstring>(module));
    EXPECT_FALSE(exists(machine_.installed(kProviderModule)));
    EXPECT_FALSE(exists(machine_.install_dir() + L"\\backup"));
    EXPECT_FALSE(exists(machine_.installed(kJournalName)));
    EXPECT_EQ(files_matching(machine_.install_dir(), L"staging*"), std::vector<std::wstring>{});
    const std::string config = read_file(machine_.installed(L"config.json"));
    EXPECT_EQ(config.rfind("KIVRDP_CONFIG_V1:ENCdpapi:", 0), 0u) << config;
    EXPECT_EQ(machine_default_value(kProviderKey), std::optional<std::wstring>(L"KivRdp Credential Provider"));
    EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
    std::optional<ServiceState> state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    expect_service_answers();
    // The started service registered the event source; the uninstaller takes it away.
    EXPECT_TRUE(machine_default_value(kEventSourceKey));
    expect_definition(machine_.installed(kServiceProgram));
    // Listed in Apps & features with what it takes to remove it, and in the Start menu.
    const std::wstring uninstall_command = L"\"" + machine_.installed(kUninstallerProgram) + L"\" --uninstall";
    EXPECT_EQ(apps_entry_text(L"DisplayName"), std::optional<std::wstring>(L"KivRdp"));
    EXPECT_EQ(apps_entry_text(L"DisplayVersion"), std::optional<std::wstring>(kProductVersion));
    EXPECT_EQ(apps_entry_text(L"Publisher"), std::optional<std::wstring>(L"KivRdp"));
    EXPECT_EQ(apps_entry_text(L"UninstallString"), std::optional<std::wstring>(uninstall_command));
    EXPECT_EQ(apps_entry_text(L"QuietUninstallString"), std::optional<std::wstring>(uninstall_command));
    EXPECT_GT(apps_entry_number(L"EstimatedSize"), 1000u) << "KiB of the programs";
    EXPECT_TRUE(exists(start_menu_shortcut())) << wide_to_utf8(start_menu_shortcut());

    // An upgrade over the running installation while another program holds the service
    // open (the Services console, a monitoring agent) and the module loaded (a logon screen).
    const DWORD first_pid = state->pid;
    HMODULE held = ::LoadLibraryW(module.c_str());
    ASSERT_NE(held, nullptr);
    {
        UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        UniqueServiceHandle holder(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
        ASSERT_TRUE(holder);
        run = install_from(next);
    }
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::wstring> backups = install_backups(machine_.install_dir());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].size() - backups[0].find_last_of(L'\\') - 1, 15u);  // YYYYMMDD-HHMMSS
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
        EXPECT_TRUE(same_file(backups[0] + L"\\" + name, first + L"\\" + name)) << wide_to_utf8(name);
        EXPECT_TRUE(same_file(machine_.installed(name), next + L"\\" + name)) << wide_to_utf8(name);
    }
    EXPECT_TRUE(same_file(backups[0] + L"\\" + setup::file_name_of(module), first + L"\\" + kProviderModule));
    // The new module under a name of its own; the one the other process holds was never
    // written, and goes (now or at the next restart) only after the classes moved on.
    const std::wstring next_module = registered_module_path();
    EXPECT_NE(next_module, module);
    EXPECT_EQ(next_module.rfind(machine_.installed(L"KivRdpCredentialProvider-"), 0), 0u) << wide_to_utf8(next_module);
    EXPECT_TRUE(same_file(next_module, next + L"\\" + kProviderModule));
    EXPECT_EQ(machine_default_value(kFilterClassServer), std::optional<std::wstring>(next_module));
    if (exists(module)) {
        EXPECT_TRUE(same_file(module, first + L"\\" + kProviderModule));
    }
    EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
    state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(state->pid, first_pid);
    expect_service_answers();
    expect_definition(machine_.installed(kServiceProgram));
    EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
    ::FreeLibrary(held);

    // Upgrades whose new service never answers, after the earlier service was stopped by the
    // installer, or by hand before the run. Either way the earlier programs come back, the
    // service runs again exactly when it ran before, and the filter stays on.
    for (const bool ran_before : {true, false}) {
        SCOPED_TRACE(ran_before ? "service running before" : "service stopped by hand before");
        if (!ran_before) stop_service();
        run = install_from(silent);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1u);
        EXPECT_EQ(run.err,
                  "Install failed before filter activation: native service did not pass the named-pipe health check\n" +
                      std::string(
                          ran_before ? "The earlier programs were put back and the earlier service was started again.\n"
                                     : "The earlier programs were put back; the earlier service was stopped "
                                       "before and stays stopped.\n"));
        for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
            EXPECT_TRUE(same_file(machine_.installed(name), next + L"\\" + name)) << wide_to_utf8(name);
        }
        EXPECT_TRUE(same_file(install_backups(machine_.install_dir()).back() + L"\\" + kServiceProgram, next_service));
        EXPECT_EQ(registered_module_path(), next_module);
        EXPECT_TRUE(same_file(next_module, next + L"\\" + kProviderModule));
        state = service_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, static_cast<DWORD>(ran_before ? SERVICE_RUNNING : SERVICE_STOPPED));
        expect_definition(machine_.installed(kServiceProgram));
        if (ran_before) expect_service_answers();
        EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
        EXPECT_EQ(machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
        EXPECT_FALSE(exists(machine_.installed(kJournalName)));
    }

    // Enough upgrades to pass the number of backups kept: the newest five stay.
    for (int upgrade = 0; upgrade < 4; ++upgrade) {
        run = install_from(upgrade % 2 ? next : first);
        ASSERT_EQ(run.exit_code, 0u) << run.err;
    }
    backups = install_backups(machine_.install_dir());
    EXPECT_EQ(backups.size(), kKeptBackups);

    // Uninstall with the installed uninstaller, no arguments, with the module gone: the
    // class keys go all the same, configuration and logs stay.
    ASSERT_TRUE(::DeleteFileW(registered_module_path().c_str()));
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
    EXPECT_FALSE(apps_entry_text(L"DisplayName"));
    EXPECT_FALSE(exists(start_menu_shortcut()));
    EXPECT_FALSE(service_state());
    EXPECT_EQ(files_matching(machine_.install_dir(), L"*.dll"), std::vector<std::wstring>{});
    for (const wchar_t* name : {kServiceProgram, kAdminProgram}) {
        EXPECT_FALSE(exists(machine_.installed(name))) << wide_to_utf8(name);
    }
    EXPECT_TRUE(exists(machine_.installed(kUninstallerProgram)));
    EXPECT_EQ(read_file(machine_.installed(L"config.json")), config);
    // Kept as it was; the service, logging to the machine's data folder, adds its stop line.
    EXPECT_THAT(read_file(machine_.data_dir() + L"\\logs.txt"), ::testing::StartsWith("a log line\r\n"));
    const std::vector<std::wstring> uninstall_backups =
        files_matching(machine_.install_dir() + L"\\backup", L"uninstall-*");
    ASSERT_EQ(uninstall_backups.size(), 1u);
    for (const wchar_t* name : {kServiceProgram, kAdminProgram}) {
        EXPECT_TRUE(same_file(uninstall_backups[0] + L"\\" + name, next + L"\\" + name)) << wide_to_utf8(name);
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
    EXPECT_FALSE(exists(machine_.install_dir() + L"\\backup"));
}

// A service that someone deleted while a program still holds it stays "marked for
// deletion" until that program lets go: it can be neither updated nor created again. The
// upgrade says so, and claims to have brought the earlier service back only when it runs.
TEST_F(SetupPrograms, ServiceMarkedForDeletionFailsClearly) {
    const std::wstring first = make_payload(L"first");
    test::ProgramRun run = install_from(first);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle holder(::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_QUERY_STATUS));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(::DeleteService(holder.get()));

    run = install_from(first);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_THAT(run.err, ::testing::HasSubstr(": the native service is marked for deletion"));
    // What the undo says is what is: Windows refuses to start a service marked for deletion
    // (the undo then says it is incomplete); Wine starts it until the holder lets go.
    const std::optional<ServiceState> state = service_state();
    const bool claims_running = run.err.find("started again") != std::string::npos;
    EXPECT_EQ(claims_running, state && state->state == SERVICE_RUNNING) << run.err;
    EXPECT_EQ(!claims_running, run.err.find("\nUndo incomplete: ") != std::string::npos) << run.err;
    // The programs are complete and the module registered: once the holder lets go, the
    // next run can make the service again.
    EXPECT_TRUE(same_file(machine_.installed(kServiceProgram), first + L"\\" + kServiceProgram));
    EXPECT_TRUE(same_file(registered_module_path(), first + L"\\" + kProviderModule));
    holder.reset();
    manager.reset();
    run = install_from(first);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    expect_service_answers();
}

// The package's last step, over an exe installation its first step took over: the service
// held on manual start, the filter off, the journal the package's. Windows refuses to put the
// start type back (the service is marked for deletion), so the step fails and is rolled back:
// it must not have switched the filter on or taken away the exe installation's Apps entry
// first, for the rollback brings neither back.
TEST_F(SetupPrograms, ARefusedStartTypeFailsThePackagesLastStepBeforeAnyOtherChange) {
    const test::ProgramRun installed = install_from(make_payload(L"first"));
    ASSERT_EQ(installed.exit_code, 0u) << installed.err;
    ASSERT_TRUE(apps_entry_text(L"DisplayName"));
    const LSTATUS off = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    ASSERT_TRUE(off == ERROR_SUCCESS || off == ERROR_FILE_NOT_FOUND) << off;
    std::wstring error;
    ASSERT_TRUE(set_service_start_type(SERVICE_DEMAND_START, error)) << wide_to_utf8(error);
    Journal journal;
    journal.by_package = true;
    journal.filter_was_on = true;
    journal.service_existed = true;
    journal.service_running = true;
    journal.service_start_type = SERVICE_AUTO_START;
    ASSERT_TRUE(write_journal(machine_.install_dir(), journal, error)) << wide_to_utf8(error);
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle holder(::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_QUERY_STATUS));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(::DeleteService(holder.get()));

    const test::ProgramRun last = test::run_program(machine_.installed(kUninstallerProgram), {L"--msi-filter-on"});
    ASSERT_TRUE(last.finished);
    EXPECT_EQ(last.exit_code, 1u) << last.err;
    EXPECT_THAT(last.err, ::testing::HasSubstr("Install failed: ")) << last.err;
    EXPECT_FALSE(machine_default_value(kFilterKey)) << "the filter went on before the step failed";
    EXPECT_TRUE(apps_entry_text(L"DisplayName")) << "the exe installation lost its Apps entry";
    EXPECT_TRUE(exists(machine_.installed(kJournalName))) << "the rollback has no journal to undo by";

    // The engine's rollback is the package test's to follow; here the journal goes with it, and
    // once the holder lets go the exe installer makes the service again.
    ASSERT_TRUE(::DeleteFileW(machine_.installed(kJournalName).c_str()));
    holder.reset();
    manager.reset();
    const test::ProgramRun again = install_from(make_payload(L"again"));
    ASSERT_EQ(again.exit_code, 0u) << again.err;
    expect_service_answers();
}

// The names of everything in the install folder and below it, right now.
std::vector<std::wstring> folder_names(const std::wstring& folder) {
    std::vector<std::wstring> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(std::filesystem::path(folder), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        names.push_back(it->path().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An upgrade killed (as by a power cut) at the n-th change of the install folder it is seen
// to make, for a bounded run of n: a file appearing (a program's temporary copy starting to
// grow, a backup, the journal, the staged payload) or going (renamed into place). After every kill
// each program under its installed name, and the module the classes name, is complete and
// byte for byte the earlier or the new payload's; the next run undoes what the killed one
// left and the last one completes. The kill lands wherever the run has got to by the time
// the change is seen, registry writes included.
TEST_F(SetupPrograms, KilledAtAnyFileChangeLeavesEveryProgramComplete) {
    const std::wstring first = make_payload(L"first");
    const std::wstring next = make_next_payload();
    test::ProgramRun run = install_from(first);
    ASSERT_EQ(run.exit_code, 0u) << run.err;

    auto expect_complete = [&](int kill_point) {
        SCOPED_TRACE(kill_point);
        for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
            const std::wstring installed = machine_.installed(name);
            EXPECT_TRUE(same_file(installed, first + L"\\" + name) || same_file(installed, next + L"\\" + name))
                << wide_to_utf8(name);
        }
        // Each class on its own: the two are written one after the other, and a kill can land
        // between them (what a restart would then start is test_setup_interrupted's).
        for (const std::wstring& module :
             {registered_module_path(), machine_default_value(kFilterClassServer).value_or(L"")}) {
            EXPECT_TRUE(same_file(module, first + L"\\" + kProviderModule) ||
                        same_file(module, next + L"\\" + kProviderModule))
                << wide_to_utf8(module);
        }
        const std::optional<ServiceState> state = service_state();
        EXPECT_TRUE(state) << "the service is defined";
    };

    const std::wstring installer = program(L"KIV_EXE_KIVRDP_TEST_INSTALLER");
    constexpr int kKillPoints = 40;  // bounded; each killed run first undoes the one killed before it
    bool completed = false;
    for (int kill_point = 1; kill_point <= kKillPoints && !completed; ++kill_point) {
        wait_for_next_second();
        std::wstring command =
            L"\"" + installer + L"\" --install --no-launch --payload \"" + (kill_point % 2 ? next : first) + L"\"";
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const std::wstring output = machine_.dir() + L"\\killed-run-output.txt";
        UniqueFile nul(::CreateFileW(output.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(::CreateProcessW(installer.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &process));
        UniqueHandle process_handle(process.hProcess);
        UniqueHandle thread_handle(process.hThread);
        auto seen = folder_names(machine_.install_dir());
        int changes = 0;
        for (;;) {
            if (::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
                completed = true;  // it finished before the kill point: every later point is past the end
                break;
            }
            auto now = folder_names(machine_.install_dir());
            if (now != seen) {
                seen = std::move(now);
                if (++changes == kill_point) {
                    ::TerminateProcess(process.hProcess, 9);
                    break;
                }
            }
            ::SwitchToThread();
        }
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exit_code = 0;
        ::GetExitCodeProcess(process.hProcess, &exit_code);
        nul.reset();
        if (completed) {
            EXPECT_EQ(exit_code, 0u) << read_file(output);
        }
        expect_complete(kill_point);
    }

    // A run after the last kill undoes what that one left and installs the payload whole.
    run = install_from(next);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
        EXPECT_TRUE(same_file(machine_.installed(name), next + L"\\" + name)) << wide_to_utf8(name);
    }
    EXPECT_TRUE(same_file(registered_module_path(), next + L"\\" + kProviderModule));
    EXPECT_EQ(machine_default_value(kFilterClassServer), std::optional<std::wstring>(registered_module_path()));
    EXPECT_FALSE(exists(machine_.installed(kJournalName)));
    EXPECT_EQ(files_matching(machine_.install_dir(), L"staging*"), std::vector<std::wstring>{});
    const std::optional<ServiceState> state = service_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
    expect_service_answers();
}

// An installer started from a Downloads folder where someone left DLLs named like system
// ones. Wine is told (its per-program DLL overrides) to prefer a DLL found beside the
// program over its own, as Windows' search order does for DLLs that are not KnownDLLs. The service program, which
// imports two of them, shows that a planted DLL is loaded when a program imports it; the installer loads none, neither
// before wmain nor later, through a whole installation. (Wine's own advapi32 loads version.dll by the ordinary search,
// so a planted one would be taken there; on Windows the dependencies of KnownDLLs come from System32. The names here
// are the ones this program's own imports and loads could reach.)
TEST_F(SetupPrograms, NothingPlantedBesideTheInstallerIsLoaded) {
    const std::wstring downloads = machine_.dir() + L"\\downloads";
    ASSERT_TRUE(::CreateDirectoryW(downloads.c_str(), nullptr));
    make_payload(L"downloads\\payload");
    const std::wstring package = program(L"KIV_PACKAGE_DIR");
    ASSERT_TRUE(::CopyFileW((package + L"\\KivRdpInstaller.exe").c_str(),
                            (downloads + L"\\KivRdpInstaller.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((package + L"\\payload\\" + kServiceProgram).c_str(),
                            (downloads + L"\\" + kServiceProgram).c_str(), FALSE));
    const std::vector<std::wstring> planted = {L"crypt32.dll", L"bcrypt.dll"};
    for (const std::wstring& name : planted) {
        ASSERT_TRUE(
            ::CopyFileW(program(L"KIV_EXE_KIVRDP_PLANTED_DLL").c_str(), (downloads + L"\\" + name).c_str(), FALSE));
    }
    // Wine's per-program DLL overrides, for the life of the test.
    struct NativeFirst {
        std::wstring key;
        NativeFirst(const wchar_t* program_name, const std::vector<std::wstring>& dlls)
            : key(std::wstring(L"Software\\Wine\\AppDefaults\\") + program_name) {
            for (const std::wstring& dll : dlls) {
                const std::wstring name = dll.substr(0, dll.find(L'.'));
                ::RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str(), name.c_str(), REG_SZ,
                                  L"native,builtin", sizeof L"native,builtin");
            }
        }
        ~NativeFirst() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    };
    const NativeFirst installer_overrides(L"KivRdpInstaller.exe", planted);
    const NativeFirst service_overrides(kServiceProgram, planted);

    struct Run {
        const char* label;
        std::wstring program;
        std::vector<std::wstring> arguments;
        std::vector<std::wstring> loaded;  // planted DLLs the run loads
    };
    const std::vector<Run> runs = {
        {"a program that imports them",
         downloads + L"\\" + kServiceProgram,
         {L"--self-test"},
         {L"crypt32.dll", L"bcrypt.dll"}},
        {"the installer", downloads + L"\\KivRdpInstaller.exe", {L"--install", L"--no-launch"}, {}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.label);
        for (const std::wstring& name : planted) ::DeleteFileW((downloads + L"\\" + name + L".loaded").c_str());
        wait_for_next_second();
        const test::ProgramRun run = test::run_program(r.program, r.arguments);
        ASSERT_TRUE(run.finished);
        // A program running on planted DLLs may fail any way it likes.
        if (r.loaded.empty()) {
            EXPECT_EQ(run.exit_code, 0u) << run.err;
        }
        for (const std::wstring& name : planted) {
            const bool loaded = std::find(r.loaded.begin(), r.loaded.end(), name) != r.loaded.end();
            EXPECT_EQ(exists(downloads + L"\\" + name + L".loaded"), loaded) << wide_to_utf8(name);
        }
    }
    expect_service_answers();
}

}  // namespace
}  // namespace kiv::setup
