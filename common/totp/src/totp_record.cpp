#include "kiv/totp_record.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <limits>
#include <vector>

#include "json.h"
#include "kiv/config_read.h"
#include "kiv/setting_ranges.h"
#include "kiv/totp.h"
#include "kiv/win_handle.h"

namespace kiv {

namespace {

// Larger than any honest record (a few numbers per row of the configuration).
constexpr DWORD kMaxRecordBytes = 16u * 1024u * 1024u;

struct Entry : GuessCount {
    bool has_step = false;
    std::int64_t step = 0;
};

bool record_security(UniqueLocal& descriptor, SECURITY_ATTRIBUTES& attributes) {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kTotpRecordSddl, SDDL_REVISION_1, &made, nullptr)) {
        return false;
    }
    descriptor.reset(made);
    attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    return true;
}

std::wstring win_error(const wchar_t* what, DWORD code) {
    return std::wstring(what) + L" error " + std::to_wstring(code);
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool whole_number(const Json& row, const char* name, std::int64_t& out) {
    const Json* member = row.find(name);
    if (member == nullptr) return true;
    if (!member->is_number() || !std::isfinite(member->number_value) ||
        member->number_value != std::floor(member->number_value) || std::fabs(member->number_value) > 9.0e15) {
        return false;
    }
    out = static_cast<std::int64_t>(member->number_value);
    return true;
}

bool read_entry(const Json& row, Entry& entry) {
    if (!row.is_object()) return false;
    std::int64_t failures = 0, holds = 0;
    entry.has_step = row.find("step") != nullptr;
    if (!whole_number(row, "step", entry.step) || !whole_number(row, "failures", failures) ||
        !whole_number(row, "holds", holds) || !whole_number(row, "blocked_until", entry.blocked_until) ||
        !whole_number(row, "last_seen", entry.last_seen) || failures < 0 || holds < 0 || failures > 1000 ||
        holds > 1000) {
        return false;
    }
    entry.failures = static_cast<int>(failures);
    entry.holds = static_cast<int>(holds);
    return true;
}

Json entry_json(const Entry& entry) {
    Json row = Json::object();
    if (entry.has_step) row["step"] = Json(static_cast<long long>(entry.step));
    row["failures"] = Json(entry.failures);
    row["holds"] = Json(entry.holds);
    row["blocked_until"] = Json(static_cast<long long>(entry.blocked_until));
    row["last_seen"] = Json(static_cast<long long>(entry.last_seen));
    return row;
}

// The whole file, or "" when there is none yet. False on any other failure.
bool read_record(const std::wstring& path, std::string& text, std::wstring& error) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            text.clear();
            return true;
        }
        error = win_error(L"open record", code);
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxRecordBytes) {
        error = win_error(L"record size", ::GetLastError());
        return false;
    }
    text.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!text.empty() &&
        (!::ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &got, nullptr) || got != text.size())) {
        error = win_error(L"read record", ::GetLastError());
        return false;
    }
    return true;
}

// Written aside, flushed, then put in place in one rename: a kill at any moment leaves the
// old record or the new one, never a part of either.
bool write_record(const std::wstring& folder, const std::string& text, SECURITY_ATTRIBUTES& attributes,
                  std::wstring& error) {
    const std::wstring path = folder + L"\\" + kTotpRecordFileName;
    const std::wstring fresh = path + L".new";
    {
        UniqueFile file(::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) {
            error = win_error(L"create record", ::GetLastError());
            return false;
        }
        DWORD written = 0;
        if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written != text.size() || !::FlushFileBuffers(file.get())) {
            error = win_error(L"write record", ::GetLastError());
            file.reset();
            ::DeleteFileW(fresh.c_str());
            return false;
        }
    }
    if (!::MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = win_error(L"replace record", ::GetLastError());
        ::DeleteFileW(fresh.c_str());
        return false;
    }
    return true;
}

std::atomic<DWORD> g_lockWaitMs{kTotpRecordLockWaitMs};

// The exclusive lock, waited for up to the bound: tried at once, then again every few
// milliseconds (a lock file gives no event to wait on that Wine and Windows both keep).
bool lock_within_bound(HANDLE file) {
    const ULONGLONG deadline = ::GetTickCount64() + g_lockWaitMs.load();
    for (;;) {
        OVERLAPPED whole{};
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
        if (::GetTickCount64() >= deadline) {
            ::SetLastError(WAIT_TIMEOUT);
            return false;
        }
        ::Sleep(10);
    }
}

// "totp-used.json.damaged-<stamp>-<pid>": the damaged file is kept for whoever looks into it.
std::wstring aside_name(const std::wstring& path) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    wchar_t stamp[32];
    std::swprintf(stamp, 32, L"%04u%02u%02u%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                  now.wSecond);
    return path + L".damaged-" + stamp + L"-" + std::to_wstring(::GetCurrentProcessId());
}

TotpRecordResult failed(std::wstring error) {
    TotpRecordResult result;
    result.verdict = TotpVerdict::failed;
    result.error = narrow(error);
    return result;
}

}  // namespace

int guess_threshold(int max_attempts) {
    return std::max(kGuessMinFailures, std::clamp(max_attempts, kMaxAttempts.low, kMaxAttempts.high));
}

std::int64_t guess_hold_length(int holds_so_far) {
    std::int64_t length = kGuessFirstHoldSec;
    for (int i = 0; i < holds_so_far && length < kGuessMaxHoldSec; ++i) length *= 2;
    return std::min(length, kGuessMaxHoldSec);
}

bool guess_count_idle(const GuessCount& count, std::int64_t now) {
    return now - std::max(count.last_seen, count.blocked_until) >= kGuessIdleSec;
}

