// Round trips on a named pipe of the service's kind, for scripts/bench:
//   kivrdp_pipe_bench echo <pipe>
//       a bare server answering each request line with itself, one thread per connection,
//       the same pipe flags, access list and overlapped I/O as the service; runs until killed
//   kivrdp_pipe_bench run <pipe> <clients> <round trips per client> <request JSON>
//       prints "round_trips=N seconds=S rps=R median_us=M p99_us=P"
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv/pipe_client.h"
#include "kiv/win_handle.h"
#include "pipe_server.h"
#include "text.h"

namespace {

using kiv::UniqueFile;
using kiv::UniqueHandle;

bool finish(BOOL started, HANDLE file, OVERLAPPED& ov, DWORD& bytes) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    return ::GetOverlappedResult(file, &ov, &bytes, TRUE) != FALSE;
}

void echo_client(UniqueFile pipe) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    std::string line;
    char chunk[4096];
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        DWORD got = 0;
        if (!finish(::ReadFile(pipe.get(), chunk, sizeof chunk, nullptr, &ov), pipe.get(), ov, got) || got == 0) return;
        const void* feed = std::memchr(chunk, '\n', got);
        line.append(chunk, feed ? static_cast<const char*>(feed) - chunk : got);
        if (feed) break;
        if (line.size() > kiv::kMaxRequestBytes) return;
    }
    line.push_back('\n');
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD put = 0;
    if (finish(::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), nullptr, &ov), pipe.get(), ov,
               put) &&
        put == line.size()) {
        ::FlushFileBuffers(pipe.get());
    }
    ::DisconnectNamedPipe(pipe.get());
}

int run_echo(const std::wstring& name) {
    kiv::UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kiv::kPipeSddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr)) {
        return 1;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    for (;;) {
        UniqueFile pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &security));
        if (!pipe) {
            ::Sleep(250);
            continue;
        }
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        bool connected = ::ConnectNamedPipe(pipe.get(), &ov) != FALSE;
        if (!connected) {
            const DWORD error = ::GetLastError();
            DWORD unused = 0;
            connected = error == ERROR_PIPE_CONNECTED ||
                        (error == ERROR_IO_PENDING && ::GetOverlappedResult(pipe.get(), &ov, &unused, TRUE));
        }
        if (connected) std::thread(echo_client, std::move(pipe)).detach();
    }
}

bool round_trip(const std::wstring& name, const std::string& request) {
    kiv::PipeClientOptions options;
    options.pipe_name = name;
    options.connect_attempts = 2000;
    options.busy_wait_ms = 1000;
    options.retry_pause_ms = 1;
    return kiv::pipe_exchange(request, options).ok();
}

int run_clients(const std::wstring& name, int clients, int per_client, const std::string& request) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> samples(clients);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            samples[c].reserve(per_client);
            for (int i = 0; i < per_client; ++i) {
                const Clock::time_point begin = Clock::now();
                if (!round_trip(name, request)) {
                    ++failures;
                    continue;
                }
                samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& client : samples) all.insert(all.end(), client.begin(), client.end());
    if (all.empty()) {
        std::fputs("no round trip succeeded\n", stderr);
        return 1;
    }
    std::sort(all.begin(), all.end());
    const double median = all[all.size() / 2];
    const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    std::printf("round_trips=%zu failures=%d seconds=%.3f rps=%.1f median_us=%.1f p99_us=%.1f\n", all.size(),
                failures.load(), seconds, all.size() / seconds, median, p99);
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"echo" && argc == 3) return run_echo(argv[2]);
    if (mode == L"run" && argc == 6) {
        const int clients = std::max(1, _wtoi(argv[3]));
        const int per_client = std::max(1, _wtoi(argv[4]));
        return run_clients(argv[2], clients, per_client, kiv::wide_to_utf8(argv[5]));
    }
    std::fputs("usage: kivrdp_pipe_bench echo <pipe> | run <pipe> <clients> <round trips per client> <request>\n",
               stderr);
    return 2;
}
