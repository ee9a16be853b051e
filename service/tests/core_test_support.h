// Shared pieces of the dispatch, pipe and sign-in tests: a private folder holding the
// configuration file and the log, a client of the service pipe with a hang guard, and
// the pipe server run in-process on a pipe name of its own.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_core.h"
#include "kiv/identity.h"
#include "kiv/machine_folders.h"
#include "json.h"
#include "kiv/pipe_client.h"
#include "kiv/win_handle.h"
#include "service_log.h"
#include "pipe_server.h"
#include "service_host.h"
#include "test_basics.h"
#include "kiv/text.h"

namespace kiv {
namespace test {

// RFC 6238's SHA-1 secret ("12345678901234567890") and two of its published codes.
constexpr char kRfcSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::int64_t kRfcTime = 1111111111;    // step 37037037
constexpr char kRfcCodeAtTime[] = "050471";      // step 37037037
constexpr char kRfcCodeStepBefore[] = "081804";  // step 37037036

inline std::wstring unique_pipe_name() { return L"\\\\.\\pipe\\kivrdp-test-" + unique_suffix(); }

inline void write_file(const std::wstring& path, const std::string& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"wb"), &std::fclose);
    ASSERT_TRUE(file) << "cannot write " << wide_to_utf8(path);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
}

// A fresh folder for one test: KIV_RDP_CONFIG names config.json in it, and this process's
// install and data folders are <folder>\files\KivRdp and <folder>\data\KivRdp, so its log
// lines land in <folder>\data\KivRdp\logs.txt. Programs it starts log to the machine's
// data folder; a KnownFoldersRedirect of the same folder sends theirs here too.
class PrivateEnvironment {
public:
    PrivateEnvironment()
        : dir_(unique_temp_path(L"kivcore-")),
          config_variable_(L"KIV_RDP_CONFIG", config_path()),
          machine_folders_(dir_ + L"\\files\\KivRdp", dir_ + L"\\data\\KivRdp") {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
    }
    ~PrivateEnvironment() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }
    PrivateEnvironment(const PrivateEnvironment&) = delete;
    PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

    const std::wstring& dir() const { return dir_; }
    std::wstring config_path() const { return dir_ + L"\\config.json"; }
    void write_config(const std::string& text) const { write_file(config_path(), text); }
    void write_config(const Json& document) const { write_config(document.dump()); }
    void remove_config() const { ::DeleteFileW(config_path().c_str()); }
    void clear_log() const { ::DeleteFileW(log_file_path().c_str()); }

    // The texts a process (this one unless told) logged under `component`, oldest first.
    std::vector<std::string> log_texts(const std::string& component, DWORD pid = ::GetCurrentProcessId()) const {
        const std::string marker = "] [" + component + "] [pid=" + std::to_string(pid) + "] ";
        std::vector<std::string> texts;
        const std::string log = read_file(log_file_path());
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find("\r\n", start);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(start, end - start);
            const std::size_t at = line.find(marker);
            if (at != std::string::npos) texts.push_back(line.substr(at + marker.size()));
            start = end + 2;
        }
        return texts;
    }
    bool logged(const std::string& component, const std::string& text) const {
        for (const std::string& logged_text : log_texts(component)) {
            if (logged_text == text) return true;
        }
        return false;
    }
    std::string whole_log() const { return read_file(log_file_path()); }

private:
    std::wstring dir_;  // first: the overrides below are made from it
    EnvironmentOverride config_variable_;
    TestOnlyScopedMachineFolders machine_folders_;
};

// The group lookup of Windows is replaced by one that knows only the given accounts.
inline GroupLookup fake_groups(std::vector<std::pair<std::wstring, std::vector<std::wstring>>> local) {
    GroupLookup lookup;
    lookup.local_groups = [local](const std::wstring& account) -> std::optional<std::vector<std::wstring>> {
        for (const auto& entry : local) {
            if (entry.first == account) return entry.second;
        }
        return std::nullopt;
    };
    return lookup;
}

// --- client side of the pipe ---

struct ClientResult {
    std::string received;  // everything read until the server closed its end
    bool closed = false;   // the server ended the connection (as opposed to the guard)
};

// Opens the pipe as the other deliverables do, waiting for a free instance (or for the
// server's first instance) up to the hang guard.
inline UniqueFile connect_pipe(const std::wstring& name) {
    PipeClientOptions options;
    options.pipe_name = name;
    options.busy_wait_ms = 1000;
    options.retry_pause_ms = 20;
    options.connect_attempts = static_cast<int>(kHangGuardMs / options.retry_pause_ms);
    PipeFailure failure = PipeFailure::none;
    DWORD error = 0;
    return pipe_connect(options, failure, error);
}

