// What the MSI package asks of the setup program: its deferred custom actions run the
// installed KIVUnIstall.exe as SYSTEM with one of these commands, so that the package and
// the exe installer share one routine for each step the MSI tables cannot do safely.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "install_lock.h"
#include "kiv/bot_api_endpoint.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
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
        DWORD exit_code = 1;
        if (!initialize_config(folder, config_path, exit_code)) {
            return fail(L"Install failed: cannot initialize native configuration.");
        }
        if (exit_code != 0)
            return fail(L"Install failed: configuration initialisation exited with " + std::to_wstring(exit_code));
        if (!apply_first_settings(folder, config_path, settings, error)) return fail(L"Install failed: " + error);
    }
    if (!protect_config(config_path, error)) return fail(L"Install failed: " + error);
    // The package's module is the live one now (its class keys are written): a module an
    // exe installation left under a name of its own version goes.
    remove_other_modules(folder, folder + L"\\" + kProviderModule);
    if (!set_service_failure_actions(error)) return fail(L"Install failed: " + error);
    return 0;
}

int msi_health() {
    std::wstring error;
    if (!pipe_health(error)) return fail(L"Install failed: " + error);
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
