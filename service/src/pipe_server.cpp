#include "pipe_server.h"

#include <sddl.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log.h"

namespace kiv {

HANDLE g_stopEvent = nullptr;

namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kReadChunkBytes = 4096;
constexpr DWORD kCreateRetryMs = 250;
constexpr ULONGLONG kCreateFailureLogIntervalMs = 60 * 1000;
constexpr char kRejectionLine[] = "{\"error\":\"service_unavailable\"}";

// Instances of the pipe this server holds open: the one waiting for a client and those
// being answered. While it is zero, a new instance must be the first of its name, so a
// pipe of that name made by anyone else makes the create fail instead of letting us join
// it. Instances are created and closed under the lock so the count is exact.
struct InstanceCount {
    std::mutex mutex;
    int open = 0;
};

class PipeInstance {
public:
    PipeInstance() = default;
    PipeInstance(std::shared_ptr<InstanceCount> count, UniqueFile pipe)
        : count_(std::move(count)), pipe_(std::move(pipe)) {}
    PipeInstance(PipeInstance&&) = default;
    PipeInstance& operator=(PipeInstance&&) = delete;
    ~PipeInstance() {
        if (!pipe_) return;
        std::lock_guard<std::mutex> lock(count_->mutex);
        pipe_.reset();
        --count_->open;
    }

    HANDLE get() const { return pipe_.get(); }
    explicit operator bool() const { return pipe_.valid(); }

private:
    std::shared_ptr<InstanceCount> count_;
    UniqueFile pipe_;
};

PipeInstance create_instance(const std::shared_ptr<InstanceCount>& count, const std::wstring& name,
                             SECURITY_ATTRIBUTES& security, DWORD& error) {
    std::lock_guard<std::mutex> lock(count->mutex);
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (count->open == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    UniqueFile pipe(::CreateNamedPipeW(name.c_str(), open_mode,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &security));
    if (!pipe) {
        error = ::GetLastError();
        return {};
    }
    ++count->open;
    return PipeInstance(count, std::move(pipe));
}

// A failing create is retried every 250 ms; logging each try would flood the log.
class CreateFailureLog {
public:
    void note(DWORD error) {
        const ULONGLONG now = ::GetTickCount64();
        if (logged_ && now - last_ < kCreateFailureLogIntervalMs) return;
        logged_ = true;
        last_ = now;
        log_line("AuthService", "CreateNamedPipe failed error=" + std::to_string(error));
    }

private:
    bool logged_ = false;
    ULONGLONG last_ = 0;
};

void pause_unless_stopped(HANDLE stop, DWORD ms) {
    if (stop) {
        ::WaitForSingleObject(stop, ms);
    } else {
        ::Sleep(ms);
    }
}

enum class IoResult { Done, Failed, Stopped };

// Waits for an overlapped operation on `file` that is pending. It is never left running:
// when the stop event wins it is cancelled and waited for, because `ov` and its buffer
// live in the caller's frame.
IoResult wait_pending(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD& bytes) {
    bytes = 0;
    if (stop) {
        const HANDLE waits[2] = {stop, ov.hEvent};
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0 + 1) {
            ::CancelIoEx(file, &ov);
            ::GetOverlappedResult(file, &ov, &bytes, TRUE);
            return woke == WAIT_OBJECT_0 ? IoResult::Stopped : IoResult::Failed;
        }
    }
    return ::GetOverlappedResult(file, &ov, &bytes, TRUE) ? IoResult::Done : IoResult::Failed;
}

// Finishes a read or write just started on `file`; started is what the call returned.
IoResult finish_io(BOOL started, HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD& bytes) {
    bytes = 0;
    if (started) return ::GetOverlappedResult(file, &ov, &bytes, FALSE) ? IoResult::Done : IoResult::Failed;
    if (::GetLastError() != ERROR_IO_PENDING) return IoResult::Failed;
    return wait_pending(file, ov, stop, bytes);
}

// Collects the bytes before the first line feed. False when the client closed, a read
// failed or was stopped, or the line outgrew the limit; nothing is answered then.
bool read_request_line(HANDLE pipe, HANDLE io_event, HANDLE stop, std::string& line) {
    char chunk[kReadChunkBytes];
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = io_event;
        DWORD got = 0;
        const BOOL started = ::ReadFile(pipe, chunk, sizeof chunk, nullptr, &ov);
        if (finish_io(started, pipe, ov, stop, got) != IoResult::Done || got == 0) return false;
        const void* feed = std::memchr(chunk, '\n', got);
        const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - chunk) : got;
        if (line.size() + take > kMaxRequestBytes) return false;
        line.append(chunk, take);
        if (feed) return true;
    }
}

