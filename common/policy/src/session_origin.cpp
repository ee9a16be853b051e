/*
 * Decides whether a sign-in comes from the machine's own console, either for the client of a named
 * pipe or for the current process. What Windows reports is reached through SessionFacts, a set of
 * replaceable functions that return optionals, and an answer that is missing counts as "not the
 * console". On Windows the set is built anew for each decision. Under Wine it is copied from one
 * shared slot guarded by a mutex, so a scoped replacement of that slot takes effect only there.
 */
#include "kiv/session_origin.h"

#include <wtsapi32.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "kiv/wine.h"

namespace kiv {
namespace {

// WTS_INFO_CLASS value of WTSIsRemoteSession (older SDK headers lack the name).
constexpr int kWtsIsRemoteSession = 29;
constexpr USHORT kConsoleProtocol = 0;

// Owns the buffer a WTS query allocates and frees it on every way out. Copying is deleted because
// two owners would free the same buffer twice.
class WtsMemory {
public:
    WtsMemory() = default;
    ~WtsMemory() {
        if (buffer_ != nullptr) ::WTSFreeMemory(buffer_);
    }
    WtsMemory(const WtsMemory&) = delete;
    WtsMemory& operator=(const WtsMemory&) = delete;
    // Use once per object: a second query through this pointer would overwrite the first buffer's
    // address and leak it.
    LPWSTR* put() { return &buffer_; }
    const void* get() const { return buffer_; }

private:
    LPWSTR buffer_ = nullptr;
};

// One WTS query whose answer is exactly `size` bytes; nullopt on any failure or another size.
template <typename T>
std::optional<T> query_session(ULONG session, int info_class) {
    WtsMemory buffer;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, static_cast<WTS_INFO_CLASS>(info_class),
                                       buffer.put(), &bytes) ||
        buffer.get() == nullptr || bytes != sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    // Copied bytewise because the API types the buffer as wide text whatever it holds. For a
    // USHORT the size check above has required exactly 2 bytes, for a BOOL exactly 4.
    std::memcpy(&value, buffer.get(), sizeof(T));
    return value;
}

std::mutex& facts_mutex() {
    static std::mutex mutex;
    return mutex;
}
SessionFacts& facts_slot() {
    static SessionFacts facts = windows_session_facts();
    return facts;
}

// Returns a copy, so the lock covers only the copying and the queries themselves run without it.
SessionFacts current_facts() {
    static const bool under_wine = running_under_wine();
    if (!under_wine) return windows_session_facts();
    std::lock_guard<std::mutex> lock(facts_mutex());
    return facts_slot();
}

template <typename T, typename... Args>
std::optional<T> ask(const std::function<std::optional<T>(Args...)>& query, Args... args) {
    // Calling an empty std::function would throw; here an unset query simply counts as having no
    // answer.
    if (!query) return std::nullopt;
    return query(args...);
}

// Console only when the session is known, its protocol is the console's, Windows says it
// is not remote, and no remote credential came in.
bool session_is_console(std::optional<ULONG> session, const SessionFacts& facts, bool remote_credential) {
    if (remote_credential || !session) return false;
    const std::optional<USHORT> protocol = ask(facts.client_protocol, *session);
    const std::optional<bool> remote = ask(facts.is_remote_session, *session);
    // Both answers must be present and agree. Protocol 0 with remote false gives true; protocol 0
    // with no remote answer gives false.
    return protocol && *protocol == kConsoleProtocol && remote && !*remote;
}

}  // namespace

SessionFacts windows_session_facts() {
    SessionFacts facts;
    facts.pipe_client_session = [](HANDLE pipe) -> std::optional<ULONG> {
        ULONG session = 0;
        // Failure becomes nullopt because 0 is itself a valid session id and could not be told
        // apart from a failed call.
        if (!::GetNamedPipeClientSessionId(pipe, &session)) return std::nullopt;
        return session;
    };
    facts.own_session = []() -> std::optional<ULONG> {
        DWORD session = 0;
        if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
        return static_cast<ULONG>(session);
    };
    facts.client_protocol = [](ULONG session) { return query_session<USHORT>(session, WTSClientProtocolType); };
    facts.is_remote_session = [](ULONG session) -> std::optional<bool> {
        const std::optional<BOOL> remote = query_session<BOOL>(session, kWtsIsRemoteSession);
        // Tests whether there is an answer, not what it says: an optional holding FALSE passes on
        // to the next line.
        if (!remote) return std::nullopt;
        return *remote != FALSE;
    };
    // GetSystemMetrics has no failure answer; 0 is "not remote".
    facts.remote_session_metric = []() -> std::optional<bool> { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; };
    return facts;
}

TestOnlyScopedSessionFacts::TestOnlyScopedSessionFacts(SessionFacts facts)
    : ScopedOverride(facts_slot(), std::move(facts), &facts_mutex()) {}

bool pipe_client_is_console(HANDLE pipe, bool remote_credential) {
    const SessionFacts facts = current_facts();
    return session_is_console(ask(facts.pipe_client_session, pipe), facts, remote_credential);
}

bool own_session_is_console(bool remote_credential) {
    // A single copy serves the whole decision, so a replacement made meanwhile cannot mix two sets
    // of answers.
    const SessionFacts facts = current_facts();
    const std::optional<bool> metric = ask(facts.remote_session_metric);
    // An additional condition that the pipe variant lacks, since this metric describes the calling
    // process's session and not that of a pipe client.
    if (!metric || *metric) return false;
    return session_is_console(ask(facts.own_session), facts, remote_credential);
}

}  // namespace kiv
