/*
 * Carries one request line to the service's named pipe and brings one answer line back, after
 * making sure who is at the other end. pipe_exchange calls pipe_connect, which opens the pipe by
 * one of two waiting rules and checks the server before a byte is written; then the write and the
 * reads run as overlapped operations through finish_io, under one common deadline. The identity
 * check combines the owner of the pipe object with the token of the server's process. Tests can
 * replace the whole check or just the token through two process-wide slots, each with its own
 * mutex.
 */
#include "kiv/pipe_client.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kiv/wine.h"

namespace kiv {
namespace {

// A longer answer takes several reads: 10000 bytes need at least three.
constexpr DWORD kReadChunkBytes = 4096;

std::mutex& check_mutex() {
    static std::mutex mutex;
    return mutex;
}
PipeServerCheck& check_slot() {
    static PipeServerCheck check;  // empty: pipe_server_is_service_account
    return check;
}
// The check is copied under the lock and called after its release, so a replacement may take its
// time or open pipes itself without blocking other threads.
bool server_check_passes(HANDLE pipe, bool require_local_system) {
    PipeServerCheck check;
    {
        std::lock_guard<std::mutex> lock(check_mutex());
        check = check_slot();
    }
    if (check) return check(pipe, require_local_system);
    return pipe_server_acceptable(pipe_server_identity(pipe), require_local_system, running_under_wine());
}

std::mutex& token_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<TokenDescription>& token_slot() {
    static std::optional<TokenDescription> token;  // empty: the server process's own
    return token;
}

ULONGLONG now_ms(const PipeClientOptions& options) { return options.clock ? options.clock() : ::GetTickCount64(); }

// Who owns the pipe object our handle refers to: only SYSTEM or the Administrators group
// (the default owner of an elevated administrator's objects) may have created it. Wine
// gives every object its creator's user-group owner, whoever created it, so the owner says
// nothing there and the check is left to the server's process alone, under Wine only.
bool pipe_owner_is_service_account(HANDLE pipe) {
    static const bool under_wine = running_under_wine();
    if (under_wine) return true;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const UniqueLocal held(descriptor);
    return owner != nullptr &&
           (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// The first call has no buffer and fails on purpose; it only reports the size needed. The
// structures read from the buffer hold pointers into that same buffer, so their SIDs must be used
// before it is refilled or freed.
bool token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<unsigned char>& buffer) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) return false;
    buffer.assign(size, 0);
    return ::GetTokenInformation(token, kind, buffer.data(), size, &size) != FALSE;
}

constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";
constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// Copies the text out before the string Windows allocated is released. `text` is left as it was on
// failure.
bool sid_text(PSID sid, std::wstring& text) {
    wchar_t* converted = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &converted)) return false;
    const UniqueLocal held(converted);
    text = converted;
    return true;
}

// The token's user and groups as the decision reads them; false when Windows would not say.
bool describe_token(HANDLE token, TokenDescription& description) {
    std::vector<unsigned char> buffer;
    if (!token_information(token, TokenUser, buffer) ||
        !sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, description.user_sid)) {
        return false;
    }
    if (!token_information(token, TokenGroups, buffer)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        TokenGroupEntry entry;
        // One unreadable group fails the whole description, so no decision rests on a partial
        // list.
        if (!sid_text(groups->Groups[i].Sid, entry.sid)) return false;
        entry.attributes = groups->Groups[i].Attributes;
        description.groups.push_back(std::move(entry));
    }
    return true;
}

// A group that is present but only for deny (a filtered, non-elevated token) does not count.
bool holds_enabled_administrators(const TokenDescription& token) {
    // Attributes 0x0F (enabled, bit 0x04, and not deny-only, bit 0x10) count; 0x10 alone does not.
    return std::any_of(token.groups.begin(), token.groups.end(), [](const TokenGroupEntry& group) {
        return group.sid == kAdministratorsSid && (group.attributes & SE_GROUP_ENABLED) != 0 &&
               (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
    });
}

// Waits for one overlapped operation until the deadline; on time-out the operation is
// cancelled and waited for, so the buffer is never written after return.
PipeFailure finish_io(HANDLE pipe, OVERLAPPED& ov, BOOL started, ULONGLONG deadline, const PipeClientOptions& options,
                      DWORD& done, DWORD& error, PipeFailure on_failure) {
    done = 0;
    // The last error must be read before any other call can change it. ERROR_IO_PENDING is the
    // normal case of an operation still under way.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        error = ::GetLastError();
        return on_failure;
    }
    const ULONGLONG now = now_ms(options);
    // With the deadline at 65000 and the clock at 6500 the wait is 58500 ms. Past the deadline it
    // is 0, which still accepts an operation that has already finished and keeps the unsigned
    // subtraction from wrapping.
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (::WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        ::GetOverlappedResult(pipe, &ov, &done, TRUE);
        error = ERROR_TIMEOUT;
        return PipeFailure::time_limit;
    }
    if (!::GetOverlappedResult(pipe, &ov, &done, FALSE)) {
        error = ::GetLastError();
        return on_failure;
    }
    return PipeFailure::none;
}

}  // namespace

