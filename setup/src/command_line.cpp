// The command line both builds share, and the installer's self-test.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "kiv/machine_folders.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr char kLegacyFixture[] = "KIVRDP_CONFIG_V1:ENCv1:test";
constexpr char kPlainFixture[] = "{\"version\":1}";

bool write_fixture(const std::wstring& path, const char* bytes, std::size_t size) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(path.c_str(), L"wb"), &std::fclose);
    return file && std::fwrite(bytes, 1, size, file.get()) == size;
}

int self_test_verdict(bool passed) {
    std::fputs(passed ? "INSTALLER SELFTEST PASS\n" : "INSTALLER SELFTEST FAIL\n", out_stream());
    std::fflush(out_stream());
    return passed ? 0 : 1;
}

}  // namespace

Command parse_command_line(const std::vector<std::wstring>& arguments, Build build) {
    Command command;
    if (arguments.empty()) {
        if (build == Build::uninstaller) command.kind = Command::Kind::uninstall;
        return command;
    }
    const std::wstring& first = arguments[0];
    if (first == L"--self-test" && arguments.size() == 1) {
        command.kind = Command::Kind::self_test;
    } else if (first == L"--install") {
        command.payload = default_payload_folder();
        for (std::size_t at = 1; at < arguments.size(); ++at) {
            if (arguments[at] == L"--no-launch") {
                command.launch = false;
            } else if (arguments[at] == L"--payload" && at + 1 < arguments.size()) {
                command.payload = arguments[++at];
            } else {
                return Command{};
            }
        }
        command.kind = Command::Kind::install;
    } else if (first == L"--msi-configure") {
        // Both options always come, empty when the package's property is not set.
        if (arguments.size() != 5 || arguments[1] != L"--fail-closed" || arguments[3] != L"--telegram-api") {
            return Command{};
        }
        command.msi.fail_closed = arguments[2];
        command.msi.telegram_api = arguments[4];
        command.kind = Command::Kind::msi_configure;
    } else if (first == L"--msi-health" && arguments.size() == 1) {
        command.kind = Command::Kind::msi_health;
    } else if (first == L"--msi-purge" && arguments.size() == 1) {
        command.kind = Command::Kind::msi_purge;
    } else if (first == L"--uninstall") {
        if (arguments.size() == 2 && arguments[1] == L"--purge-data") {
            command.purge = true;
        } else if (arguments.size() != 1) {
            return Command{};
        }
        command.kind = Command::Kind::uninstall;
    }
    return command;
}

int run(const std::vector<std::wstring>& arguments, Build build) {
    const Command command = parse_command_line(arguments, build);
    switch (command.kind) {
        case Command::Kind::install:
            return install(command.payload, command.launch);
        case Command::Kind::uninstall:
            return uninstall(command.purge);
        case Command::Kind::self_test:
            return run_self_test();
        case Command::Kind::msi_configure:
            return msi_configure(command.msi);
        case Command::Kind::msi_health:
            return msi_health();
        case Command::Kind::msi_purge:
            return msi_purge();
        case Command::Kind::usage:
            break;
    }
    std::fputs(kUsageLine, out_stream());
    std::fputs("\n", out_stream());
    std::fflush(out_stream());
    return 2;
}

int run_self_test() {
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return self_test_verdict(false);
    const std::wstring fixture_folder = std::wstring(temp, length) + L"KivRdpNativeInstallerSelfTest";
    const std::wstring config_path = fixture_folder + L"\\config.json";
    ensure_directory(fixture_folder);
    if (!write_fixture(config_path, kLegacyFixture, sizeof kLegacyFixture - 1)) return self_test_verdict(false);

    std::wstring error;
    const bool legacy_refused = !config_is_safe_to_migrate(config_path, error) && !error.empty();
    const bool plain_written = write_fixture(config_path, kPlainFixture, sizeof kPlainFixture - 1);
    const bool plain_accepted = plain_written && config_is_safe_to_migrate(config_path, error);

    ::DeleteFileW(config_path.c_str());
    ::RemoveDirectoryW(fixture_folder.c_str());
    return self_test_verdict(legacy_refused && plain_accepted);
}

}  // namespace kiv::setup
