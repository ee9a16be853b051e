// The service's diary: one line per event appended to logs.txt in the data folder
// (%ProgramData%\KivRdp). The credential provider appends to the same file.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// The data folder, when the service creates it: SYSTEM and the Administrators full
// control, Users read, nothing inherited from %ProgramData% (where any user may create
// folders). Children inherit it.
inline constexpr wchar_t kDataFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Appends "[time] [component] [pid=N] text" + CRLF. A line that cannot be written is
// dropped: logging never stops the caller's work. Lines of one process never interleave.
// Nothing is written through a link: a data folder or log file that is a reparse point
// gets no line.
void log_line(std::string_view component, std::string_view text);

// Where log_line writes, from the current value of ProgramData.
std::wstring log_file_path();

// How log_line reaches the file system. Wine keeps neither access lists nor reparse points
// faithfully, so tests wrap these to see what is handed to Windows and what comes back.
struct LogFileSystem {
    // Creates the data folder with the descriptor of `attributes`.
    std::function<bool(const std::wstring& folder, SECURITY_ATTRIBUTES& attributes)> create_folder;
    // What an opened handle is: its attributes (FILE_ATTRIBUTE_*), false when unknown.
    std::function<bool(HANDLE handle, DWORD& attributes)> attributes_of;
};
LogFileSystem windows_log_file_system();

// Installs `file_system` for the lifetime of the scope, then puts the previous one back.
class ScopedLogFileSystem {
public:
    explicit ScopedLogFileSystem(LogFileSystem file_system);
    ~ScopedLogFileSystem();
    ScopedLogFileSystem(const ScopedLogFileSystem&) = delete;
    ScopedLogFileSystem& operator=(const ScopedLogFileSystem&) = delete;

private:
    LogFileSystem previous_;
};

// The bytes of one line for the given UTC time and process id.
std::string format_log_line(std::string_view component, std::string_view text, const SYSTEMTIME& utc,
                            unsigned long pid);

}  // namespace kiv
