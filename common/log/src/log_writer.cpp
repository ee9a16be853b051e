#include "kiv/log_writer.h"

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "kiv/data_folder.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

// Whole lines per process: every thread logs through this one lock.
std::mutex g_logMutex;
std::uint64_t g_limitBytes = kLogLimitBytes;  // guarded by g_logMutex

// How long a kept log is written to before it is opened afresh. Looking at the path instead
// would not do: Wine still opens a file deleted under an open handle, as the same file.
constexpr std::uint64_t kKeptLogMs = 1000;

// SYSTEM and Administrators only: no other account can hold up or take over a rotation
// through the handle it would be given.
constexpr wchar_t kRotationMutexSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct FileIdentity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

// The log kept open while a ScopedLogHold lives; guarded by g_logMutex.
struct KeptLog {
    int holders = 0;
    UniqueFile file;
    std::wstring path;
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

// The program's file name, as the lines name it: LogonUI.exe for the tile at the logon
// screen, KivRdpAuthService.exe for the service and its command line.
const std::string& program_name() {
    static const std::string name = [] {
        std::wstring path(32768, L'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        path.resize(length < path.size() ? length : 0);
        const std::size_t slash = path.find_last_of(L"\\/");
        std::string text = wide_to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '[' || c == ']') c = '_';
        }
        return text.empty() ? std::string("?") : text;
    }();
    return name;
}

bool identity_of(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return false;
    identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Which file the path names now; false when none can be looked at (deleted, pending
// deletion, replaced by something that cannot be opened).
bool identity_at(const std::wstring& path, FileIdentity& identity) {
    const UniqueFile there(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return there && identity_of(there.get(), identity);
}

// A handle that is what it should be: not a link, and a folder exactly when one is wanted.
bool is_plain(HANDLE handle, bool folder, const LogFileSystem& file_system) {
    DWORD attributes = 0;
    if (!file_system.attributes_of(handle, attributes)) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// Append-only access makes each write land at the end of the file in one piece, also
// against other processes appending at once; delete sharing lets whichever writer rotates
// rename the file under the others' handles.
UniqueFile open_for_append(const std::wstring& path, const LogFileSystem& file_system) {
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file || !is_plain(file.get(), false, file_system)) return {};
    return file;
}

// The target's file, opened for appending after both it and its folder were checked;
// nothing when either is missing, unusable or a link. `moved_aside` tells where an untrusted
// data folder found there went.
UniqueFile open_target(const LogTarget& target, const LogFileSystem& file_system, std::wstring& moved_aside) {
    if (target.existing_only) {
        const DWORD attributes = ::GetFileAttributesW(target.folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return {};
        }
    } else {
        const DataFolderOutcome outcome = prepare_data_folder(target.folder);
        if (!outcome.ok) return {};
        moved_aside = outcome.moved_aside;
    }
    // Held open without delete sharing until the file is open, so the folder checked here
    // cannot be renamed away and replaced by a link in between.
    const UniqueFile folder(::CreateFileW(target.folder.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder || !is_plain(folder.get(), true, file_system)) return {};
    return open_for_append(target.file, file_system);
}

// Renames the file behind `file` (opened with DELETE access) to `target`, which must not exist.
bool rename_open_file(HANDLE file, const std::wstring& target) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

UniqueHandle rotation_mutex() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kRotationMutexSddl, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return {};
    }
    const UniqueLocal owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    UniqueHandle mutex(::CreateMutexW(&attributes, FALSE, kLogRotationMutexName));
    if (!mutex) mutex.reset(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kLogRotationMutexName));
    return mutex;
}

// logs.txt becomes logs.1.txt, each older one moves up a place and the oldest goes; then
// `file` is the new logs.txt. Only the holder of the rotation mutex renames, and only while
// the path still names the file it has been writing: another writer may have rotated
// already, and then its new file is simply taken up. Returns whether `file` changed.
bool rotate(UniqueFile& file, const std::wstring& path, const LogFileSystem& file_system) {
    const UniqueHandle mutex = rotation_mutex();
    if (!mutex) return false;
    const DWORD waited = ::WaitForSingleObject(mutex.get(), 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
    struct Release {
        HANDLE mutex;
        ~Release() { ::ReleaseMutex(mutex); }
    } release{mutex.get()};

    FileIdentity ours;
    FileIdentity there;
    if (!identity_of(file.get(), ours)) return false;
    if (identity_at(path, there) && ours == there) {
        // The log is opened for renaming before an older one is touched: a reader that does
        // not share deletion refuses this open and keeps the log in place, and shifting the
        // older logs regardless would drop one more of them at every line until it is gone.
        // Held open through the shift, the handle also keeps such a reader out meanwhile.
        UniqueFile moving(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        FileIdentity held;
        if (!moving || !identity_of(moving.get(), held) || !(held == ours)) return false;
        ::DeleteFileW(rotated_log_path(path, kLogKeptGenerations).c_str());
        for (int generation = kLogKeptGenerations - 1; generation >= 1; --generation) {
            ::MoveFileExW(rotated_log_path(path, generation).c_str(), rotated_log_path(path, generation + 1).c_str(),
                          0);
        }
        if (!rename_open_file(moving.get(), rotated_log_path(path, 1))) return false;
    }
    UniqueFile fresh = open_for_append(path, file_system);
    if (!fresh) return false;
    file = std::move(fresh);
    return true;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// One whole line at the end of `file`, a rotation first when the line would take the log
// past the limit (a line longer than the limit starts a log of its own). Returns whether
// `file` was replaced by a new one.
bool append(UniqueFile& file, const std::wstring& path, const std::string& line, const LogFileSystem& file_system) {
    const std::uint64_t size = size_of(file.get());
    const bool rotated = size != 0 && size + line.size() > g_limitBytes && rotate(file, path, file_system);
    if (line.size() <= MAXDWORD) {
        DWORD written = 0;
        ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    return rotated;
}

std::string line_now(std::string_view component, std::string_view text) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    return format_log_line(program_name(), component, text, now, ::GetCurrentProcessId());
}

void keep(KeptLog& kept, UniqueFile file, const std::wstring& path, std::uint64_t now_ms) {
    kept.file = std::move(file);
    kept.path = path;
    kept.opened_ms = now_ms;
}

}  // namespace

std::string format_log_line(std::string_view program, std::string_view component, std::string_view text,
                            const SYSTEMTIME& utc, unsigned long pid) {
    static const char kHex[] = "0123456789ABCDEF";
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{utc.wYear}, unsigned{utc.wMonth},
                  unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond},
                  unsigned{utc.wMilliseconds});
    const std::string process = std::to_string(pid);

    std::string line;
    line.reserve(program.size() + component.size() + text.size() + process.size() + 56);
    line += '[';
    line += stamp;
    line += "] [";
    line += program;
    line += "] [";
    line += component;
    line += "] [pid=";
    line += process;
    line += "] ";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xF];
        }
    }
    line += "\r\n";
    return line;
}

