#include "pipe_server.h"

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/detached_thread.h"
#include "log.h"
#include "pipe_create.h"

namespace kiv {

namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr std::size_t kReadChunkBytes = 65536;
constexpr DWORD kCreateRetryMs = 250;
constexpr ULONGLONG kCreateFailureLogIntervalMs = 60 * 1000;
// The completion key of the port's wakes (stop, room freed); instances have their slot
// number plus one.
constexpr ULONG_PTR kWakeKey = 0;
// How often the flush watcher looks; a flush may overrun its limit by this much.
constexpr int kFlushWatchIntervalMs = 250;
constexpr char kRejectionLine[] = "{\"error\":\"service_unavailable\"}";

// The control handlers run on other threads than the one that ends a scope; this keeps a
// signal from landing on a handle that has just been closed (or reused).
std::mutex g_stopEventMutex;
HANDLE g_stopEvent = nullptr;

UniqueHandle duplicate_handle(HANDLE handle) {
    UniqueHandle copy;
    if (handle && !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), copy.put(), 0, FALSE,
                                     DUPLICATE_SAME_ACCESS)) {
        copy.reset();
    }
    return copy;
}

UniqueHandle duplicate_current_stop_event() {
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    return duplicate_handle(g_stopEvent);
}

// Ends flushes that pass their deadline, and every one at a stop. FlushFileBuffers has no
// overlapped form, but cancelling the instance's I/O from another thread ends it; one
// watcher per server costs nothing per request, unlike a wait registered for each flush.
class FlushWatch {
public:
    explicit FlushWatch(HANDLE stop) : stop_(stop), thread_([this] { run(); }) {}
    ~FlushWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    FlushWatch(const FlushWatch&) = delete;
    FlushWatch& operator=(const FlushWatch&) = delete;

    // Watches `pipe` until end(); the caller keeps the handle open until then, so a cancel
    // never lands on a handle closed (or reused) meanwhile.
    std::uint64_t begin(HANDLE pipe, ULONGLONG deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        flushes_[++next_] = Flush{pipe, deadline};
        return next_;
    }
    void end(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        flushes_.erase(id);
    }

private:
    struct Flush {
        HANDLE pipe;
        ULONGLONG deadline;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            wake_.wait_for(lock, std::chrono::milliseconds(kFlushWatchIntervalMs));
            if (flushes_.empty()) continue;
            const bool stopped = stop_ && ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0;
            const ULONGLONG now = ::GetTickCount64();
            // Again on every round until end(): a flush that had not quite begun when it was
            // first cancelled is caught by the next one.
            for (const auto& [id, flush] : flushes_) {
                if (stopped || now >= flush.deadline) ::CancelIoEx(flush.pipe, nullptr);
            }
        }
    }

    HANDLE stop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::uint64_t, Flush> flushes_;
    std::uint64_t next_ = 0;
    bool quit_ = false;
    std::thread thread_;  // last: it runs on the members above
};

// What the accept loop and the client threads share: the stop event (a duplicate of its
// own, so the host may close its handle as soon as the loop has returned), the instances
// open (while it is zero a new instance must be the first of its name, so a pipe of that
// name made by anyone else makes the create fail instead of letting us join it) and the
// connections being answered. Instances are created and closed under the lock so the
// count is exact. It lives until the last client thread has ended.
struct ServerState {
    ServerState(UniqueHandle stop_event, int max_connections)
        : stop(std::move(stop_event)), flushes(stop.get()), max_connections(std::max(1, max_connections)) {}

    // Instances listening plus connections being answered stay within the bound, so every
    // instance a client takes can be answered at once. A loop that finds no room is woken
    // when a connection ends. Call with the lock held.
    bool room_for_another() {
        if (connections + listening < max_connections) return true;
        waiting_for_room = true;
        return false;
    }

    UniqueHandle stop;  // may be empty: no stop
    FlushWatch flushes;
    const int max_connections;
    std::mutex mutex;
    int open_instances = 0;
    int listening = 0;
    int connections = 0;
    bool waiting_for_room = false;
    // The accept loop's completion port: the listening instances report their clients to it,
    // and a connection that ends while the loop waits for room wakes it there. Owned here so
    // a connection ending after the loop has gone posts to a live port.
    UniqueHandle port{::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};
    DWORD port_error = port ? NO_ERROR : ::GetLastError();
};

