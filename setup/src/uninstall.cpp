// Uninstallation: the filter and provider keys, the service, the COM registration, then
// the programs (backed up first); configuration and logs only with the purge flag.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "install_lock.h"
#include "kiv/event_log.h"
#include "kiv/log_writer.h"
#include "kiv/machine_folders.h"
#include "payload.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

const wchar_t* const kRemovedPrograms[] = {kServiceProgram, kAdminProgram};

// The programs to remove: the service and the window, every provider module in the
// folder (one per version, the registered one among them) and the registered one elsewhere.
std::vector<std::wstring> removed_programs(const std::wstring& folder, const std::wstring& registered) {
    std::vector<std::wstring> paths;
    for (const wchar_t* name : kRemovedPrograms) paths.push_back(folder + L"\\" + name);
    for (const std::wstring& name : names_matching(folder, L"KivRdpCredentialProvider*.dll", Entries::both)) {
        paths.push_back(folder + L"\\" + name);
    }
    if (!registered.empty() && std::find_if(paths.begin(), paths.end(), [&](const std::wstring& path) {
                                   return ::_wcsicmp(path.c_str(), registered.c_str()) == 0;
                               }) == paths.end()) {
        paths.push_back(registered);
    }
    return paths;
}

// The configuration's own backups are named config_YYYYMMDD-HHMMSS.json, with "-N" added
// when several fall into one second.
bool is_config_backup_name(const std::wstring& name) {
    const std::wstring prefix = L"config_";
    const std::wstring suffix = L".json";
    if (name.size() < prefix.size() + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::wstring stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    auto digits = [&](std::size_t from, std::size_t count) {
        if (from + count > stamp.size()) return false;
        for (std::size_t at = from; at < from + count; ++at) {
            if (!std::iswdigit(stamp[at])) return false;
        }
        return true;
    };
    if (!digits(0, 8) || stamp.size() < 15 || stamp[8] != L'-' || !digits(9, 6)) return false;
    if (stamp.size() == 15) return true;
    return stamp[15] == L'-' && stamp.size() > 16 && digits(16, stamp.size() - 16);
}

// Every copy of the secrets the system made beside the configuration.
void delete_config_copies(const std::wstring& folder) {
    ::DeleteFileW((folder + L"\\config.json").c_str());
    ::DeleteFileW((folder + L"\\config.json.new").c_str());  // left over by an interrupted save
    // The logon tile's snapshot holds the same secrets, sealed the same way.
    ::DeleteFileW((folder + L"\\config.json.fallback").c_str());
    ::DeleteFileW((folder + L"\\config.json.fallback.new").c_str());
    // Holds no secret, but a purge leaves nothing of the configuration behind.
    ::DeleteFileW((folder + L"\\config.json.lock").c_str());
    for (const std::wstring& name : names_matching(folder, L"config_*.json", Entries::files)) {
        if (is_config_backup_name(name)) ::DeleteFileW((folder + L"\\" + name).c_str());
    }
}

// logs.txt and the older logs the writers rotated out of it.
void delete_logs(const std::wstring& folder) {
    const std::wstring log = folder + L"\\logs.txt";
    ::DeleteFileW(log.c_str());
    for (int generation = 1; generation <= kiv::kLogKeptGenerations; ++generation) {
        ::DeleteFileW(kiv::rotated_log_path(log, generation).c_str());
    }
}

}  // namespace

void purge_data(const std::wstring& folder) {
    delete_config_copies(folder);
    delete_logs(folder);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder + L"\\backup"), ignored);
    const std::wstring data = kiv::data_folder();
    delete_logs(data);
    ::DeleteFileW(wine_event_record_path().c_str());
    ::RemoveDirectoryW(data.c_str());
}

int uninstall(bool purge) {
    if (!is_elevated()) {
        std::fputws(L"Uninstaller requires an elevated administrator token.\n", err_stream());
        return 2;
    }
    const std::wstring folder = kiv::install_folder();
    InstallLock lock;
    if (file_exists(folder)) {
        std::wstring error;
        if (!lock.acquire(folder, error)) {
            std::fwprintf(err_stream(), L"Uninstall blocked: %ls\n", error.c_str());
            return 1;
        }
    }
    const std::wstring backup = unused_path(folder + L"\\backup\\uninstall-" + timestamp());

    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProviderKey);
    stop_delete_service();
    // The service registered it when it started; its message file goes with it.
    unregister_event_source();
    // The class keys go whether the module is there or not: the uninstaller knows them itself.
    const std::wstring registered = registered_module();
    unregister_classes();
    for (const std::wstring& path : removed_programs(folder, registered)) {
        if (!file_exists(path)) continue;
        ensure_directory(backup);
        ::CopyFileW(path.c_str(), (backup + L"\\" + file_name_of(path)).c_str(), TRUE);
        // A module the logon screen still holds goes at the next restart.
        if (!::DeleteFileW(path.c_str())) ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    remove_journal(folder);
    remove_all_staging(folder);
    if (purge) {
        purge_data(folder);
    } else {
        prune_backups(folder + L"\\backup", backup);
    }
    std::fputws(L"KIV-RDP native uninstall complete. Config and logs were kept unless --purge-data was supplied.\n",
                out_stream());
    std::fflush(out_stream());
    return 0;
}

}  // namespace kiv::setup
