// The service's diary: one line per event appended to logs.txt in the data folder
// (kiv::data_folder(), %ProgramData%\KivRdp). The credential provider appends to the same file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// The data folder is made (or a folder a standard user made first is moved aside) by
// kiv::prepare_data_folder, with kiv::kDataFolderSddl.

// Appends "[time] [component] [pid=N] text" + CRLF. A line that cannot be written is
// dropped: logging never stops the caller's work. Lines of one process never interleave.
// Nothing is written through a link: a data folder or log file that is a reparse point
// gets no line.
void log_line(std::string_view component, std::string_view text);

// While one of these lives (they nest), log_line keeps logs.txt open from one line to the
// next instead of opening the folder and the file for each. Opening costs several round
// trips to the system per line, which under load is most of what a request costs beside
// its own work. The kept file is checked like any other when it is opened, and reopened
// once it is a second old (the data folder is looked up again then), so a log an
// administrator deleted or moved away, or a data folder that moved, is taken up within a
// second. The pipe server holds one while it runs.
class ScopedLogHold {
public:
    ScopedLogHold();
    ~ScopedLogHold();
    ScopedLogHold(const ScopedLogHold&) = delete;
    ScopedLogHold& operator=(const ScopedLogHold&) = delete;
};

// Where log_line writes: logs.txt in kiv::data_folder(), the machine's known data folder.
// Never from the ProgramData variable: the service writes as SYSTEM, and an environment
// someone else chose must not move where.
std::wstring log_file_path();

// How log_line reaches the file system. Wine keeps neither access lists nor reparse points
// faithfully, so tests wrap these to see what is handed to Windows and what comes back.
struct LogFileSystem {
    // What an opened handle is: its attributes (FILE_ATTRIBUTE_*), false when unknown.
    std::function<bool(HANDLE handle, DWORD& attributes)> attributes_of;
    // A steady clock in milliseconds: it tells when a kept log is due to be reopened.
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

// The bytes of one line for the given UTC time and process id.
std::string format_log_line(std::string_view component, std::string_view text, const SYSTEMTIME& utc,
                            unsigned long pid);

}  // namespace kiv