// One overlapped operation with the hang guard. False when it failed or the guard fired
// (guard_fired tells which).
inline bool client_io(HANDLE pipe, bool write, void* data, DWORD size, DWORD& done, bool& guard_fired) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    done = 0;
    guard_fired = false;
    const BOOL started =
        write ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event.get(), kHangGuardMs) != WAIT_OBJECT_0) {
        guard_fired = true;
        ::CancelIoEx(pipe, &ov);
        ::GetOverlappedResult(pipe, &ov, &done, TRUE);
        return false;
    }
    return ::GetOverlappedResult(pipe, &ov, &done, FALSE) != FALSE;
}

inline bool client_write(HANDLE pipe, const std::string& bytes) {
    DWORD done = 0;
    bool guard = false;
    std::string copy = bytes;
    return client_io(pipe, true, copy.data(), static_cast<DWORD>(copy.size()), done, guard) && done == copy.size();
}

// Reads until the server closes the connection.
inline ClientResult client_read_all(HANDLE pipe) {
    ClientResult result;
    char chunk[4096];
    for (;;) {
        DWORD done = 0;
        bool guard = false;
        const bool ok = client_io(pipe, false, chunk, sizeof chunk, done, guard);
        if (guard) return result;
        result.received.append(chunk, done);
        if (!ok || done == 0) {
            result.closed = true;
            return result;
        }
    }
}

// One exchange: the bytes as given, then everything the server sends back.
inline ClientResult exchange_bytes(const std::wstring& pipe_name, const std::string& bytes) {
    UniqueFile pipe = connect_pipe(pipe_name);
    if (!pipe) return {};
    client_write(pipe.get(), bytes);
    return client_read_all(pipe.get());
}

// One request line; the answer without its line feed ("" when none came).
inline std::string exchange_line(const std::wstring& pipe_name, const std::string& request) {
    const ClientResult result = exchange_bytes(pipe_name, request + "\n");
    if (result.received.empty() || result.received.back() != '\n') return result.received;
    return result.received.substr(0, result.received.size() - 1);
}
inline Json exchange_json(const std::wstring& pipe_name, const Json& request) {
    return Json::parse(exchange_line(pipe_name, request.dump()));
}

// The pipe server on a thread of this process, with a pipe name of its own (every
// program of a test run shares one wineserver and so one pipe namespace).
class InProcessServer {
public:
    explicit InProcessServer(std::shared_ptr<AuthCore> core, std::wstring name = unique_pipe_name())
        : InProcessServer(std::move(core), options_named(std::move(name))) {}
    InProcessServer(std::shared_ptr<AuthCore> core, PipeServerOptions options)
        : name_(options.name), stop_event_(std::make_unique<ScopedStopEvent>()) {
        if (stop_event_->error() != NO_ERROR) throw std::runtime_error("stop event");
        auto finished = std::make_shared<std::promise<PipeServerResult>>();
        done_ = finished->get_future();
        options.stop_event = stop_event_->get();
        thread_ = std::thread([finished, options = std::move(options), core = std::move(core)]() mutable {
            finished->set_value(run_pipe_server(std::move(core), options));
        });
    }
    ~InProcessServer() { stop(); }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    const std::wstring& name() const { return name_; }

    // Signals the stop event and waits for the accept loop. False when the loop did not
    // return within the hang guard (the thread is then left behind).
    bool stop() {
        if (!thread_.joinable()) return stopped_;
        stop_event_->signal();
        stopped_ = done_.wait_for(std::chrono::milliseconds(kHangGuardMs)) == std::future_status::ready;
        if (stopped_) {
            result_ = done_.get();
            thread_.join();
        } else {
            thread_.detach();
        }
        stop_event_.reset();
        return stopped_;
    }

    // How run_pipe_server ended; only meaningful once stop() returned true.
    PipeServerResult result() const { return result_; }

private:
    static PipeServerOptions options_named(std::wstring name) {
        PipeServerOptions options;
        options.name = std::move(name);
        return options;
    }

    std::wstring name_;
    std::unique_ptr<ScopedStopEvent> stop_event_;
    std::future<PipeServerResult> done_;
    PipeServerResult result_ = PipeServerResult::Stopped;
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace test
}  // namespace kiv
