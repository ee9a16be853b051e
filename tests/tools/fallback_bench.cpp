// scripts/bench helper: one decision of the logon tile's own fallback (the service stopped)
// beside reading the same configuration file alone, taken in turn in the same run.
//   kivrdp_fallback_bench <config file> <rounds> <user>
// prints "first_us=... decide_median_us=... read_median_us=... ratio=..." and the decision;
// first_us is the first decision of this fresh process, as a new logon screen makes it (from
// the service's snapshot beside the file when there is a current one, else from the file).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kiv/config_read.h"
#include "kiv/fallback_snapshot.h"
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

    bool required = false, fail_closed = true, telegram = false, totp = false;
    // The first decision after a change parses the file; the logon screen then asks again
    // on every keystroke.
    // Whether the service's snapshot beside the file is of this file, from its clear header
    // only: nothing is decrypted before the first decision, which pays for everything itself.
    const char* snapshot = "missing";
    {
        kiv::UniqueFile file;
        kiv::ConfigFileIdentity identity;
        unsigned long code = 0;
        kiv::FallbackSource source;
        if (kiv::read_fallback_source(kiv::fallback_snapshot_path(path), source)) {
            snapshot =
                kiv::open_config_file(path, file, identity, code) == kiv::ConfigState::ok && source.identity == identity
                    ? "found"
                    : "stale";
        }
    }
    double start = now_us();
    const bool decided = kiv::tile::local_policy_requires_2fa(user, groups, required, fail_closed, telegram, totp);
    const double first = now_us() - start;
    std::vector<double> decide, read;
    for (int i = 0; i < rounds; ++i) {
        start = now_us();
        kiv::tile::local_policy_requires_2fa(user, groups, required, fail_closed, telegram, totp);
        decide.push_back(now_us() - start);
        start = now_us();
        std::string bytes;
        unsigned long code = 0;
        kiv::read_config_bytes(path, bytes, code);
        read.push_back(now_us() - start);
    }
    const double d = median(decide);
    const double r = median(read);
    std::printf(
        "snapshot=%s decided=%d required=%d first_us=%.0f decide_median_us=%.0f read_median_us=%.0f ratio=%.2f\n",
        snapshot, decided ? 1 : 0, required ? 1 : 0, first, d, r, r > 0 ? d / r : 0.0);
    return decided ? 0 : 1;
}
