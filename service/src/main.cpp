// KivRdpAuthService: the Windows service, its console mode, the command-line
// administration and the self-tests, chosen by the first argument.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin_cli.h"
#include "directory_cli.h"
#include "self_test.h"
#include "service_host.h"
#include "kiv/text.h"

namespace {

int run_admin_mode(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // Starts at 2 to leave out the program name and the mode option: "--admin help" passes on just
    // "help". The arguments become UTF-8, as run_admin takes narrow strings.
    for (int i = 2; i < argc; ++i) args.push_back(kiv::wide_to_utf8(argv[i]));
    return kiv::run_admin(args);
}

int run_directory_mode(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(kiv::wide_to_utf8(argv[i]));
    return kiv::run_directory(args);
}

// These wrappers give the parameterless entry points the signature that the mode table needs;
// further arguments are ignored.
int run_self_test_mode(int, wchar_t**) { return kiv::run_self_test(); }
int run_admin_self_test_mode(int, wchar_t**) { return kiv::run_admin_config_self_test(); }
int run_pipe_self_test_mode(int, wchar_t**) { return kiv::run_pipe_self_test(); }
int run_console_mode(int, wchar_t**) { return kiv::run_console(); }

constexpr char kUsage[] =
    "KivRdpAuthService: the KIV-RDP two-factor sign-in service\n"
    "  (no option)          run as the Windows service (started by the service control manager)\n"
    "  --console            run in this console until Ctrl+C\n"
    "  --admin ...          prepare and inspect the configuration (--admin help lists the commands)\n"
    "  --directory ...      prepare Active Directory and keep records by hand (--directory lists the commands)\n"
    "  --self-test          check sign-in codes\n"
    "  --admin-self-test    check the administrator's configuration rules\n"
    "  --pipe-self-test     check the service pipe\n"
    "  --help               show this text\n";

// Asked for at a console, where service mode could only fail to reach the service control manager.
int run_help_mode(int, wchar_t**) {
    std::fputs(kUsage, stdout);
    return 0;
}

struct Mode {
    const wchar_t* option;  // compared exactly: "--CONSOLE" is no option
    int (*run)(int argc, wchar_t** argv);
};

// Whole strings are compared, so "--admin-self-test" is not taken for "--admin" and the order of
// the rows does not matter. The help text is written separately, so a new option needs a line in
// kUsage too.
constexpr Mode kModes[] = {
    {L"--admin", run_admin_mode},
    {L"--directory", run_directory_mode},
    {L"--self-test", run_self_test_mode},
    {L"--admin-self-test", run_admin_self_test_mode},
    {L"--pipe-self-test", run_pipe_self_test_mode},
    {L"--console", run_console_mode},
    {L"--help", run_help_mode},
    {L"-h", run_help_mode},
    {L"/?", run_help_mode},
};

}  // namespace

// Only the first argument selects a mode, and its return value becomes the exit code. With no
// argument, or one that matches no row, control falls through to service mode. Typed at a console,
// "--CONSOLE" therefore ends with the dispatcher's message and exit code 2.
int wmain(int argc, wchar_t** argv) {
    if (argc > 1) {
        const std::wstring first = argv[1];
        for (const Mode& mode : kModes) {
            if (first == mode.option) return mode.run(argc, argv);
        }
    }
    return kiv::run_service_dispatcher();
}
