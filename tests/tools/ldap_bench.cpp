// One LDAP round trip of the kind a cold decision makes, for scripts/bench-directory:
//   kivrdp_ldap_bench <server> <record DN> <count>
// binds once (the test credentials of KIV_TESTONLY_DIRECTORY_CREDENTIALS under Wine), then
// times `count` base searches of the record and prints "median_us=<n> p99_us=<n>".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kiv/directory_client.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: kivrdp_ldap_bench <server> <record DN> <count>\n", stderr);
        return 2;
    }
    kiv::DirectoryOutcome outcome;
    auto connection =
        kiv::DirectoryConnection::open(kiv::DirectoryServerChoice{argv[1], kiv::DcRole::any}, 5000, outcome);
    if (!connection) {
        std::fprintf(stderr, "cannot bind: %s\n", outcome.text().c_str());
        return 1;
    }
    const int count = std::max(1, _wtoi(argv[3]));
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER start, end;
        ::QueryPerformanceCounter(&start);
        kiv::DirectoryObject object;
        outcome = connection->read(argv[2], {L"msDS-Settings", L"msDS-ObjectReference", L"msDS-Integer"}, object);
        ::QueryPerformanceCounter(&end);
        if (!outcome.ok()) {
            std::fprintf(stderr, "read failed: %s\n", outcome.text().c_str());
            return 1;
        }
        times.push_back(1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
    }
    std::sort(times.begin(), times.end());
    std::printf("median_us=%.0f p99_us=%.0f\n", times[times.size() / 2], times[(times.size() * 99) / 100]);
    return 0;
}
