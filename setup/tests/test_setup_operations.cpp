// The setup program's logic in this process: the command line of both builds, the checks
// that refuse before anything changes, copying over files in use, the health-check rule,
// one run at a time, the backups kept and what uninstalling removes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "install_lock.h"
#include "kiv/machine_folders.h"
#include "setup.h"
#include "setup_internal.h"
#include "setup_test_support.h"
#include "kiv/text.h"

namespace kiv::setup {
namespace {

using test::exists;
using test::PrivateMachine;

// --- the command line ---

struct CommandCase {
    // Shown by SCOPED_TRACE, so a failing row is named in the output.
    const char* label;
    Build build;
    std::vector<std::wstring> arguments;
    Command::Kind kind;
    std::wstring payload;  // for install; "*" means the default payload folder
    // Compared only for rows whose kind is install, as payload is; in the other rows it is filler.
    bool launch;
    // Compared only for rows whose kind is uninstall.
    bool purge;
};

// Each row goes through parse_command_line for one build. The build decides the outcome when there
// are no arguments: the installer then answers with usage, the uninstaller goes ahead and
// uninstalls. Otherwise the first argument picks the command, the spelling is matched with its
// case, and one bad or extra argument turns the whole line into usage.
TEST(SetupCommandLine, BothBuildsReadTheSameOptions) {
    const Command::Kind install = Command::Kind::install;
    const Command::Kind usage = Command::Kind::usage;
    const Command::Kind remove = Command::Kind::uninstall;
    const std::vector<CommandCase> cases = {
        {"installer without arguments", Build::installer, {}, usage, L"", true, false},
        {"uninstaller without arguments", Build::uninstaller, {}, remove, L"", true, false},
        {"install alone", Build::installer, {L"--install"}, install, L"*", true, false},
        {"payload then no-launch",
         Build::installer,
         {L"--install", L"--payload", L"D:\\p", L"--no-launch"},
         install,
         L"D:\\p",
         false,
         false},
        {"no-launch then payload",
         Build::uninstaller,
         {L"--install", L"--no-launch", L"--payload", L"D:\\p"},
         install,
         L"D:\\p",
         false,
         false},
        {"the last payload counts",
         Build::installer,
         {L"--install", L"--payload", L"a", L"--payload", L"b"},
         install,
         L"b",
         true,
         false},
        {"payload without a directory", Build::installer, {L"--install", L"--payload"}, usage, L"", true, false},
        {"no-launch, then payload without a directory",
         Build::installer,
         {L"--install", L"--no-launch", L"--payload"},
         usage,
         L"",
         true,
         false},
        {"unknown install option", Build::installer, {L"--install", L"--quiet"}, usage, L"", true, false},
        {"install in capitals", Build::installer, {L"--INSTALL"}, usage, L"", true, false},
        {"payload in capitals", Build::installer, {L"--install", L"--PAYLOAD", L"x"}, usage, L"", true, false},
        {"install not first", Build::installer, {L"--no-launch", L"--install"}, usage, L"", true, false},
        {"uninstall alone", Build::installer, {L"--uninstall"}, remove, L"", true, false},
        {"uninstall with purge", Build::uninstaller, {L"--uninstall", L"--purge-data"}, remove, L"", true, true},
        {"purge in capitals", Build::uninstaller, {L"--uninstall", L"--Purge-Data"}, usage, L"", true, false},
        {"uninstall with another option",
         Build::uninstaller,
         {L"--uninstall", L"--no-launch"},
         usage,
         L"",
         true,
         false},
        {"purge followed by more",
         Build::uninstaller,
         {L"--uninstall", L"--purge-data", L"x"},
         usage,
         L"",
         true,
         false},
        {"purge alone", Build::uninstaller, {L"--purge-data"}, usage, L"", true, false},
        {"self-test", Build::uninstaller, {L"--self-test"}, Command::Kind::self_test, L"", true, false},
        {"self-test followed by more", Build::installer, {L"--self-test", L"--install"}, usage, L"", true, false},
        {"empty argument", Build::uninstaller, {L""}, usage, L"", true, false},
    };
    // Asked for once, in the same process as the parser, so that "*" rows compare against the
    // folder the parser itself would find wherever the tests are built.
    const std::wstring default_payload = default_payload_folder();
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Command command = parse_command_line(c.arguments, c.build);
        EXPECT_EQ(command.kind, c.kind);
        // A usage row says nothing about launch or payload. For example "no-launch, then payload
        // without a directory" lists launch as true although --no-launch was read, and that value
        // is not looked at.
        if (c.kind == install) {
            EXPECT_EQ(command.payload, c.payload == L"*" ? default_payload : c.payload);
            EXPECT_EQ(command.launch, c.launch);
        }
        if (c.kind == remove) {
            EXPECT_EQ(command.purge, c.purge);
        }
    }
}

// These command lines have a fixed shape: the options must all be there, in one order, with
// nothing after them. An empty value still counts as given, so --fail-closed followed by "" is
// accepted while leaving the option out is usage.
TEST(SetupCommandLine, TheMsiPackagesStepsTakeExactlyTheirArguments) {
    struct Case {
        const char* label;
        std::vector<std::wstring> arguments;
        Command::Kind kind;
        // Nested in the order settings (fail_closed, telegram_api), folder, phase. {} stands for a
        // step with every value empty.
        MsiStep msi;
    };
    const Command::Kind configure = Command::Kind::msi_configure;
    const Command::Kind begin = Command::Kind::msi_begin;
    const Command::Kind usage = Command::Kind::usage;
    // Ends in a backslash on purpose: the parser must hand the folder on exactly as it came, and
    // the expected values use this same string.
    const std::wstring folder = L"C:\\Program Files\\KivRdp\\";
    const std::vector<Case> cases = {
        {"no first settings", {L"--msi-configure", L"--fail-closed", L"", L"--telegram-api", L""}, configure, {}},
        {"both first settings",
         {L"--msi-configure", L"--fail-closed", L"1", L"--telegram-api", L"bot.corp:8443"},
         configure,
         {{L"1", L"bot.corp:8443"}, L"", L""}},
        {"first step",
         {L"--msi-begin", L"--folder", folder, L"--phase", L"deferred", L"--fail-closed", L"0", L"--telegram-api", L""},
         begin,
         {{L"0", L""}, folder, L"deferred"}},
        {"first step without its folder",
         {L"--msi-begin", L"--phase", L"deferred", L"--fail-closed", L"0", L"--telegram-api", L""},
         usage,
         {}},
        {"first step in a phase there is not",
         {L"--msi-begin", L"--folder", folder, L"--phase", L"later", L"--fail-closed", L"", L"--telegram-api", L""},
         usage,
         {}},
        {"rollback", {L"--msi-rollback", L"--folder", folder}, Command::Kind::msi_rollback, {{}, folder, L""}},
        {"rollback with a phase", {L"--msi-rollback", L"--folder", folder, L"--phase", L"deferred"}, usage, {}},
        {"filter off",
         {L"--msi-filter-off", L"--phase", L"immediate"},
         Command::Kind::msi_filter_off,
         {{}, L"", L"immediate"}},
        {"filter off without a phase", {L"--msi-filter-off"}, usage, {}},
        {"removal's first step",
         {L"--msi-removal-begin", L"--phase", L"deferred"},
         Command::Kind::msi_removal_begin,
         {{}, L"", L"deferred"}},
        {"filter on", {L"--msi-filter-on"}, Command::Kind::msi_filter_on, {}},
        {"filter on with more", {L"--msi-filter-on", L"--folder", folder}, usage, {}},
        {"filter back", {L"--msi-filter-restore"}, Command::Kind::msi_filter_restore, {}},
        {"an option missing", {L"--msi-configure", L"--fail-closed", L"1"}, usage, {}},
        {"options swapped", {L"--msi-configure", L"--telegram-api", L"", L"--fail-closed", L""}, usage, {}},
        {"an extra argument", {L"--msi-configure", L"--fail-closed", L"", L"--telegram-api", L"", L"x"}, usage, {}},
        {"health check", {L"--msi-health"}, Command::Kind::msi_health, {}},
        {"health check with more", {L"--msi-health", L"x"}, usage, {}},
        {"purge", {L"--msi-purge"}, Command::Kind::msi_purge, {}},
        {"purge in capitals", {L"--MSI-PURGE"}, usage, {}},
        {"removal's modules",
         {L"--msi-remove-modules", L"--folder", folder},
         Command::Kind::msi_remove_modules,
         {{}, folder, L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Unlike the table before, every row runs for both builds, since neither build may read
        // these steps differently.
        for (Build build : {Build::installer, Build::uninstaller}) {
            const Command command = parse_command_line(c.arguments, build);
            EXPECT_EQ(command.kind, c.kind);
            // The values are compared for refused lines too, so a usage answer must carry nothing
            // half read. In the row with phase "later" the folder was given correctly, yet the
            // expected folder is empty.
            EXPECT_EQ(command.msi.settings.fail_closed, c.msi.settings.fail_closed);
            EXPECT_EQ(command.msi.settings.telegram_api, c.msi.settings.telegram_api);
            EXPECT_EQ(command.msi.folder, c.msi.folder);
            EXPECT_EQ(command.msi.phase, c.msi.phase);
        }
    }
}

// valid_msi_settings takes fail_closed as "", "0" or "1" and telegram_api as "" or host:port. A
// row is valid only when both values are, and most rows leave one of them empty to test the other
// alone.
TEST(SetupCommandLine, TheMsiPackagesFirstSettingsAreCheckedBeforeUse) {
    struct Case {
        MsiSettings settings;
        bool valid;
    };
    // The rows sit on both sides of the limits: ports 1 and 65535 pass while 0 and 65536 fail, and
    // a host label of 63 characters passes while one of 64 fails. A scheme, a quote, a blank with
    // more text after it, or a bracketed IPv6 address is refused as well.
    const Case cases[] = {
        {{L"", L""}, true},
        {{L"0", L""}, true},
        {{L"1", L"localhost:443"}, true},
        {{L"", L"bot-api.corp.example:65535"}, true},
        {{L"", L"10.0.0.7:1"}, true},
        {{L"true", L""}, false},
        {{L"2", L""}, false},
        {{L"", L"localhost"}, false},
        {{L"", L":443"}, false},
        {{L"", L"localhost:0"}, false},
        {{L"", L"localhost:65536"}, false},
        {{L"", L"localhost:44x"}, false},
        {{L"", L"https://bot.corp:443"}, false},
        {{L"", L"bot.corp:443 --purge-data"}, false},
        {{L"", L"bot\"corp:443"}, false},
        {{L"", L"[::1]:443"}, false},
        {{L"", std::wstring(254, L'a') + L":443"}, false},
        // What the service would refuse to connect to is refused here too.
        {{L"", L"-bad-:443"}, false},
        {{L"", L"bot..corp:443"}, false},
        {{L"", L"bot.corp.:443"}, false},
        {{L"", std::wstring(64, L'a') + L".example:443"}, false},
        {{L"", std::wstring(63, L'a') + L".example:443"}, true},
    };
    for (const Case& c : cases) {
        // Only the two lengths are traced, which is enough to find the row: the 63-character label
        // with ".example:443" after it shows as 0/75, the 64-character one as 0/76.
        SCOPED_TRACE(testing::Message() << c.settings.fail_closed.size() << "/" << c.settings.telegram_api.size());
        // Made anew for each case, because the check below takes an empty error to mean valid;
        // text left from an earlier refusal would fail the next valid row.
        std::wstring error;
        EXPECT_EQ(valid_msi_settings(c.settings, error), c.valid);
        EXPECT_EQ(error.empty(), c.valid);
    }
}

TEST(SetupCommandLine, DefaultPayloadIsBesideTheProgram) {
    wchar_t module[MAX_PATH];
    // A null module means the running program, here the test program itself, so the default
    // payload folder in these tests lies beside the test binary.
    const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring path(module, length);
    // Cuts the path before its last separator and adds the folder name: C:\t\tests.exe gives
    // C:\t\payload.
    EXPECT_EQ(default_payload_folder(), path.substr(0, path.find_last_of(L"\\/")) + L"\\payload");
}

// --- output capture for the in-process runs ---

class CapturedOutput {
public:
    // Text mode, as the console is: wide output arrives as plain characters.
    CapturedOutput()
        : out_path_(test::unique_temp_path(L"kivout-")),
          err_path_(test::unique_temp_path(L"kiverr-")),
          out_(::_wfopen(out_path_.c_str(), L"w+")),
          err_(::_wfopen(err_path_.c_str(), L"w+")),
          scope_(out_, err_) {}
    // The files are closed before they are deleted, because a file the C runtime still holds open
    // cannot be deleted on Windows. scope_ is destroyed after this body has run, so nothing may
    // write to the captured output from here on.
    ~CapturedOutput() {
        std::fclose(out_);
        std::fclose(err_);
        ::DeleteFileW(out_path_.c_str());
        ::DeleteFileW(err_path_.c_str());
    }
    // Gives everything captured since construction, not just what is new since the last call. Two
    // runs under one CapturedOutput therefore show up one after the other in the same string.
    std::string out() { return read(out_); }
    std::string err() { return read(err_); }

private:
    // The stream is open for both writing and reading, and C requires a flush or a seek between
    // the two. Rewinding reads from the start, and reading until nothing comes leaves the position
    // at the end, so output written later is appended.
    static std::string read(std::FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char chunk[512];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
        // Drops any carriage return text mode did not translate, so the expected strings can be
        // written with \n alone.
        std::string kept;
        for (char c : text) {
            if (c != '\r') kept.push_back(c);
        }
        return kept;
    }
    // The order of these members matters: they are initialised from top to bottom, so the paths
    // exist before the files are opened and both files are open before scope_ is given them.
    std::wstring out_path_;
    std::wstring err_path_;
    std::FILE* out_;
    std::FILE* err_;
    TestOnlyScopedOutput scope_;
};

// A usage error is answered on standard output with exit code 2, and standard error stays empty.
// Refusals such as a missing elevation go to standard error instead.
TEST(SetupCommandLine, UsageErrorsPrintTheUsageLineAndChangeNothing) {
    // Declared before the runs so that the two folders checked at the end belong to this test
    // alone and start out absent.
    PrivateMachine machine;
    // The --Payload row names a folder that does exist, so the spelling of the option is the only
    // thing wrong with it. The row after it repeats --purge-data, which is not taken as harmless.
    const std::vector<std::pair<Build, std::vector<std::wstring>>> cases = {
        {Build::installer, {}},
        {Build::installer, {L"--install", L"--payload"}},
        {Build::uninstaller, {L"--install", L"--no-launch", L"--Payload", machine.dir()}},
        {Build::uninstaller, {L"--uninstall", L"--purge-data", L"--purge-data"}},
        {Build::installer, {L"--self-test", L"--self-test"}},
    };
    for (const auto& [build, arguments] : cases) {
        SCOPED_TRACE(arguments.size());
        CapturedOutput output;
        EXPECT_EQ(run(arguments, build), 2);
        EXPECT_EQ(output.out(), std::string(kUsageLine) + "\n");
        EXPECT_EQ(output.err(), "");
    }
    EXPECT_FALSE(exists(machine.install_dir()));
    EXPECT_FALSE(exists(machine.data_dir()));
}

// --- refusals without elevation ---

TEST(SetupElevation, NotElevatedChangesNothing) {
    // The install folder is made with CreateDirectoryW, which makes only the last part of a path,
    // so its parent must already be there once the machine is constructed.
    PrivateMachine machine;
    // An installation as it stands: the uninstaller must leave all of it.
    ASSERT_TRUE(::CreateDirectoryW(machine.install_dir().c_str(), nullptr));
    test::write_file(machine.installed(kServiceProgram), "program");
    test::write_file(machine.installed(L"config.json"), "{}");
    std::wstring error;
    // Gives the uninstaller a real registry key to leave alone. It is written under
    // HKEY_LOCAL_MACHINE, outside the private folder.
    ASSERT_TRUE(set_default_reg_value(kFilterKey, L"KivRdp Credential Filter", error));
    // Removing the private folder does not touch the registry, so the keys need a cleanup of their
    // own. As a destructor it also runs when an ASSERT leaves the test early.
    struct KeyCleanup {
        ~KeyCleanup() { test::remove_setup_keys(); }
    } key_cleanup;

    // In force until the test ends, so the installer run and both uninstaller runs below see a
    // token that is not elevated.
    TestOnlyScopedElevationCheck not_elevated([] { return false; });
    {
        CapturedOutput output;
        // The payload folder given holds none of the programs, yet the error is about elevation:
        // that check comes before the payload is looked at.
        EXPECT_EQ(install(machine.dir(), false), 2);
        EXPECT_EQ(output.err(), "Installer requires an elevated administrator token.\n");
        EXPECT_EQ(output.out(), "");
    }
    {
        CapturedOutput output;
        // Both ways to start an uninstall, spelled out and by the uninstaller's default, run under
        // one capture; that is why the message is expected twice.
        EXPECT_EQ(run({L"--uninstall", L"--purge-data"}, Build::uninstaller), 2);
        EXPECT_EQ(run({}, Build::uninstaller), 2);
        EXPECT_EQ(output.err(),
                  "Uninstaller requires an elevated administrator token.\n"
                  "Uninstaller requires an elevated administrator token.\n");
    }
    EXPECT_EQ(test::machine_default_value(kFilterKey), std::optional<std::wstring>(L"KivRdp Credential Filter"));
    EXPECT_EQ(test::read_file(machine.installed(kServiceProgram)), "program");
    EXPECT_EQ(test::read_file(machine.installed(L"config.json")), "{}");
    // A backup folder would show that the run had begun its work before it refused.
    EXPECT_FALSE(exists(machine.install_dir() + L"\\backup"));
    EXPECT_FALSE(exists(machine.data_dir()));
}

// --- the legacy configuration check ---

TEST(SetupConfigCheck, RefusesOnlyTheLegacyEnvelope) {
    PrivateMachine machine;
    const std::wstring path = machine.dir() + L"\\config.json";
    struct ConfigCase {
        const char* label;
        std::string content;
        bool safe;
    };
    // The marker counts only at the very start of the file or right after a UTF-8 byte-order mark,
    // and only in full, with its last colon. One colon short, or after two blanks, it is ordinary
    // content and the file is accepted.
    const std::vector<ConfigCase> cases = {
        {"legacy envelope", "KIVRDP_CONFIG_V1:ENCv1:AAAA", false},
        {"legacy envelope after a byte-order mark", "\xEF\xBB\xBFKIVRDP_CONFIG_V1:ENCv1:AAAA", false},
        {"legacy marker alone", "KIVRDP_CONFIG_V1:ENCv1:", false},
        {"current envelope", "KIVRDP_CONFIG_V1:ENCdpapi:AAAA", true},
        {"plain JSON", "{\"version\":1}", true},
        {"plain JSON after a byte-order mark", "\xEF\xBB\xBF{}", true},
        {"marker cut short", "KIVRDP_CONFIG_V1:ENCv1", true},
        {"marker after leading blanks", "  KIVRDP_CONFIG_V1:ENCv1:AAAA", true},
        {"empty file", "", true},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case overwrites the same file, so no content from the row before is left.
        test::write_file(path, c.content);
        std::wstring error;
        EXPECT_EQ(config_is_safe_to_migrate(path, error), c.safe);
        if (!c.safe) {
            EXPECT_EQ(wide_to_utf8(error),
                      "existing ENCv1 configuration must be migrated with the legacy KIV-RDP admin before installing "
                      "the native release");
        }
    }
    // A configuration that does not exist is fine to go on with: a first installation has none.
    std::wstring error;
    EXPECT_TRUE(config_is_safe_to_migrate(machine.dir() + L"\\missing.json", error));
}

// Runs the program's own self-test through the normal command line and then looks for the folder
// it works in, which must be gone after a pass.
TEST(SetupConfigCheck, SelfTestPassesAndLeavesNoFixture) {
    CapturedOutput output;
    EXPECT_EQ(run({L"--self-test"}, Build::installer), 0);
    EXPECT_EQ(output.out(), "INSTALLER SELFTEST PASS\n");
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, so the name is added without one.
    EXPECT_FALSE(exists(std::wstring(temp, length) + L"KivRdpNativeInstallerSelfTest"));
}

// --- copying ---

TEST(SetupCopy, BacksUpWhatItReplacesAndRefusesAnOverwrittenBackup) {
    PrivateMachine machine;
    const std::wstring source = machine.dir() + L"\\new.exe";
    const std::wstring destination = machine.dir() + L"\\installed.exe";
    // Neither this folder nor its parent exists yet, so the copy that first needs a backup has to
    // make both.
    const std::wstring backup = machine.dir() + L"\\backup\\20260101-000000";
    test::write_file(source, "new");
    std::wstring error;

    // Nothing to replace: no backup folder.
    ASSERT_TRUE(copy_file_with_backup(source, destination, backup, error)) << wide_to_utf8(error);
    EXPECT_EQ(test::read_file(destination), "new");
    EXPECT_FALSE(exists(machine.dir() + L"\\backup"));

    test::write_file(destination, "old");
    ASSERT_TRUE(copy_file_with_backup(source, destination, backup, error)) << wide_to_utf8(error);
    EXPECT_EQ(test::read_file(destination), "new");
    EXPECT_EQ(test::read_file(backup + L"\\installed.exe"), "old");

    // A second run within the same second would overwrite the first backup: refused.
    test::write_file(destination, "newer");
    // The backup is taken before the destination is touched. When it cannot be made, the installed
    // file must still be the one found, which is why "newer" is expected below rather than "new".
    EXPECT_FALSE(copy_file_with_backup(source, destination, backup, error));
    EXPECT_EQ(error, L"cannot back up existing file: " + destination);
    EXPECT_EQ(test::read_file(backup + L"\\installed.exe"), "old");
    EXPECT_EQ(test::read_file(destination), "newer");

    // The old backup is still in the way here, so this call could fail for either reason. The
    // error names the payload, which shows that the source is checked first.
    EXPECT_FALSE(copy_file_with_backup(machine.dir() + L"\\absent.exe", destination, backup, error));
    EXPECT_EQ(error, L"payload missing: " + machine.dir() + L"\\absent.exe");
}

// Runs within one second each get a backup folder of their own; the names sort in the
// order the runs came.
TEST(SetupCopy, RunsInTheSameSecondBackUpIntoFoldersOfTheirOwn) {
    PrivateMachine machine;
    // taken and expected are suffixes added to the stem; an empty one means the stem itself.
    struct Case {
        const wchar_t* stem;
        std::vector<const wchar_t*> taken;  // suffixes of folders that exist already
        const wchar_t* expected;
    };
    // The plain stem is used if it is free, otherwise the count starts at -02: with the stem, -02
    // and -03 taken, the answer is -04. In the last row only -02 exists, so the stem itself is
    // still free and is chosen.
    const Case cases[] = {
        {L"20260101-000001", {}, L""},
        {L"20260101-000002", {L""}, L"-02"},
        {L"20260101-000003", {L"", L"-02", L"-03"}, L"-04"},
        {L"20260101-000004", {L"-02"}, L""},
    };
    for (const Case& c : cases) {
        const std::wstring stem = machine.dir() + L"\\backup\\" + c.stem;
        for (const wchar_t* suffix : c.taken) kiv::ensure_directory(stem + suffix);
        EXPECT_EQ(unused_path(stem), stem + c.expected) << wide_to_utf8(c.stem);
    }

    // Two runs in a row: the second's backup leaves the first one's as it was.
    const std::wstring stem = machine.dir() + L"\\backup\\20260101-000000";
    const std::wstring source = machine.dir() + L"\\new.exe";
    const std::wstring destination = machine.dir() + L"\\installed.exe";
    test::write_file(source, "new");
    test::write_file(destination, "old");
    std::wstring error;
    const std::wstring first = unused_path(stem);
    ASSERT_TRUE(copy_file_with_backup(source, destination, first, error)) << wide_to_utf8(error);
    // Asked for after the first copy has filled its folder, so the stem is taken and this becomes
    // the stem with -02.
    const std::wstring second = unused_path(stem);
    ASSERT_TRUE(copy_file_with_backup(source, destination, second, error)) << wide_to_utf8(error);
    // Compared as text: the first name is the beginning of the second, and a shorter string sorts
    // before a longer one that starts with it. That keeps the names in the order of the runs.
    EXPECT_LT(first, second);
    EXPECT_EQ(test::read_file(first + L"\\installed.exe"), "old");
    // The first run had already put "new" in place, so that is what the second run found and
    // backed up.
    EXPECT_EQ(test::read_file(second + L"\\installed.exe"), "new");
}

// The whole list of renames Windows will do at the next restart as one string, for searching and
// for failure messages. It is empty when the key or the value is missing, which is normal when
// nothing is queued.
std::wstring pending_renames() {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                        key.put()) != ERROR_SUCCESS) {
        return L"";
    }
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return L"";
    }
    // The size comes in bytes, while the string counts characters. The one extra character leaves
    // a terminator at the end even if the stored data has none.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    ::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(value.data()), &bytes);
    // The entries are separated by NULs, which would be invisible or end the text early in a
    // message; as bars they can be read.
    for (wchar_t& c : value) {
        if (c == L'\0') c = L'|';
    }
    return value;
}

