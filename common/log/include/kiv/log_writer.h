// The one writer of KivRdp's diary: the auth service and the logon tile append their lines
// to logs.txt in the data folder through it, so both carry the same stamp and layout:
//
//   [2027-01-03T16:03:09.123Z] [KivRdpAuthService.exe] [Policy] [pid=4242] text
//
// (UTC with milliseconds, the program's file name, the part of the program, its process
// id). A log is bounded: past kLogLimitBytes it is renamed to logs.1.txt (the older ones to
// logs.2.txt and logs.3.txt, the oldest dropped) and a new one begun. Nothing here ever
// waits for another process or fails towards its caller: a line that cannot be written is
// lost, and a rotation that cannot be made now is made by a later line.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/scoped_override.h"

namespace kiv {

inline constexpr std::uint64_t kLogLimitBytes = 10ull * 1024 * 1024;
// logs.1.txt (the newest of them) to logs.3.txt.
inline constexpr int kLogKeptGenerations = 3;
// Held by the one process that renames the logs; SYSTEM and Administrators only. A writer
// that does not get it at once writes on and leaves the rotation to a later line.
inline constexpr wchar_t kLogRotationMutexName[] = L"Global\\KivRdpLogRotation";

// The bytes of one line. Control characters of the text (line breaks included) are written
// escaped ("\r", "\n", "\t", "\xHH"), so one call is always one line and no text can forge
// the next one.
std::string format_log_line(std::string_view program, std::string_view component, std::string_view text,
                            const SYSTEMTIME& utc, unsigned long pid);

// "logs.txt" -> "logs.<generation>.txt" beside it (also for the uninstaller's purge).
inline std::wstring rotated_log_path(const std::wstring& file, int generation) {
    const std::size_t slash = file.find_last_of(L"\\/");
    const std::size_t dot = file.rfind(L'.');
    const std::size_t at =
        dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? dot : file.size();
    return file.substr(0, at) + L"." + std::to_wstring(generation) + file.substr(at);
}

// Where a line may go, in order of preference.
struct LogTarget {
    std::wstring folder;
    std::wstring file;
    // False: a data folder, made safe by prepare_data_folder (created with its access list
    // when missing; one a standard user made first is moved aside and made afresh). True: a
    // folder someone else made (the install folder, which holds the programs): written only
    // when it is there as a plain folder, never created or moved.
    bool existing_only = false;
};

// Appends one line to the first of the targets that takes it; `targets_now` is asked only
// when a file is to be opened or a kept one looked at again. Lines of one process never
// interleave; every writer appends, so lines of several processes stay whole. Nothing is
// written through a link: a folder or file that is a reparse point gets no line.
void write_log_line(const std::function<std::vector<LogTarget>()>& targets_now, std::string_view component,
                    std::string_view text) noexcept;

// While one of these lives (they nest), the first target's file is kept open from one line
// to the next instead of being opened and checked for each, and opened afresh (the targets
// asked for again) once it is a second old: a log deleted or moved away, or a data folder
// that moved, is taken up within a second, and a log another writer rotated at once. The
// service's pipe server holds one while it runs.
class ScopedLogHold {
public:
    ScopedLogHold();
    ~ScopedLogHold();
    ScopedLogHold(const ScopedLogHold&) = delete;
    ScopedLogHold& operator=(const ScopedLogHold&) = delete;
};

// How the writer reaches the file system. Wine keeps neither access lists nor reparse
// points faithfully, so tests wrap these to see what is handed to Windows and what comes back.
struct LogFileSystem {
    // What an opened handle is: its attributes (FILE_ATTRIBUTE_*), false when unknown.
    std::function<bool(HANDLE handle, DWORD& attributes)> attributes_of;
    // A steady clock in milliseconds: it tells when a kept log is due to be looked at again.
    std::function<std::uint64_t()> milliseconds;
};
LogFileSystem windows_log_file_system();

// Installs `file_system` for the lifetime of the scope, then puts the previous one back.
// A kept log is let go both times: it was checked by the other one.
class TestOnlyScopedLogFileSystem {
public:
    explicit TestOnlyScopedLogFileSystem(LogFileSystem file_system);
    ~TestOnlyScopedLogFileSystem();
    TestOnlyScopedLogFileSystem(const TestOnlyScopedLogFileSystem&) = delete;
    TestOnlyScopedLogFileSystem& operator=(const TestOnlyScopedLogFileSystem&) = delete;

private:
    LogFileSystem previous_;
};

// Rotates past `bytes` instead of kLogLimitBytes for the scope.
class TestOnlyScopedLogLimit : public ScopedOverride<std::uint64_t> {
public:
    explicit TestOnlyScopedLogLimit(std::uint64_t bytes);
};

}  // namespace kiv
