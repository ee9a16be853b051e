// The install journal and the undo of a run: what was there before is brought back from the
// run's backups, and what the undo claims is checked before it is said.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr DWORD kRunningPollMs = 100;
constexpr int kRunningPolls = 100;  // about 10 s for the earlier service to report running

std::wstring journal_path(const std::wstring& folder) { return folder + L"\\" + kJournalName; }

// Looks before it sleeps, so a service that already runs costs no pause. False means that none of
// the 100 polls saw it running.
bool service_reaches_running() {
    for (int poll = 0; poll < kRunningPolls; ++poll) {
        if (query_service().running) return true;
        ::Sleep(kRunningPollMs);
    }
    return false;
}

// The stamp part of a backup folder's name, so that uninstall folders sort among the others.
std::wstring stamp_of(const std::wstring& name) {
    // "uninstall-20260101-000002" gives "20260101-000002"; a name without the prefix comes back
    // whole.
    const std::wstring prefix = L"uninstall-";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

}  // namespace

bool write_journal(const std::wstring& folder, const Journal& journal, std::wstring& error) {
    const std::wstring text =
        L"backup=" + journal.backup + L"\nmodule=" + journal.module + L"\nservice=" +
        (journal.service_existed ? L"1" : L"0") + L"\nrunning=" + (journal.service_running ? L"1" : L"0") +
        L"\nfilter=" + (journal.filter_was_on ? L"1" : L"0") + L"\nconfig_created=" +
        (journal.config_created ? L"1" : L"0") + L"\npackage=" + (journal.by_package ? L"1" : L"0") + L"\nstart=" +
        std::to_wstring(journal.service_start_type) + L"\n";
    const std::wstring path = journal_path(folder);
    const std::wstring temporary = path + L".new";
    {
        UniqueFile file(
            ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (!file || !::WriteFile(file.get(), text.data(), bytes, &written, nullptr) || written != bytes ||
            !::FlushFileBuffers(file.get())) {
            error = L"cannot write the install journal";
            return false;
        }
    }
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = L"cannot write the install journal";
        return false;
    }
    change_made(L"journal written");
    return true;
}

std::optional<Journal> read_journal(const std::wstring& folder) {
    UniqueFile file(::CreateFileW(journal_path(folder).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    std::wstring text(32768, L'\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &got, nullptr)) {
        return std::nullopt;
    }
    text.resize(got / sizeof(wchar_t));
    Journal journal;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) continue;
        const std::wstring key = line.substr(0, equals);
        const std::wstring value = line.substr(equals + 1);
        if (key == L"backup") journal.backup = value;
        if (key == L"module") journal.module = value;
        if (key == L"service") journal.service_existed = value == L"1";
        if (key == L"running") journal.service_running = value == L"1";
        if (key == L"filter") journal.filter_was_on = value == L"1";
        if (key == L"config_created") journal.config_created = value == L"1";
        if (key == L"package") journal.by_package = value == L"1";
        // Automatic, manual or switched off: the start types an installed service can have.
        if (key == L"start" && (value == L"2" || value == L"3" || value == L"4")) {
            journal.service_start_type = static_cast<DWORD>(value[0] - L'0');
        }
    }
    return journal;
}

void remove_journal(const std::wstring& folder) {
    if (::DeleteFileW(journal_path(folder).c_str())) change_made(L"journal removed");
}