class PipeInstance {
public:
    PipeInstance() = default;
    PipeInstance(std::shared_ptr<ServerState> state, UniqueFile pipe)
        : state_(std::move(state)), pipe_(std::move(pipe)) {}
    PipeInstance(PipeInstance&&) = default;
    PipeInstance& operator=(PipeInstance&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
            pipe_ = std::move(other.pipe_);
        }
        return *this;
    }
    ~PipeInstance() { close(); }

    HANDLE get() const { return pipe_.get(); }
    explicit operator bool() const { return pipe_.valid(); }

    void close() {
        if (!pipe_) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        pipe_.reset();
        --state_->open_instances;
    }

private:
    std::shared_ptr<ServerState> state_;
    UniqueFile pipe_;
};

// One connection being answered: counted from the connect to the end of its thread.
class ConnectionTicket {
public:
    explicit ConnectionTicket(std::shared_ptr<ServerState> state) : state_(std::move(state)) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->connections;
    }
    ConnectionTicket(ConnectionTicket&&) = default;
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ~ConnectionTicket() {
        if (!state_) return;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            --state_->connections;
            wake = std::exchange(state_->waiting_for_room, false);
        }
        if (wake) ::PostQueuedCompletionStatus(state_->port.get(), 0, kWakeKey, nullptr);
    }

private:
    std::shared_ptr<ServerState> state_;
};

PipeInstance create_instance(const std::shared_ptr<ServerState>& state, const std::wstring& name,
                             SECURITY_ATTRIBUTES& security, DWORD& error) {
    std::lock_guard<std::mutex> lock(state->mutex);
    DWORD open_mode = kServicePipeOpenMode;
    if (state->open_instances == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    UniqueFile pipe(create_named_pipe(name.c_str(), open_mode, kServicePipeMode, PIPE_UNLIMITED_INSTANCES,
                                      kPipeBufferBytes, kPipeBufferBytes, &security));
    if (!pipe) {
        error = ::GetLastError();
        return {};
    }
    ++state->open_instances;
    return PipeInstance(state, std::move(pipe));
}

// A failing create is retried every 250 ms; logging each try would flood the log.
class CreateFailureLog {
public:
    void note(const char* call, DWORD error) {
        const ULONGLONG now = ::GetTickCount64();
        if (logged_ && now - last_ < kCreateFailureLogIntervalMs) return;
        logged_ = true;
        last_ = now;
        log_line("AuthService", std::string(call) + " failed error=" + std::to_string(error));
    }

private:
    bool logged_ = false;
    ULONGLONG last_ = 0;
};

enum class IoResult { Done, Failed, Stopped, TimedOut };

// Milliseconds left until `deadline` (a GetTickCount64 value), 0 once it has passed.
DWORD remaining_ms(ULONGLONG deadline) {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

// Waits for an overlapped operation on `file` that is pending, at most until `deadline`.
// It is never left running: when the stop event or the deadline wins
// it is cancelled and waited for, because `ov` and its buffer live in the caller's frame.
IoResult wait_pending(HANDLE file, OVERLAPPED& ov, HANDLE event, HANDLE stop, ULONGLONG deadline, DWORD& bytes) {
    bytes = 0;
    const HANDLE waits[2] = {event, stop};
    const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, remaining_ms(deadline));
    if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(file, &ov);
        ::GetOverlappedResult(file, &ov, &bytes, TRUE);
        if (woke == WAIT_OBJECT_0 + 1) return IoResult::Stopped;
        return woke == WAIT_TIMEOUT ? IoResult::TimedOut : IoResult::Failed;
    }
    return ::GetOverlappedResult(file, &ov, &bytes, TRUE) ? IoResult::Done : IoResult::Failed;
}

// An OVERLAPPED whose completion signals `event` and is not queued to the accept loop's
// completion port, which the instance stays bound to (the low bit of the event says so).
OVERLAPPED unqueued(HANDLE event) {
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    return ov;
}

// Finishes a read or write just started on `file`; started is what the call returned.
IoResult finish_io(BOOL started, HANDLE file, OVERLAPPED& ov, HANDLE event, HANDLE stop, ULONGLONG deadline,
                   DWORD& bytes) {
    bytes = 0;
    if (started) return ::GetOverlappedResult(file, &ov, &bytes, FALSE) ? IoResult::Done : IoResult::Failed;
    if (::GetLastError() != ERROR_IO_PENDING) return IoResult::Failed;
    return wait_pending(file, ov, event, stop, deadline, bytes);
}

