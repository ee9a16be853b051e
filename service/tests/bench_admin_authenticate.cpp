// Cost of one AdminAuthenticate: load and check the configuration, one PBKDF2-HMAC-SHA-256
// derivation with 260000 iterations, one session. Run by scripts/bench-admin.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "admin_test_support.h"
#include "auth_core.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kiv::admin_test::IsolatedConfig config;
    kiv::AuthCore core;
    const kiv::Json setup = core.administration().admin_setup("Admin", "bench-password-1");
    if (!kiv::json_bool(setup, "ok", false)) {
        std::fprintf(stderr, "setup failed: %s\n", setup.dump().c_str());
        return 1;
    }

    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const kiv::Json answer = core.administration().admin_authenticate("Admin", "bench-password-1");
        const auto stop = std::chrono::steady_clock::now();
        if (!kiv::json_bool(answer, "ok", false)) {
            std::fprintf(stderr, "authenticate failed: %s\n", answer.dump().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "AdminAuthenticate (PBKDF2-HMAC-SHA-256, 260000 iterations): median %.1f ms, min %.1f ms, max %.1f ms "
        "over %d\n",
        ms[ms.size() / 2], ms.front(), ms.back(), rounds);
    return 0;
}
