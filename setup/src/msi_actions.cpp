// What the MSI package asks of the setup program: its custom actions run KIVUnIstall.exe
// as SYSTEM with one of these commands, so that the package and the exe installer share one
// routine for each step the MSI tables cannot do safely. The package is one transaction:
// its first step records what is there (the exe installer's journal and backups) and
// switches the filter off; its last step switches the filter on; a failure in between
// brings back what the journal recorded.
#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "install_lock.h"
#include "kiv/bot_api_endpoint.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "kiv/wine.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

int fail(const std::wstring& text) {
    std::fwprintf(err_stream(), L"%ls\n", text.c_str());
    std::fflush(err_stream());
    return 1;
}

// The folder of this program: the package installs it beside the others.
std::wstring own_folder() {
    const std::optional<std::wstring> folder = program_folder();
    return folder ? *folder : kiv::install_folder();
}

// Windows Installer runs a deferred action at its place among the standard actions, which
// are scripted too; Wine's msiexec runs the standard actions at once and only the deferred
// custom actions at the end, after the files are copied. A step that must come before the
// files is therefore scheduled twice, and only the copy that runs at that moment acts. A
// rollback action runs when the engine rolls back, on either.
bool step_runs_now(const std::wstring& phase) {
    if (phase == L"rollback") return true;
    return (phase == L"immediate") == kiv::running_under_wine();
}

bool filter_is_on() {
    UniqueRegKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS;
}

bool switch_filter_off(std::wstring& error) {
    const LSTATUS status = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return true;
    error = L"cannot remove the credential filter key, error=" + std::to_wstring(status);
    return false;
}

bool same_path(const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) == 0; }

// The program file the running service's process was started from; empty when unknown.
std::wstring running_service_image() {
    const ServiceFacts facts = query_service();
    if (!facts.running || facts.process_id == 0) return L"";
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, facts.process_id));
    if (!process) return L"";
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) return L"";
    image.resize(length);
    return image;
}

// The folder the package installs into, as given by its INSTALLDIR: a folder inside the
// machine's Program Files, where only administrators can write. Anywhere else a standard
// user could replace the programs the LocalSystem service and the logon screen run.
std::optional<std::wstring> package_folder(const std::wstring& given, std::wstring& error) {
    std::wstring full(32768, L'\0');
    const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (given.empty() || length == 0 || length >= full.size()) {
        error = L"INSTALLDIR is not a folder path: " + given;
        return std::nullopt;
    }
    full.resize(length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    const std::wstring ours = kiv::install_folder();
    const std::wstring program_files = ours.substr(0, ours.find_last_of(L'\\'));
    const bool inside = full.size() > program_files.size() + 1 &&
                        same_path(full.substr(0, program_files.size()), program_files) &&
                        full[program_files.size()] == L'\\';
    if (!inside) {
        error = L"INSTALLDIR must be a folder inside " + program_files + L", not " + full;
        return std::nullopt;
    }
    return full;
}

// Copies of what the run may replace, into the journal's backup folder.
bool back_up_installation(const std::wstring& folder, const Journal& journal, std::wstring& error) {
    std::vector<std::wstring> files;
    for (const wchar_t* name : kPlainPrograms) files.push_back(folder + L"\\" + name);
    if (!journal.module.empty()) files.push_back(journal.module);
    for (const std::wstring& file : files) {
        if (!file_exists(file)) continue;
        ensure_directory(journal.backup);
        if (!install_file(file, journal.backup + L"\\" + file_name_of(file), error)) {
            error = L"cannot back up existing file: " + file;
            return false;
        }
    }
    return true;
}

// The first settings go into a configuration that "--admin init" has just written, through
// the service program's own command line (the setup program links none of its code).
bool apply_first_settings(const std::wstring& folder, const std::wstring& config_path, const MsiSettings& settings,
                          std::wstring& error) {
    std::vector<std::wstring> steps;
    if (!settings.fail_closed.empty()) {
        steps.push_back(std::wstring(L"set-global fail_closed ") + (settings.fail_closed == L"1" ? L"true" : L"false"));
    }
    if (!settings.telegram_api.empty()) {
        const std::size_t colon = settings.telegram_api.rfind(L':');
        steps.push_back(L"set-telegram-api " + settings.telegram_api.substr(0, colon) + L" " +
                        settings.telegram_api.substr(colon + 1));
    }
    for (const std::wstring& words : steps) {
        DWORD exit_code = 1;
        if (!run_service_admin(folder, config_path, words, exit_code) || exit_code != 0) {
            error = L"the first settings cannot be saved (" + words + L")";
            return false;
        }
    }
    return true;
}

}  // namespace

bool valid_msi_settings(const MsiSettings& settings, std::wstring& error) {
    if (!settings.fail_closed.empty() && settings.fail_closed != L"0" && settings.fail_closed != L"1") {
        error = L"FAILCLOSED must be 0 or 1";
        return false;
    }
    if (!settings.telegram_api.empty() && !kiv::parse_bot_api_host_port(std::wstring_view(settings.telegram_api))) {
        error = L"TELEGRAMAPI must be host:port: " + kiv::bot_api_endpoint_rule_wide();
        return false;
    }
    return true;
}

