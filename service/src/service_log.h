// The service's diary: one line per event appended to logs.txt in the data folder
// (kiv::data_folder(), %ProgramData%\KivRdp) through the writer the logon tile uses too
// (kiv/log_writer.h: stamp, layout, rotation, the hold that keeps the file open).
#pragma once

#include <string>
#include <string_view>

#include "kiv/log_writer.h"

namespace kiv {

// The data folder is made (or a folder a standard user made first is moved aside) by
// kiv::prepare_data_folder, with kiv::kDataFolderSddl.

// Appends "[time] [program] [component] [pid=N] text" + CRLF. A line that cannot be
// written is dropped: logging never stops the caller's work.
void log_line(std::string_view component, std::string_view text);

// Where log_line writes: logs.txt in kiv::data_folder(), the machine's known data folder.
// Never from the ProgramData variable: the service writes as SYSTEM, and an environment
// someone else chose must not move where.
std::wstring log_file_path();

}  // namespace kiv
