// Where the service makes its pipe instances. Windows refuses, at creation, a pipe under
// \\.\pipe\ProtectedPrefix\Administrators\ to a caller that is neither SYSTEM nor has the
// Administrators group enabled, and a first instance (FILE_FLAG_FIRST_PIPE_INSTANCE) of a
// name that already has one. Wine does neither, so under Wine only this plays both rules;
// on Windows it is CreateNamedPipeW alone (the README's real-Windows checklist has it).
#pragma once

#include <windows.h>

#include <optional>

#include "kiv/pipe_client.h"
#include "kiv/scoped_override.h"

namespace kiv {

inline constexpr wchar_t kAdministratorsPipePrefix[] = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\";

// CreateNamedPipeW's arguments but the default time-out; INVALID_HANDLE_VALUE and the last
// error (ERROR_ACCESS_DENIED for both refusals) on failure.
HANDLE create_named_pipe(const wchar_t* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_bytes,
                         DWORD in_bytes, SECURITY_ATTRIBUTES* security);

// Presents the caller's token as `as` for the scope (a standard user's token, which Wine
// cannot give a process), then puts the caller's own back.
class TestOnlyScopedPipeCreatorToken : public ScopedOverride<std::optional<PipeServerIdentity>> {
public:
    explicit TestOnlyScopedPipeCreatorToken(PipeServerIdentity as);
};

}  // namespace kiv
