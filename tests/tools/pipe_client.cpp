// One exchange on the service pipe from the command line, for the demo script:
//   kivrdp_pipe_client [--pipe <name>] [--wait <ms>] <request JSON>
// Prints the request and the answer line; exit code 0 when an answer came.
#include <windows.h>

#include <cstdio>
#include <string>

#include "kiv/pipe_client.h"
#include "pipe_server.h"
#include "kiv/text.h"

int wmain(int argc, wchar_t** argv) {
    std::wstring pipe_name = kiv::kServicePipeName;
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
    kiv::PipeClientOptions options;
    options.pipe_name = pipe_name;
    options.retry_pause_ms = 50;  // the server may not be up yet
    options.connect_attempts = static_cast<int>(wait_ms / options.retry_pause_ms) + 1;
    std::printf("> %s\n", request.c_str());
    const kiv::PipeExchangeResult answer = kiv::pipe_exchange(request, options);
    if (!answer.ok()) {
        std::fprintf(stderr, "no answer (failure=%d error=%lu)\n", static_cast<int>(answer.failure), answer.error);
        return 1;
    }
    std::printf("< %s\n", answer.line.c_str());
    std::fflush(stdout);
    return 0;
}