UndoReport undo_installation(const std::wstring& folder, const Journal& journal) {
    std::vector<std::wstring> problems;
    bool ignored = false;
    std::wstring error;
    // The programs go back before the classes do: a restart in between must not start the
    // service beside a tile of the other build. Where Windows refuses (a service marked for
    // deletion), what counts is how the service starts once the undo is over, below.
    hold_service_start(error);
    stop_running_service(ignored, error);  // the new program may have started

    for (const wchar_t* name : kPlainPrograms) {
        const std::wstring backup = journal.backup + L"\\" + name;
        const std::wstring installed = folder + L"\\" + name;
        if (!file_exists(backup) || same_content(backup, installed)) continue;
        if (!install_file(backup, installed, error)) problems.push_back(error);
    }

    if (!journal.module.empty()) {
        const std::wstring backup = journal.backup + L"\\" + file_name_of(journal.module);
        if (!file_exists(journal.module) && file_exists(backup) && !install_file(backup, journal.module, error)) {
            problems.push_back(error);
        }
        if (!register_classes(journal.module, error)) problems.push_back(error);
        // A package's rollback may have taken the provider key with its own tables.
        if (!set_default_reg_value(kProviderKey, kProviderFriendlyName, error)) problems.push_back(error);
        if (!file_exists(journal.module) || registered_module() != journal.module) {
            problems.push_back(L"the earlier logon tile module is not registered: " + journal.module);
        }
    } else {
        // Nothing was registered before this run: nothing of it stays registered.
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProviderKey);
        unregister_classes();
    }

    if (journal.config_created) {
        // Made by the run that failed, with its first settings: the next run makes its own.
        for (const wchar_t* name : {L"config.json", L"config.json.new", L"config.json.lock"}) {
            ::DeleteFileW((folder + L"\\" + name).c_str());
        }
    }

    // Only a service program and classes both put back may start by themselves again.
    const bool one_build = problems.empty();
    const DWORD start_type = one_build ? journal.service_start_type : SERVICE_DEMAND_START;
    if (!journal.service_existed) {
        stop_delete_service();
    } else {
        // A package's rollback may have deleted the service it found and then defined itself.
        if (!query_service().exists) {
            if (!configure_start_service(folder + L"\\" + kServiceProgram, start_type, error)) {
                problems.push_back(error);
            }
            bool started = false;
            if (!journal.service_running) stop_running_service(started, error);
        } else if (query_service().start_type != start_type && !set_service_start_type(start_type, error)) {
            problems.push_back(error);
        }
        if (!one_build && starts_by_itself(journal.service_start_type) &&
            !starts_by_itself(query_service().start_type)) {
            problems.push_back(L"the service starts only by hand until an installation completes");
        }
        if (journal.service_running && !start_existing_service()) {
            problems.push_back(L"the earlier service cannot be started");
        }
        const ServiceFacts facts = query_service();
        if (!facts.exists) {
            problems.push_back(L"the earlier service is gone");
        } else if (!file_exists(facts.program)) {
            problems.push_back(L"the service's program is missing: " + facts.program);
        } else if (journal.service_running && !service_reaches_running()) {
            problems.push_back(L"the earlier service does not run");
        }
    }

    UndoReport report;
    report.complete = problems.empty();
    if (!report.complete) {
        report.text = L"Undo incomplete: ";
        for (std::size_t at = 0; at < problems.size(); ++at) report.text += (at ? L"; " : L"") + problems[at];
        report.text += L".\n";
    } else if (!journal.service_existed && journal.module.empty()) {
        report.text = L"Nothing of this installation was left registered: no provider and no service.\n";
    } else if (journal.service_running) {
        report.text = L"The earlier programs were put back and the earlier service was started again.\n";
    } else if (!journal.service_existed) {
        report.text = L"The earlier programs were put back; there was no service before and none is left.\n";
    } else {
        report.text =
            L"The earlier programs were put back; the earlier service was stopped before and stays stopped.\n";
    }
    return report;
}

void prune_backups(const std::wstring& backup_root, const std::wstring& keep) {
    // By when each folder was made: a name is a local time stamp, which a clock set back
    // (or a folder dated ahead) puts out of order; among folders made at one tick, by name.
    struct Backup {
        std::wstring name;
        ULONGLONG made = 0;
    };
    std::vector<Backup> backups;
    for (const std::wstring& name : names_matching(backup_root, L"*", Entries::folders)) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        Backup backup{name, 0};
        if (::GetFileAttributesExW((backup_root + L"\\" + name).c_str(), GetFileExInfoStandard, &data)) {
            backup.made =
                (static_cast<ULONGLONG>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
        }
        backups.push_back(backup);
    }
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        if (a.made != b.made) return a.made < b.made;
        return stamp_of(a.name) == stamp_of(b.name) ? a.name < b.name : stamp_of(a.name) < stamp_of(b.name);
    });
    if (backups.size() <= kKeptBackups) return;
    for (std::size_t at = 0; at + kKeptBackups < backups.size(); ++at) {
        const std::wstring path = backup_root + L"\\" + backups[at].name;
        if (!keep.empty() && ::_wcsicmp(path.c_str(), keep.c_str()) == 0) continue;
        std::error_code ignored_error;
        std::filesystem::remove_all(std::filesystem::path(path), ignored_error);
    }
}

}  // namespace kiv::setup
