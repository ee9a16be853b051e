// The one log writer: a log past its limit is rotated into logs.1.txt .. logs.3.txt with no
// line lost but the oldest generation's, a rotation another writer made is taken up, and a
// rotation that cannot be made now (the mutex held elsewhere, a reader that does not share
// deletion) never keeps a line from being written at once.
#include "kiv/log_writer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kiv/win_handle.h"
#include "test_basics.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::wstring& path) {
    bool whole = false;
    std::vector<std::string> lines = test::crlf_lines(test::read_file(path), whole);
    EXPECT_TRUE(whole) << "the file must end with a whole line";
    return lines;
}

// The text of a line after "[stamp] [program] [component] [pid=N] ".
std::string text_of(const std::string& line) {
    const std::string marker = "] [pid=" + std::to_string(::GetCurrentProcessId()) + "] ";
    const std::size_t at = line.find(marker);
    return at == std::string::npos ? "<not a line: " + line + ">" : line.substr(at + marker.size());
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class LogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::unique_temp_path(L"kivrdp-logwriter-");
        log_ = folder_ + L"\\logs.txt";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fs::path(folder_), ignored);
    }
    void write(const std::string& text) const {
        const std::wstring folder = folder_;
        write_log_line([folder] { return std::vector<LogTarget>{{folder, folder + L"\\logs.txt"}}; }, "Test", text);
    }
    std::wstring generation(int n) const { return rotated_log_path(log_, n); }
    // Every file's texts, oldest generation first.
    std::vector<std::string> all_texts() const {
        std::vector<std::string> texts;
        for (int n = kLogKeptGenerations; n >= 0; --n) {
            for (const std::string& line : lines_of(n == 0 ? log_ : generation(n))) texts.push_back(text_of(line));
        }
        return texts;
    }

    std::wstring folder_;
    std::wstring log_;
};

TEST(LogWriterNames, RotatedLogsSitBesideTheLog) {
    struct Case {
        std::wstring file;
        int generation;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\ProgramData\\KivRdp\\logs.txt", 1, L"C:\\ProgramData\\KivRdp\\logs.1.txt"},
        {L"C:\\ProgramData\\KivRdp\\logs.txt", 3, L"C:\\ProgramData\\KivRdp\\logs.3.txt"},
        {L"C:\\Kiv.Rdp\\logs", 2, L"C:\\Kiv.Rdp\\logs.2"},
    };
    for (const Case& c : cases) EXPECT_EQ(rotated_log_path(c.file, c.generation), c.expected);
}

// Past the limit the log is renamed and a new one begun; each file stays within the limit,
// three older ones are kept, and what is kept is every line written since the oldest kept.
TEST_F(LogWriter, RotatesPastTheLimitAndKeepsThreeOlderLogs) {
    const TestOnlyScopedLogLimit limit(600);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back("line " + std::to_string(i) + " " + std::string(40, 'x'));
        write(written.back());
    }
    for (int n = 0; n <= kLogKeptGenerations; ++n) {
        const std::wstring file = n == 0 ? log_ : generation(n);
        ASSERT_TRUE(exists(file)) << n;
        EXPECT_LE(test::read_file(file).size(), 600u) << n;
    }
    EXPECT_FALSE(exists(generation(kLogKeptGenerations + 1)));
    const std::vector<std::string> kept = all_texts();
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), written.size()) << "the oldest generation was not dropped";
    EXPECT_EQ(kept, std::vector<std::string>(written.end() - kept.size(), written.end()));
    for (const std::string& line : lines_of(log_)) EXPECT_NE(line.find("] [Test] [pid="), std::string::npos) << line;
}

// A line longer than the limit is not cut: it begins a log of its own.
TEST_F(LogWriter, ALineLongerThanTheLimitStartsALogOfItsOwn) {
    const TestOnlyScopedLogLimit limit(300);
    const std::string big(500, 'b');
    write("before");
    write(big);
    write("after");
    EXPECT_EQ(lines_of(generation(2)).size(), 1u);
    ASSERT_EQ(lines_of(generation(1)).size(), 1u);
    EXPECT_EQ(text_of(lines_of(generation(1))[0]), big);
    ASSERT_EQ(lines_of(log_).size(), 1u);
    EXPECT_EQ(text_of(lines_of(log_)[0]), "after");
}