namespace {

PipeServerIdentity identity_of(const TokenDescription& description) {
    PipeServerIdentity identity;
    identity.local_system = description.user_sid == kLocalSystemSid;
    identity.administrator = holds_enabled_administrators(description);
    return identity;
}

}  // namespace

// trusted_owner stays false here, so the result on its own never satisfies pipe_server_acceptable.
PipeServerIdentity token_identity(HANDLE token) {
    TokenDescription description;
    if (!describe_token(token, description)) return {};
    return identity_of(description);
}

// Goes from the pipe's owner to the server's process id, its process and its token, and stops at
// the first step that fails. From the second step on, a failure returns {true}, which sets only
// the first member, trusted_owner; with neither account flag set, pipe_server_acceptable refuses
// it.
PipeServerIdentity pipe_server_identity(HANDLE pipe) {
    PipeServerIdentity identity;
    if (!pipe_owner_is_service_account(pipe)) return identity;
    ULONG server_pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) return {true};
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
    if (!process) return {true};
    UniqueHandle token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return {true};
    std::optional<TokenDescription> presented;
    {
        std::lock_guard<std::mutex> lock(token_mutex());
        presented = token_slot();
    }
    TokenDescription description;
    if (presented) {
        // This moves from the local copy; the slot keeps its description for the next check.
        description = std::move(*presented);
    } else if (!describe_token(token.get(), description)) {
        return {true};
    }
    identity = identity_of(description);
    identity.trusted_owner = true;
    return identity;
}

// The owner is needed in every case. An administrator's process passes when LocalSystem is not
// required; when it is, the same process passes only under Wine.
bool pipe_server_acceptable(const PipeServerIdentity& identity, bool require_local_system, bool under_wine) {
    if (!identity.trusted_owner) return false;
    if (identity.local_system) return true;
    return identity.administrator && (!require_local_system || under_wine);
}

bool pipe_server_is_service_account(HANDLE pipe) {
    return pipe_server_acceptable(pipe_server_identity(pipe), false, running_under_wine());
}

TestOnlyScopedServerToken::TestOnlyScopedServerToken(TokenDescription token)
    : ScopedOverride(token_slot(), std::move(token), &token_mutex()) {}

// Judges the token alone, without the pipe's owner and without the stricter LocalSystem rule.
bool token_is_service_account(const TokenDescription& token) {
    return token.user_sid == kLocalSystemSid || holds_enabled_administrators(token);
}

TestOnlyScopedPipeServerCheck::TestOnlyScopedPipeServerCheck(PipeServerCheck check)
    : ScopedOverride(check_slot(), std::move(check), &check_mutex()) {}

