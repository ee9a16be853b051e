// The service pipe: one JSON line in, one JSON line out, one exchange per connection.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

#include "auth_core.h"
#include "kiv/win_handle.h"

namespace kiv {

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\kivrdp-auth-pipe";

// Only SYSTEM and the local Administrators group may open the pipe.
inline constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";

// Bytes a request line may hold before its line feed.
inline constexpr std::size_t kMaxRequestBytes = 65535;

// Manual-reset event that asks the server and its clients to stop; made and closed by
// the host. Each client thread works on its own duplicate of it, so the host may close
// this handle as soon as run_pipe_server has returned.
extern HANDLE g_stopEvent;

// Serves until g_stopEvent is signalled. Every connection is answered on its own
// detached thread holding its own reference to the core.
void run_pipe_server(std::shared_ptr<AuthCore> core, const std::wstring& pipe_name = kPipeName);

// Answers one connected client and closes the instance. stop_event may be empty; the
// function does not take ownership of it.
void handle_pipe_client(UniqueFile pipe, std::shared_ptr<AuthCore> core, HANDLE stop_event);

}  // namespace kiv
