// Upgrades, and the undo of an upgrade by the next run, cut off (a power loss, a kill) right
// after each change they make to the machine, then looked at as a restart would find them:
// the service may start by itself only when its program and the module both classes name
// are of one build. The run after each cut brings them to one build.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "installation_test_support.h"
#include "kiv/text.h"
#include "setup.h"
#include "setup_internal.h"
#include "setup_test_support.h"

namespace kiv::setup {
namespace {

using namespace programs;

constexpr unsigned kLongestRun = 80;  // changes; only there to end the loops if a run never completes

struct Release {
    std::string label;
    std::wstring payload;
};

// Which build a program or module is, byte for byte; "" when it is none (cut off, missing).
std::string build_of(const std::wstring& file, const std::vector<Release>& builds, const wchar_t* name) {
    for (const Release& build : builds) {
        if (same_file(file, build.payload + L"\\" + name)) return build.label;
    }
    return "";
}

std::optional<DWORD> start_type() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (!::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &needed)) {
        return std::nullopt;
    }
    return reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType;
}

// What a restart now would bring up: whether the service starts by itself, and the build
// of its program and of the module each class names.
struct AtRestart {
    bool service_starts = false;
    std::string service;
    std::string provider;
    std::string filter;
};

struct CutRun {
    DWORD exit_code = 0;
    std::vector<std::string> changes;  // as the run reported them, in order
};

class SetupInterrupted : public Installation {
protected:
    SetupInterrupted() : builds_{{"first", make_payload(L"first")}, {"next", make_next_payload()}} {}

    AtRestart at_restart() {
        AtRestart seen;
        const std::optional<DWORD> type = start_type();
        seen.service_starts = type && starts_by_itself(*type);
        seen.service = build_of(machine_.installed(kServiceProgram), builds_, kServiceProgram);
        seen.provider = build_of(machine_default_value(kProviderClassServer).value_or(L""), builds_, kProviderModule);
        seen.filter = build_of(machine_default_value(kFilterClassServer).value_or(L""), builds_, kProviderModule);
        return seen;
    }

    // The service starts by itself at a restart only beside a tile of its own build.
    void expect_no_mixed_start() {
        const AtRestart seen = at_restart();
        if (!seen.service_starts) return;
        EXPECT_FALSE(seen.service.empty()) << "the service starts with a program of no build";
        EXPECT_EQ(seen.provider, seen.service) << "the service starts beside another build's tile";
        EXPECT_EQ(seen.filter, seen.service) << "the service starts beside another build's filter";
    }

    // After a run that completed: everything of `build`, the service automatic and answering.
    void expect_whole(const Release& build) {
        const AtRestart seen = at_restart();
        EXPECT_TRUE(seen.service_starts);
        EXPECT_EQ(seen.service, build.label);
        EXPECT_EQ(seen.provider, build.label);
        EXPECT_EQ(seen.filter, build.label);
        const std::optional<ServiceState> state = service_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, static_cast<DWORD>(SERVICE_RUNNING));
        expect_service_answers();
        EXPECT_FALSE(exists(machine_.installed(kJournalName)));
    }

    // An installation of `build` that ends itself right after its `after`-th change (0: never).
    CutRun install_stopped(const Release& build, unsigned after) {
        return install_stopped(build, std::to_wstring(after));
    }
    // The same, right after the first change that reads `after`.
    CutRun install_stopped(const Release& build, const std::wstring& after) {
        const std::wstring log = machine_.dir() + L"\\changes.txt";
        ::DeleteFileW(log.c_str());
        test::ProgramRun program_run;
        {
            test::EnvironmentOverride stop(L"KIV_TEST_STOP_AFTER_CHANGE", after);
            test::EnvironmentOverride changes(L"KIV_TEST_CHANGE_LOG", log);
            program_run = install_from(build.payload);
        }
        EXPECT_TRUE(program_run.finished);
        CutRun run;
        run.exit_code = program_run.exit_code;
        const std::string bytes = read_file(log);
        std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
        std::copy(bytes.begin(), bytes.begin() + text.size() * sizeof(wchar_t), reinterpret_cast<char*>(text.data()));
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find(L'\n', start);
            run.changes.push_back(wide_to_utf8(text.substr(start, end - start)));
            start = end == std::wstring::npos ? text.size() : end + 1;
        }
        return run;
    }

    // After a cut: what a restart would start is safe, and the next run of `build` completes.
    void expect_safe_then_completed(const std::string& what, unsigned after, const CutRun& cut, const Release& build) {
        SCOPED_TRACE(what + " stopped after change " + std::to_string(after) + ": " +
                     (cut.changes.empty() ? std::string("?") : cut.changes.back()));
        expect_no_mixed_start();
        const test::ProgramRun again = install_from(build.payload);
        ASSERT_EQ(again.exit_code, 0u) << again.err;
        expect_whole(build);
    }

    std::vector<Release> builds_;
};

