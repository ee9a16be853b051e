// The tile's diary: one line per call appended to logs.txt in the data folder, the same
// file the auth service writes, through the same writer (kiv/log_writer.h), tagged
// "[CredentialProvider]".
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/log_writer.h"
#include "kiv/machine_folders.h"
#include "kiv/scoped_override.h"

namespace kiv::tile {

// Appends "[time] [program] [CredentialProvider] [pid=N] " + message + CRLF, in UTF-8. The
// message is escaped first (escape_log_text), so one call is always one line. Never fails
// towards the caller and never throws.
void log_line(const std::wstring& message) noexcept;

// The message with every character the tile will not carry in a name (uncarriable_at: the
// controls, format characters, line and paragraph separators, lone surrogates) written as
// "\r", "\n", "\t", "\xHH" or "\uHHHH", so that no value typed at the logon screen can end a
// line, start a new one, hide or reorder what follows it.
std::wstring escape_log_text(const std::wstring& message);

// Where log_line tries to write, in order: the data folder, then the install folder (only as
// it is, never made or moved). Tests point it at folders of their own.
using LogTarget = kiv::LogTarget;
std::vector<LogTarget> default_log_targets();

class TestOnlyScopedLogTargets : public kiv::ScopedOverride<std::optional<std::vector<LogTarget>>> {
public:
    explicit TestOnlyScopedLogTargets(std::vector<LogTarget> targets);
};

}  // namespace kiv::tile
