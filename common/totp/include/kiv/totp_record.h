// The record of used authenticator codes and of wrong ones, per user row, shared by the
// service and the logon tile (which checks codes itself while the service is stopped):
// a code that signed in once, through either of them, never signs in again, and wrong
// codes typed at any number of logon screens count against one bound.
//
// The record is a file beside the configuration (the install folder, which only SYSTEM and
// the Administrators can write), made with an access list for those two alone. Every check
// reads, decides and writes it whole while holding an exclusive lock on a lock file next to
// it, and a code counts as accepted only once its record has been written.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kiv {

// The bound on wrong codes, for the service's in-memory count and the shared record alike:
// at least kGuessMinFailures wrong codes (more when the per-code attempt limit is higher)
// before a hold of kGuessFirstHoldSec, each further hold twice the last up to
// kGuessMaxHoldSec; an account quiet for kGuessIdleSec starts afresh.
inline constexpr int kGuessMinFailures = 10;
inline constexpr std::int64_t kGuessFirstHoldSec = 30;
inline constexpr std::int64_t kGuessMaxHoldSec = 900;
inline constexpr std::int64_t kGuessIdleSec = 900;
int guess_threshold(int max_attempts);
std::int64_t guess_hold_length(int holds_so_far);

// One account's (or row's) wrong codes and holds under that bound.
struct GuessCount {
    int failures = 0;
    int holds = 0;  // holds so far; each doubles the next one
    std::int64_t blocked_until = 0;
    std::int64_t last_seen = 0;
};
// Idle counts from the last failure or from the end of the hold, whichever is later, so
// waiting out a long hold does not also wipe the escalation.
bool guess_count_idle(const GuessCount& count, std::int64_t now);
// Counts one wrong code at `now` (an idle count starts afresh first). Returns the length of
// the hold this failure started, or 0 when it started none.
std::int64_t count_wrong_guess(GuessCount& count, std::int64_t now, int max_attempts);

inline constexpr wchar_t kTotpRecordFileName[] = L"totp-used.json";
inline constexpr wchar_t kTotpRecordLockName[] = L"totp-used.lock";
// SYSTEM and Administrators only, nothing inherited: standard users can neither read which
// rows signed in when nor reset a count.
inline constexpr wchar_t kTotpRecordSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

enum class TotpVerdict { accepted, wrong, replayed, held, failed };
const char* totp_verdict_name(TotpVerdict verdict);

struct TotpRecordResult {
    TotpVerdict verdict = TotpVerdict::failed;
    std::int64_t hold_sec = 0;  // the hold this wrong code started, 0 when none
    std::string error;          // why the record could not be used (failed)
    // Where a damaged record was moved (repair only): kept for the administrator.
    std::wstring moved_aside;
};

// What a check does with a record it cannot read as one. The service repairs it: the damaged
// file is moved aside (kept) and a fresh record started under the lock, so that one broken
// file never refuses every authenticator user. The tile refuses the code as not checked
// (never as a wrong one) and leaves the file to the service.
enum class DamagedRecord { refuse, repair };

// How long a check waits for the record's lock before it refuses (failed, "lock busy"): one
// stalled holder must not hold every sign-in behind it.
inline constexpr DWORD kTotpRecordLockWaitMs = 2000;
// Another wait for the scope (tests).
class TestOnlyScopedTotpRecordLockWait {
public:
    explicit TestOnlyScopedTotpRecordLockWait(DWORD ms);
    ~TestOnlyScopedTotpRecordLockWait();
    TestOnlyScopedTotpRecordLockWait(const TestOnlyScopedTotpRecordLockWait&) = delete;
    TestOnlyScopedTotpRecordLockWait& operator=(const TestOnlyScopedTotpRecordLockWait&) = delete;

private:
    DWORD previous_;
};

// The folder of the record: that of the configuration file (configured_config_path).
std::wstring totp_record_folder();

// Checks `code` against `secret` for the row at now_unix, above the last step the record
// holds for it, under the record's lock, and writes the outcome before answering. With
// bound_guesses (the tile's own check) a held row is not checked at all and wrong or reused
// codes count towards the bound of max_attempts; without it (the service, which bounds
// guesses itself) only accepted codes are written. Any failure to read, lock or write the
// record refuses (failed); a damaged record is refused or repaired as `damaged` says.
TotpRecordResult check_totp_code(const std::wstring& folder, const std::string& row_id, const std::string& secret,
                                 const std::string& code, std::int64_t now_unix, int max_attempts, bool bound_guesses,
                                 DamagedRecord damaged = DamagedRecord::refuse);

}  // namespace kiv
