// The shared record of used and wrong authenticator codes, checked at given times.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kiv/totp.h"
#include "kiv/totp_record.h"

namespace kiv {
namespace {

// The RFC 6238 key "12345678901234567890" in base32; at 1111111109 its code is "081804"
// (step 37037036), one step later "050471".
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::int64_t kT = 1111111109;

class Folder {
public:
    Folder() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + L"kivrec-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter_);
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path_), ignored);
    }
    const std::wstring& path() const { return path_; }
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }
    void write(const wchar_t* name, const std::string& text) const {
        FILE* f = ::_wfopen(file(name).c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

private:
    static inline int counter_ = 0;
    std::wstring path_;
};

std::string code_at(std::int64_t t) {
    std::string code;
    EXPECT_TRUE(totp_code_at(kSecret, t, code));
    return code;
}

TotpVerdict offline(const Folder& folder, const std::string& row, const std::string& code, std::int64_t t,
                    std::int64_t* hold = nullptr) {
    const TotpRecordResult result = check_totp_code(folder.path(), row, kSecret, code, t, 5, true);
    if (hold != nullptr) *hold = result.hold_sec;
    return result.verdict;
}

TEST(TotpRecord, ACodeSignsInOnceWhicheverOfTheServiceAndTheTileSawItFirst) {
    ASSERT_EQ(code_at(kT), "081804");
    struct Step {
        const char* what;
        bool service;  // the service's check (no guess bound) or the tile's own
        std::string row;
        std::string code;
        std::int64_t time;
        TotpVerdict expected;
    };
    const Step steps[] = {
        {"the tile accepts the right code", false, "1", code_at(kT), kT, TotpVerdict::accepted},
        {"the same code again at the tile", false, "1", code_at(kT), kT + 5, TotpVerdict::replayed},
        {"the same code at the service", true, "1", code_at(kT), kT + 6, TotpVerdict::replayed},
        {"the code of the step before, still in the window", false, "1", code_at(kT - 30), kT, TotpVerdict::replayed},
        {"another row has its own record", false, "2", code_at(kT), kT + 8, TotpVerdict::accepted},
        {"the service accepts the next code", true, "1", code_at(kT + 30), kT + 30, TotpVerdict::accepted},
        {"which the tile then refuses", false, "1", code_at(kT + 30), kT + 31, TotpVerdict::replayed},
        {"a wrong code", false, "1", "000000", kT + 32, TotpVerdict::wrong},
        {"not six digits", false, "1", "08180", kT + 33, TotpVerdict::wrong},
        {"the code after that one", false, "1", code_at(kT + 60), kT + 60, TotpVerdict::accepted},
    };
    Folder folder;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const TotpRecordResult result =
            check_totp_code(folder.path(), step.row, kSecret, step.code, step.time, 5, !step.service);
        EXPECT_EQ(result.verdict, step.expected) << result.error;
    }
}

TEST(TotpRecord, WrongCodesStopAtTheBoundAndTheHoldsGrow) {
    Folder folder;
    const std::int64_t t0 = kT;
    std::int64_t hold = 0;
    // max_attempts 5 is below the floor of ten wrong codes.
    for (int i = 1; i < kGuessMinFailures; ++i) {
        ASSERT_EQ(offline(folder, "1", "000000", t0 + i, &hold), TotpVerdict::wrong) << i;
        ASSERT_EQ(hold, 0) << i;
    }
    EXPECT_EQ(offline(folder, "1", "000000", t0 + 10, &hold), TotpVerdict::wrong);
    EXPECT_EQ(hold, kGuessFirstHoldSec);
    // Held: not even the right code is checked, and other rows are not held.
    EXPECT_EQ(offline(folder, "1", code_at(t0 + 11), t0 + 11), TotpVerdict::held);
    EXPECT_EQ(offline(folder, "2", code_at(t0 + 11), t0 + 11), TotpVerdict::accepted);

    // After the hold, ten more wrong codes hold twice as long.
    for (int i = 1; i <= kGuessMinFailures; ++i) {
        ASSERT_EQ(offline(folder, "1", "000000", t0 + 40 + i, &hold), TotpVerdict::wrong) << i;
    }
    EXPECT_EQ(hold, 2 * kGuessFirstHoldSec);
    EXPECT_EQ(offline(folder, "1", code_at(t0 + 80), t0 + 80), TotpVerdict::held);
    // The service bounds its own guesses and is not held by the tile's count.
    EXPECT_EQ(check_totp_code(folder.path(), "1", kSecret, code_at(t0 + 80), t0 + 80, 5, false).verdict,
              TotpVerdict::accepted);
    // A right code after the hold starts the count afresh.
    EXPECT_EQ(offline(folder, "1", code_at(t0 + 111), t0 + 111), TotpVerdict::accepted);
    for (int i = 1; i < kGuessMinFailures; ++i) {
        ASSERT_EQ(offline(folder, "1", "000000", t0 + 111 + i, &hold), TotpVerdict::wrong);
        ASSERT_EQ(hold, 0);
    }
}

