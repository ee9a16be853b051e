// The tile's client of the auth service pipe: one JSON line out, one line back, per
// connection, through the shared pipe client. The three sign-in questions (GetPolicy,
// RequestOtp, VerifyOtp) are built here from the tile's state and their answers, read with
// the product's JSON parser, turned back into tile state and texts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "kiv/pipe_client.h"
#include "kiv/sign_in_budget.h"
#include "kiv/scoped_override.h"
#include "local_policy.h"

namespace kiv::tile {

// A user name longer than this is refused on the tile ("User name is too long") and
// never sent: the service would refuse the line and send the tile to its fallback.
inline constexpr std::size_t kMaxUserNameChars = 512;

// selected_method values of the tile.
inline constexpr int kMethodTelegram = 0;
inline constexpr int kMethodTotp = 1;

// The tile members the service calls read and change (KivCredential holds one).
struct TileServiceState {
    bool telegram_available = false;
    bool totp_available = false;
    int selected_method = kMethodTelegram;
    std::wstring challenge_id;
    std::wstring status_text;
    // The last decision spared the user as an exempt account (logged once, at the logon).
    bool exempt = false;
    // The last decision was the tile's own (the service did not answer): its event, to be
    // reported when a logon is asked for. Id 0 when the service decided.
    FallbackEvent fallback_event;
};

// Points selected_method at an available method: Telegram stays while it is available, else
// TOTP when that is; TOTP stays while it is available, else Telegram. With neither, Telegram.
void select_available_method(TileServiceState& tile);

// Read limits: the policy and code checks answer at once; a code request waits for the
// service's whole RequestOtp budget and a margin on top (common/include/kiv/sign_in_budget.h).
inline constexpr DWORD kPolicyReadLimitMs = 10 * 1000;
inline constexpr DWORD kVerifyReadLimitMs = 10 * 1000;
inline constexpr DWORD kRequestOtpReadLimitMs = kiv::kRequestOtpReadLimitMs;
// All waits for a free pipe instance of one exchange together.
inline constexpr DWORD kBusyWaitTotalMs = 2 * 1000;
// After a time-out, exchanges fail at once for this long (a failure, never an absence).
inline constexpr std::uint64_t kTimeoutBackoffMs = 30 * 1000;
// The one read of an answer: at most this many bytes, line feed included.
inline constexpr std::size_t kMaxAnswerBytes = 4095;

// One exchange on the service pipe: opens it (waiting up to about two seconds in all for
// a free instance), checks that the server is SYSTEM or an administrator, writes the
// request as one compact UTF-8 line and reads one answer line within read_limit_ms. False on
// any failure, and at once while the time-out back-off runs.
bool pipe_request(const kiv::Json& request, std::wstring& response, DWORD read_limit_ms = kPolicyReadLimitMs);

// Does the user need a second factor? Sets telegram_available and totp_available; answers
// from the local fallback when the service cannot decide. An account the service has answered
// "required" for (however its name is spelled) stays required until the service itself
// answers otherwise for that account; a name that resolves to no account stays required while
// any account of its bare name does.
bool should_require_2fa(const std::wstring& user, TileServiceState& tile);

// What a code request or check did to the tile's texts.
struct ServiceCallResult {
    bool ok = false;          // RequestOtp: a code was sent or is not needed; VerifyOtp: accepted
    bool status_set = false;  // status_text was set by this call (keep it, whatever ok says)
};
// Asks the service to send a code; creates challenge_id on first use and reuses it.
ServiceCallResult request_otp(const std::wstring& user, TileServiceState& tile);
// Asks the service to check a code against the tile's challenge_id.
ServiceCallResult verify_otp(const std::wstring& user, const std::wstring& code, TileServiceState& tile);

// The user's local groups (nested included), looked up for the bare name.
std::vector<std::wstring> user_groups(const std::wstring& user);
// The requests exactly as sent (kiv/protocol.h); "remote_credential" once a remote client
// has handed a credential over.
kiv::Json get_policy_request(const std::wstring& user, const std::vector<std::wstring>& groups);
kiv::Json request_otp_request(const std::wstring& user, const std::wstring& challenge_id,
                              const std::vector<std::wstring>& groups);
kiv::Json verify_otp_request(const std::wstring& user, const std::wstring& code, const std::wstring& challenge_id,
                             const std::vector<std::wstring>& groups);

// --- seams for tests ---

// NetUserGetLocalGroups for one bare name: the status (0 = success) and the names.
struct LocalGroupAnswer {
    DWORD status = 0;
    std::vector<std::wstring> names;
};
using LocalGroupQuery = std::function<LocalGroupAnswer(const std::wstring& name)>;
LocalGroupQuery windows_local_group_query();

class TestOnlyScopedLocalGroupQuery : public kiv::ScopedOverride<LocalGroupQuery> {
public:
    explicit TestOnlyScopedLocalGroupQuery(LocalGroupQuery query);
};

// Where and how pipe_request connects. Tests use a pipe name of their own, short read
// limits, a clock they move by hand, and a hook that sees every busy pipe. For its scope
// the time-out back-off starts disarmed.
struct PipeSettings {
    std::wstring pipe_name = kiv::kServicePipeName;
    DWORD read_limit_override_ms = 0;         // 0: the caller's limit
    std::function<std::uint64_t()> clock_ms;  // empty: GetTickCount64
    std::function<void()> on_pipe_busy;       // called before each wait
};
class TestOnlyScopedPipeSettings {
public:
    explicit TestOnlyScopedPipeSettings(PipeSettings settings);
    ~TestOnlyScopedPipeSettings();
    TestOnlyScopedPipeSettings(const TestOnlyScopedPipeSettings&) = delete;
    TestOnlyScopedPipeSettings& operator=(const TestOnlyScopedPipeSettings&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The names the service has answered "required" for start empty for the scope; what was
// remembered before comes back after it.
class TestOnlyScopedRequiredMemory : public kiv::ScopedOverride<std::map<std::string, std::string>> {
public:
    TestOnlyScopedRequiredMemory();
};

}  // namespace kiv::tile
