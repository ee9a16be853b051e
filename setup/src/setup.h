// The setup program: installation and uninstallation of the four deliverables, the
// command line shared by the installer and the uninstaller builds, and the installer's
// self-test. Operations report failure as false plus an error text (UTF-16).
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kiv::setup {

inline constexpr wchar_t kServiceName[] = L"KivRdpAuthService";
inline constexpr wchar_t kServiceDisplayName[] = L"KIV-RDP native 2FA service";
inline constexpr wchar_t kProviderClsid[] = L"{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}";
inline constexpr wchar_t kFilterClsid[] = L"{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}";
inline constexpr wchar_t kProviderKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    L"{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}";
inline constexpr wchar_t kFilterKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\"
    L"{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}";
inline constexpr wchar_t kServiceProgram[] = L"KivRdpAuthService.exe";
inline constexpr wchar_t kAdminProgram[] = L"KivRdpAdmin.exe";
inline constexpr wchar_t kProviderModule[] = L"KivRdpCredentialProvider.dll";
inline constexpr wchar_t kUninstallerProgram[] = L"KIVUnIstall.exe";
inline constexpr char kHealthRequest[] = "{\"action\":\"GetPolicy\",\"username\":\"installer-health\",\"groups\":[]}\n";
inline constexpr char kUsageLine[] =
    "KivRdpInstaller.exe --install [--payload <directory>] [--no-launch] | --uninstall [--purge-data] | --self-test";

// The configuration file: SYSTEM and Administrators only, nothing inherited.
inline constexpr wchar_t kConfigSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The data folder (logs): owned by Administrators; SYSTEM and Administrators full
// control, Users read, for the folder and everything created in it; nothing inherited.
inline constexpr wchar_t kDataFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

enum class Build { installer, uninstaller };

// --- paths ---
std::wstring install_folder();  // %ProgramFiles%\KivRdp (or C:\Program Files\KivRdp)
std::wstring data_folder();     // %ProgramData%\KivRdp (or C:\ProgramData\KivRdp)
std::wstring default_payload_folder();
std::wstring timestamp();  // local time, "YYYYMMDD-HHMMSS"
// `stem` when nothing has that name yet, else the first free of `stem`-02, -03, … -99: a
// second run within the same second keeps its backups apart from the first run's.
std::wstring unused_path(const std::wstring& stem);
// ensure_directory is the service's (config_store.h): one walk of the path for both.

// --- operations shared by installation and uninstallation ---
bool copy_file_with_backup(const std::wstring& source, const std::wstring& destination, const std::wstring& backup_folder,
                           std::wstring& error);
bool config_is_safe_to_migrate(const std::wstring& config_path, std::wstring& error);
bool invoke_registration(const std::wstring& module_path, bool do_register, std::wstring& error);
bool set_default_reg_value(const std::wstring& key_path, const std::wstring& text, std::wstring& error);
void stop_delete_service();
bool create_start_service(const std::wstring& service_program, std::wstring& error);
bool pipe_health(std::wstring& error);
// The data folder created, or taken over when it exists, with kDataFolderSddl.
bool protect_data_folder(const std::wstring& folder, std::wstring& error);
// kConfigSddl put on the configuration file.
bool protect_config(const std::wstring& config_path, std::wstring& error);

int install(const std::wstring& payload_folder, bool launch);

// The MSI package's steps (its deferred custom actions run the installed uninstaller
// with "--msi-configure", "--msi-health" and "--msi-purge"). The first settings are the
// package's public properties FAILCLOSED and TELEGRAMAPI, empty when not given.
struct MsiSettings {
    std::wstring fail_closed;   // "", "0" or "1"
    std::wstring telegram_api;  // "" or host:port
};
bool valid_msi_settings(const MsiSettings& settings, std::wstring& error);
// The data folder protected, the configuration initialised (with the first settings) when
// there is none and protected, the service's failure actions set. 0, or 1 with a line.
int msi_configure(const MsiSettings& settings);
// The exe installer's health check of the started service. 0, or 1 with a line.
int msi_health();
// The configuration and the logs deleted, as "--uninstall --purge-data" does. 0.
int msi_purge();
int uninstall(bool purge);
int run_self_test();

// --- the command line ---
struct Command {
    enum class Kind { usage, install, uninstall, self_test, msi_configure, msi_health, msi_purge } kind = Kind::usage;
    std::wstring payload;
    MsiSettings msi;
    bool launch = true;
    bool purge = false;
};
Command parse_command_line(const std::vector<std::wstring>& arguments, Build build);
int run(const std::vector<std::wstring>& arguments, Build build);

// --- seams for tests (each scoped: the replaced behaviour comes back at the end) ---

// Whether the process token is elevated. Wine reports every token as elevated.
class ScopedElevationCheck {
public:
    explicit ScopedElevationCheck(std::function<bool()> check);
    ~ScopedElevationCheck();
    ScopedElevationCheck(const ScopedElevationCheck&) = delete;
    ScopedElevationCheck& operator=(const ScopedElevationCheck&) = delete;

private:
    std::function<bool()> previous_;
};

// Where the program's progress and error lines go.
class ScopedOutput {
public:
    ScopedOutput(std::FILE* out, std::FILE* err);
    ~ScopedOutput();
    ScopedOutput(const ScopedOutput&) = delete;
    ScopedOutput& operator=(const ScopedOutput&) = delete;

private:
    std::FILE* previous_out_;
    std::FILE* previous_err_;
};

// One health-check attempt's exchange and the pause between attempts.
struct HealthReply {
    bool answered = false;  // the request was written and an answer line came back
    std::string text;
};
class ScopedHealthProbe {
public:
    ScopedHealthProbe(std::function<HealthReply()> exchange, std::function<void(DWORD)> pause);
    ~ScopedHealthProbe();
    ScopedHealthProbe(const ScopedHealthProbe&) = delete;
    ScopedHealthProbe& operator=(const ScopedHealthProbe&) = delete;

private:
    std::function<HealthReply()> previous_exchange_;
    std::function<void(DWORD)> previous_pause_;
};

// How access lists reach Windows: the configuration file's (SetFileSecurityW) and the data
// folder's owner and list (SetNamedSecurityInfoW, which also hands inheritable entries down
// to what the folder holds). Both give a Win32 error code back. Wine does not keep access
// lists on disk, so tests look at what is handed over.
struct FileSecurity {
    std::function<DWORD(const std::wstring& file, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor)>
        protect_file;
    std::function<DWORD(const std::wstring& folder, SECURITY_INFORMATION what, PSID owner, PACL dacl)> protect_folder;
};
class ScopedFileSecurity {
public:
    explicit ScopedFileSecurity(FileSecurity security);
    ~ScopedFileSecurity();
    ScopedFileSecurity(const ScopedFileSecurity&) = delete;
    ScopedFileSecurity& operator=(const ScopedFileSecurity&) = delete;

private:
    FileSecurity previous_;
};

}  // namespace kiv::setup
