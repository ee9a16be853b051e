// The service's diary: one line per event appended to logs.txt in the data folder
// (%ProgramData%\KivRdp). The credential provider appends to the same file.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kiv {

// Appends "[time] [component] [pid=N] text" + CRLF. A line that cannot be written is
// dropped: logging never stops the caller's work. Lines of one process never interleave.
void log_line(std::string_view component, std::string_view text);

// Where log_line writes, from the current value of ProgramData.
std::wstring log_file_path();

// The bytes of one line for the given UTC time and process id.
std::string format_log_line(std::string_view component, std::string_view text, const SYSTEMTIME& utc,
                            unsigned long pid);

}  // namespace kiv
