// Where a sign-in comes from: the console session of this machine, or any other. Only the
// console may be spared the second factor (global require_for "remote"), so a session counts
// as console only when every signal says so and every question about it was answered; a
// failed query, an unexpected answer or a credential handed over by a remote client makes it
// remote. Each decision asks afresh: a session can be reconnected from elsewhere at any time.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

#include "kiv/scoped_override.h"

namespace kiv {

// The session facts Windows gives, one function each; nullopt is a failed query.
struct SessionFacts {
    // GetNamedPipeClientSessionId on the server's end of a pipe.
    std::function<std::optional<ULONG>(HANDLE pipe)> pipe_client_session;
    // ProcessIdToSessionId of this process.
    std::function<std::optional<ULONG>()> own_session;
    // WTSQuerySessionInformationW(WTSClientProtocolType): 0 console, 1 ICA, 2 RDP.
    std::function<std::optional<USHORT>(ULONG session)> client_protocol;
    // WTSQuerySessionInformationW(WTSIsRemoteSession).
    std::function<std::optional<bool>(ULONG session)> is_remote_session;
    // GetSystemMetrics(SM_REMOTESESSION) of this process (it calls some remote sessions local).
    std::function<std::optional<bool>()> remote_session_metric;
};

// The real calls.
SessionFacts windows_session_facts();

// Under Wine only (which answers these queries for no real session), tests choose the facts
// for the scope; on Windows the real calls are always used and this changes nothing.
class TestOnlyScopedSessionFacts : public ScopedOverride<SessionFacts> {
public:
    explicit TestOnlyScopedSessionFacts(SessionFacts facts);
};

// The session of the client at the other end of a pipe the service serves. A credential the
// client says arrived from a remote client (it can only make the answer stricter) counts too.
bool pipe_client_is_console(HANDLE pipe, bool remote_credential);
// The session this process runs in (the logon tile's own), with the same rule plus
// SM_REMOTESESSION.
bool own_session_is_console(bool remote_credential);

}  // namespace kiv
