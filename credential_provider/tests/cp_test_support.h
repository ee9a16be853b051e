// What the tests of the tile's platform half share: a private temporary folder, the tile
// log captured in it, files written whole, and a scripted pipe server on a name of its own.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/account_lookup.h"
#include "kiv/config_read.h"
#include "kiv/identity.h"
#include "kiv/win_handle.h"
#include "tile_log.h"
#include "remembered_answers.h"
#include "test_basics.h"

namespace kiv::tile {

namespace cptest {

// A folder of its own, removed with everything in it at the end.
class TempDir {
public:
    TempDir() : path_(kiv::test::unique_temp_path(L"kivcp-")) { ::CreateDirectoryW(path_.c_str(), nullptr); }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path_), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

inline void write_file_bytes(const std::wstring& path, const std::string& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"wb"), &std::fclose);
    ASSERT_TRUE(file) << "cannot create the test file";
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
}

// For the scope: a configuration file that is there but decides nothing (0 bytes), no
// account resolution, no Windows groups beyond the tile's own, and no remembered answers.
class UndecidingWorld {
public:
    UndecidingWorld() { write_file_bytes(config_, ""); }
    const std::wstring& config() const { return config_; }

private:
    TempDir dir_;
    std::wstring config_ = dir_.file(L"config.json");
    kiv::ScopedConfigPath path_{config_};
    kiv::TestOnlyScopedAccountResolver accounts_{[](std::wstring_view) { return std::nullopt; }};
    kiv::TestOnlyScopedGroupLookup groups_{kiv::GroupLookup{}};
    TestOnlyScopedRequiredMemory required_;
};

// The tile's log lines of this scope, written to a private folder.
class CapturedLog {
public:
    CapturedLog() : targets_({{dir_.file(L"data"), dir_.file(L"data\\logs.txt")}}) {}
    std::string text() const { return kiv::test::read_file(dir_.file(L"data\\logs.txt")); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::size_t count(const std::string& part) const { return kiv::test::count_of(text(), part); }

private:
    TempDir dir_;
    TestOnlyScopedLogTargets targets_;
};

// A byte-mode pipe server with one instance, reused for each client. `answer` gets each
// request line (without its line feed) and gives the bytes to send back; nullopt holds
// the client connected without an answer until the client goes away.
class ScriptedPipeServer {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& request)>;

    explicit ScriptedPipeServer(Answer answer)
        : name_(L"\\\\.\\pipe\\kivcp-test-" + kiv::test::unique_suffix()),
          answer_(std::move(answer)),
          stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          listening_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          pipe_(::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr)) {
        if (pipe_) {
            thread_ = std::thread([this] { serve(); });
            // Clients may come only once the server listens.
            ::WaitForSingleObject(listening_.get(), kiv::test::kHangGuardMs);
        }
    }
    ~ScriptedPipeServer() {
        ::SetEvent(stop_.get());
        if (thread_.joinable()) thread_.join();
    }
    ScriptedPipeServer(const ScriptedPipeServer&) = delete;
    ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;

    bool ok() const { return pipe_.valid(); }
    const std::wstring& name() const { return name_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Waits for the overlapped operation or the stop event; false when stopped or failed.
    bool finish(OVERLAPPED& op, BOOL started, DWORD& transferred) {
        if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_PIPE_CONNECTED) return false;
        if (!started && ::GetLastError() == ERROR_PIPE_CONNECTED) return true;
        HANDLE events[2] = {op.hEvent, stop_.get()};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_.get(), &op);
            ::GetOverlappedResult(pipe_.get(), &op, &transferred, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe_.get(), &op, &transferred, FALSE) != FALSE;
    }

    void serve() {
        kiv::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        while (::WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
            OVERLAPPED op{};
            op.hEvent = event.get();
            ::ResetEvent(event.get());
            DWORD transferred = 0;
            const BOOL connected = ::ConnectNamedPipe(pipe_.get(), &op);
            const DWORD connect_error = ::GetLastError();
            ::SetEvent(listening_.get());
            ::SetLastError(connect_error);
            if (!finish(op, connected, transferred)) break;
            ++connections_;
            std::string line;
            bool reading = true;
            while (reading && line.find('\n') == std::string::npos) {
                char chunk[4096];
                OVERLAPPED read_op{};
                read_op.hEvent = event.get();
                ::ResetEvent(event.get());
                DWORD got = 0;
                if (!finish(read_op, ::ReadFile(pipe_.get(), chunk, sizeof chunk, nullptr, &read_op), got) ||
                    got == 0) {
                    reading = false;
                } else {
                    line.append(chunk, got);
                }
            }
            if (line.find('\n') != std::string::npos) {
                line.resize(line.find('\n'));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(line);
                }
                const std::optional<std::string> reply = answer_(line);
                if (!reply) {
                    // A hung service: no answer; the connection ends when the client leaves.
                    char ignored[64];
                    OVERLAPPED hold_op{};
                    hold_op.hEvent = event.get();
                    ::ResetEvent(event.get());
                    DWORD got = 0;
                    while (finish(hold_op, ::ReadFile(pipe_.get(), ignored, sizeof ignored, nullptr, &hold_op), got) &&
                           got != 0) {
                        ::ResetEvent(event.get());
                    }
                } else {
                    OVERLAPPED write_op{};
                    write_op.hEvent = event.get();
                    ::ResetEvent(event.get());
                    DWORD put = 0;
                    finish(
                        write_op,
                        ::WriteFile(pipe_.get(), reply->data(), static_cast<DWORD>(reply->size()), nullptr, &write_op),
                        put);
                    ::FlushFileBuffers(pipe_.get());
                }
            }
            ::DisconnectNamedPipe(pipe_.get());
        }
    }

    std::wstring name_;
    Answer answer_;
    kiv::UniqueHandle stop_;
    kiv::UniqueHandle listening_;
    kiv::UniqueFile pipe_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// UTF-8 of a wide literal, for comparing with pipe and log bytes.
inline std::string u8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace cptest

}  // namespace kiv::tile
