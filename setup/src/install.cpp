// Installation: payload and configuration checks, the programs copied into place, the
// configuration made and protected, the provider registered, the service created and
// proven on its pipe, and the filter switched on last.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <utility>
#include <optional>
#include <stdexcept>
#include <vector>

#include "install_lock.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "payload.h"
#include "kiv/pipe_client.h"
#include "kiv/protocol.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr int kHealthAttempts = 60;
constexpr DWORD kHealthPauseMs = 100;
constexpr DWORD kHealthWaitMs = 250;
constexpr DWORD kHealthExchangeLimitMs = 2000;  // a service that accepts and never answers is no answer
constexpr std::size_t kHealthAnswerBytes = 4095;

// One attempt through the shared pipe client, which also makes sure the server end is the
// service's account and not a pipe someone else created first.
HealthReply exchange_on_service_pipe() {
    HealthReply reply;
    if (!::WaitNamedPipeW(kServicePipeName, kHealthWaitMs)) return reply;
    PipeClientOptions options;
    options.connect_attempts = 1;
    options.time_limit_ms = kHealthExchangeLimitMs;
    options.max_response_bytes = kHealthAnswerBytes;
    protocol::SignInFields health;
    health.username = "installer-health";
    const std::string request = protocol::get_policy_request(health).dump();
    const PipeExchangeResult result = pipe_exchange(request, options);
    reply.answered = result.ok() && !result.line.empty();
    reply.text = result.line;
    return reply;
}

std::function<HealthReply()> g_healthExchange = exchange_on_service_pipe;
std::function<void(DWORD)> g_healthPause = [](DWORD ms) { ::Sleep(ms); };

// A policy answer, whatever it decides; the error shape means the service cannot decide.
bool acceptable_health_answer(const HealthReply& reply) {
    if (!reply.answered) return false;
    Json answer;
    try {
        answer = Json::parse(reply.text);
    } catch (const std::runtime_error&) {
        return false;
    }
    return answer.find("required") != nullptr && json_string(answer, "status", "") != protocol::kStatusError;
}

void print_error(const wchar_t* format, const std::wstring& text) {
    std::fwprintf(err_stream(), format, text.c_str());
    std::fflush(err_stream());
}

// Temporary copies a killed run left behind (no other run writes while the lock is held).
void remove_leftover_copies(const std::wstring& folder) {
    std::vector<std::wstring> folders = {folder};
    for (const std::wstring& backup : names_matching(folder + L"\\backup", L"*", Entries::folders)) {
        folders.push_back(folder + L"\\backup\\" + backup);
    }
    for (const std::wstring& where : folders) {
        for (const std::wstring& name : names_matching(where, L"*.new-*", Entries::files)) {
            ::DeleteFileW((where + L"\\" + name).c_str());
        }
    }
}

}  // namespace

// Every provider module in the folder but the live one goes: now, or at the next restart
// when a logon screen still holds it.
void remove_other_modules(const std::wstring& folder, const std::wstring& live) {
    for (const std::wstring& name : names_matching(folder, L"KivRdpCredentialProvider*.dll", Entries::both)) {
        const std::wstring path = folder + L"\\" + name;
        if (::_wcsicmp(path.c_str(), live.c_str()) == 0) continue;
        if (!::DeleteFileW(path.c_str())) ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
}

// Runs the installed service program's "--admin init" on the install folder's configuration.
// The path is given explicitly so that an inherited KIV_RDP_CONFIG cannot point it elsewhere.
bool initialize_config(const std::wstring& folder, const std::wstring& config_path, DWORD& exit_code) {
    return run_service_admin(folder, config_path, L"init", exit_code);
}

bool run_service_admin(const std::wstring& folder, const std::wstring& config_path, const std::wstring& words,
                       DWORD& exit_code) {
    const std::wstring program = folder + L"\\" + kServiceProgram;
    std::wstring command = L"\"" + program + L"\" --admin --config \"" + config_path + L"\" " + words;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                          &startup, &process)) {
        return false;
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    if (!::GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = 1;
    return true;
}

bool pipe_health(std::wstring& error) {
    for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
        const HealthReply reply = g_healthExchange();
        if (acceptable_health_answer(reply)) return true;
        g_healthPause(kHealthPauseMs);
    }
    error = L"native service did not pass the named-pipe health check";
    return false;
}

TestOnlyScopedHealthProbe::TestOnlyScopedHealthProbe(std::function<HealthReply()> exchange,
                                                     std::function<void(DWORD)> pause)
    : exchange_(g_healthExchange, std::move(exchange)), pause_(g_healthPause, std::move(pause)) {}

