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

// The package's steps and the options each always gets (empty values where a property
// is not set).
enum MsiOption : unsigned { kFolder = 1, kPhase = 2, kFailClosed = 4, kTelegramApi = 8 };
struct MsiCommand {
    const wchar_t* name;
    Command::Kind kind;
    unsigned options;
};
constexpr MsiCommand kMsiCommands[] = {
    {L"--msi-begin", Command::Kind::msi_begin, kFolder | kPhase | kFailClosed | kTelegramApi},
    {L"--msi-rollback", Command::Kind::msi_rollback, kFolder},
    {L"--msi-configure", Command::Kind::msi_configure, kFailClosed | kTelegramApi},
    {L"--msi-health", Command::Kind::msi_health, 0},
    {L"--msi-filter-on", Command::Kind::msi_filter_on, 0},
    {L"--msi-filter-off", Command::Kind::msi_filter_off, kPhase},
    {L"--msi-filter-restore", Command::Kind::msi_filter_restore, 0},
    {L"--msi-removal-begin", Command::Kind::msi_removal_begin, kPhase},
    {L"--msi-purge", Command::Kind::msi_purge, 0},
    {L"--msi-remove-modules", Command::Kind::msi_remove_modules, kFolder},
};

const MsiCommand* msi_command(const std::wstring& name) {
    for (const MsiCommand& command : kMsiCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

struct MsiOptionField {
    const wchar_t* name;
    MsiOption bit;
    std::wstring& (*field)(MsiStep&);
};
constexpr MsiOptionField kMsiOptionFields[] = {
    {L"--folder", kFolder, [](MsiStep& step) -> std::wstring& { return step.folder; }},
    {L"--phase", kPhase, [](MsiStep& step) -> std::wstring& { return step.phase; }},
    {L"--fail-closed", kFailClosed, [](MsiStep& step) -> std::wstring& { return step.settings.fail_closed; }},
    {L"--telegram-api", kTelegramApi, [](MsiStep& step) -> std::wstring& { return step.settings.telegram_api; }},
};

// The options come in the order of the table: the package writes them so.
bool read_msi_options(const std::vector<std::wstring>& arguments, unsigned wanted, MsiStep& step) {
    std::size_t at = 1;
    for (const MsiOptionField& option : kMsiOptionFields) {
        if ((wanted & option.bit) == 0) continue;
        if (at + 1 >= arguments.size() || arguments[at] != option.name) return false;
        option.field(step) = arguments[at + 1];
        at += 2;
    }
    if (at != arguments.size()) return false;
    return (wanted & kPhase) == 0 || step.phase == L"immediate" || step.phase == L"deferred" ||
           step.phase == L"rollback";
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
    } else if (const MsiCommand* msi = msi_command(first)) {
        if (!read_msi_options(arguments, msi->options, command.msi)) return Command{};
        command.kind = msi->kind;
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
        case Command::Kind::msi_begin:
            return msi_begin(command.msi);
        case Command::Kind::msi_rollback:
            return msi_rollback(command.msi);
        case Command::Kind::msi_configure:
            return msi_configure(command.msi.settings);
        case Command::Kind::msi_health:
            return msi_health();
        case Command::Kind::msi_filter_on:
            return msi_filter_on();
        case Command::Kind::msi_filter_off:
            return msi_filter_off(command.msi);
        case Command::Kind::msi_filter_restore:
            return msi_filter_restore();
        case Command::Kind::msi_removal_begin:
            return msi_removal_begin(command.msi);
        case Command::Kind::msi_purge:
            return msi_purge();
        case Command::Kind::msi_remove_modules:
            return msi_remove_modules(command.msi);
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
