// What the setup program's own files share beyond setup.h.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "setup.h"

namespace kiv::setup {

// The four files a payload must hold.
inline constexpr const wchar_t* kPayloadFiles[] = {kServiceProgram, kAdminProgram, kProviderModule,
                                                   kUninstallerProgram};
// The programs installed under their own names (the module gets a name of its version).
inline constexpr const wchar_t* kPlainPrograms[] = {kServiceProgram, kAdminProgram, kUninstallerProgram};

bool is_elevated();
std::FILE* out_stream();
std::FILE* err_stream();
// The folder this program was started from; nothing when Windows does not say.
std::optional<std::wstring> program_folder();
std::wstring file_name_of(const std::wstring& path);  // after the last backslash or slash
bool file_exists(const std::wstring& path);
// Both files readable, of one size and one SHA-256.
bool same_content(const std::wstring& a, const std::wstring& b);

// Which entries of a folder a listing keeps.
enum class Entries { files, folders, both };
// The names in `folder` that match `pattern` ("." and ".." never), of the kind `kept`.
std::vector<std::wstring> names_matching(const std::wstring& folder, const std::wstring& pattern, Entries kept);

// Before an upgrade replaces the programs: stops the service when it runs and waits for
// it to report stopped (about 30 s at most). `was_running` tells whether there was
// anything to stop; false with an error text when it did not stop.
bool stop_running_service(bool& was_running, std::wstring& error);
// stop_running_service, then waits (about 30 s) for the service's process to exit: only
// then is its program free to be replaced, and the next health check meets a new process.
bool stop_service_process(std::wstring& error);
class TestOnlyScopedProcessExitWait : public ScopedOverride<DWORD> {
public:
    explicit TestOnlyScopedProcessExitWait(DWORD wait_ms);
};
// Starts the service as it is defined now; false when it is not installed or will not start.
bool start_existing_service();

// The service as the service control manager has it now.
struct ServiceFacts {
    bool exists = false;
    bool marked_for_delete = false;  // deleted while someone holds it: it cannot be used again
    bool running = false;
    DWORD process_id = 0;                   // while it runs
    DWORD start_type = SERVICE_AUTO_START;  // SERVICE_AUTO_START, SERVICE_DEMAND_START, ...
    std::wstring program;                   // the binary path without its quotes
};
ServiceFacts query_service();
std::wstring marked_for_delete_text();

// Windows writes registry changes to disk lazily, seconds later. A change that a later
// change relies on after a power cut (the service held on manual start before a program is
// replaced, the classes switched before it starts by itself again, the start type before
// the journal goes) is flushed first; a key anywhere in the hive flushes the hive.
void flush_machine_key(const std::wstring& path);

// Whether the service control manager starts a service of this start type at a restart
// without being asked.
inline bool starts_by_itself(DWORD start_type) { return start_type <= SERVICE_AUTO_START; }
// Changes only how the service starts.
bool set_service_start_type(DWORD start_type, std::wstring& error);
// While a run replaces the service program and switches the classes, the two are of
// different builds for a while: a restart then must not start the service by itself beside
// a logon tile of another build. A service that would is put on manual start (a service
// started by hand, or switched off, is left as it is).
bool hold_service_start(std::wstring& error);

// Each change a run makes to the machine (a file put in place, a class switched, a key, the
// service's definition, the journal) is reported here once it is made: where a run cut off
// by a power loss or a kill may stop.
void change_made(const std::wstring& what);
// What follows each change: tests stop a run there.
class TestOnlyScopedChangeObserver : public ScopedOverride<std::function<void(const std::wstring&)>> {
public:
    explicit TestOnlyScopedChangeObserver(std::function<void(const std::wstring&)> observer);
};

// The install journal: written before the first change of a run and removed when the run
// is over, so that the next run knows an interrupted one and can undo it.
struct Journal {
    std::wstring backup;  // this run's backup folder
    std::wstring module;  // the module the classes named before (empty: none)
    bool service_existed = false;
    bool service_running = false;
    // How it started before the run; the run holds it on manual start until the service
    // program and the classes are of one build again. A journal that does not say: automatic.
    DWORD service_start_type = SERVICE_AUTO_START;
    // Written by the MSI package's first step only: whether the filter was on before (the
    // package switches it off before it changes anything, the exe installer never does), and
    // whether this run made the configuration (so its first settings go with a failed run).
    bool filter_was_on = false;
    bool config_created = false;
    bool by_package = false;  // the package's rollback undoes only its own run
};
bool write_journal(const std::wstring& install_folder, const Journal& journal, std::wstring& error);
std::optional<Journal> read_journal(const std::wstring& install_folder);
void remove_journal(const std::wstring& install_folder);

// Brings back what the journal says was there before a run: the programs from its backups,
// the classes' module, the service's definition and whether it ran. Every claim is checked
// afterwards; the text says what was done, or what could not be brought back.
struct UndoReport {
    bool complete = false;
    std::wstring text;
};
UndoReport undo_installation(const std::wstring& install_folder, const Journal& journal);

// Runs `folder`'s service program with "--admin --config <config_path> init"; false when
// it could not be started, else its exit code in `exit_code`.
bool initialize_config(const std::wstring& folder, const std::wstring& config_path, DWORD& exit_code);
// The same program with "--admin --config <config_path> " and `words` (already checked: they
// go into a command line as they are).
bool run_service_admin(const std::wstring& folder, const std::wstring& config_path, const std::wstring& words,
                       DWORD& exit_code);

// Every provider module in `folder` but `live` goes: now, or at the next restart when a
// logon screen still holds it.
void remove_other_modules(const std::wstring& folder, const std::wstring& live);

// Deletes the configuration with every copy of it in `folder` and the logs there and in
// the data folder, then the data folder itself when nothing else is left in it.
void purge_data(const std::wstring& folder);

// The MSI package's upgrade code (setup/msi/KivRdp.wxs gives the same): every build of the
// package is one family, and the exe installer knows it by this code.
inline constexpr wchar_t kMsiUpgradeCode[] = L"{0B7D3C1E-5F4A-4C2B-9E61-7A2D4F8C3B10}";
// Windows Installer is running an installation now (any product).
bool msi_installation_running();
// The product code of the installed KivRdp package; empty when there is none.
std::wstring installed_msi_product();
// The exe installer's check, once it holds its own lock: false with the sentence that says
// what to run instead while the package or Windows Installer runs, or the package owns
// KivRdp here.
bool exe_installer_may_run(const std::wstring& folder, std::wstring& error);
// The uninstaller's: false while the package's run is in progress (or was interrupted).
bool exe_uninstaller_may_run(const std::wstring& folder, std::wstring& error);

// The version this setup program installs (the build's, set by setup/CMakeLists.txt).
inline constexpr wchar_t kProductVersion[] = KIV_PRODUCT_VERSION;
// The exe installer's entry in Apps & features and the administrator window's Start menu
// shortcut; written when an installation completes, removed by the uninstaller.
bool write_apps_entry(const std::wstring& folder, std::wstring& error);
void remove_apps_entry();

// Gives the installed service its failure actions: restart after 5 s, three times, the
// count reset after a day.
bool set_service_failure_actions(std::wstring& error);

}  // namespace kiv::setup
