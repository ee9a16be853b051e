// The service program in console mode on the real pipe name, for the tests that drive the
// real window against it.
#pragma once

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kiv/product.h"
#include "kiv/win_handle.h"
#include "test_basics.h"

namespace kiv {
namespace admin {
namespace test {

// KivRdpAuthService --console on the real pipe name, with a configuration of its own (its
// log goes to the prefix's data folder); stopped when the test ends.
class ConsoleService {
public:
    // `environment`: variables the program is started with beyond this process's own.
    explicit ConsoleService(const std::wstring& config_path,
                            const std::vector<std::pair<const wchar_t*, std::wstring>>& environment = {}) {
        const std::wstring program = kiv::test::service_program();
        if (program.empty()) throw std::runtime_error("KIV_SERVICE_EXE is not set");
        kiv::test::EnvironmentOverride config(L"KIV_RDP_CONFIG", config_path);
        std::vector<std::unique_ptr<kiv::test::EnvironmentOverride>> extra;
        for (const auto& [name, value] : environment) {
            extra.push_back(std::make_unique<kiv::test::EnvironmentOverride>(name, value));
        }
        std::wstring command = L"\"" + program + L"\" --console";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                              nullptr, &startup, &process)) {
            throw std::runtime_error("cannot start the service program");
        }
        process_.reset(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    ~ConsoleService() {
        ::TerminateProcess(process_.get(), 0);
        ::WaitForSingleObject(process_.get(), kiv::test::kHangGuardMs);
    }
    // Until its pipe is there; false when the program ended or the guard ran out first.
    bool wait_until_serving() const {
        const ULONGLONG give_up = ::GetTickCount64() + kiv::test::kHangGuardMs;
        while (::GetTickCount64() < give_up) {
            if (::WaitNamedPipeW(kiv::kServicePipeName, 50) || ::GetLastError() == ERROR_SEM_TIMEOUT) return true;
            if (::WaitForSingleObject(process_.get(), 50) == WAIT_OBJECT_0) return false;
        }
        return false;
    }

private:
    UniqueHandle process_;
};

}  // namespace test
}  // namespace admin
}  // namespace kiv
