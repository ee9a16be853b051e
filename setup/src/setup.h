// The setup program: installation and uninstallation of the four deliverables, the
// command line shared by the installer and the uninstaller builds, and the installer's
// self-test. Operations report failure as false plus an error text (UTF-16).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The service, class and key names and the access lists.
#include "kiv/product.h"
#include "kiv/scoped_override.h"

namespace kiv::setup {

inline constexpr wchar_t kServiceDisplayName[] = L"KIV-RDP native 2FA service";
inline constexpr wchar_t kServiceProgram[] = L"KivRdpAuthService.exe";
inline constexpr wchar_t kAdminProgram[] = L"KivRdpAdmin.exe";
inline constexpr wchar_t kProviderModule[] = L"KivRdpCredentialProvider.dll";
inline constexpr wchar_t kUninstallerProgram[] = L"KIVUnIstall.exe";
inline constexpr char kUsageLine[] =
    "KivRdpInstaller.exe --install [--payload <directory>] [--no-launch] | --uninstall [--purge-data] | --self-test";

// Files of the setup program's own in the install folder.
inline constexpr wchar_t kJournalName[] = L"install.journal";
inline constexpr wchar_t kStagingName[] = L"staging";  // "staging-<process id>" for each run
// Backup folders of earlier runs kept in backup\ (the newest ones; older ones are removed).
inline constexpr std::size_t kKeptBackups = 5;

enum class Build { installer, uninstaller };

// --- paths (the install and data folders are kiv::install_folder() and kiv::data_folder()) ---
std::wstring default_payload_folder();
std::wstring timestamp();  // local time, "YYYYMMDD-HHMMSS"
// `stem` when nothing has that name yet, else the first free of `stem`-02, -03, … -99: a
// second run within the same second keeps its backups apart from the first run's.
std::wstring unused_path(const std::wstring& stem);

// --- files ---
// The SHA-256 of a file in lower-case hexadecimal; empty when it cannot be read.
std::wstring file_sha256(const std::wstring& path);
// Writes `source` to `destination` without a moment of a half-written file at that name:
// the bytes go to a temporary name beside it, are flushed and checked against the source
// (size and hash), and only then replace the destination in one rename. A destination in
// use (a loaded module, a running program) is renamed aside first, to go at the next restart.
bool install_file(const std::wstring& source, const std::wstring& destination, std::wstring& error);
// Keeps a complete copy of `destination` in `backup_folder` (a refusal when that backup
// exists already), then install_file from `source`.
bool copy_file_with_backup(const std::wstring& source, const std::wstring& destination,
                           const std::wstring& backup_folder, std::wstring& error);
bool config_is_safe_to_migrate(const std::wstring& config_path, std::wstring& error);
bool set_default_reg_value(const std::wstring& key_path, const std::wstring& text, std::wstring& error);
// kConfigFileSddl put on the configuration file.
bool protect_config(const std::wstring& config_path, std::wstring& error);

// --- the COM registration of the two classes, written by the setup program itself ---
// The module the provider class names now (InprocServer32); empty when none.
std::wstring registered_module();
// Both classes' keys; InprocServer32's default value, written last, switches them to `module`.
bool register_classes(const std::wstring& module, std::wstring& error);
void unregister_classes();

// --- the service ---
void stop_delete_service();
// Creates the service when there is none, else updates its definition in place (starting
// as `start_type` says: SERVICE_AUTO_START once the classes name the module of the service
// program's build); then starts it. A service marked for deletion is a failure.
bool configure_start_service(const std::wstring& service_program, DWORD start_type, std::wstring& error);
bool pipe_health(std::wstring& error);

int install(const std::wstring& payload_folder, bool launch);

// The MSI package's steps: its custom actions run KIVUnIstall.exe with "--msi-<step>" and
// the step's options. The first settings are the package's public properties FAILCLOSED
// and TELEGRAMAPI, empty when not given.
struct MsiSettings {
    std::wstring fail_closed;   // "", "0" or "1"
    std::wstring telegram_api;  // "" or host:port
};
struct MsiStep {
    MsiSettings settings;
    std::wstring folder;  // the package's INSTALLDIR
    std::wstring phase;   // "immediate" or "deferred" (the one of two copies of a step that acts), "rollback"
};
bool valid_msi_settings(const MsiSettings& settings, std::wstring& error);
// The first step, before anything changes: the properties and INSTALLDIR checked, the
// installation lock taken, what is there recorded in the journal and backed up, the filter
// switched off and the service's process stopped. 0, or 1 with a line.
int msi_begin(const MsiStep& step);
// Scheduled as the rollback of the first step: brings back what the journal recorded, the
// filter too once the earlier service answers. Always 0.
int msi_rollback(const MsiStep& step);
// The data folder protected, the configuration initialised (with the first settings) when
// there is none and protected, the service's failure actions set. 0, or 1 with a line.
int msi_configure(const MsiSettings& settings);
// The exe installer's health check of the started service, answered by the installed
// program and not by one a restart is still to replace. 0, or 1 with a line.
int msi_health();
// The last step: the filter on, the journal gone. 0, or 1 with a line.
int msi_filter_on();
// The first step of a removal, and the rollback of msi_filter_on. 0, or 1 with a line.
int msi_filter_off(const MsiStep& step);
// The rollback of a removal's msi_filter_off: the filter on again once the service answers.
int msi_filter_restore();
// The configuration and the logs deleted, as "--uninstall --purge-data" does. 0.
int msi_purge();
int uninstall(bool purge);
int run_self_test();

// Removes all but the newest kKeptBackups folders in `backup_root`, by when each was made
// (folders made at one tick by their names' time stamps, "uninstall-" ignored); `keep`
// (the backup of the run that prunes) is never removed.
void prune_backups(const std::wstring& backup_root, const std::wstring& keep);

// --- the command line ---
struct Command {
    enum class Kind {
        usage,
        install,
        uninstall,
        self_test,
        msi_begin,
        msi_rollback,
        msi_configure,
        msi_health,
        msi_filter_on,
        msi_filter_off,
        msi_filter_restore,
        msi_purge
    } kind = Kind::usage;
    std::wstring payload;
    MsiStep msi;
    bool launch = true;
    bool purge = false;
};
Command parse_command_line(const std::vector<std::wstring>& arguments, Build build);
int run(const std::vector<std::wstring>& arguments, Build build);

// --- seams for tests (each scoped: the replaced behaviour comes back at the end) ---

// Whether the process token is elevated. Wine reports every token as elevated.
class TestOnlyScopedElevationCheck : public ScopedOverride<std::function<bool()>> {
public:
    explicit TestOnlyScopedElevationCheck(std::function<bool()> check);
};

// Where the program's progress and error lines go.
class TestOnlyScopedOutput {
public:
    TestOnlyScopedOutput(std::FILE* out, std::FILE* err);

private:
    ScopedOverride<std::FILE*> out_;
    ScopedOverride<std::FILE*> err_;
};

// One health-check attempt's exchange and the pause between attempts.
struct HealthReply {
    bool answered = false;  // the request was written and an answer line came back
    std::string text;
};
class TestOnlyScopedHealthProbe {
public:
    TestOnlyScopedHealthProbe(std::function<HealthReply()> exchange, std::function<void(DWORD)> pause);

private:
    ScopedOverride<std::function<HealthReply()>> exchange_;
    ScopedOverride<std::function<void(DWORD)>> pause_;
};

// How the configuration file's access list reaches Windows (SetFileSecurityW); a Win32
// error code back. Wine does not keep access lists on disk, so tests look at what is handed over.
struct FileSecurity {
    std::function<DWORD(const std::wstring& file, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor)>
        protect_file;
};
class TestOnlyScopedFileSecurity : public ScopedOverride<FileSecurity> {
public:
    explicit TestOnlyScopedFileSecurity(FileSecurity security);
};

}  // namespace kiv::setup
