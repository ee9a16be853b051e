// The tile's diary: one line per call appended to logs.txt in the data folder, the same
// file the auth service writes, tagged "[CredentialProvider]".
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>
#include "kiv/machine_folders.h"
#include "kiv/scoped_override.h"

// Appends "[Y-M-D h:m:s] [CredentialProvider] [pid=N] " + message + LF, in UTF-8. Control
// characters of the message (CR and LF included) are written escaped, so one call is
// always one line. Never fails towards the caller and never throws.
void LogLine(const std::wstring& message) noexcept;

// The line LogLine writes for the given local time and process id (UTF-8 bytes).
std::string FormatLogLine(const std::wstring& message, const SYSTEMTIME& localTime, DWORD pid);

// The message with every character the tile will not carry in a name (UncarriableAt: the
// controls, format characters, line and paragraph separators, lone surrogates) written as
// "\r", "\n", "\t", "\xHH" or "\uHHHH", so that no value typed at the logon screen can end a
// line, start a new one, hide or reorder what follows it.
std::wstring EscapeLogText(const std::wstring& message);

// Where LogLine tries to write, in order. Tests point it at folders of their own.
struct LogTarget {
    std::wstring folder;
    std::wstring file;
    // False: a data folder, made safe by the routine the installer and the service use
    // (created with its access list when missing; one a standard user made first is moved
    // aside and made afresh). True: the install folder, which the installer made and which
    // holds the programs: written only when it is there as a plain folder, never created
    // or moved.
    bool existingOnly = false;
};
std::vector<LogTarget> DefaultLogTargets();

class TestOnlyScopedLogTargets : public kiv::ScopedOverride<std::optional<std::vector<LogTarget>>> {
public:
    explicit TestOnlyScopedLogTargets(std::vector<LogTarget> targets);
};
