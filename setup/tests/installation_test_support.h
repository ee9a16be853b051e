// What the tests that run the installer and the uninstaller as programs share: a private
// machine with payloads made of the build's programs and the next release's stand-ins, runs
// of the test installer, and looks at the service, the classes and the installed files.
#pragma once

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/machine_folders.h"
#include "kiv/text.h"
#include "setup.h"
#include "setup_internal.h"
#include "setup_test_support.h"

namespace kiv::setup::programs {

using test::exists;
using test::machine_default_value;
using test::PrivateMachine;
using test::read_file;

inline constexpr char kHealthLine[] = R"({"action":"GetPolicy","username":"alice"})";
inline const std::wstring kProviderClassServer =
    std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kProviderClsid + L"\\InprocServer32";
inline const std::wstring kFilterClassServer =
    std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsid + L"\\InprocServer32";

// A program of the build (CTest names each as KIV_EXE_<TARGET IN CAPITALS>) or the package.
inline std::wstring program(const wchar_t* variable) {
    const std::wstring path = test::path_from_environment(variable);
    EXPECT_FALSE(path.empty()) << wide_to_utf8(variable) << " is not set";
    return path;
}

struct ServiceState {
    DWORD state = 0;
    DWORD pid = 0;
};

inline std::optional<ServiceState> service_state() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!service) return std::nullopt;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return std::nullopt;
    }
    return ServiceState{status.dwCurrentState, status.dwProcessId};
}

// --- one installation's life ---

// Full paths of what matches the pattern in the folder, sorted.
inline std::vector<std::wstring> files_matching(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> paths;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
        paths.push_back(folder + L"\\" + found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The backup folders of installation runs (not of uninstallations), oldest first.
inline std::vector<std::wstring> install_backups(const std::wstring& install_dir) {
    return files_matching(install_dir + L"\\backup", L"2*");
}

// Programs are compared whole without printing them.
inline bool same_file(const std::wstring& a, const std::wstring& b) {
    const std::string left = read_file(a);
    return !left.empty() && left == read_file(b);
}

inline void expect_service_answers() {
    const std::string answer = test::exchange_line(kServicePipeName, kHealthLine);
    EXPECT_NE(answer.find("\"required\""), std::string::npos) << answer;
}

// The exe installer's entry in Apps & features, and its Start menu shortcut.
inline constexpr wchar_t kAppsEntryKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KivRdp";
inline std::optional<std::wstring> apps_entry_text(const wchar_t* name) {
    wchar_t value[2048] = {};
    DWORD bytes = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kAppsEntryKey, name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}
inline DWORD apps_entry_number(const wchar_t* name) {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    ::RegGetValueW(HKEY_LOCAL_MACHINE, kAppsEntryKey, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes);
    return value;
}
inline std::wstring start_menu_shortcut() {
    PWSTR programs = nullptr;
    std::wstring path;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_CommonPrograms, KF_FLAG_DONT_VERIFY, nullptr, &programs)) &&
        programs) {
        path = std::wstring(programs) + L"\\KivRdp Administration.lnk";
    }
    ::CoTaskMemFree(programs);
    return path;
}

// Leaves the machine as no installation had been there, before and after each test.
inline void remove_installation_traces() {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAppsEntryKey);
    ::DeleteFileW(start_menu_shortcut().c_str());
    stop_delete_service();
    test::remove_setup_keys();
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kProviderClsid).c_str());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kFilterClsid).c_str());
}

class Installation : public ::testing::Test {
protected:
    Installation() { remove_installation_traces(); }
    ~Installation() override { remove_installation_traces(); }

    // A payload folder with the four files; `replace` names files to take from elsewhere,
    // `omit` one to leave out.
    std::wstring make_payload(const std::wstring& name,
                              const std::vector<std::pair<const wchar_t*, std::wstring>>& replace = {},
                              const wchar_t* omit = nullptr) {
        const std::wstring dir = machine_.dir() + L"\\" + name;
        ::CreateDirectoryW(dir.c_str(), nullptr);
        // The package the project builds; the administrator window is never started (--no-launch).
        const std::wstring package = program(L"KIV_PACKAGE_DIR") + L"\\payload\\";
        std::vector<std::pair<const wchar_t*, std::wstring>> files = {
            {kServiceProgram, package + kServiceProgram},
            {kAdminProgram, package + kAdminProgram},
            {kProviderModule, package + kProviderModule},
            {kUninstallerProgram, package + kUninstallerProgram},
        };
        for (auto& [file, source] : files) {
            for (const auto& [replaced, other] : replace) {
                if (std::wstring(replaced) == file) source = other;
            }
            if (omit && std::wstring(omit) == file) continue;
            EXPECT_TRUE(::CopyFileW(source.c_str(), (dir + L"\\" + file).c_str(), FALSE)) << wide_to_utf8(source);
        }
        return dir;
    }

    // The next release: a service program and a module of other bytes.
    std::wstring make_next_payload() {
        return make_payload(
            L"next", {{kServiceProgram, program(L"KIV_NEXT_SERVICE")}, {kProviderModule, program(L"KIV_NEXT_MODULE")}});
    }

    // Each run's backup folder is named by its second, and a second run within the same
    // second is refused by design: the next run waits for the clock to move on.
    // The installer of the tests knows the hashes of the stand-ins as well as the package's.
    test::ProgramRun install_from(const std::wstring& payload,
                                  const wchar_t* installer = L"KIV_EXE_KIVRDP_TEST_INSTALLER") {
        wait_for_next_second();
        test::ProgramRun run =
            test::run_program(program(installer), {L"--install", L"--no-launch", L"--payload", payload});
        // Told apart from a run that failed: its exit code would read 0xFFFFFFFF, with nothing said.
        EXPECT_TRUE(run.finished) << (run.start_error ? "the installer could not be started, error=" +
                                                            std::to_string(run.start_error)
                                                      : std::string("the installer did not end within the hang guard"));
        return run;
    }
    void wait_for_next_second() {
        const std::wstring last = last_run_stamp_;
        while (setup::timestamp() == last) ::SwitchToThread();
        last_run_stamp_ = setup::timestamp();
    }

    PrivateMachine machine_;
    std::wstring last_run_stamp_;
};

// The module the classes name, and that it is the given payload's module.
inline std::wstring registered_module_path() { return machine_default_value(kProviderClassServer).value_or(L""); }

inline void expect_definition(const std::wstring& program_path) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service);
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                      static_cast<DWORD>(buffer.size()), &needed));
    const auto* definition = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_EQ(std::wstring(definition->lpBinaryPathName), L"\"" + program_path + L"\"");
    EXPECT_EQ(definition->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(definition->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(std::wstring(definition->lpDisplayName), L"KIV-RDP native 2FA service");
    EXPECT_EQ(std::wstring(definition->lpServiceStartName), L"LocalSystem");
}

inline void stop_service() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    ASSERT_TRUE(service);
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    for (;;) {  // bounded by the test's time-out
        const std::optional<ServiceState> state = service_state();
        if (!state || state->state == SERVICE_STOPPED) break;
        ::SwitchToThread();
    }
}

}  // namespace kiv::setup::programs
