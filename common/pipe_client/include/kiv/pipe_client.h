// The client side of the service pipe, shared by every C++ caller that speaks the JSON
// line protocol (the administrator window, the setup program's health check, the
// service's pipe self-test, test support and tools). It moves text only: the caller
// builds and parses the JSON.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/config_limit.h"
#include "kiv/product.h"
#include "kiv/scoped_override.h"
#include "kiv/win_handle.h"

namespace kiv {

struct PipeClientOptions {
    std::wstring pipe_name = kServicePipeName;
    // Busy-pipe rule: after a failed open, wait for a free instance when the pipe is busy
    // (and retry at once when one frees up), otherwise pause before the next attempt.
    int connect_attempts = 25;
    DWORD busy_wait_ms = 200;
    DWORD retry_pause_ms = 80;
    // The logon tile's rule instead, when not 0: an open that finds every instance busy waits
    // for a free one within this total (all waits of the exchange together), and any other
    // failed open ends the exchange at once; the three members above are then unused.
    DWORD busy_wait_total_ms = 0;
    // Called before each wait for a busy pipe (tests let the instance go there).
    std::function<void()> on_busy;
    // The server end must belong to LocalSystem or a member of the local Administrators
    // group, so that nothing secret is written to a pipe someone else created first.
    bool require_service_account = true;
    // The logon tile's rule on top: the server's process must run as LocalSystem itself, as
    // the service does; an administrator's process serving the name is refused too.
    bool require_local_system = false;
    // When not 0, the server end must also belong to this process (a self-test that
    // runs its own server must not mistake an installed service for it).
    DWORD expected_server_pid = 0;
    // Limits on one exchange after connecting: the whole write and read, and the bytes of
    // the answer line before its line feed.
    DWORD time_limit_ms = 60000;
    // The default carries any answer that holds a whole configuration (kiv/config_limit.h).
    std::size_t max_response_bytes = kMaxConfigBytes;
    // One read of at most max_response_bytes, which must hold the whole line and its line
    // feed: the logon screen's thread never loops on a peer that drips bytes.
    bool single_read = false;
    // The clock of the time limit and the busy budget, in milliseconds (empty: GetTickCount64).
    std::function<ULONGLONG()> clock;
};

enum class PipeFailure {
    none,
    connect,       // no instance could be opened; error is the last open error
    server_check,  // the server end failed the identity check (or it could not be made)
    write,         // the request was not written whole
    read,          // the read failed or the server closed before a line feed
    time_limit,    // the time limit ran out while writing or reading
    too_long,      // the answer grew past max_response_bytes without a line feed
};

struct PipeExchangeResult {
    PipeFailure failure = PipeFailure::none;
    DWORD error = ERROR_SUCCESS;  // the Windows error behind the failure
    // The very first open found no pipe of that name (ERROR_FILE_NOT_FOUND): no server is
    // there at all, as opposed to one that is busy, slow, refused or odd.
    bool server_absent = false;
    std::string line;  // the answer without its line feed (bytes after it are dropped)
    bool ok() const { return failure == PipeFailure::none; }
};

// Opens the pipe by the busy-pipe rule and checks its server end. On failure the handle
// is empty and failure/error say why; `absent` (when given) tells whether the first open
// found no pipe at all.
UniqueFile pipe_connect(const PipeClientOptions& options, PipeFailure& failure, DWORD& error, bool* absent = nullptr);

// True when the pipe object itself is owned by LocalSystem or the Administrators group and
// the process at its server end runs as LocalSystem or as a member of the local
// Administrators group. The owner is checked on our own handle as well, since the server's
// process id may belong to another process by the time it is looked at.
bool pipe_server_is_service_account(HANDLE pipe);

// Who serves a pipe, as pipe_server_is_service_account finds it.
struct PipeServerIdentity {
    bool trusted_owner = false;  // the pipe object belongs to LocalSystem or the Administrators
    bool local_system = false;   // the server's process runs as LocalSystem
    bool administrator = false;  // ... or with the Administrators group enabled
};
// Whether that server may be trusted. Under Wine, where every process runs as one user and
// none as LocalSystem, an administrator's process stands in for LocalSystem (the README's
// real-Windows checklist has it).
bool pipe_server_acceptable(const PipeServerIdentity& identity, bool require_local_system, bool under_wine);
// The identity of the server at the other end of a connected client handle.
PipeServerIdentity pipe_server_identity(HANDLE pipe);
// What a token speaks for (local_system, administrator; the owner is not a token's to say).
PipeServerIdentity token_identity(HANDLE token);

// What the server check reads from the server process's token: the user and each group,
// as string SIDs with the group's attributes (SE_GROUP_*).
struct TokenGroupEntry {
    std::wstring sid;
    DWORD attributes = 0;
};
struct TokenDescription {
    std::wstring user_sid;
    std::vector<TokenGroupEntry> groups;
};
// The decision on a token: LocalSystem, or the Administrators group enabled and not for deny
// only. A non-elevated administrator's token carries Administrators for deny only; such a
// process must not be taken for the service, or the tile and the window would hand it
// passwords and codes.
bool token_is_service_account(const TokenDescription& token);

// For the scope, the server check decides on this description instead of the server
// process's token (the pipe, the server's process and its token must still open): Wine
// gives every process one unfiltered token, so a test presents the ones it cannot make.
class TestOnlyScopedServerToken : public ScopedOverride<std::optional<TokenDescription>> {
public:
    explicit TestOnlyScopedServerToken(TokenDescription token);
};

// Replaces the server check for the scope (a test presents a server that is neither
// SYSTEM nor an administrator, which Wine cannot start), then puts the previous one back.
// The check is told whether LocalSystem itself is required.
using PipeServerCheck = std::function<bool(HANDLE pipe, bool require_local_system)>;
class TestOnlyScopedPipeServerCheck : public ScopedOverride<PipeServerCheck> {
public:
    explicit TestOnlyScopedPipeServerCheck(PipeServerCheck check);
};

// One exchange: connects, writes request_line followed by one line feed, reads one line.
// The request text is the caller's; a copy made here for the write is wiped afterwards.
PipeExchangeResult pipe_exchange(const std::string& request_line, const PipeClientOptions& options = {});

}  // namespace kiv