TEST(TotpRecord, ARecordThatCannotBeUsedRefusesAndRecordsNothing) {
    struct Case {
        const char* what;
        void (*spoil)(const Folder&);
    };
    const Case cases[] = {
        {"the folder is not there", [](const Folder& f) { ::RemoveDirectoryW(f.path().c_str()); }},
        {"the new record cannot be written",
         [](const Folder& f) { ::CreateDirectoryW(f.file(L"totp-used.json.new").c_str(), nullptr); }},
        {"the record is a folder",
         [](const Folder& f) { ::CreateDirectoryW(f.file(kTotpRecordFileName).c_str(), nullptr); }},
        {"the record is not JSON", [](const Folder& f) { f.write(kTotpRecordFileName, "{\"rows\":{\"1\":"); }},
        {"a row is not an object", [](const Folder& f) { f.write(kTotpRecordFileName, "{\"rows\":{\"1\":7}}"); }},
        {"a step is not a whole number",
         [](const Folder& f) { f.write(kTotpRecordFileName, "{\"rows\":{\"1\":{\"step\":1.5}}}"); }},
        {"rows is not an object", [](const Folder& f) { f.write(kTotpRecordFileName, "{\"rows\":[]}"); }},
        {"the lock file cannot be opened",
         [](const Folder& f) { ::CreateDirectoryW(f.file(kTotpRecordLockName).c_str(), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        c.spoil(folder);
        for (const bool service : {false, true}) {
            const TotpRecordResult result = check_totp_code(folder.path(), "1", kSecret, code_at(kT), kT, 5, !service);
            EXPECT_EQ(result.verdict, TotpVerdict::failed);
            EXPECT_FALSE(result.error.empty());
        }
    }
    // Nothing was kept by a failed write: with the obstacle gone the code is still unused.
    Folder folder;
    ::CreateDirectoryW(folder.file(L"totp-used.json.new").c_str(), nullptr);
    EXPECT_EQ(offline(folder, "1", code_at(kT), kT), TotpVerdict::failed);
    ::RemoveDirectoryW(folder.file(L"totp-used.json.new").c_str());
    EXPECT_EQ(offline(folder, "1", code_at(kT), kT), TotpVerdict::accepted);
}

std::string read_all(const std::wstring& path) {
    std::string text;
    FILE* f = ::_wfopen(path.c_str(), L"rb");
    if (f == nullptr) return text;
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
    std::fclose(f);
    return text;
}

// One damaged record must not refuse every authenticator user: the service moves it aside,
// kept as it was, and checks the code against a fresh record under the same lock; the tile
// refuses the code as not checked and leaves the file to the service.
TEST(TotpRecord, TheServiceMovesADamagedRecordAsideAndStartsAfresh) {
    const std::string damaged[] = {
        "{\"rows\":{\"1\":", "[1,2]", "{\"rows\":[]}", "{\"rows\":{\"1\":{\"step\":1.5}}}", "{\"rows\":{\"1\":7}}",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        Folder folder;
        folder.write(kTotpRecordFileName, text);
        const TotpRecordResult tile = check_totp_code(folder.path(), "1", kSecret, code_at(kT), kT, 5, true);
        EXPECT_EQ(tile.verdict, TotpVerdict::failed);
        EXPECT_EQ(tile.error, "record damaged");
        EXPECT_TRUE(tile.moved_aside.empty());
        EXPECT_EQ(read_all(folder.file(kTotpRecordFileName)), text) << "the tile leaves it alone";

        const TotpRecordResult service =
            check_totp_code(folder.path(), "1", kSecret, code_at(kT), kT, 5, false, DamagedRecord::repair);
        EXPECT_EQ(service.verdict, TotpVerdict::accepted) << service.error;
        ASSERT_FALSE(service.moved_aside.empty());
        EXPECT_EQ(service.moved_aside.rfind(folder.file(kTotpRecordFileName) + L".damaged-", 0), 0u);
        EXPECT_EQ(read_all(service.moved_aside), text) << "kept as it was";
        // The fresh record holds the code just used: neither caller takes it again.
        EXPECT_EQ(offline(folder, "1", code_at(kT), kT), TotpVerdict::replayed);
        EXPECT_EQ(
            check_totp_code(folder.path(), "1", kSecret, code_at(kT), kT, 5, false, DamagedRecord::repair).verdict,
            TotpVerdict::replayed);
    }
    // A wrong code against a damaged record still repairs it, and counts nothing.
    Folder folder;
    folder.write(kTotpRecordFileName, "not json");
    const TotpRecordResult wrong =
        check_totp_code(folder.path(), "1", kSecret, "000000", kT, 5, false, DamagedRecord::repair);
    EXPECT_EQ(wrong.verdict, TotpVerdict::wrong);
    EXPECT_FALSE(wrong.moved_aside.empty());
    EXPECT_EQ(offline(folder, "1", code_at(kT), kT), TotpVerdict::accepted);
}

// A holder that keeps the lock (stalled, or a debugger on it) costs a bounded wait, then the
// check is refused as not made, never counted.
TEST(TotpRecord, TheLockIsWaitedForOnlySoLong) {
    Folder folder;
    HANDLE held =
        ::CreateFileW(folder.file(kTotpRecordLockName).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_TRUE(::LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    {
        const TestOnlyScopedTotpRecordLockWait brief(50);
        for (const bool tile : {true, false}) {
            const TotpRecordResult result =
                check_totp_code(folder.path(), "1", kSecret, code_at(kT), kT, 5, tile, DamagedRecord::repair);
            EXPECT_EQ(result.verdict, TotpVerdict::failed);
            EXPECT_EQ(result.error, "lock busy");
        }
    }
    OVERLAPPED range{};
    ::UnlockFileEx(held, 0, MAXDWORD, MAXDWORD, &range);
    ::CloseHandle(held);
    EXPECT_EQ(offline(folder, "1", code_at(kT), kT), TotpVerdict::accepted) << "nothing was recorded meanwhile";
}

TEST(TotpRecord, LogonScreensCheckingAtOnceAcceptACodeOnceAndCountEveryWrongOne) {
    constexpr int kScreens = 8;
    Folder folder;
    std::atomic<bool> go{false};
    std::vector<TotpVerdict> verdicts(kScreens, TotpVerdict::failed);
    std::vector<std::thread> screens;
    for (int i = 0; i < kScreens; ++i) {
        screens.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            verdicts[i] = offline(folder, "1", code_at(kT), kT);
        });
    }
    go = true;
    for (std::thread& screen : screens) screen.join();
    int accepted = 0;
    for (const TotpVerdict verdict : verdicts) {
        if (verdict == TotpVerdict::accepted)
            ++accepted;
        else
            EXPECT_EQ(verdict, TotpVerdict::replayed);
    }
    EXPECT_EQ(accepted, 1);

    // Wrong codes typed at once at several screens all count: exactly one of them starts the hold.
    go = false;
    screens.clear();
    std::vector<std::int64_t> holds(kGuessMinFailures, 0);
    for (int i = 0; i < kGuessMinFailures; ++i) {
        screens.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            offline(folder, "1", "000000", kT + 1, &holds[i]);
        });
    }
    go = true;
    for (std::thread& screen : screens) screen.join();
    int started = 0;
    for (const std::int64_t hold : holds) started += hold > 0 ? 1 : 0;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(offline(folder, "1", code_at(kT + 30), kT + 2), TotpVerdict::held);
}

}  // namespace
}  // namespace kiv