std::string answer_line(const std::string& request, AuthCore& core) {
    std::string text;
    try {
        core.dispatch(Json::parse(request)).dump_into(text);
    } catch (const std::exception& e) {
        log_line("Pipe", std::string("request rejected: ") + e.what());
        text = kRejectionLine;
    }
    text.push_back('\n');
    return text;
}

bool write_all(HANDLE pipe, HANDLE io_event, HANDLE stop, const std::string& text) {
    OVERLAPPED ov{};
    ov.hEvent = io_event;
    DWORD put = 0;
    const DWORD size = static_cast<DWORD>(text.size());
    const BOOL started = ::WriteFile(pipe, text.data(), size, nullptr, &ov);
    return finish_io(started, pipe, ov, stop, put) == IoResult::Done && put == size;
}

// Everything but closing the instance, which the caller does.
void serve_client(HANDLE pipe, AuthCore& core, HANDLE stop) {
    UniqueHandle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event) return;
    std::string request;
    if (!read_request_line(pipe, io_event.get(), stop, request)) return;
    const std::string response = answer_line(request, core);
    // The flush waits until the client has read the answer; disconnecting earlier would
    // discard it.
    if (write_all(pipe, io_event.get(), stop, response)) ::FlushFileBuffers(pipe);
    ::DisconnectNamedPipe(pipe);
}

}  // namespace

void handle_pipe_client(UniqueFile pipe, std::shared_ptr<AuthCore> core, HANDLE stop_event) {
    serve_client(pipe.get(), *core, stop_event);
}

void run_pipe_server(std::shared_ptr<AuthCore> core, const std::wstring& pipe_name) {
    const HANDLE stop = g_stopEvent;

    UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kPipeSddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr)) {
        // Without the access list there is no pipe at all: never one open to more callers.
        log_line("AuthService", "pipe access list conversion failed error=" + std::to_string(::GetLastError()));
        return;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};

    log_line("AuthService", "native pipe server started");
    const auto instances = std::make_shared<InstanceCount>();
    CreateFailureLog create_failures;

    for (;;) {
        if (stop && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;

        DWORD create_error = 0;
        PipeInstance instance = create_instance(instances, pipe_name, security, create_error);
        if (!instance) {
            create_failures.note(create_error);
            pause_unless_stopped(stop, kCreateRetryMs);
            continue;
        }

        UniqueHandle connect_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!connect_event) {
            pause_unless_stopped(stop, kCreateRetryMs);
            continue;
        }
        OVERLAPPED ov{};
        ov.hEvent = connect_event.get();
        bool connected = false;
        if (::ConnectNamedPipe(instance.get(), &ov)) {
            connected = true;
        } else {
            const DWORD error = ::GetLastError();
            if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                DWORD unused = 0;
                const IoResult result = wait_pending(instance.get(), ov, stop, unused);
                if (result == IoResult::Stopped) break;
                connected = result == IoResult::Done;
            }
        }
        connect_event.reset();
        if (!connected) continue;

        // The client thread waits on its own handle to the stop event, so the host may
        // close g_stopEvent as soon as this loop has returned.
        UniqueHandle client_stop;
        if (stop && !::DuplicateHandle(::GetCurrentProcess(), stop, ::GetCurrentProcess(), client_stop.put(), 0,
                                       FALSE, DUPLICATE_SAME_ACCESS)) {
            log_line("AuthService", "DuplicateHandle failed error=" + std::to_string(::GetLastError()));
            continue;
        }
        try {
            std::thread([instance = std::move(instance), core, client_stop = std::move(client_stop)]() mutable {
                try {
                    serve_client(instance.get(), *core, client_stop.get());
                } catch (...) {
                    // Only memory can run out here; the instance still closes.
                }
            }).detach();
        } catch (const std::system_error& e) {
            log_line("AuthService", std::string("client thread failed: ") + e.what());
        }
    }

    descriptor.reset();
    log_line("AuthService", "native pipe server stopped");
}

}  // namespace kiv