std::int64_t count_wrong_guess(GuessCount& count, std::int64_t now, int max_attempts) {
    // A count nobody has dropped yet is as good as gone once it is idle.
    if (count.last_seen != 0 && guess_count_idle(count, now)) count = GuessCount{};
    count.last_seen = now;
    if (++count.failures < guess_threshold(max_attempts)) return 0;
    const std::int64_t length = guess_hold_length(count.holds);
    count.blocked_until = now + length;
    count.failures = 0;
    if (count.holds < 30) ++count.holds;
    return length;
}

const char* totp_verdict_name(TotpVerdict verdict) {
    switch (verdict) {
        case TotpVerdict::accepted:
            return "accepted";
        case TotpVerdict::wrong:
            return "wrong";
        case TotpVerdict::replayed:
            return "replayed";
        case TotpVerdict::held:
            return "held";
        case TotpVerdict::failed:
            break;
    }
    return "failed";
}

std::wstring totp_record_folder() {
    const std::wstring config = configured_config_path();
    const std::size_t slash = config.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : config.substr(0, slash);
}

TestOnlyScopedTotpRecordLockWait::TestOnlyScopedTotpRecordLockWait(DWORD ms) : previous_(g_lockWaitMs.exchange(ms)) {}
TestOnlyScopedTotpRecordLockWait::~TestOnlyScopedTotpRecordLockWait() { g_lockWaitMs.store(previous_); }

TotpRecordResult check_totp_code(const std::wstring& folder, const std::string& row_id, const std::string& secret,
                                 const std::string& code, std::int64_t now_unix, int max_attempts, bool bound_guesses,
                                 DamagedRecord damaged) {
    if (row_id.empty()) return failed(L"no row");
    UniqueLocal descriptor;
    SECURITY_ATTRIBUTES attributes{};
    if (!record_security(descriptor, attributes)) return failed(win_error(L"descriptor", ::GetLastError()));

    // Every logon screen and the service take this lock for the whole read-check-write, so
    // two of them can never both accept one code or both count from the same old count.
    const std::wstring lock_path = folder + L"\\" + kTotpRecordLockName;
    UniqueFile lock_file(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!lock_file) return failed(win_error(L"open lock", ::GetLastError()));
    if (!lock_within_bound(lock_file.get())) {
        const DWORD error = ::GetLastError();
        return failed(error == WAIT_TIMEOUT ? std::wstring(L"lock busy") : win_error(L"lock", error));
    }
    struct Unlock {
        HANDLE file;
        ~Unlock() {
            OVERLAPPED range{};
            ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &range);
        }
    } unlock{lock_file.get()};

    std::string text;
    std::wstring error;
    const std::wstring path = folder + L"\\" + kTotpRecordFileName;
    if (!read_record(path, text, error)) return failed(error);
    Json record = Json::object();
    bool whole = true;
    if (!text.empty()) {
        try {
            record = Json::parse(text, Json::DuplicateKeys::reject);
        } catch (...) {
            whole = false;
        }
    }
    const Json* stored_rows = whole && record.is_object() ? record.find("rows") : nullptr;
    whole = whole && record.is_object() && (stored_rows == nullptr || stored_rows->is_object());
    Entry entry;
    if (whole && stored_rows != nullptr) {
        if (const Json* found = stored_rows->find(row_id)) whole = read_entry(*found, entry);
    }
    std::wstring moved_aside;
    if (!whole) {
        if (damaged == DamagedRecord::refuse) return failed(L"record damaged");
        // Still under the lock: nobody reads the fresh record before it exists. The last steps
        // of the other rows go with the damaged file; their next code is checked afresh, and a
        // code used a moment ago could pass once more, as it could before the record existed.
        moved_aside = aside_name(path);
        if (!::MoveFileExW(path.c_str(), moved_aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
            return failed(win_error(L"move damaged record aside", ::GetLastError()));
        }
        record = Json::object();
        entry = Entry{};
    }
    Json& rows = record["rows"];
    if (rows.is_null()) rows = Json::object();
    // Idle rows forget their count, never the last step: that is what refuses a replay.
    if (entry.last_seen != 0 && guess_count_idle(entry, now_unix)) {
        entry.failures = 0;
        entry.holds = 0;
        entry.blocked_until = 0;
    }

    TotpRecordResult result;
    result.moved_aside = moved_aside;
    if (bound_guesses && now_unix < entry.blocked_until) {
        result.verdict = TotpVerdict::held;
        return result;
    }
    std::int64_t step = 0;
    const std::int64_t above = entry.has_step ? entry.step : std::numeric_limits<std::int64_t>::min();
    if (verify_totp_at(secret, code, now_unix, &step, above)) {
        entry.has_step = true;
        entry.step = step;
        entry.failures = 0;
        entry.holds = 0;
        entry.blocked_until = 0;
        entry.last_seen = now_unix;
        result.verdict = TotpVerdict::accepted;
    } else {
        result.verdict =
            entry.has_step && verify_totp_at(secret, code, now_unix) ? TotpVerdict::replayed : TotpVerdict::wrong;
        if (!bound_guesses && moved_aside.empty()) return result;
        if (bound_guesses) result.hold_sec = count_wrong_guess(entry, now_unix, max_attempts);
    }
    if (!bound_guesses && result.verdict != TotpVerdict::accepted) {
        // Only the fresh record is written: the service counts wrong codes itself.
        if (!write_record(folder, record.dump(), attributes, error)) return failed(error);
        return result;
    }
    rows[row_id] = entry_json(entry);
    if (!write_record(folder, record.dump(), attributes, error)) return failed(error);
    return result;
}

}  // namespace kiv