int install(const std::wstring& payload_folder, bool launch) {
    if (!is_elevated()) {
        std::fputws(L"Installer requires an elevated administrator token.\n", err_stream());
        return 2;
    }
    const std::wstring folder = kiv::install_folder();
    for (const wchar_t* name : kPayloadFiles) {
        if (!file_exists(payload_folder + L"\\" + name)) {
            std::fputws(
                L"Payload must contain KivRdpAuthService.exe, KivRdpAdmin.exe, KivRdpCredentialProvider.dll and "
                L"KIVUnIstall.exe.\n",
                err_stream());
            return 2;
        }
    }
    const std::wstring config_path = folder + L"\\config.json";
    std::wstring error;
    if (!config_is_safe_to_migrate(config_path, error)) {
        print_error(L"Install blocked before service/filter changes: %ls\n", error);
        return 1;
    }

    InstallLock lock;
    if (!lock.acquire(folder, error) || !exe_installer_may_run(folder, error)) {
        print_error(L"Install blocked before service/filter changes: %ls\n", error);
        return 1;
    }
    remove_leftover_copies(folder);
    // A run that was killed or lost its power left its journal: its work is undone first.
    if (const std::optional<Journal> interrupted = read_journal(folder)) {
        const UndoReport report = undo_installation(folder, *interrupted);
        std::fwprintf(out_stream(), L"An interrupted installation was found and undone. %ls", report.text.c_str());
        std::fflush(out_stream());
        remove_journal(folder);
    }

    // A folder of this run's own: one a killed run left may still be in use by its children.
    remove_all_staging(folder);
    const std::wstring staging = folder + L"\\" + kStagingName + L"-" + std::to_wstring(::GetCurrentProcessId());
    if (!stage_payload(payload_folder, staging, error)) {
        remove_staging(staging);
        print_error(L"Preflight failed: %ls\n", error);
        return 1;
    }
    const DataFolderOutcome data = prepare_data_folder(kiv::data_folder());
    if (!data.ok) {
        remove_staging(staging);
        print_error(L"Install failed before service/filter changes: %ls\n", data.error);
        return 1;
    }
    if (!data.moved_aside.empty()) {
        std::fwprintf(out_stream(), L"The data folder found was not the system's own; it was moved aside to %ls\n",
                      data.moved_aside.c_str());
    }

    const ServiceFacts service = query_service();
    if (service.marked_for_delete) {
        remove_staging(staging);
        print_error(L"Install blocked before service/filter changes: %ls\n", marked_for_delete_text());
        return 1;
    }
    Journal journal;
    journal.backup = unused_path(folder + L"\\backup\\" + timestamp());
    journal.module = registered_module();
    journal.service_existed = service.exists;
    journal.service_running = service.running;
    journal.service_start_type = service.start_type;
    if (!write_journal(folder, journal, error)) {
        remove_staging(staging);
        print_error(L"Install failed before service/filter changes: %ls\n", error);
        return 1;
    }

    // From here on every failure brings back what was there before, whatever state that was.
    auto fail = [&](const wchar_t* format, const std::wstring& text) {
        const UndoReport report = undo_installation(folder, journal);
        remove_journal(folder);
        remove_staging(staging);
        print_error(format, text);
        std::fputws(report.text.c_str(), err_stream());
        std::fflush(err_stream());
        return 1;
    };

    // Windows will not overwrite a running program, so a running service stops first.
    if (!stop_service_process(error)) return fail(L"Install failed: %ls\n", error);
    // Automatic again only once the classes have switched, below.
    if (!hold_service_start(error)) return fail(L"Install failed: %ls\n", error);

    for (const wchar_t* name : kPlainPrograms) {
        if (!copy_file_with_backup(staging + L"\\" + name, folder + L"\\" + name, journal.backup, error)) {
            return fail(L"Install failed: %ls\n", error);
        }
    }
    // The module under a name of its own version: the file a logon screen holds loaded is
    // never written; the classes switch to the new file once it is complete.
    const std::wstring staged_module = staging + L"\\" + kProviderModule;
    const std::wstring module = folder + L"\\" + versioned_module_name(staged_module);
    if (!journal.module.empty() && file_exists(journal.module)) {
        const std::wstring backup = journal.backup + L"\\" + file_name_of(journal.module);
        ensure_directory(journal.backup);
        if (!file_exists(backup) && !install_file(journal.module, backup, error)) {
            return fail(L"Install failed: %ls\n", L"cannot back up existing file: " + journal.module);
        }
    }
    if (file_sha256(module) != file_sha256(staged_module) && !install_file(staged_module, module, error)) {
        return fail(L"Install failed: %ls\n", error);
    }

    if (!file_exists(config_path)) {
        DWORD exit_code = 1;
        if (!initialize_config(folder, config_path, exit_code)) {
            return fail(L"%ls", L"Install failed: cannot initialize native configuration.\n");
        }
        if (exit_code != 0) return fail(L"%ls", L"");
    }
    if (!protect_config(config_path, error)) return fail(L"Install failed before service/filter changes: %ls\n", error);

    const wchar_t* const kBeforeFilter = L"Install failed before filter activation: %ls\n";
    if (!register_classes(module, error)) return fail(kBeforeFilter, error);
    if (!set_default_reg_value(kProviderKey, kProviderFriendlyName, error)) return fail(kBeforeFilter, error);
    if (!configure_start_service(folder + L"\\" + kServiceProgram, SERVICE_AUTO_START, error)) {
        return fail(kBeforeFilter, error);
    }
    if (!pipe_health(error)) return fail(kBeforeFilter, error);
    const bool filter_written = set_default_reg_value(kFilterKey, kFilterFriendlyName, error);
    remove_journal(folder);
    remove_staging(staging);
    remove_other_modules(folder, module);
    prune_backups(folder + L"\\backup", journal.backup);
    if (!filter_written) {
        // The filter of the earlier installation is still on; the new service answers.
        print_error(L"Install failed while enabling filter: %ls\n", error);
        return 1;
    }

    // Shown in Apps & features and the Start menu; the installation works without them.
    if (!write_apps_entry(folder, error)) {
        std::fwprintf(err_stream(), L"Installation is complete, but not listed in Apps & features: %ls\n",
                      error.c_str());
    }
    std::fwprintf(out_stream(), L"KIV-RDP native C++ installation complete: %ls\n", folder.c_str());
    std::fflush(out_stream());
    if (launch) {
        const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", (folder + L"\\" + kAdminProgram).c_str(), nullptr,
                                                 folder.c_str(), SW_SHOWNORMAL);
        const long long code = reinterpret_cast<INT_PTR>(result);
        if (code <= 32) {
            std::fwprintf(err_stream(),
                          L"Installation is complete, but open KivRdpAdmin.exe manually (ShellExecute error=%lld).\n",
                          code);
        }
    }
    return 0;
}

}  // namespace kiv::setup