// Collects the bytes before the first line feed, read straight into `line`. False when the
// client closed, a read failed, was stopped or ran past the deadline, or the line outgrew
// the limit; nothing is answered then.
bool read_request_line(HANDLE pipe, HANDLE io_event, HANDLE stop, ULONGLONG deadline, std::string& line) {
    for (;;) {
        const std::size_t had = line.size();
        const std::size_t room = std::min(kReadChunkBytes, kMaxRequestBytes + 1 - had);
        line.resize(had + room);
        OVERLAPPED ov = unqueued(io_event);
        DWORD got = 0;
        const BOOL started = ::ReadFile(pipe, line.data() + had, static_cast<DWORD>(room), nullptr, &ov);
        if (finish_io(started, pipe, ov, io_event, stop, deadline, got) != IoResult::Done || got == 0) return false;
        const void* feed = std::memchr(line.data() + had, '\n', got);
        if (feed) {
            line.resize(static_cast<std::size_t>(static_cast<const char*>(feed) - line.data()));
            return line.size() <= kMaxRequestBytes;
        }
        line.resize(had + got);
        if (line.size() > kMaxRequestBytes) return false;
    }
}

// The answer's text. `answer` keeps the value it was written from: taking apart a whole
// document (an administrator's answer) costs tens of milliseconds, which the caller spends
// after the client has the text rather than before sending it.
std::string answer_line(const std::string& request, std::uint64_t received_tick_ms, AuthCore& core, Json& answer,
                        HANDLE pipe) {
    std::string text;
    try {
        answer = core.dispatch(Json::parse(request), RequestOrigin{pipe, received_tick_ms});
        answer.dump_into(text);
    } catch (const std::exception& e) {
        log_line("Pipe", std::string("request rejected: ") + e.what());
        text = kRejectionLine;
    }
    text.push_back('\n');
    return text;
}

bool write_all(HANDLE pipe, HANDLE io_event, HANDLE stop, ULONGLONG deadline, const std::string& text) {
    OVERLAPPED ov = unqueued(io_event);
    DWORD put = 0;
    const DWORD size = static_cast<DWORD>(text.size());
    const BOOL started = ::WriteFile(pipe, text.data(), size, nullptr, &ov);
    return finish_io(started, pipe, ov, io_event, stop, deadline, put) == IoResult::Done && put == size;
}

// The flush waits until the client has read the answer, at most until the deadline.
void flush_until(HANDLE pipe, FlushWatch& watch, ULONGLONG deadline) {
    const std::uint64_t id = watch.begin(pipe, deadline);
    ::FlushFileBuffers(pipe);
    watch.end(id);
}

// Everything but closing the instance, which the caller does.
void serve_client(HANDLE pipe, AuthCore& core, HANDLE stop, FlushWatch& flushes, DWORD io_limit_ms) {
    UniqueHandle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event) return;
    std::string request;
    if (!read_request_line(pipe, io_event.get(), stop, ::GetTickCount64() + io_limit_ms, request)) return;
    // The request's time budget runs from here, parsing included.
    const ULONGLONG received = ::GetTickCount64();
    Json answer;
    const std::string response = answer_line(request, received, core, answer, pipe);
    std::string().swap(request);
    // The flush waits until the client has read the answer; disconnecting earlier would
    // discard it. Writing and flushing share one time limit.
    const ULONGLONG deadline = ::GetTickCount64() + io_limit_ms;
    if (write_all(pipe, io_event.get(), stop, deadline, response)) flush_until(pipe, flushes, deadline);
    ::DisconnectNamedPipe(pipe);
}

// One listening instance of the accept loop and its pending connect. The event is only
// waited for when the loop ends; while it runs, the connect's completion comes through the
// port.
struct ListeningSlot {
    PipeInstance instance;
    UniqueHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED ov{};
    bool pending = false;
};

// Posted to the port when the stop event is signalled; runs on a pool thread.
void CALLBACK post_stop(void* port, BOOLEAN) {
    ::PostQueuedCompletionStatus(static_cast<HANDLE>(port), 0, kWakeKey, nullptr);
}

// The accept loop waits on one completion port for every listening instance, so their
// number is not bound by what one wait can take, and a wake costs the same however many
// there are. The stop event and freed room arrive through the same port.
class AcceptLoop {
public:
    AcceptLoop(std::shared_ptr<AuthCore> core, const PipeServerOptions& options, std::shared_ptr<ServerState> state,
               std::size_t slots, SECURITY_ATTRIBUTES& security)
        : core_(std::move(core)),
          options_(options),
          state_(std::move(state)),
          stop_(state_->stop.get()),
          port_(state_->port.get()),
          security_(security),
          slots_(slots) {}