namespace {

// Opened overlapped because finish_io needs operations it can time out and cancel.
HANDLE open_pipe(const PipeClientOptions& options) {
    // Identification only: the server may learn who we are but not act as us.
    return ::CreateFileW(options.pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// Attempts with pauses in between, waiting for a free instance when the pipe is busy.
UniqueFile open_by_attempts(const PipeClientOptions& options, DWORD& error, bool& absent) {
    UniqueFile pipe;
    for (int attempt = 0; attempt < options.connect_attempts; ++attempt) {
        pipe.reset(open_pipe(options));
        if (pipe) break;
        error = ::GetLastError();
        // Only the first open decides this; a pipe that vanishes during later attempts does not
        // count as absent.
        if (attempt == 0) absent = error == ERROR_FILE_NOT_FOUND;
        if (attempt + 1 == options.connect_attempts) break;
        if (error == ERROR_PIPE_BUSY) {
            if (options.on_busy) options.on_busy();
            if (::WaitNamedPipeW(options.pipe_name.c_str(), options.busy_wait_ms)) continue;
        }
        ::Sleep(options.retry_pause_ms);
    }
    return pipe;
}

// Only a busy pipe is waited for, and all waits together stay within the budget.
UniqueFile open_within_budget(const PipeClientOptions& options, DWORD& error, bool& absent) {
    const ULONGLONG start = now_ms(options);
    for (bool first = true;; first = false) {
        UniqueFile pipe(open_pipe(options));
        if (pipe) return pipe;
        error = ::GetLastError();
        if (first) absent = error == ERROR_FILE_NOT_FOUND;
        if (error != ERROR_PIPE_BUSY) return pipe;
        if (options.on_busy) options.on_busy();
        const ULONGLONG spent = now_ms(options) - start;
        // With a total of 1000 ms and 300 spent, the next wait is at most 700. Returning at 0 left
        // also matters because WaitNamedPipeW takes a time of 0 as the server's default time-out.
        // The caller then sees ERROR_PIPE_BUSY.
        if (spent >= options.busy_wait_total_ms) return pipe;
        // Another client may take the freed instance first; then the loop waits again.
        ::WaitNamedPipeW(options.pipe_name.c_str(), static_cast<DWORD>(options.busy_wait_total_ms - spent));
    }
}

}  // namespace

UniqueFile pipe_connect(const PipeClientOptions& options, PipeFailure& failure, DWORD& error, bool* absent) {
    failure = PipeFailure::connect;
    // Stands when no open is attempted at all, as with connect_attempts at 0.
    error = ERROR_FILE_NOT_FOUND;
    bool none_there = false;
    UniqueFile pipe = options.busy_wait_total_ms != 0 ? open_within_budget(options, error, none_there)
                                                      : open_by_attempts(options, error, none_there);
    // A pipe that appeared on a later attempt is not absent, whatever the first open found.
    if (absent != nullptr) *absent = !pipe && none_there;
    if (!pipe) return pipe;

    // Applies even when require_service_account is off. Returning an empty handle closes the pipe
    // before anything has been written to it.
    if (options.expected_server_pid != 0) {
        ULONG server_pid = 0;
        if (!::GetNamedPipeServerProcessId(pipe.get(), &server_pid) || server_pid != options.expected_server_pid) {
            failure = PipeFailure::server_check;
            error = ERROR_ACCESS_DENIED;
            return UniqueFile();
        }
    }
    if (options.require_service_account && !server_check_passes(pipe.get(), options.require_local_system)) {
        failure = PipeFailure::server_check;
        error = ERROR_ACCESS_DENIED;
        return UniqueFile();
    }
    failure = PipeFailure::none;
    error = ERROR_SUCCESS;
    return pipe;
}

PipeExchangeResult pipe_exchange(const std::string& request_line, const PipeClientOptions& options) {
    PipeExchangeResult result;
    UniqueFile pipe = pipe_connect(options, result.failure, result.error, &result.server_absent);
    if (!pipe) return result;

    // One manual-reset event serves the write and then each read, which never overlap.
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        result.failure = PipeFailure::write;
        result.error = ::GetLastError();
        return result;
    }
    // Connecting has its own limits and does not use up this time.
    const ULONGLONG deadline = now_ms(options) + options.time_limit_ms;

    std::string line;
    // Reserving the full size first keeps the string from growing by reallocation, which would
    // leave a copy of the request in freed memory that the wipe below does not reach.
    line.reserve(request_line.size() + 1);
    line.append(request_line);
    line.push_back('\n');
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD done = 0;
    result.failure =
        finish_io(pipe.get(), ov, ::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), nullptr, &ov),
                  deadline, options, done, result.error, PipeFailure::write);
    const bool whole = done == line.size();
    // The wipe comes only after finish_io, when the system no longer reads from this buffer, and
    // before the returns below, so failures are covered too. The line feed keeps the line from
    // being empty.
    SecureZeroMemory(&line[0], line.size());
    if (result.failure != PipeFailure::none) return result;
    if (!whole) {
        result.failure = PipeFailure::write;
        result.error = ERROR_WRITE_FAULT;
        return result;
    }

    // One read of the whole bound, or chunk after chunk until the line feed.
    std::vector<char> buffer(options.single_read ? options.max_response_bytes + 1 : kReadChunkBytes);
    // For a single read the buffer has one byte more than the bound, for the line feed: with a
    // bound of 100, a line of 100 bytes and its feed arrive together.
    char* const chunk = buffer.data();
    const DWORD chunk_size = static_cast<DWORD>(buffer.size());
    for (;;) {
        ov = OVERLAPPED{};
        ov.hEvent = event.get();
        ::ResetEvent(event.get());
        result.failure = finish_io(pipe.get(), ov, ::ReadFile(pipe.get(), chunk, chunk_size, nullptr, &ov), deadline,
                                   options, done, result.error, PipeFailure::read);
        // A read that succeeds with no bytes is taken as the end of the answer; without this the
        // loop would go on with nothing to add.
        if (result.failure == PipeFailure::none && done == 0) {
            result.failure = PipeFailure::read;
            result.error = ERROR_BROKEN_PIPE;
        }
        if (result.failure != PipeFailure::none) {
            result.line.clear();
            return result;
        }
        // Only the first `done` bytes belong to this read; the rest of the buffer may be left over
        // from an earlier one.
        const void* feed = std::memchr(chunk, '\n', done);
        const std::size_t take = feed != nullptr ? static_cast<const char*>(feed) - chunk : done;
        // Checked before appending, also when the feed is in this chunk. With a bound of 10 and 8
        // bytes held, 2 more pass and 3 fail. The partial line is cleared, so a failed exchange
        // never returns text.
        if (result.line.size() + take > options.max_response_bytes) {
            result.line.clear();
            result.failure = PipeFailure::too_long;
            result.error = ERROR_INSUFFICIENT_BUFFER;
            return result;
        }
        result.line.append(chunk, take);
        if (feed != nullptr) return result;
        if (options.single_read) {
            // A line cut off (the peer closed, dripped or sent more than the bound): no answer.
            result.line.clear();
            result.failure = PipeFailure::read;
            result.error = ERROR_MORE_DATA;
            return result;
        }
    }
}

}  // namespace kiv
