#include "log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "kiv/config_read.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

// Whole lines per process: every thread of the service logs through this one lock.
std::mutex g_logMutex;

// How long a kept log is written to before it is opened afresh.
constexpr std::uint64_t kKeptLogMs = 1000;

// The log kept open while a ScopedLogHold lives; guarded by g_logMutex.
struct KeptLog {
    int holders = 0;
    UniqueFile file;
    std::uint64_t opened_ms = 0;
};

KeptLog& kept_log() {
    static KeptLog kept;
    return kept;
}

LogFileSystem& file_system_slot() {
    static LogFileSystem file_system = windows_log_file_system();
    return file_system;
}

// The folder exists afterwards as the system's own, or cannot be used; a folder a standard
// user made first is moved aside and made afresh (the routine the installer and the logon
// tile use too). The checks below still look at the handles that are written through.
// Returns where a folder found there went; empty when none was moved.
std::wstring prepare_folder(const std::wstring& folder) { return prepare_data_folder(folder).moved_aside; }

void write_line(HANDLE file, std::string_view component, std::string_view text) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    const std::string line = format_log_line(component, text, now, ::GetCurrentProcessId());
    if (line.size() > MAXDWORD) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// A handle that is what it should be: not a link, and a folder exactly when one is wanted.
bool is_plain(HANDLE handle, bool folder, const LogFileSystem& file_system) {
    DWORD attributes = 0;
    if (!file_system.attributes_of(handle, attributes)) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// logs.txt in `folder`, opened for appending after both it and the folder were checked;
// nothing when either is missing, unusable or a link.
UniqueFile open_log(const std::wstring& folder, const std::wstring& path, const LogFileSystem& file_system) {
    const std::wstring moved_aside = prepare_folder(folder);

    // Held open without delete sharing until the file is open, so the folder checked here
    // cannot be renamed away and replaced by a link in between.
    const UniqueFile folder_handle(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder_handle || !is_plain(folder_handle.get(), true, file_system)) return {};

    // Append-only access makes each write land at the end of the file in one piece, also
    // against the credential provider and other copies of the service appending at once.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file || !is_plain(file.get(), false, file_system)) return {};
    if (!moved_aside.empty()) {
        write_line(file.get(), "Log",
                   "data folder was not the system's own; moved aside to " + wide_to_utf8(moved_aside));
    }
    return file;
}

}  // namespace

LogFileSystem windows_log_file_system() {
    LogFileSystem file_system;
    // The basic information only: GetFileInformationByHandle also asks for the volume's
    // serial number, which costs milliseconds under Wine, twice for every line.
    file_system.attributes_of = [](HANDLE handle, DWORD& attributes) {
        FILE_BASIC_INFO info{};
        if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return false;
        attributes = info.FileAttributes;
        return true;
    };
    file_system.milliseconds = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
    return file_system;
}

TestOnlyScopedLogFileSystem::TestOnlyScopedLogFileSystem(LogFileSystem file_system) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    previous_ = std::exchange(file_system_slot(), std::move(file_system));
    kept_log().file.reset();
}

TestOnlyScopedLogFileSystem::~TestOnlyScopedLogFileSystem() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    file_system_slot() = std::move(previous_);
    kept_log().file.reset();
}

ScopedLogHold::ScopedLogHold() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    ++kept_log().holders;
}

ScopedLogHold::~ScopedLogHold() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    KeptLog& kept = kept_log();
    // The last holder lets the file go, so the folder can be moved or removed again.
    if (--kept.holders == 0) kept.file.reset();
}

std::wstring log_file_path() { return data_folder() + L"\\logs.txt"; }

std::string format_log_line(std::string_view component, std::string_view text, const SYSTEMTIME& utc,
                            unsigned long pid) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{utc.wYear}, unsigned{utc.wMonth},
                  unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond});
    const std::string process = std::to_string(pid);

    std::string line;
    line.reserve(component.size() + text.size() + process.size() + 48);
    line += '[';
    line += stamp;
    line += "] [";
    line += component;
    line += "] [pid=";
    line += process;
    line += "] ";
    line += text;
    line += "\r\n";
    return line;
}

void log_line(std::string_view component, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    const LogFileSystem& file_system = file_system_slot();

    KeptLog& kept = kept_log();
    const std::uint64_t now_ms = kept.holders > 0 ? file_system.milliseconds() : 0;
    // A kept log younger than a second is written where it was opened: asking the shell for
    // the data folder costs milliseconds under Wine, more than the line itself.
    if (kept.file && now_ms - kept.opened_ms < kKeptLogMs) {
        write_line(kept.file.get(), component, text);
        return;
    }
    // Let go before opening afresh: a log deleted while kept is only gone once no handle
    // is left, and until then it cannot be opened again.
    kept.file.reset();

    const std::wstring folder = data_folder();
    UniqueFile opened = open_log(folder, folder + L"\\logs.txt", file_system);
    if (!opened) return;
    write_line(opened.get(), component, text);
    if (kept.holders > 0) {
        kept.file = std::move(opened);
        kept.opened_ms = now_ms;
    }
}

namespace {
void log_config_line(const std::string& text) { log_line("Config", text); }
// The shared configuration reader reports a missing or unreadable file through this log.
const bool g_config_log_installed = (set_config_log_sink(&log_config_line), true);
}  // namespace

}  // namespace kiv