int msi_begin(const MsiStep& step) {
    if (!step_runs_now(step.phase)) return 0;
    if (!is_elevated()) return fail(L"The package's setup step requires an elevated administrator token.");
    std::wstring error;
    if (!valid_msi_settings(step.settings, error)) return fail(L"Install blocked: " + error);
    const std::optional<std::wstring> folder = package_folder(step.folder, error);
    if (!folder) return fail(L"Install blocked: " + error);
    if (!config_is_safe_to_migrate(*folder + L"\\config.json", error)) return fail(L"Install blocked: " + error);
    // The exe installer's lock, without waiting: while it runs, the package changes nothing
    // (and once the package runs, the exe installer refuses while Windows Installer does).
    InstallLock lock;
    if (!lock.acquire(*folder, error, 0)) {
        return fail(
            L"Install blocked: the exe installer of KivRdp is running on this machine; run the package "
            L"again when it has finished");
    }
    // A run that was killed left its journal: its work is undone first, as the exe installer does.
    if (const std::optional<Journal> interrupted = read_journal(*folder)) {
        const UndoReport report = undo_installation(*folder, *interrupted);
        std::fwprintf(out_stream(), L"An interrupted installation was found and undone. %ls", report.text.c_str());
        remove_journal(*folder);
    }
    const ServiceFacts service = query_service();
    if (service.marked_for_delete) return fail(L"Install blocked: " + marked_for_delete_text());

    Journal journal;
    journal.backup = unused_path(*folder + L"\\backup\\" + timestamp());
    journal.module = registered_module();
    journal.service_existed = service.exists;
    journal.service_running = service.running;
    journal.service_start_type = service.start_type;
    journal.filter_was_on = filter_is_on();
    journal.by_package = true;
    if (!write_journal(*folder, journal, error)) return fail(L"Install failed: " + error);
    if (!back_up_installation(*folder, journal, error)) return fail(L"Install failed: " + error);
    // The package writes its own shortcut of the same name; the rollback puts this one back.
    if (listed_by_exe_installer()) remove_start_menu_shortcut();
    // Off before anything changes, on again only when the new service has answered.
    if (!switch_filter_off(error)) return fail(L"Install failed: " + error);
    if (!stop_service_process(error)) return fail(L"Install failed: " + error);
    // The package replaces the service program and the module one file after the other: a
    // restart in between must not start the service beside the tile of the other build.
    // Windows Installer defines the service again (automatic) after the files; the last
    // step makes sure of it.
    if (!hold_service_start(error)) return fail(L"Install failed: " + error);
    return 0;
}

int msi_rollback(const MsiStep& step) {
    std::wstring error;
    const std::optional<std::wstring> folder = package_folder(step.folder, error);
    if (!folder) return 0;  // refused by the first step: nothing was changed
    // Only the package's own journal: an exe installer's run is not this one to undo. No
    // journal, nothing changed: not even the lock file is made then.
    if (const std::optional<Journal> unlocked = read_journal(*folder); !unlocked || !unlocked->by_package) return 0;
    InstallLock lock;
    if (!lock.acquire(*folder, error)) return fail(L"Rollback incomplete: " + error);
    const std::optional<Journal> journal = read_journal(*folder);
    if (!journal || !journal->by_package) return 0;
    const UndoReport report = undo_installation(*folder, *journal);
    std::fwprintf(out_stream(), L"%ls", report.text.c_str());
    // An exe installation the run was to take over keeps its Start menu shortcut, which the
    // engine's rollback removes with the package's of the same name.
    if (listed_by_exe_installer()) restore_start_menu_shortcut(*folder);
    if (journal->filter_was_on) {
        if (report.complete && pipe_health(error)) {
            if (!set_default_reg_value(kFilterKey, kFilterFriendlyName, error)) {
                std::fwprintf(err_stream(), L"The credential filter stays off: %ls\n", error.c_str());
            }
        } else {
            std::fwprintf(err_stream(),
                          L"The credential filter stays off: the earlier service does not answer; run the "
                          L"installer again.\n");
        }
    }
    remove_journal(*folder);
    std::fflush(out_stream());
    std::fflush(err_stream());
    return 0;
}

