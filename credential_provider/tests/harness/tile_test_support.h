// What the whole-DLL tests share: a private copy of the provider DLL with its own
// config.json beside it (the tile's fallback reads the file next to the module, the
// service gets the same file through KIV_RDP_CONFIG), the auth service in console mode
// on the real pipe, and the tile's log lines of this process.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kiv/product.h"
#include "kiv/win_handle.h"
#include "logon_ui.h"
#include "test_basics.h"
#include "tile_fields.h"

namespace kiv {
namespace tiletest {

inline constexpr const wchar_t* kServicePipe = kServicePipeName;

// A folder holding a copy of the DLL and config.json; KIV_RDP_CONFIG names that file.
class DllFolder {
public:
    DllFolder() : dir_(test::unique_temp_path(L"kivtile-")), config_variable_(L"KIV_RDP_CONFIG", config_path()) {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        const std::wstring source = test::path_from_environment(L"KIV_CP_DLL");
        copied_ = !source.empty() && ::CopyFileW(source.c_str(), dll_path().c_str(), FALSE);
    }
    ~DllFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }
    DllFolder(const DllFolder&) = delete;
    DllFolder& operator=(const DllFolder&) = delete;

    bool copied() const { return copied_; }
    std::wstring dll_path() const { return dir_ + L"\\KivRdpCredentialProvider.dll"; }
    std::wstring config_path() const { return dir_ + L"\\config.json"; }
    void write_config(const std::string& text) const {
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(config_path().c_str(), L"wb"), &std::fclose);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
    }

private:
    std::wstring dir_;
    test::EnvironmentOverride config_variable_;
    bool copied_ = false;
};

// KivRdpAuthService.exe --console, serving the real pipe until the object goes.
class ConsoleService {
public:
    ConsoleService() = default;
    ~ConsoleService() { stop(); }
    ConsoleService(const ConsoleService&) = delete;
    ConsoleService& operator=(const ConsoleService&) = delete;

    // Starts it (with this process's environment) and waits until its pipe exists.
    bool start() {
        const std::wstring program = test::service_program();
        if (program.empty()) return false;
        std::wstring command = L"\"" + program + L"\" --console";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                              nullptr, &startup, &info)) {
            return false;
        }
        process_.reset(info.hProcess);
        ::CloseHandle(info.hThread);
        const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
        while (::GetTickCount64() < give_up) {
            if (::WaitNamedPipeW(kServicePipe, 50)) return true;
            if (::WaitForSingleObject(process_.get(), 20) == WAIT_OBJECT_0) return false;  // it ended
        }
        return false;
    }
    void stop() {
        if (!process_) return;
        ::TerminateProcess(process_.get(), 0);
        ::WaitForSingleObject(process_.get(), test::kHangGuardMs);
        process_.reset();
        // The pipe goes with the process; wait until no instance is left.
        const ULONGLONG give_up = ::GetTickCount64() + test::kHangGuardMs;
        while (::GetTickCount64() < give_up && ::WaitNamedPipeW(kServicePipe, 0)) ::Sleep(20);
    }

private:
    UniqueHandle process_;
};

// The texts this process's tile logged (the fixed log of the module), oldest first.
inline std::vector<std::string> tile_log_texts() {
    const std::string marker = "] [CredentialProvider] [pid=" + std::to_string(::GetCurrentProcessId()) + "] ";
    const std::string log = test::read_file(L"C:\\ProgramData\\KivRdp\\logs.txt");
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) texts.push_back(line.substr(at + marker.size()));
        start = end + 1;
    }
    return texts;
}

inline std::size_t count_starting_with(const std::vector<std::string>& texts, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& text : texts) {
        if (text.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
}

// The logon a submit returned: domain, user and password of its Kerberos block.
inline void expect_logon(const logonui::SubmitResult& result, const std::wstring& domain, const std::wstring& user,
                         const std::wstring& password) {
    ASSERT_TRUE(result.finished()) << logonui::narrow(result.status_text.value_or(L"(no text)"));
    const logonui::KerberosLogon logon =
        logonui::decode_kerberos_logon(result.block.data(), static_cast<ULONG>(result.block.size()));
    ASSERT_TRUE(logon.valid) << logonui::narrow(logon.error);
    EXPECT_EQ(logon.domain.text, domain);
    EXPECT_EQ(logon.user.text, user);
    EXPECT_EQ(logon.password.text, password);
}

// A logon UI on the DLL copy: the scenario and the users are set, tile `index` advised.
struct Screen {
    logonui::LogonUi ui;
    std::optional<logonui::Tile> tile;
};
inline std::unique_ptr<Screen> open_screen(const DllFolder& folder, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                           const std::vector<logonui::FakeUser>& users, DWORD index) {
    auto screen = std::make_unique<Screen>();
    if (!screen->ui.load(folder.dll_path())) {
        ADD_FAILURE() << logonui::narrow(screen->ui.error());
        return nullptr;
    }
    EXPECT_EQ(screen->ui.set_scenario(scenario), S_OK);
    EXPECT_EQ(screen->ui.set_users(users), S_OK);
    screen->tile = screen->ui.tile_at(index);
    if (!screen->tile) {
        ADD_FAILURE() << "no tile " << index;
        return nullptr;
    }
    return screen;
}

}  // namespace tiletest
}  // namespace kiv
