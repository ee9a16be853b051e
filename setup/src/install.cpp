// Installation: payload and configuration checks, the programs copied into place, the
// configuration made and protected, the provider registered, the service created and
// proven on its pipe, and the filter switched on last.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <utility>
#include <vector>

#include "config_store.h"
#include "kiv/pipe_client.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

using kiv::PipeClientOptions;
using kiv::PipeExchangeResult;
using kiv::kServicePipeName;
using kiv::pipe_exchange;

constexpr int kHealthAttempts = 60;
constexpr DWORD kHealthPauseMs = 100;
constexpr DWORD kHealthWaitMs = 250;
constexpr DWORD kHealthExchangeLimitMs = 2000;  // a service that accepts and never answers is no answer
constexpr std::size_t kHealthAnswerBytes = 4095;

const wchar_t* const kPayloadFiles[] = {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram};

// One attempt through the shared pipe client, which also makes sure the server end is the
// service's account and not a pipe someone else created first.
HealthReply exchange_on_service_pipe() {
    HealthReply reply;
    if (!::WaitNamedPipeW(kServicePipeName, kHealthWaitMs)) return reply;
    PipeClientOptions options;
    options.connect_attempts = 1;
    options.time_limit_ms = kHealthExchangeLimitMs;
    options.max_response_bytes = kHealthAnswerBytes;
    std::string request(kHealthRequest, sizeof kHealthRequest - 2);  // the client adds the line feed
    const PipeExchangeResult result = pipe_exchange(request, options);
    reply.answered = result.ok() && !result.line.empty();
    reply.text = result.line;
    return reply;
}

std::function<HealthReply()> g_healthExchange = exchange_on_service_pipe;
std::function<void(DWORD)> g_healthPause = [](DWORD ms) { ::Sleep(ms); };

bool acceptable_health_answer(const HealthReply& reply) {
    return reply.answered && reply.text.find("\"required\"") != std::string::npos &&
           reply.text.find("\"status\":\"error\"") == std::string::npos;
}

void print_error(const wchar_t* format, const std::wstring& text) {
    std::fwprintf(err_stream(), format, text.c_str());
    std::fflush(err_stream());
}

// What an upgrade must be able to undo once it has stopped the running service: the
// filter of the earlier installation is on, so the earlier programs have to serve again.
class UpgradeUndo {
public:
    UpgradeUndo(std::wstring folder, std::wstring backup) : folder_(std::move(folder)), backup_(std::move(backup)) {}

    void service_stopped() { stopped_running_service_ = true; }
    void file_replaced(const std::wstring& name) { replaced_.push_back(name); }

    // Puts the replaced programs back from this run's backups and starts the earlier
    // service again. Only after this run stopped a running service; otherwise a failure
    // leaves the machine as the step table says.
    bool undo() {
        if (!stopped_running_service_) return false;
        bool ignored = false;
        std::wstring ignored_error;
        stop_running_service(ignored, ignored_error);  // the new program may have started
        for (const std::wstring& name : replaced_) replace_file(backup_ + L"\\" + name, folder_ + L"\\" + name);
        if (!start_existing_service()) {
            std::wstring error;
            create_start_service(folder_ + L"\\" + kServiceProgram, error);
        }
        return true;
    }

private:
    std::wstring folder_;
    std::wstring backup_;
    bool stopped_running_service_ = false;
    std::vector<std::wstring> replaced_;
};


}  // namespace

// Runs the installed service program's "--admin init" on the install folder's configuration.
// The path is given explicitly so that an inherited KIV_RDP_CONFIG cannot point it elsewhere.
bool initialize_config(const std::wstring& folder, const std::wstring& config_path, DWORD& exit_code) {
    const std::wstring program = folder + L"\\" + kServiceProgram;
    std::wstring command = L"\"" + program + L"\" --admin --config \"" + config_path + L"\" init";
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

ScopedHealthProbe::ScopedHealthProbe(std::function<HealthReply()> exchange, std::function<void(DWORD)> pause)
    : previous_exchange_(std::exchange(g_healthExchange, std::move(exchange))),
      previous_pause_(std::exchange(g_healthPause, std::move(pause))) {}
ScopedHealthProbe::~ScopedHealthProbe() {
    g_healthExchange = std::move(previous_exchange_);
    g_healthPause = std::move(previous_pause_);
}

int install(const std::wstring& payload_folder, bool launch) {
    if (!is_elevated()) {
        std::fputws(L"Installer requires an elevated administrator token.\n", err_stream());
        return 2;
    }
    const std::wstring folder = install_folder();
    const std::wstring backup = unused_path(folder + L"\\backup\\" + timestamp());
    for (const wchar_t* name : kPayloadFiles) {
        if (!file_exists(payload_folder + L"\\" + name)) {
            std::fputws(L"Payload must contain KivRdpAuthService.exe, KivRdpAdmin.exe, KivRdpCredentialProvider.dll and "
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
    {
        HMODULE module = ::LoadLibraryExW((payload_folder + L"\\" + kProviderModule).c_str(), nullptr,
                                          LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            print_error(L"Preflight failed: %ls\n",
                        L"Credential Provider DLL cannot be loaded, error=" + std::to_wstring(::GetLastError()));
            return 1;
        }
        ::FreeLibrary(module);
    }

    ensure_directory(folder);
    if (!protect_data_folder(data_folder(), error)) {
        print_error(L"Install failed before service/filter changes: %ls\n", error);
        return 1;
    }

    // Windows will not overwrite a running program, so a running service stops first; from
    // then on every failure brings the earlier installation back before it is reported.
    UpgradeUndo upgrade(folder, backup);
    bool was_running = false;
    if (!stop_running_service(was_running, error)) {
        print_error(L"Install failed: %ls\n", error);
        return 1;
    }
    if (was_running) upgrade.service_stopped();
    auto fail = [&](const wchar_t* format, const std::wstring& text) {
        const bool undone = upgrade.undo();
        print_error(format, text);
        if (undone) {
            std::fputws(L"The earlier programs were put back and the earlier service was started again.\n",
                        err_stream());
        }
        return 1;
    };

    for (const wchar_t* name : kPayloadFiles) {
        const std::wstring destination = folder + L"\\" + name;
        const bool existed = file_exists(destination);
        if (!copy_file_with_backup(payload_folder + L"\\" + name, destination, backup, error)) {
            return fail(L"Install failed: %ls\n", error);
        }
        if (existed) upgrade.file_replaced(name);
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
    if (!invoke_registration(folder + L"\\" + kProviderModule, true, error)) return fail(kBeforeFilter, error);
    if (!set_default_reg_value(kProviderKey, L"KivRdp Credential Provider", error)) return fail(kBeforeFilter, error);
    if (!create_start_service(folder + L"\\" + kServiceProgram, error)) return fail(kBeforeFilter, error);
    if (!pipe_health(error)) return fail(kBeforeFilter, error);
    if (!set_default_reg_value(kFilterKey, L"KivRdp Credential Filter", error)) {
        // The filter of the earlier installation is still on; the new service answers.
        print_error(L"Install failed while enabling filter: %ls\n", error);
        return 1;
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
