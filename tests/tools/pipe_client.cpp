// One exchange on the service pipe from the command line, for the demo script:
//   kivrdp_pipe_client [--pipe <name>] [--wait <ms>] <request JSON>
// Prints the request and the answer line; exit code 0 when an answer came.
#include <windows.h>

#include <cstdio>
#include <string>

#include "kiv/win_handle.h"
#include "pipe_server.h"
#include "text.h"

namespace {

kiv::UniqueFile open_pipe(const std::wstring& name, DWORD wait_ms) {
    const ULONGLONG give_up = ::GetTickCount64() + wait_ms;
    for (;;) {
        kiv::UniqueFile pipe(
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe || ::GetTickCount64() >= give_up) return pipe;
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(name.c_str(), 500);
        } else {
            ::Sleep(50);  // the server is not up yet
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring pipe_name = kiv::kPipeName;
    DWORD wait_ms = 0;
    int at = 1;
    for (; at + 1 < argc; at += 2) {
        const std::wstring option = argv[at];
        if (option == L"--pipe") {
            pipe_name = argv[at + 1];
        } else if (option == L"--wait") {
            wait_ms = static_cast<DWORD>(std::wcstoul(argv[at + 1], nullptr, 10));
        } else {
            break;
        }
    }
    if (at != argc - 1) {
        std::fputs("usage: kivrdp_pipe_client [--pipe <name>] [--wait <ms>] <request JSON>\n", stderr);
        return 2;
    }
    const std::string request = kiv::wide_to_utf8(argv[at]);
    kiv::UniqueFile pipe = open_pipe(pipe_name, wait_ms);
    if (!pipe) {
        std::fprintf(stderr, "cannot open the pipe (error=%lu)\n", ::GetLastError());
        return 1;
    }
    std::printf("> %s\n", request.c_str());
    const std::string line = request + "\n";
    DWORD written = 0;
    if (!::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        std::fprintf(stderr, "write failed (error=%lu)\n", ::GetLastError());
        return 1;
    }
    std::string answer;
    char chunk[4096];
    DWORD got = 0;
    while (answer.find('\n') == std::string::npos && ::ReadFile(pipe.get(), chunk, sizeof chunk, &got, nullptr) &&
           got > 0) {
        answer.append(chunk, got);
    }
    const std::size_t feed = answer.find('\n');
    if (feed == std::string::npos) {
        std::fputs("no answer\n", stderr);
        return 1;
    }
    std::printf("< %s\n", answer.substr(0, feed).c_str());
    std::fflush(stdout);
    return 0;
}