    ~AcceptLoop() {
        // Blocks until a callback running now has returned; the port outlives it.
        if (stop_wait_) ::UnregisterWaitEx(stop_wait_, INVALID_HANDLE_VALUE);
    }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Makes the first instance; false when it could not.
    bool start() {
        if (!port_) {
            log_line("AuthService", "CreateIoCompletionPort failed error=" + std::to_string(state_->port_error));
            return false;
        }
        for (const ListeningSlot& slot : slots_) {
            if (!slot.event) return false;
        }
        if (stop_ &&
            !::RegisterWaitForSingleObject(&stop_wait_, stop_, post_stop, port_, INFINITE, WT_EXECUTEONLYONCE)) {
            stop_wait_ = nullptr;
            log_line("AuthService", "RegisterWaitForSingleObject failed error=" + std::to_string(::GetLastError()));
            return false;
        }
        const char* call = "";
        DWORD error = 0;
        if (!arm(slots_[0], &call, &error)) {
            log_line("AuthService", std::string(call) + " failed error=" + std::to_string(error));
            return false;
        }
        return true;
    }

    void run() {
        for (;;) {
            if (stopped()) break;
            const bool short_of_instances = !arm_free_slots();
            DWORD unused = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            const BOOL completed =
                ::GetQueuedCompletionStatus(port_, &unused, &key, &ov, short_of_instances ? kCreateRetryMs : INFINITE);
            if (!ov) {
                // A wake (stop or room: looked at above), the retry pause, or a failing port,
                // which must never make the loop spin.
                if (!completed && ::GetLastError() != WAIT_TIMEOUT) ::Sleep(kCreateRetryMs);
                continue;
            }
            if (key == kWakeKey || key > slots_.size()) continue;
            ListeningSlot& slot = slots_[key - 1];
            // Only the connect now pending on the slot counts; anything else about the
            // instance (an earlier one, a connect that finished at once) is not a client.
            if (!slot.pending || ov != &slot.ov) continue;
            BOOL connected = ::GetOverlappedResult(slot.instance.get(), &slot.ov, &unused, FALSE);
            if (!connected && ::GetLastError() == ERROR_IO_INCOMPLETE) continue;
            set_pending(slot, false);
            if (connected) {
                hand_over(slot);
            } else {
                slot.instance.close();
            }
        }
        for (ListeningSlot& slot : slots_) {
            if (!slot.pending) continue;
            DWORD unused = 0;
            ::CancelIoEx(slot.instance.get(), &slot.ov);
            ::GetOverlappedResult(slot.instance.get(), &slot.ov, &unused, TRUE);
            set_pending(slot, false);
            slot.instance.close();
        }
    }

private:
    bool stopped() const { return stop_ && ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

    // Offers an instance on every free slot while the bound leaves room; false when a create
    // failed (retried after a pause).
    bool arm_free_slots() {
        for (ListeningSlot& slot : slots_) {
            if (slot.pending) continue;
            if (!room_for_another()) return true;
            const char* call = "";
            DWORD error = 0;
            if (!arm(slot, &call, &error)) {
                create_failures_.note(call, error);
                return false;
            }
        }
        return true;
    }

    bool room_for_another() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->room_for_another();
    }

    void set_pending(ListeningSlot& slot, bool pending) {
        if (slot.pending == pending) return;
        slot.pending = pending;
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->listening += pending ? 1 : -1;
    }

    ULONG_PTR key_of(const ListeningSlot& slot) const { return static_cast<ULONG_PTR>(&slot - slots_.data()) + 1; }

