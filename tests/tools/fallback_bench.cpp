// scripts/bench helper: one decision of the logon tile's own fallback (the service stopped)
// beside reading the same configuration file alone, taken in turn in the same run.
//   kivrdp_fallback_bench <config file> <rounds> <user>
// prints "decide_median_us=... read_median_us=... ratio=..." and the decision.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kiv/config_read.h"
#include "local_policy.h"

namespace {

double now_us() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kivrdp_fallback_bench <config file> <rounds> <user>\n");
        return 2;
    }
    const std::wstring path = argv[1];
    const int rounds = std::max(1, _wtoi(argv[2]));
    const std::wstring user = argv[3];
    kiv::ScopedConfigPath config(path);
    const std::vector<std::wstring> groups = {L"Users"};

    bool required = false, failClosed = true, telegram = false, totp = false;
    // The first decision after a change parses the file; the logon screen then asks again
    // on every keystroke.
    const bool decided = LocalPolicyRequires2Fa(user, groups, required, failClosed, telegram, totp);
    std::vector<double> decide, read;
    for (int i = 0; i < rounds; ++i) {
        double start = now_us();
        LocalPolicyRequires2Fa(user, groups, required, failClosed, telegram, totp);
        decide.push_back(now_us() - start);
        start = now_us();
        std::string bytes;
        unsigned long code = 0;
        kiv::read_config_bytes(path, bytes, code);
        read.push_back(now_us() - start);
    }
    const double d = median(decide);
    const double r = median(read);
    std::printf("decided=%d required=%d decide_median_us=%.0f read_median_us=%.0f ratio=%.2f\n", decided ? 1 : 0,
                required ? 1 : 0, d, r, r > 0 ? d / r : 0.0);
    return decided ? 0 : 1;
}