constexpr DWORD kStopped = 9;  // the exit code of a run that ended itself after a change
// The last change of an installation but the journal's removal, and the last of an undo.
const std::wstring kFilterOn = std::wstring(L"key ") + kFilterKey;
constexpr wchar_t kUndone[] = L"journal removed";

TEST_F(SetupInterrupted, ARestartAfterAnyChangeStartsNoServiceBesideAnotherBuildsTile) {
    const test::ProgramRun first_install = install_from(builds_[0].payload);
    ASSERT_EQ(first_install.exit_code, 0u) << first_install.err;

    // Upgrades cut off after each change, from either build to the other; the next run of
    // the same upgrade undoes the cut one and completes.
    const Release* from = &builds_[0];
    const Release* to = &builds_[1];
    for (unsigned after = 1;; ++after) {
        ASSERT_LE(after, kLongestRun);
        const CutRun cut = install_stopped(*to, after);
        if (cut.exit_code != kStopped) {
            ASSERT_EQ(cut.exit_code, 0u);
            break;
        }
        expect_safe_then_completed("upgrade to " + to->label, after, cut, *to);
        std::swap(from, to);
    }
    expect_whole(*to);
    std::swap(from, to);

    // The next run's undo of an upgrade cut off once it was done but for its end, itself cut
    // off after each of its changes; the run after it brings the earlier build back whole.
    for (unsigned after = 1;; ++after) {
        ASSERT_LE(after, kLongestRun);
        ASSERT_EQ(install_stopped(*to, kFilterOn).exit_code, kStopped);
        expect_no_mixed_start();
        const CutRun undo = install_stopped(*from, after);
        if (undo.exit_code != kStopped) {
            ASSERT_EQ(undo.exit_code, 0u);
            expect_whole(*from);
            break;
        }
        expect_safe_then_completed("undo of an upgrade to " + to->label, after, undo, *from);
        // Cut after the undo was over: what follows is an installation like those above.
        if (std::find(undo.changes.begin(), undo.changes.end(), wide_to_utf8(kUndone)) != undo.changes.end()) break;
    }
}

// How the service started before an upgrade (automatic, by hand, switched off) is how it
// starts again once the next run has undone the cut-off upgrade.
TEST_F(SetupInterrupted, TheUndoPutsBackHowTheServiceStarted) {
    const test::ProgramRun first_install = install_from(builds_[0].payload);
    ASSERT_EQ(first_install.exit_code, 0u) << first_install.err;
    for (const DWORD before : {SERVICE_AUTO_START, SERVICE_DEMAND_START, SERVICE_DISABLED}) {
        SCOPED_TRACE(before);
        std::wstring error;
        ASSERT_TRUE(set_service_start_type(before, error)) << wide_to_utf8(error);
        ASSERT_EQ(install_stopped(builds_[1], kFilterOn).exit_code, kStopped);
        ASSERT_EQ(install_stopped(builds_[0], kUndone).exit_code, kStopped);
        EXPECT_EQ(start_type(), std::optional<DWORD>(before));
        const AtRestart seen = at_restart();
        EXPECT_EQ(seen.service, "first");
        EXPECT_EQ(seen.provider, "first");
        EXPECT_EQ(seen.filter, "first");
        // A completed installation defines the service as it always has: automatic.
        const test::ProgramRun again = install_from(builds_[0].payload);
        ASSERT_EQ(again.exit_code, 0u) << again.err;
        expect_whole(builds_[0]);
    }
}

}  // namespace
}  // namespace kiv::setup