    // Makes an instance and starts its connect; a client that came in between is handed
    // over at once and the slot tried again. False (with the failed call) when the slot is
    // left without an instance.
    bool arm(ListeningSlot& slot, const char** failed_call, DWORD* error) {
        for (;;) {
            slot.instance = create_instance(state_, options_.name, security_, *error);
            if (!slot.instance) {
                *failed_call = "CreateNamedPipe";
                return false;
            }
            if (!::CreateIoCompletionPort(slot.instance.get(), port_, key_of(slot), 0)) {
                *error = ::GetLastError();
                slot.instance.close();
                *failed_call = "CreateIoCompletionPort";
                return false;
            }
            // Reset here: Wine's connect does not reset it, and the loop's end waits on it.
            slot.ov = OVERLAPPED{};
            ::ResetEvent(slot.event.get());
            slot.ov.hEvent = slot.event.get();
            // A connect that succeeds at once still posts its completion; the loop waits for it.
            if (::ConnectNamedPipe(slot.instance.get(), &slot.ov)) {
                set_pending(slot, true);
                return true;
            }
            *error = ::GetLastError();
            if (*error == ERROR_IO_PENDING) {
                set_pending(slot, true);
                return true;
            }
            if (*error == ERROR_NO_DATA) {  // the client came and went already
                slot.instance.close();
                continue;
            }
            if (*error != ERROR_PIPE_CONNECTED) {
                slot.instance.close();
                *failed_call = "ConnectNamedPipe";
                return false;
            }
            hand_over(slot);
            if (!room_for_another()) return true;
        }
    }

    void hand_over(ListeningSlot& slot) {
        PipeInstance instance = std::move(slot.instance);
        try {
            ConnectionTicket ticket(state_);
            const bool started =
                start_detached_thread([instance = std::move(instance), ticket = std::move(ticket), core = core_,
                                       state = state_, limit = options_.io_limit_ms]() mutable {
                    try {
                        serve_client(instance.get(), *core, state->stop.get(), state->flushes, limit);
                    } catch (...) {
                        // Only memory can run out here; the instance still closes.
                    }
                    instance.close();
                });
            if (!started) {
                log_line("AuthService", "client thread failed: CreateThread error=" + std::to_string(::GetLastError()));
            }
        } catch (const std::exception& e) {
            log_line("AuthService", std::string("client thread failed: ") + e.what());
        }
    }

    std::shared_ptr<AuthCore> core_;
    const PipeServerOptions& options_;
    std::shared_ptr<ServerState> state_;
    HANDLE stop_;
    HANDLE port_;
    HANDLE stop_wait_ = nullptr;
    SECURITY_ATTRIBUTES& security_;
    std::vector<ListeningSlot> slots_;
    CreateFailureLog create_failures_;
};

}  // namespace

ScopedStopEvent::ScopedStopEvent() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) {
        error_ = ::GetLastError();
        return;
    }
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    previous_ = std::exchange(g_stopEvent, event_.get());
}

ScopedStopEvent::~ScopedStopEvent() {
    if (!event_) return;
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    if (g_stopEvent == event_.get()) g_stopEvent = previous_;
    event_.reset();
}

void ScopedStopEvent::signal() const {
    if (event_) ::SetEvent(event_.get());
}

bool signal_stop() {
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    if (!g_stopEvent) return false;
    ::SetEvent(g_stopEvent);
    return true;
}

void handle_pipe_client(UniqueFile pipe, std::shared_ptr<AuthCore> core, HANDLE stop_event, DWORD io_limit_ms) {
    FlushWatch flushes(stop_event);
    serve_client(pipe.get(), *core, stop_event, flushes, io_limit_ms);
}

PipeServerResult run_pipe_server(std::shared_ptr<AuthCore> core, const std::wstring& pipe_name) {
    PipeServerOptions options;
    options.name = pipe_name;
    return run_pipe_server(std::move(core), options);
}

PipeServerResult run_pipe_server(std::shared_ptr<AuthCore> core, const PipeServerOptions& options) {
    // Every request logs a line; keeping the log open spares each one the opening.
    const ScopedLogHold log_hold;
    UniqueHandle stop = options.stop_event ? duplicate_handle(options.stop_event) : duplicate_current_stop_event();

    UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kPipeSddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr)) {
        // Without the access list there is no pipe at all: never one open to more callers.
        log_line("AuthService", "pipe access list conversion failed error=" + std::to_string(::GetLastError()));
        return PipeServerResult::AccessListFailed;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};

    const auto state = std::make_shared<ServerState>(std::move(stop), options.max_connections);
    const std::size_t slots =
        static_cast<std::size_t>(std::clamp(options.listening_instances, 1, state->max_connections));
    AcceptLoop loop(std::move(core), options, state, slots, security);
    if (!loop.start()) return PipeServerResult::FirstInstanceFailed;
    log_line("AuthService", "native pipe server started");
    if (options.on_listening) options.on_listening();
    loop.run();
    log_line("AuthService", "native pipe server stopped");
    return PipeServerResult::Stopped;
}

}  // namespace kiv