// Covers the way around a file that cannot be overwritten: its content is backed up, the file is
// renamed, the new one is written under the freed name, and the renamed one is left for the
// restart to delete.
TEST(SetupCopy, FileInUseIsMovedAsideAndDeletedAtRestart) {
    PrivateMachine machine;
    const std::wstring source = machine.dir() + L"\\new.dll";
    const std::wstring destination = machine.dir() + L"\\KivRdpCredentialProvider.dll";
    test::write_file(source, "new");
    test::write_file(destination, "old");
    // Held the way a loaded module is: readable and renamable, not writable.
    UniqueFile held(::CreateFileW(destination.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // Checks the test's own premise. If a plain copy could overwrite the held file, the rest would
    // pass without ever taking the path for files in use.
    ASSERT_FALSE(::CopyFileW(source.c_str(), destination.c_str(), FALSE)) << "the hold does not refuse overwriting";

    std::wstring error;
    ASSERT_TRUE(copy_file_with_backup(source, destination, machine.dir() + L"\\backup", error)) << wide_to_utf8(error);
    EXPECT_EQ(test::read_file(destination), "new");
    EXPECT_EQ(test::read_file(machine.dir() + L"\\backup\\KivRdpCredentialProvider.dll"), "old");

    // The old file sits beside it under a name of its own, still open, queued for deletion.
    std::vector<std::wstring> aside;
    WIN32_FIND_DATAW found{};
    // Matches the installed name followed by a dot, any text and .old, as the part in the middle
    // is not known here.
    HANDLE search = ::FindFirstFileW((destination + L".*.old").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        aside.push_back(machine.dir() + L"\\" + found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    // Exactly one: a second file would mean that the old module was moved aside more than once.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), "old");
    // substr(2) cuts off the drive letter and colon, so the search does not depend on how the
    // queue writes the drive; for C:\x\a.old it looks for \x\a.old.
    EXPECT_NE(pending_renames().find(aside[0].substr(2)), std::wstring::npos) << wide_to_utf8(pending_renames());
}

// PendingFileRenameOperations set to `entries` for a test's life (the value found is put
// back afterwards): pairs of source and target, as Windows writes them.
class PlantedRestartRenames {
public:
    explicit PlantedRestartRenames(const std::vector<std::wstring>& entries) {
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                          key_.put(), nullptr);
        // Asked for the size first, then for the data. If there is no value, saved_ stays empty,
        // and the destructor takes that to mean the value must be deleted again.
        DWORD bytes = 0;
        if (::RegQueryValueExW(key_.get(), kValue, nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS) {
            saved_.emplace(bytes, '\0');
            ::RegQueryValueExW(key_.get(), kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()), &bytes);
        }
        std::wstring value;
        for (const std::wstring& entry : entries) value += entry + L'\0';
        value += L'\0';
        ::RegSetValueExW(key_.get(), kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                         static_cast<DWORD>(value.size() * sizeof(wchar_t)));
    }
    // Puts the value back byte for byte, which also drops whatever the code under test queued in
    // the meantime. Without this the machine would try to delete the test's files at its next
    // restart.
    ~PlantedRestartRenames() {
        if (saved_) {
            ::RegSetValueExW(key_.get(), kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(saved_->data()),
                             static_cast<DWORD>(saved_->size()));
        } else {
            ::RegDeleteValueW(key_.get(), kValue);
        }
    }
    PlantedRestartRenames(const PlantedRestartRenames&) = delete;
    PlantedRestartRenames& operator=(const PlantedRestartRenames&) = delete;

private:
    static constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    static constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
    UniqueRegKey key_;
    // The value's raw bytes with all their NULs, held in a std::string because its size is a count
    // of bytes, as the registry's is. nullopt means there was no value.
    std::optional<std::string> saved_;
};

// A module an earlier run could not delete while a logon screen held it is queued for
// deletion at the restart; when the same build's module is made live again, that deletion
// would take it from under the classes (the tile and the filter gone after the restart).
TEST(SetupModules, TheLiveModuleIsTakenOffTheRestartsDeletionsAndTheOthersGo) {
    // Three modules with three fates: live must stay and leave the queue, earlier can be deleted
    // at once, and held cannot be deleted now and so must be queued.
    PrivateMachine machine;
    const std::wstring live = machine.dir() + L"\\KivRdpCredentialProvider-1111.dll";
    const std::wstring earlier = machine.dir() + L"\\KivRdpCredentialProvider-2222.dll";
    const std::wstring held = machine.dir() + L"\\KivRdpCredentialProvider-3333.dll";
    for (const std::wstring& module : {live, earlier, held}) test::write_file(module, "module");
    // This file is never created; it only stands in the queue as another program's entry.
    const std::wstring other = L"C:\\windows\\temp\\left-over.tmp";
    struct Case {
        const char* label;
        std::vector<std::wstring> planted;
        // Paths that must still be found in the queue afterwards. An empty list asks for nothing
        // more; it does not mean the queue is empty, as the held module is added to it.
        std::vector<std::wstring> still_queued;
    };
    // Entries come in pairs, so removing a single string would shift every pair after it. The
    // first row puts the live module between two foreign pairs, and finds one of them by its
    // source and the other by its target. In the second row the live module is a source in one
    // pair and a target in the other, where "!" means replace an existing file, and neither pair
    // may keep naming it.
    const Case cases[] = {
        {"among other programs' renames",
         {L"\\??\\" + other, L"", L"\\??\\" + live, L"", L"\\??\\C:\\a.txt", L"!\\??\\C:\\b.txt"},
         {other, L"C:\\b.txt"}},
        {"renamed away and back", {L"\\??\\" + live, L"\\??\\" + other, L"\\??\\" + other, L"!\\??\\" + live}, {}},
        {"alone", {L"\\??\\" + live, L""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case before deleted this one, so it is written again; the other two modules survive
        // each case.
        test::write_file(earlier, "module");
        // Made inside the loop so that each case starts with its own queue, and the queue from
        // before the test is back between cases.
        PlantedRestartRenames planted(c.planted);
        // Held the way a loaded module is: it cannot be deleted now.
        UniqueFile holding(
            ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holding);
        remove_other_modules(machine.dir(), live);
        EXPECT_TRUE(exists(live));
        EXPECT_FALSE(exists(earlier));
        EXPECT_TRUE(exists(held));
        EXPECT_FALSE(replaced_at_restart(live)) << wide_to_utf8(pending_renames());
        // No planted list names the held module, so this entry can only come from
        // remove_other_modules.
        EXPECT_TRUE(replaced_at_restart(held)) << wide_to_utf8(pending_renames());
        for (const std::wstring& path : c.still_queued) {
            EXPECT_TRUE(replaced_at_restart(path)) << wide_to_utf8(path) << " in " << wide_to_utf8(pending_renames());
        }
    }
}

// --- the health check ---

TEST(SetupHealthCheck, AcceptsOnlyAnAnswerWithRequiredAndNoError) {
    // The probe and the pause between attempts are both replaced, so up to 60 attempts run without
    // a pipe or a real wait.
    struct HealthCase {
        const char* label;
        std::size_t answer_from;  // attempts before this one get `before`, the rest `answer`
        HealthReply before;
        HealthReply answer;
        bool healthy;
    };
    const HealthReply nothing{};
    const HealthReply good{true, R"({"configured":false,"required":false})"};
    // Attempts count from 0, so 59 is the 60th and last one, which still passes, while 60 is never
    // reached. In the last three rows an answer comes at once but does not count: it is cut short,
    // carries an error, or lacks "required".
    const std::vector<HealthCase> cases = {
        {"answers at once", 0, nothing, good, true},
        {"answers on the last attempt", 59, nothing, good, true},
        {"answers one attempt too late", 60, nothing, good, false},
        {"cut off before its line feed", 0, nothing, HealthReply{false, R"({"configured":false,"required":false)"},
         false},
        {"error answer naming required", 0, nothing,
         HealthReply{true, R"({"error":"bad","required":false,"status":"error"})"}, false},
        {"answer without required", 0, nothing, HealthReply{true, R"({"ok":true})"}, false},
    };
    for (const HealthCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::size_t attempts = 0;
        std::vector<DWORD> pauses;
        // The counter goes up on every call, after the comparison: with answer_from 0 the first
        // call already gets the answer.
        TestOnlyScopedHealthProbe probe([&] { return attempts++ < c.answer_from ? c.before : c.answer; },
                                        [&](DWORD ms) { pauses.push_back(ms); });
        std::wstring error;
        EXPECT_EQ(pipe_health(error), c.healthy);
        // An unacceptable answer does not end the check early. It is tried again like no answer at
        // all, so every failing row uses up its 60 attempts.
        const std::size_t expected_attempts = c.healthy ? c.answer_from + 1 : 60;
        EXPECT_EQ(attempts, expected_attempts);
        // Success has no pause after its last attempt, failure has one after each: an answer on
        // the 60th attempt means 59 pauses of 100 ms, giving up means 60. The round brackets make
        // this a count and a value; braces would make a list of two numbers.
        EXPECT_EQ(pauses, std::vector<DWORD>(c.healthy ? expected_attempts - 1 : 60, 100));
        EXPECT_EQ(error, c.healthy ? L"" : L"native service did not pass the named-pipe health check");
    }
}

// --- one run at a time, bounded backups ---

TEST(SetupLock, SecondRunWaitsABoundedTimeThenRefusesAndChangesNothing) {
    PrivateMachine machine;
    const std::wstring payload = machine.dir() + L"\\payload";
    ::CreateDirectoryW(payload.c_str(), nullptr);
    // The four names a payload has, with content that could not run. The lock has to refuse the
    // installation before it would put any of them to use.
    for (const wchar_t* name : {kServiceProgram, kAdminProgram, kProviderModule, kUninstallerProgram}) {
        test::write_file(payload + L"\\" + name, "not a program");
    }
    kiv::ensure_directory(machine.install_dir());
    // The first run, as another installer holds it.
    InstallLock first;
    std::wstring error;
    ASSERT_TRUE(first.acquire(machine.install_dir(), error)) << wide_to_utf8(error);
    // Declared outside the block below because the same object tries again once the first lock is
    // released.
    InstallLock second;
    {
        // Three attempts in this block wait for the lock, one direct and two through run, so the
        // shorter wait keeps the test quick. The usual wait is back for the last acquire.
        TestOnlyScopedInstallLockWait short_wait(300);
        EXPECT_FALSE(second.acquire(machine.install_dir(), error));
        EXPECT_EQ(error,
                  L"another installation or uninstallation of KivRdp is running; run this one again when it has "
                  L"finished");

        // The messages have different lengths, but std::tuple takes a literal as const char*, so
        // both tuples are of one type, as the list needs. The runs happen in this very process, so
        // the lock must also keep out a second holder within one process.
        for (const auto& [arguments, build, expected] :
             {std::tuple{std::vector<std::wstring>{L"--install", L"--no-launch", L"--payload", payload},
                         Build::installer,
                         "Install blocked before service/filter changes: another installation or uninstallation of "
                         "KivRdp is running; run this one again when it has finished\n"},
              std::tuple{std::vector<std::wstring>{L"--uninstall"}, Build::uninstaller,
                         "Uninstall blocked: another installation or uninstallation of KivRdp is running; run this one "
                         "again when it has finished\n"}}) {
            CapturedOutput output;
            // 1 stands for a run that was blocked; usage errors and a missing elevation give 2.
            EXPECT_EQ(run(arguments, build), 1);
            EXPECT_EQ(output.err(), expected);
            // The staging folder is named after the process id, and since run works inside the
            // test, that is the id of the test itself.
            EXPECT_FALSE(exists(machine.installed(kStagingName) + L"-" + std::to_wstring(::GetCurrentProcessId())));
            EXPECT_FALSE(exists(machine.installed(kJournalName)));
        }
    }
    // Once the first run is over, the next one gets it.
    first.release();
    EXPECT_TRUE(second.acquire(machine.install_dir(), error)) << wide_to_utf8(error);
}

// prune_backups leaves the five newest folders plus the one it is told to keep. In the second row
// seven folders lose their two oldest. In the third the oldest of six is named, so it stays and no
// newer one goes in its place.
TEST(SetupBackups, TheNewestFiveStayAndTheNamedOneIsNeverRemoved) {
    struct Case {
        const char* label;
        std::vector<const wchar_t*> folders;
        // The folder that must stay whatever its age; empty for none.
        const wchar_t* keep;
        std::vector<const wchar_t*> left;
    };
    const std::vector<Case> cases = {
        {"fewer than five", {L"20260101-000001", L"20260101-000002"}, L"", {L"20260101-000001", L"20260101-000002"}},
        {"the oldest go, uninstall folders sorted by their stamp",
         {L"20260101-000001", L"uninstall-20260101-000002", L"20260101-000003", L"20260101-000003-02",
          L"20260101-000004", L"uninstall-20260101-000005", L"20260101-000006"},
         L"",
         {L"20260101-000003-02", L"20260101-000004", L"20260101-000006", L"uninstall-20260101-000005",
          L"20260101-000003"}},
        {"one the journal names stays",
         {L"20260101-000001", L"20260101-000002", L"20260101-000003", L"20260101-000004", L"20260101-000005",
          L"20260101-000006"},
         L"20260101-000001",
         {L"20260101-000001", L"20260101-000002", L"20260101-000003", L"20260101-000004", L"20260101-000005",
          L"20260101-000006"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrivateMachine machine;
        const std::wstring root = machine.dir() + L"\\backup";
        // Made in the order of their stamps, so age and name agree here; the next test sets them
        // against each other.
        for (const wchar_t* folder : c.folders) {
            kiv::ensure_directory(root + L"\\" + folder);
            // Puts a file in each folder, as in a real backup, so pruning has to remove folders
            // that are not empty.
            test::write_file(root + L"\\" + folder + L"\\KivRdpAuthService.exe", "old");
        }
        // *c.keep is the first character, which is the terminator when no folder is named. Then an
        // empty path is passed, not the root with a bare backslash after it.
        prune_backups(root, *c.keep ? root + L"\\" + c.keep : L"");
        std::vector<std::wstring> left;
        for (const wchar_t* folder : c.folders) {
            if (exists(root + L"\\" + folder)) left.push_back(folder);
        }
        std::vector<std::wstring> expected(c.left.begin(), c.left.end());
        // Both lists are sorted because the rows do not follow alphabetical order; only which
        // folders are left counts.
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }
}

// Folders dated ahead of the clock (a clock set back, a stamp from another time zone) are
// older than their names say: the folder made last is the newest, whatever it is called.
TEST(SetupBackups, OrderedByWhenTheyWereMadeNotByTheirNames) {
    PrivateMachine machine;
    const std::wstring root = machine.dir() + L"\\backup";
    // Made in this order, each at a later tick of the file system's clock than the one
    // before (a folder made at the same tick is made again).
    const std::vector<std::wstring> made = {L"20990101-000001", L"20990101-000002", L"20990101-000003",
                                            L"20990101-000004", L"20990101-000005", L"20270103-120000"};
    // Zero lies before any real creation time, so the first folder is accepted at once.
    ULONGLONG previous = 0;
    for (const std::wstring& folder : made) {
        const std::wstring path = root + L"\\" + folder;
        for (;;) {  // bounded by the test's time-out: the clock ticks in milliseconds
            kiv::ensure_directory(path);
            WIN32_FILE_ATTRIBUTE_DATA data{};
            ASSERT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
            // The file time comes as two 32-bit halves; joined into one 64-bit number, two times
            // can be compared directly.
            const ULONGLONG created =
                (static_cast<ULONGLONG>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
            // Strictly later, because two folders made at the same tick would have no defined
            // order and the test could pass or fail by chance.
            if (created > previous) {
                previous = created;
                break;
            }
            // Works only on an empty directory, so the folder must get no content before its time
            // has been accepted.
            ASSERT_TRUE(::RemoveDirectoryW(path.c_str()));
            ::SwitchToThread();
        }
    }
    // Six folders, so exactly one has to go. Ordered by name it would be 20270103-120000, the
    // smallest name but the one made last; ordered by creation it is the first of the 2099
    // folders.
    prune_backups(root, L"");
    EXPECT_FALSE(exists(root + L"\\" + made.front())) << "the first one made is the oldest";
    for (std::size_t at = 1; at < made.size(); ++at) {
        EXPECT_TRUE(exists(root + L"\\" + made[at])) << wide_to_utf8(made[at]);
    }
}

TEST(SetupConfigProtection, OnlySystemAndAdministratorsNothingInherited) {
    std::vector<std::wstring> seen;
    DWORD answer = ERROR_SUCCESS;
    FileSecurity security;
    // Takes the place of the call that would set the file's security, so the path need not exist
    // and the descriptor can be read as text.
    security.protect_file = [&](const std::wstring& file, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
        EXPECT_EQ(file, L"C:\\KivRdp\\config.json");
        // The PROTECTED flag is what stops inheritance. With the DACL flag alone, entries from the
        // folder could still be added to the two granted here.
        EXPECT_EQ(what,
                  static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
        LPWSTR text = nullptr;
        if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr)) {
            seen.push_back(text);
            ::LocalFree(text);
        }
        // Captured by reference, so changing the variable between the two calls turns the second
        // one into a failure.
        return answer;
    };
    TestOnlyScopedFileSecurity capture(security);
    std::wstring error;
    EXPECT_TRUE(protect_config(L"C:\\KivRdp\\config.json", error));
    // In SDDL, D:P is a DACL that inherits nothing, and each A;;FA entry allows full access: SY is
    // the local system account, BA the built-in Administrators group. Compared before the second
    // call, which adds to the list again.
    EXPECT_EQ(seen, std::vector<std::wstring>{L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"});
    answer = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(protect_config(L"C:\\KivRdp\\config.json", error));
    EXPECT_EQ(error, L"cannot protect config ACL");
}

// --- uninstalling ---

TEST(SetupUninstall, PurgeRemovesEveryCopyOfTheSecretsAndKeepsTheRest) {
    // The same installation is set up and removed twice, so the checks below can say exists ==
    // !purge: what a purge removes must be what a plain uninstall keeps.
    for (const bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "with purge" : "without purge");
        PrivateMachine machine;
        ::CreateDirectoryW(machine.install_dir().c_str(), nullptr);
        ::CreateDirectoryW(machine.data_dir().c_str(), nullptr);
        // Names of the configuration in its various states: current, dated, dated with a counter,
        // half written, locked and fallback, along with logs in the install folder. Each may hold
        // the secrets, so leaving one behind would defeat the purge.
        const std::vector<std::wstring> secrets = {
            L"config.json",      L"config_20260101-101010.json", L"config_20260101-101010-3.json", L"config.json.new",
            L"config.json.lock", L"config.json.fallback",        L"config.json.fallback.new",      L"logs.txt",
            L"logs.2.txt"};
        for (const std::wstring& name : secrets) test::write_file(machine.install_dir() + L"\\" + name, "secret");
        // Not a copy the configuration store made: kept either way.
        test::write_file(machine.install_dir() + L"\\config_notes.json", "mine");
        // The log and the older ones the writers rotated out of it: a purge leaves no folder behind.
        for (const wchar_t* name : {L"logs.txt", L"logs.1.txt", L"logs.3.txt"}) {
            test::write_file(machine.data_dir() + L"\\" + name, "log");
        }
        for (const wchar_t* name : {kServiceProgram, kAdminProgram, kUninstallerProgram}) {
            // Each program's content is its own name, so a backup can later be told to hold the
            // right file and not merely to exist.
            test::write_file(machine.installed(name), wide_to_utf8(name));
        }

        CapturedOutput output;
        // Without purge the arguments are left out altogether, which also tries the uninstaller's
        // default in a full run.
        EXPECT_EQ(run(purge ? std::vector<std::wstring>{L"--uninstall", L"--purge-data"} : std::vector<std::wstring>{},
                      Build::uninstaller),
                  0);
        EXPECT_EQ(output.err(), "");
        EXPECT_EQ(output.out(),
                  "KIV-RDP native uninstall complete. Config and logs were kept unless --purge-data was supplied.\n");

        for (const std::wstring& name : secrets) {
            EXPECT_EQ(exists(machine.install_dir() + L"\\" + name), !purge) << wide_to_utf8(name);
        }
        EXPECT_TRUE(exists(machine.install_dir() + L"\\config_notes.json"));
        // Checks the folder itself: one log file missed by the purge would keep it from being
        // empty and removed.
        EXPECT_EQ(exists(machine.data_dir()), !purge);
        // The uninstaller stays where it is even after a purge, so the install folder remains as
        // well.
        EXPECT_EQ(test::read_file(machine.installed(kUninstallerProgram)), "KIVUnIstall.exe");
        EXPECT_FALSE(exists(machine.installed(kServiceProgram)));
        EXPECT_FALSE(exists(machine.installed(kAdminProgram)));

        // A purge takes the backups of the programs as well.
        EXPECT_EQ(exists(machine.install_dir() + L"\\backup"), !purge);
        // The rest looks into the backup, which a purge has just removed.
        if (purge) continue;
        WIN32_FIND_DATAW found{};
        // The folder's name ends in the time of the run, hence the wildcard. The machine is fresh
        // for each pass, so the first match is the backup of this run.
        HANDLE search = ::FindFirstFileW((machine.install_dir() + L"\\backup\\uninstall-*").c_str(), &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        ::FindClose(search);
        const std::wstring backup = machine.install_dir() + L"\\backup\\" + found.cFileName;
        EXPECT_EQ(test::read_file(backup + L"\\KivRdpAuthService.exe"), "KivRdpAuthService.exe");
        EXPECT_EQ(test::read_file(backup + L"\\KivRdpAdmin.exe"), "KivRdpAdmin.exe");
        // Only what is taken away gets backed up, and the uninstaller was left in place.
        EXPECT_FALSE(exists(backup + L"\\KIVUnIstall.exe"));
    }
}

// Removing what is not there counts as success: exit code 0 and no error. The backup folder is
// made only when there is a file to put in it, and here the installer build does the uninstalling.
TEST(SetupUninstall, NothingInstalledMakesNoBackupFolder) {
    PrivateMachine machine;
    CapturedOutput output;
    EXPECT_EQ(run({L"--uninstall"}, Build::installer), 0);
    EXPECT_EQ(output.err(), "");
    EXPECT_FALSE(exists(machine.install_dir() + L"\\backup"));
}

}  // namespace
}  // namespace kiv::setup
