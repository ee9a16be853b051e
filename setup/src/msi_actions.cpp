// What the MSI package asks of the setup program: its deferred custom actions run the
// installed KIVUnIstall.exe as SYSTEM with one of these commands, so that the package and
// the exe installer share one routine for each step the MSI tables cannot do safely.
#include <windows.h>

#include <cwctype>
#include <string>

#include "kiv/config_read.h"
#include "config_store.h"
#include "json.h"
#include "setup.h"
#include "setup_internal.h"
#include "kiv/text.h"

namespace kiv::setup {
namespace {

int fail(const std::wstring& text) {
    std::fwprintf(err_stream(), L"%ls\n", text.c_str());
    std::fflush(err_stream());
    return 1;
}

// The folder of this program: the package installs it beside the others.
std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return install_folder();
    path.resize(length);
    const std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? install_folder() : path.substr(0, cut);
}

// A host name or address and a port, "host:port": letters, digits, dots and hyphens, at
// most 253 characters, port 1 to 65535.
bool parse_endpoint(const std::wstring& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(L':');
    if (colon == std::wstring::npos || colon == 0 || colon > 253) return false;
    for (std::size_t at = 0; at < colon; ++at) {
        const wchar_t c = text[at];
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                             c == L'.' || c == L'-';
        if (!allowed) return false;
    }
    const std::wstring digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    port = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return false;
        port = port * 10 + (c - L'0');
    }
    if (port < 1 || port > 65535) return false;
    host = wide_to_utf8(text.substr(0, colon));
    return true;
}

// The first settings go into a configuration that "--admin init" has just written.
bool apply_first_settings(const std::wstring& config_path, const MsiSettings& settings, std::wstring& error) {
    if (settings.fail_closed.empty() && settings.telegram_api.empty()) return true;
    const ScopedConfigPath path(config_path);
    std::string text_error;
    ConfigWriteLock lock;
    if (!lock.acquire(text_error)) {
        error = utf8_to_wide(text_error);
        return false;
    }
    LoadedConfig loaded = load_config_file(config_path);
    if (loaded.state != ConfigState::ok) {
        error = L"the new configuration cannot be read: " + utf8_to_wide(loaded.error);
        return false;
    }
    Json& document = loaded.config;
    if (!settings.fail_closed.empty()) {
        Json& global = document["global"];
        if (!global.is_object()) global = Json::object();
        global["fail_closed"] = settings.fail_closed == L"1";
    }
    if (!settings.telegram_api.empty()) {
        std::string host;
        int port = 0;
        parse_endpoint(settings.telegram_api, host, port);
        Json api = Json::object();
        api["host"] = host;
        api["port"] = static_cast<double>(port);
        document["telegram_api"] = std::move(api);
    }
    if (!save_config(document, text_error)) {
        error = L"the first settings cannot be saved: " + utf8_to_wide(text_error);
        return false;
    }
    return true;
}

}  // namespace

bool valid_msi_settings(const MsiSettings& settings, std::wstring& error) {
    if (!settings.fail_closed.empty() && settings.fail_closed != L"0" && settings.fail_closed != L"1") {
        error = L"FAILCLOSED must be 0 or 1";
        return false;
    }
    std::string host;
    int port = 0;
    if (!settings.telegram_api.empty() && !parse_endpoint(settings.telegram_api, host, port)) {
        error = L"TELEGRAMAPI must be host:port (letters, digits, dots and hyphens; port 1 to 65535)";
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
    if (!protect_data_folder(data_folder(), error)) return fail(L"Install failed: " + error);
    if (!file_exists(config_path)) {
        DWORD exit_code = 1;
        if (!initialize_config(folder, config_path, exit_code)) {
            return fail(L"Install failed: cannot initialize native configuration.");
        }
        if (exit_code != 0) return fail(L"Install failed: configuration initialisation exited with " +
                                        std::to_wstring(exit_code));
        if (!apply_first_settings(config_path, settings, error)) return fail(L"Install failed: " + error);
    }
    if (!protect_config(config_path, error)) return fail(L"Install failed: " + error);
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
    purge_data(own_folder());
    return 0;
}

}  // namespace kiv::setup
