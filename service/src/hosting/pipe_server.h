// The service pipe: one JSON line in, one JSON line out, one exchange per connection.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "auth_core.h"
#include "kiv/config_limit.h"
#include "kiv/pipe_client.h"
#include "kiv/win_handle.h"

namespace kiv {

// Only SYSTEM and the local Administrators group may open the pipe.
inline constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
// How every instance of the service's pipe is made (a name's instances share one mode).
inline constexpr DWORD kServicePipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
inline constexpr DWORD kServicePipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// Bytes a request line may hold before its line feed: the configuration file's own limit
// (a document's text is smaller than its sealed file), so that an administrator can send
// back any document the service can store. Only administrators and SYSTEM can open the
// pipe, and the bound on connections served at once bounds the memory this takes.
inline constexpr std::size_t kMaxRequestBytes = kMaxConfigBytes;

// The stop event of the process: manual reset, it asks the server and its clients to stop.
// A scope installs a fresh one and puts back what it replaced when it ends; the server and
// each client thread work on their own duplicates, so the scope may end as soon as
// run_pipe_server has returned.
class ScopedStopEvent {
public:
    ScopedStopEvent();
    ~ScopedStopEvent();
    ScopedStopEvent(const ScopedStopEvent&) = delete;
    ScopedStopEvent& operator=(const ScopedStopEvent&) = delete;

    // NO_ERROR, or the Windows code of the failed CreateEventW (nothing is installed then).
    DWORD error() const { return error_; }
    HANDLE get() const { return event_.get(); }
    void signal() const;

private:
    UniqueHandle event_;
    HANDLE previous_ = nullptr;
    DWORD error_ = NO_ERROR;
};

// Signals the current stop event; false when there is none. Safe from any thread, also
// while a scope is ending.
bool signal_stop();

struct PipeServerOptions {
    std::wstring name = kServicePipeName;
    // The event that stops the server, duplicated at the start; empty: the current one.
    HANDLE stop_event = nullptr;
    // Instances waiting for a client at once; each is offered again as soon as a client
    // takes it, so clients that do not wait for a busy pipe still find one free. More than
    // a terminal server's morning rush connects at once: while the loop offers new ones,
    // the rest of a burst of 64 still finds one. Within max_connections.
    int listening_instances = 96;
    // Connections answered at once; beyond it no instance is offered, and further clients
    // wait in the pipe's queue.
    int max_connections = 256;
    // Time a client gets to send its request, and again to take the whole answer.
    DWORD io_limit_ms = 10 * 1000;
    // Called once, on the server's thread, when the first instance exists.
    std::function<void()> on_listening;
};

enum class PipeServerResult {
    Stopped,              // served until the stop event
    AccessListFailed,     // the security descriptor could not be built: no pipe at all
    FirstInstanceFailed,  // the first instance could not be made (the name is held, a bad name)
};

// Serves until the stop event is signalled. Every connection
// is answered on its own detached thread holding its own reference to the core.
PipeServerResult run_pipe_server(std::shared_ptr<AuthCore> core, const PipeServerOptions& options);
PipeServerResult run_pipe_server(std::shared_ptr<AuthCore> core, const std::wstring& pipe_name = kServicePipeName);

// Answers one connected client and closes the instance. stop_event may be empty; the
// function does not take ownership of it.
void handle_pipe_client(UniqueFile pipe, std::shared_ptr<AuthCore> core, HANDLE stop_event,
                        DWORD io_limit_ms = PipeServerOptions{}.io_limit_ms);

}  // namespace kiv
