// One exchange with the auth service on its pipe, as the logon screen's thread can afford
// it: one JSON line out, one line back, per connection, through the shared pipe client,
// with short waits and a back-off after a time-out.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "json.h"
#include "kiv/pipe_client.h"
#include "kiv/sign_in_budget.h"

namespace kiv::tile {

// Read limits: the policy and code checks answer at once; a code request waits for the
// service's whole RequestOtp budget and a margin on top (common/include/kiv/sign_in_budget.h).
inline constexpr DWORD kPolicyReadLimitMs = 10 * 1000;
inline constexpr DWORD kVerifyReadLimitMs = 10 * 1000;
inline constexpr DWORD kRequestOtpReadLimitMs = kiv::kRequestOtpReadLimitMs;
// All waits for a free pipe instance of one exchange together.
inline constexpr DWORD kBusyWaitTotalMs = 2 * 1000;
// The one read of an answer: at most this many bytes, line feed included.
inline constexpr std::size_t kMaxAnswerBytes = 4095;

// One exchange; the answer line as UTF-8. Opens the pipe (waiting up to about two seconds
// in all for a free instance), checks that the server is the service itself, writes the
// request as one compact UTF-8 line and reads one answer line within read_limit_ms. False
// on any failure, and at once while the time-out back-off runs; `absent` tells whether no
// pipe was there at all. Every failure is logged here.
bool exchange(const kiv::Json& request, DWORD read_limit_ms, std::string& line, bool& absent);

// The answer as one JSON object; a text that is not one, or names a member twice, is none.
bool parse_answer(const std::string& line, kiv::Json& answer);

// exchange with the answer as UTF-16.
bool pipe_request(const kiv::Json& request, std::wstring& response, DWORD read_limit_ms = kPolicyReadLimitMs);

// Where and how the exchange connects. Tests use a pipe name of their own, short read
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

}  // namespace kiv::tile
