#include "service_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "test_basics.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::EnvironmentOverride;
using test::read_file;

std::vector<std::string> split_lines(const std::string& text) {
    bool whole = false;
    std::vector<std::string> lines = test::crlf_lines(text, whole);
    EXPECT_TRUE(whole) << "the file must end with a whole line";
    return lines;
}

// True when the line starts with a "[YYYY-MM-DDThh:mm:ss.mmmZ] [" stamp (UTC, milliseconds)
// and names this program.
bool has_timestamp(const std::string& line) {
    const std::string pattern = "[9999-99-99T99:99:99.999Z] [";
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool ok =
            pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
        if (!ok) return false;
    }
    return line.compare(pattern.size(), 15, "test_log.exe] [") == 0;
}

// The line from the end of the program's name on: "] [component] [pid=N] text".
std::string after_program(const std::string& line) { return line.substr(line.find(".exe") + 4); }

SYSTEMTIME utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = milliseconds;
    return t;
}

TEST(LogFormat, LinesHaveTheFixedLayout) {
    struct Case {
        const char* program;
        const char* component;
        std::string text;
        SYSTEMTIME time;
        unsigned long pid;
        const char* expected;
    };
    const Case cases[] = {
        {"KivRdpAuthService.exe", "Policy", "resolved required=1 configured=0", utc(2025, 3, 7, 9, 5, 3, 7), 4242,
         "[2025-03-07T09:05:03.007Z] [KivRdpAuthService.exe] [Policy] [pid=4242] resolved required=1 configured=0\r\n"},
        {"LogonUI.exe", "CredentialProvider", "", utc(1999, 12, 31, 23, 59, 59, 999), 0,
         "[1999-12-31T23:59:59.999Z] [LogonUI.exe] [CredentialProvider] [pid=0] \r\n"},
        // One call is one line: a line break in the text cannot start a forged entry.
        {"KivRdpAuthService.exe", "Pipe", "request rejected: a\r\n[2025-01-01T00:00:00.000Z] [x] [Admin] [pid=1] b",
         utc(2025, 1, 1, 0, 0, 0, 0), 4294967295UL,
         "[2025-01-01T00:00:00.000Z] [KivRdpAuthService.exe] [Pipe] [pid=4294967295] request rejected: "
         "a\\r\\n[2025-01-01T00:00:00.000Z] [x] [Admin] [pid=1] b\r\n"},
        {"KivRdpAuthService.exe", "Otp", std::string("tab\tnul\0esc\x1B del\x7F", 17), utc(2027, 1, 3, 16, 3, 9, 123),
         12, "[2027-01-03T16:03:09.123Z] [KivRdpAuthService.exe] [Otp] [pid=12] tab\\tnul\\x00esc\\x1B del\\x7F\r\n"},
        {"KivRdpAuthService.exe", "Admin", "\xD0\x92\xD1\x85\xD0\xBE\xD0\xB4 [x]", utc(2030, 10, 2, 14, 7, 8, 90), 7,
         "[2030-10-02T14:07:08.090Z] [KivRdpAuthService.exe] [Admin] [pid=7] \xD0\x92\xD1\x85\xD0\xBE\xD0\xB4 [x]\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_log_line(c.program, c.component, c.text, c.time, c.pid), c.expected) << c.expected;
    }
}

// The log is in the data folder whatever the ProgramData variable says: the service writes
// as SYSTEM, and the environment it was given must not choose where.
TEST(LogPath, IsInTheDataFolderWhateverProgramDataSays) {
    const TestOnlyScopedMachineFolders folders(L"D:\\Known\\Files\\KivRdp", L"D:\\Known\\Data\\KivRdp");
    const std::optional<std::wstring> program_data_cases[] = {std::wstring(L"D:\\Planted"), std::nullopt,
                                                              std::wstring(259, L'x'), std::wstring(260, L'x')};
    for (const std::optional<std::wstring>& program_data : program_data_cases) {
        SCOPED_TRACE(program_data ? fs::path(*program_data).string() : std::string("unset"));
        EnvironmentOverride variable(L"ProgramData", program_data);
        EXPECT_EQ(log_file_path(), L"D:\\Known\\Data\\KivRdp\\logs.txt");
    }
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::unique_temp_path(L"kivrdp-log-");
        fs::create_directories(root_);
        // A data folder that does not exist yet: log_line must create it.
        data_ = root_ / L"data" / L"nested";
        machine_folders_.emplace((root_ / L"files" / L"KivRdp").wstring(), (data_ / L"KivRdp").wstring());
        log_ = data_ / L"KivRdp" / L"logs.txt";
        ASSERT_EQ(fs::path(log_file_path()), log_);
    }
    void TearDown() override {
        machine_folders_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
    fs::path data_;
    fs::path log_;
    std::optional<TestOnlyScopedMachineFolders> machine_folders_;
};

TEST_F(LogFileTest, AppendsWholeLinesAndCreatesTheFolder) {
    log_line("Policy", "first");
    log_line("Otp", "second");

    const std::vector<std::string> lines = split_lines(read_file(log_));
    ASSERT_EQ(lines.size(), 2u);
    const std::string pid = std::to_string(::GetCurrentProcessId());
    const std::string expected[] = {"] [Policy] [pid=" + pid + "] first", "] [Otp] [pid=" + pid + "] second"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(has_timestamp(lines[i])) << lines[i];
        EXPECT_EQ(after_program(lines[i]), expected[i]);
    }
}

TEST_F(LogFileTest, TwoThreadsNeverMixLines) {
    // Lines longer than any stream buffer, so that a line written in pieces would show.
    const std::string text_a(9000, 'a');
    const std::string text_b(9000, 'b');
    constexpr int kLinesPerThread = 200;
    auto writer = [](const std::string& component, const std::string& text) {
        for (int i = 0; i < kLinesPerThread; ++i) log_line(component, text);
    };
    std::thread a(writer, "A", text_a);
    std::thread b(writer, "B", text_b);
    a.join();
    b.join();

    const std::string pid = std::to_string(::GetCurrentProcessId());
    int count_a = 0;
    int count_b = 0;
    for (const std::string& line : split_lines(read_file(log_))) {
        ASSERT_TRUE(has_timestamp(line)) << line.substr(0, 40);
        const std::string rest = after_program(line);
        if (rest == "] [A] [pid=" + pid + "] " + text_a) {
            ++count_a;
        } else if (rest == "] [B] [pid=" + pid + "] " + text_b) {
            ++count_b;
        } else {
            FAIL() << "mixed line: " << line.substr(0, 60);
        }
    }
    EXPECT_EQ(count_a, kLinesPerThread);
    EXPECT_EQ(count_b, kLinesPerThread);
}

TEST_F(LogFileTest, UnwritableLogDoesNotDisturbTheCaller) {
    log_line("Config", "before");
    const std::string before = read_file(log_);
    ASSERT_FALSE(before.empty());

    struct Case {
        const char* name;
        std::function<std::function<void()>()> arrange;  // returns the undo step
    };
    const fs::path log = log_;
    const Case cases[] = {
        {"held open without sharing",
         [log] {
             auto holder = std::make_shared<UniqueFile>(::CreateFileW(
                 log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_TRUE(holder->valid()) << ::GetLastError();
             return std::function<void()>([holder] { holder->reset(); });
         }},
        {"replaced by a folder",
         [log] {
             fs::rename(log, log.wstring() + L".away");
             fs::create_directory(log);
             return std::function<void()>([log] {
                 fs::remove(log);
                 fs::rename(log.wstring() + L".away", log);
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::function<void()> undo = c.arrange();
        EXPECT_NO_THROW(log_line("Config", "dropped"));
        undo();
        EXPECT_EQ(read_file(log_), before);
    }

    log_line("Config", "after");
    const std::vector<std::string> lines = split_lines(read_file(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::EndsWith("] after"));
}

std::string sddl_of(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    if (!descriptor || !::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                           descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return "<none>";
    UniqueLocal owner(text);
    return fs::path(text).string();
}

// The folder the service makes in %ProgramData%, where any user may create folders, gets
// an access list of its own at creation; one the system made already is left as it is;
// one a standard user made first is moved aside with whatever it holds.
TEST_F(LogFileTest, DataFolderIsCreatedWithItsOwnAccessList) {
    PSECURITY_DESCRIPTOR expected = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(kiv::kDataFolderSddl, SDDL_REVISION_1, &expected,
                                                                       nullptr));
    UniqueLocal expected_owner(expected);

    std::vector<std::pair<std::wstring, std::string>> created;
    bool user_owned = false;
    kiv::DataFolderSystem watched = kiv::windows_data_folder_system();
    const auto real_create = watched.create;
    const auto real_inspect = watched.inspect;
    watched.create = [&](const std::wstring& folder, SECURITY_ATTRIBUTES& attributes) {
        created.emplace_back(folder, sddl_of(attributes.lpSecurityDescriptor));
        EXPECT_FALSE(attributes.bInheritHandle);
        user_owned = false;  // the one made here is the system's
        return real_create(folder, attributes);
    };
    watched.inspect = [&](HANDLE handle, kiv::FolderFacts& facts) {
        if (!real_inspect(handle, facts)) return false;
        if (user_owned) facts.trusted_owner = false;
        return true;
    };
    const kiv::TestOnlyScopedDataFolderSystem scoped(watched);
    log_line("Config", "first");
    log_line("Config", "second");
    ASSERT_EQ(created.size(), 1u) << "made once, and only when missing";
    EXPECT_EQ(fs::path(created[0].first), log_.parent_path());
    EXPECT_EQ(created[0].second, sddl_of(expected));
    EXPECT_EQ(split_lines(read_file(log_)).size(), 2u);

    // Now as if a standard user had made it: the service's next line goes to a fresh one.
    user_owned = true;
    log_line("Config", "third");
    ASSERT_EQ(created.size(), 2u);
    // The new log says where the old folder went, then goes on.
    const std::vector<std::string> lines = split_lines(read_file(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] [Log] [pid="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("] data folder was not the system's own; moved aside to "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] third"), std::string::npos);
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((log_.parent_path().wstring() + L".untrusted-*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ::FindClose(search);
    EXPECT_EQ(split_lines(read_file(log_.parent_path().parent_path() / found.cFileName / L"logs.txt")).size(), 2u);
}

// A folder or log file that is a link (junction, symbolic link) would send the service's
// lines wherever its maker points it: nothing is written there.
TEST_F(LogFileTest, NothingIsWrittenThroughALink) {
    log_line("Config", "before");
    const std::string before = read_file(log_);
    for (const bool folder_is_link : {true, false}) {
        SCOPED_TRACE(folder_is_link ? "folder" : "file");
        LogFileSystem links = windows_log_file_system();
        const auto real_attributes = links.attributes_of;
        links.attributes_of = [=](HANDLE handle, DWORD& attributes) {
            if (!real_attributes(handle, attributes)) return false;
            const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (is_folder == folder_is_link) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            return true;
        };
        const TestOnlyScopedLogFileSystem scoped(links);
        log_line("Config", "through a link");
        EXPECT_EQ(read_file(log_), before);
    }
    log_line("Config", "after");
    EXPECT_EQ(split_lines(read_file(log_)).size(), 2u);
}

// Under a hold the log is opened and checked once, then kept: the following lines cost a
// write only, until the kept file is a second old. When the last hold ends the file is let
// go, so the folder can be removed as before.
TEST_F(LogFileTest, AHoldKeepsTheLogOpenUntilItIsASecondOld) {
    int checks = 0;
    std::uint64_t now_ms = 50000;
    LogFileSystem counted = windows_log_file_system();
    const auto real_attributes = counted.attributes_of;
    counted.attributes_of = [&](HANDLE handle, DWORD& attributes) {
        ++checks;
        return real_attributes(handle, attributes);
    };
    counted.milliseconds = [&] { return now_ms; };
    const TestOnlyScopedLogFileSystem scoped(counted);

    struct Step {
        std::uint64_t advance_ms;
        int checks_after;  // folder and file are checked on every opening
    };
    {
        const ScopedLogHold hold;
        const Step steps[] = {{0, 2}, {999, 2}, {1, 4}, {500, 4}};
        for (const Step& step : steps) {
            now_ms += step.advance_ms;
            log_line("Policy", "kept");
            EXPECT_EQ(checks, step.checks_after) << "after " << step.advance_ms << " ms";
        }
        { const ScopedLogHold nested; }
        log_line("Policy", "still kept once a nested hold ends");
        EXPECT_EQ(checks, 4);
    }
    EXPECT_EQ(split_lines(read_file(log_)).size(), 5u);

    ASSERT_TRUE(::DeleteFileW(log_.c_str())) << ::GetLastError();
    EXPECT_TRUE(::RemoveDirectoryW(log_.parent_path().c_str())) << "the log is still open: " << ::GetLastError();
    log_line("Policy", "without a hold");
    log_line("Policy", "each line opens");
    EXPECT_EQ(checks, 8);
    EXPECT_EQ(split_lines(read_file(log_)).size(), 2u);
}

// A kept log that an administrator deleted, or a data folder that moved, is written to
// afresh as soon as the kept file is due.
TEST_F(LogFileTest, AKeptLogIsReplacedWhenDeletedOrMoved) {
    std::uint64_t now_ms = 50000;
    LogFileSystem clocked = windows_log_file_system();
    clocked.milliseconds = [&] { return now_ms; };
    const TestOnlyScopedLogFileSystem scoped(clocked);
    const ScopedLogHold hold;

    log_line("Policy", "before the delete");
    ASSERT_TRUE(::DeleteFileW(log_.c_str())) << ::GetLastError();
    now_ms += 1000;
    log_line("Policy", "after the delete");
    std::vector<std::string> lines = split_lines(read_file(log_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("] after the delete"));

    const fs::path moved = root_ / L"moved";
    const TestOnlyScopedMachineFolders moved_folders((root_ / L"files" / L"KivRdp").wstring(),
                                                     (moved / L"KivRdp").wstring());
    now_ms += 1000;
    log_line("Policy", "in the new folder");
    lines = split_lines(read_file(moved / L"KivRdp" / L"logs.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("] in the new folder"));
    EXPECT_EQ(split_lines(read_file(log_)).size(), 1u);
}

}  // namespace
}  // namespace kiv