void write_log_line(const std::function<std::vector<LogTarget>()>& targets_now, std::string_view component,
                    std::string_view text) noexcept {
    try {
        // Stamped under the lock, so that a process's lines are in the order of their stamps.
        std::lock_guard<std::mutex> lock(g_logMutex);
        const std::string line = line_now(component, text);
        const LogFileSystem& file_system = file_system_slot();
        KeptLog& kept = kept_log();
        const std::uint64_t now_ms = kept.holders > 0 ? file_system.milliseconds() : 0;
        // A kept log younger than a second is written where it was opened: finding the
        // targets (the data folder) costs milliseconds under Wine, more than the line itself.
        // A rotation made meanwhile by another writer is taken up at once by `append`.
        if (kept.holders > 0 && kept.file && now_ms - kept.opened_ms < kKeptLogMs) {
            if (append(kept.file, kept.path, line, file_system)) kept.opened_ms = now_ms;
            return;
        }
        // Let go before opening afresh: a log deleted while kept is only gone once no
        // handle is left, and until then it cannot be opened again.
        kept.file.reset();

        const std::vector<LogTarget> targets = targets_now();
        for (const LogTarget& target : targets) {
            std::wstring moved_aside;
            UniqueFile file = open_target(target, file_system, moved_aside);
            if (!file) continue;
            if (!moved_aside.empty()) {
                append(file, target.file,
                       line_now("Log",
                                "data folder was not the system's own; moved aside to " + wide_to_utf8(moved_aside)),
                       file_system);
            }
            append(file, target.file, line, file_system);
            if (kept.holders > 0 && &target == &targets.front()) keep(kept, std::move(file), target.file, now_ms);
            return;
        }
    } catch (...) {
        // Out of memory while building the line: it is lost, the caller goes on.
    }
}

LogFileSystem windows_log_file_system() {
    LogFileSystem file_system;
    // The basic information only: GetFileInformationByHandle also asks for the volume's
    // serial number, which costs milliseconds under Wine.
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

TestOnlyScopedLogLimit::TestOnlyScopedLogLimit(std::uint64_t bytes)
    : ScopedOverride(g_limitBytes, bytes, &g_logMutex) {}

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

}  // namespace kiv
