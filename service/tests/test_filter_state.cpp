// The service's word at start-up when an interrupted installation left two-factor sign-in
// on with the credential filter off (the standard password tile back, asking no code).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"
#include "filter_state.h"
#include "kiv/event_log.h"
#include "kiv/machine_policy.h"
#include "kiv/product.h"

namespace kiv {
namespace {

using test::PrivateEnvironment;

// A key of the tests' own, so the machine's real policy is not touched. It lies under
// HKEY_LOCAL_MACHINE, where writing normally takes administrator rights.
constexpr wchar_t kTestPolicyKey[] = L"SOFTWARE\\KivRdpTests\\FilterStatePolicy";

struct FilterCase {
    const char* label;
    const char* config;   // nullptr: no file
    bool policy_enabled;  // the machine policy's Enabled = 1 over the file
    bool filter_on;
    bool reported;
};

// Reported is true only where two-factor is on in effect and the filter is off. In the fourth case
// the file says off but the policy's Enabled = 1 wins, so a report is due; a missing or unreadable
// configuration gives none.
const FilterCase kCases[] = {
    {"on, filter off", R"({"global":{"enabled":true}})", false, false, true},
    {"on, filter on", R"({"global":{"enabled":true}})", false, true, false},
    {"off, filter off", R"({"global":{"enabled":false}})", false, false, false},
    {"off in the file, on by policy, filter off", R"({"global":{"enabled":false}})", true, false, true},
    {"no configuration, filter off", nullptr, false, false, false},
    {"a file that is not a configuration", "not json", false, false, false},
};

TEST(FilterState, ReportedAtStartExactlyWhenTwoFactorIsOnAndTheFilterOff) {
    for (const FilterCase& c : kCases) {
        SCOPED_TRACE(c.label);
        PrivateEnvironment environment;
        if (c.config) environment.write_config(std::string(c.config));
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestPolicyKey);
        if (c.policy_enabled) {
            const DWORD one = 1;
            ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTestPolicyKey, L"Enabled", REG_DWORD, &one, sizeof one),
                      ERROR_SUCCESS);
        }
        TestOnlyScopedMachinePolicyKey policy(kTestPolicyKey);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
        if (c.filter_on) {
            // The null name sets the key's default value. sizeof counts the bytes with the
            // terminating zero, as REG_SZ data needs, which works only while kFilterFriendlyName
            // is an array and not a pointer.
            ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kFilterKey, nullptr, REG_SZ, kFilterFriendlyName,
                                        sizeof kFilterFriendlyName),
                      ERROR_SUCCESS);
        }
        // The recorder must be in place before the report, or the event would not be caught.
        TestOnlyScopedEventRecorder events;
        report_filter_state();
        // Exactly one event, not at least one, so a doubled report fails too.
        EXPECT_EQ(events.reports(KIV_EVENT_FILTER_OFF).size(), c.reported ? 1u : 0u);
        bool logged = false;
        // One matching text in any of the logs is enough; the log and the event must agree.
        for (const std::string& text : environment.log_texts("AuthService")) {
            logged = logged || text.find("the credential filter is off") != std::string::npos;
        }
        EXPECT_EQ(logged, c.reported);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFilterKey);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestPolicyKey);
    }
}

}  // namespace
}  // namespace kiv
