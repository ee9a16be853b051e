// A scripted service on a private pipe for the window's tests: it records each request
// line and writes what the script answers; the window's client is pointed at it for the
// server's lifetime.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_client.h"
#include "json.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace admin {
namespace test {

inline constexpr char kHang[] = "<hang>";  // answer nothing until the server stops

inline std::wstring private_pipe_name() {
    static std::atomic<int> counter{0};
    return L"\\\\.\\pipe\\kivrdp-admin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter);
}

// A server on a pipe of its own that records each request line and writes the bytes the
// script gives for it (as they are: with or without a line feed, possibly nothing).
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& request)>;

    explicit ScriptedServer(Script script) : name_(private_pipe_name()), script_(std::move(script)) {
        stop_event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ready_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        thread_ = std::thread([this] { serve(); });
        ::WaitForSingleObject(ready_.get(), INFINITE);
        PipeClientOptions options;
        options.pipe_name = name_;
        pipe_.emplace_back(new TestOnlyScopedAdminPipe(options));
    }
    ~ScriptedServer() {
        pipe_.clear();
        ::SetEvent(stop_event_.get());
        thread_.join();
    }

    // Replaces the client's pipe options (the name stays this server's).
    void options(PipeClientOptions options) {
        options.pipe_name = name_;
        pipe_.clear();
        pipe_.emplace_back(new TestOnlyScopedAdminPipe(options));
    }

    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const std::string& request : requests()) out.push_back(json_string(Json::parse(request), "action", ""));
        return out;
    }
    const std::wstring& name() const { return name_; }

private:
    // One overlapped operation, given up when the server stops.
    bool io(HANDLE pipe, BOOL started, OVERLAPPED& ov, DWORD& done) {
        if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_PIPE_CONNECTED) return false;
        if (!started && ::GetLastError() == ERROR_PIPE_CONNECTED) return true;
        const HANDLE events[] = {ov.hEvent, stop_event_.get()};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            ::GetOverlappedResult(pipe, &ov, &done, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe, &ov, &done, FALSE) != FALSE;
    }

    void serve() {
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        bool first = true;
        for (;;) {
            UniqueFile pipe(::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0,
                                               nullptr));
            if (first) {
                ::SetEvent(ready_.get());
                first = false;
            }
            if (!pipe) return;
            OVERLAPPED ov{};
            ov.hEvent = event.get();
            DWORD done = 0;
            ::ResetEvent(event.get());
            if (!io(pipe.get(), ::ConnectNamedPipe(pipe.get(), &ov), ov, done)) {
                if (::WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0) return;
                continue;
            }
            std::string line;
            char chunk[4096];
            while (line.find('\n') == std::string::npos) {
                ov = OVERLAPPED{};
                ov.hEvent = event.get();
                ::ResetEvent(event.get());
                if (!io(pipe.get(), ::ReadFile(pipe.get(), chunk, sizeof chunk, nullptr, &ov), ov, done) || done == 0) {
                    break;
                }
                line.append(chunk, done);
            }
            if (::WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0) return;
            line = line.substr(0, line.find('\n'));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(line);
            }
            const std::string answer = script_(line);
            if (answer == kHang) {
                ::WaitForSingleObject(stop_event_.get(), INFINITE);
                return;
            }
            if (!answer.empty()) {
                ov = OVERLAPPED{};
                ov.hEvent = event.get();
                ::ResetEvent(event.get());
                io(pipe.get(), ::WriteFile(pipe.get(), answer.data(), static_cast<DWORD>(answer.size()), nullptr, &ov),
                   ov, done);
            }
            ::FlushFileBuffers(pipe.get());
            ::DisconnectNamedPipe(pipe.get());
        }
    }

    std::wstring name_;
    Script script_;
    UniqueHandle stop_event_;
    UniqueHandle ready_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::unique_ptr<TestOnlyScopedAdminPipe>> pipe_;
};

// Answers by action from queues the test fills, in order per action.
}  // namespace test
}  // namespace admin
}  // namespace kiv