int msi_configure(const MsiSettings& settings) {
    if (!is_elevated()) return fail(L"The package's setup step requires an elevated administrator token.");
    std::wstring error;
    if (!valid_msi_settings(settings, error)) return fail(L"Install blocked: " + error);
    const std::wstring folder = own_folder();
    const std::wstring config_path = folder + L"\\config.json";
    if (!config_is_safe_to_migrate(config_path, error)) return fail(L"Install blocked: " + error);
    // The exe installer's lock: the two never configure one machine at the same time.
    InstallLock lock;
    if (!lock.acquire(folder, error)) return fail(L"Install blocked: " + error);
    const kiv::DataFolderOutcome data = kiv::prepare_data_folder(kiv::data_folder());
    if (!data.ok) return fail(L"Install failed: " + data.error);
    if (!file_exists(config_path)) {
        // Said in the journal before the file exists: a failed or killed run takes its
        // configuration, and with it the first settings, away with it.
        if (std::optional<Journal> journal = read_journal(folder)) {
            journal->config_created = true;
            if (!write_journal(folder, *journal, error)) return fail(L"Install failed: " + error);
        }
        DWORD exit_code = 1;
        if (!initialize_config(folder, config_path, exit_code)) {
            return fail(L"Install failed: cannot initialize native configuration.");
        }
        if (exit_code != 0)
            return fail(L"Install failed: configuration initialisation exited with " + std::to_wstring(exit_code));
        if (!apply_first_settings(folder, config_path, settings, error)) return fail(L"Install failed: " + error);
    }
    if (!protect_config(config_path, error)) return fail(L"Install failed: " + error);
    // The package's module is the live one now (its class keys are written): the module of
    // an earlier build, or one an exe installation left, goes now or at the next restart
    // when a logon screen still holds it.
    const std::wstring live = registered_module();
    if (!live.empty() && file_exists(live)) remove_other_modules(folder, live);
    if (!set_service_failure_actions(error)) return fail(L"Install failed: " + error);
    return 0;
}

int msi_health() {
    std::wstring error;
    const std::wstring program = own_folder() + L"\\" + kServiceProgram;
    // A program in use is replaced only at the next restart: the service that would answer
    // now is the old one, and the filter must not go on over it.
    if (replaced_at_restart(program)) {
        return fail(L"Install failed: " + program +
                    L" is in use and would be replaced only at the next restart; stop what holds it and run the "
                    L"installation again");
    }
    if (!pipe_health(error)) return fail(L"Install failed: " + error);
    const std::wstring image = running_service_image();
    if (!same_path(image, program)) {
        return fail(L"Install failed: the service that answered does not run " + program +
                    (image.empty() ? std::wstring() : L" but " + image));
    }
    return 0;
}

int msi_filter_on() {
    const std::wstring folder = own_folder();
    std::wstring error;
    const std::optional<Journal> journal = read_journal(folder);
    // The health check proved the service program and the classes name the package's module
    // (a module file still to be replaced at a restart is replaced before any service
    // starts): the two are of one build, and a service the first step held on manual start
    // starts by itself again, also where Windows Installer kept the definition it found.
    // Until then a restart starts no service. First of this step's changes, so that a
    // refusal fails the step with nothing else changed: the filter and the exe installer's
    // Apps entry, once changed, are not the rollback's to bring back.
    if (journal && journal->service_existed && starts_by_itself(journal->service_start_type) &&
        query_service().start_type == SERVICE_DEMAND_START &&
        !set_service_start_type(journal->service_start_type, error)) {
        return fail(L"Install failed: " + error);
    }
    if (!set_default_reg_value(kFilterKey, kFilterFriendlyName, error)) return fail(L"Install failed: " + error);
    // The transaction is over: nothing of it is to be undone any more. An exe installation
    // it took over is the package's now, listed by Windows Installer: the exe installer's
    // own entry goes (its shortcut gave way to the package's in the first step).
    remove_apps_listing();
    remove_journal(folder);
    prune_backups(folder + L"\\backup", journal ? journal->backup : L"");
    return 0;
}

int msi_filter_off(const MsiStep& step) {
    if (!step_runs_now(step.phase)) return 0;
    std::wstring error;
    if (!switch_filter_off(error)) return fail(L"Removal failed: " + error);
    return 0;
}

int msi_removal_begin(const MsiStep& step) {
    if (!step_runs_now(step.phase)) return 0;
    std::wstring error;
    if (!switch_filter_off(error)) return fail(L"Removal failed: " + error);
    // The engine's own stop waits for the service to report stopped, not for its process to
    // exit: a program still running then cannot be deleted and stays behind.
    if (!stop_service_process(error)) return fail(L"Removal failed: " + error);
    return 0;
}

int msi_filter_restore() {
    std::wstring error;
    // The first step stopped it; the engine's rollback starts only what it stopped itself.
    if (query_service().exists && !query_service().running) start_existing_service();
    if (pipe_health(error) && set_default_reg_value(kFilterKey, kFilterFriendlyName, error)) return 0;
    return fail(L"The credential filter stays off: " + error);
}

int msi_remove_modules(const MsiStep& step) {
    std::wstring error;
    const std::optional<std::wstring> folder = package_folder(step.folder, error);
    if (!folder) return 0;
    InstallLock lock;
    if (!lock.acquire(*folder, error)) return fail(L"Removal incomplete: " + error);
    remove_other_modules(*folder, registered_module());
    return 0;
}

int msi_purge() {
    if (!is_elevated()) return fail(L"The package's removal step requires an elevated administrator token.");
    const std::wstring folder = own_folder();
    InstallLock lock;
    std::wstring error;
    if (!lock.acquire(folder, error)) return fail(L"Removal blocked: " + error);
    purge_data(folder);
    return 0;
}

}  // namespace kiv::setup