// Whoever holds the rotation mutex (another process, rotating) never makes a writer wait:
// the line goes into the log as it is, and a later line rotates.
TEST_F(LogWriter, AHeldRotationMutexDelaysNoLine) {
    const TestOnlyScopedLogLimit limit(200);
    write(std::string(150, 'a'));

    UniqueHandle held(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(held && release);
    std::thread holder([&] {
        UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, kLogRotationMutexName));
        ASSERT_TRUE(mutex) << ::GetLastError();
        ASSERT_EQ(::WaitForSingleObject(mutex.get(), test::kHangGuardMs), WAIT_OBJECT_0);
        ::SetEvent(held.get());
        ::WaitForSingleObject(release.get(), test::kHangGuardMs);
        ::ReleaseMutex(mutex.get());
    });
    ASSERT_EQ(::WaitForSingleObject(held.get(), test::kHangGuardMs), WAIT_OBJECT_0);
    write(std::string(150, 'b'));
    EXPECT_FALSE(exists(generation(1))) << "rotated under another holder's mutex";
    EXPECT_EQ(lines_of(log_).size(), 2u) << "the line was not written at once";
    ::SetEvent(release.get());
    holder.join();

    write("c");
    EXPECT_EQ(lines_of(generation(1)).size(), 2u);
    ASSERT_EQ(lines_of(log_).size(), 1u);
    EXPECT_EQ(text_of(lines_of(log_)[0]), "c");
}

// A reader that opened the log without sharing deletion keeps it from being renamed: the
// writer goes on in the same file and rotates once the reader is gone.
TEST_F(LogWriter, AReaderThatBlocksTheRenameLosesNoLine) {
    const TestOnlyScopedLogLimit limit(200);
    write(std::string(150, 'a'));
    {
        const UniqueFile reader(::CreateFileW(log_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader) << ::GetLastError();
        write(std::string(150, 'b'));
        EXPECT_FALSE(exists(generation(1)));
    }
    EXPECT_EQ(lines_of(log_).size(), 2u);
    write("c");
    EXPECT_EQ(lines_of(generation(1)).size(), 2u);
    EXPECT_EQ(lines_of(log_).size(), 1u);
}

// While such a reader keeps the log in place, the older logs stay as they are: shifting them
// without renaming the log would drop one more generation at every line past the limit.
TEST_F(LogWriter, AReaderThatBlocksTheRenameCostsNoOlderLog) {
    const TestOnlyScopedLogLimit limit(200);
    std::vector<std::string> older;
    for (int i = 0; i < 10; ++i) {
        older.push_back(std::string(150, static_cast<char>('a' + i)));
        write(older.back());
    }
    std::vector<std::string> before;
    for (int n = kLogKeptGenerations; n >= 1; --n) before.push_back(test::read_file(generation(n)));
    {
        const UniqueFile reader(::CreateFileW(log_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader) << ::GetLastError();
        for (int i = 0; i < kLogKeptGenerations + 1; ++i) write(std::string(150, 'r'));
    }
    std::vector<std::string> after;
    for (int n = kLogKeptGenerations; n >= 1; --n) {
        ASSERT_TRUE(exists(generation(n))) << n;
        after.push_back(test::read_file(generation(n)));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(lines_of(log_).size(), 1u + kLogKeptGenerations + 1) << "the lines written meanwhile";
}

// Under a hold, another writer rotated the log: the kept file is now logs.1.txt and past the
// limit. The next line goes into the new logs.txt, and the logs are not rotated a second time.
TEST_F(LogWriter, ARotationByAnotherWriterIsTakenUp) {
    const TestOnlyScopedLogLimit limit(200);
    LogFileSystem frozen = windows_log_file_system();
    frozen.milliseconds = [] { return std::uint64_t{50000}; };  // the kept file is never due
    const TestOnlyScopedLogFileSystem scoped(frozen);
    const ScopedLogHold hold;
    write(std::string(150, 'a'));

    ASSERT_TRUE(::MoveFileExW(log_.c_str(), generation(1).c_str(), 0)) << ::GetLastError();
    ASSERT_TRUE(UniqueFile(::CreateFileW(log_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)))
        << "the other writer's new log";
    write(std::string(150, 'b'));

    EXPECT_FALSE(exists(generation(2))) << "rotated again";
    ASSERT_EQ(lines_of(generation(1)).size(), 1u);
    ASSERT_EQ(lines_of(log_).size(), 1u);
    EXPECT_EQ(text_of(lines_of(log_)[0]), std::string(150, 'b'));
}

}  // namespace
}  // namespace kiv
