#include "pipe_create.h"

#include <cwchar>
#include <iterator>
#include <mutex>

#include "kiv/win_handle.h"
#include "kiv/wine.h"

namespace kiv {
namespace {

std::mutex g_creatorMutex;
std::optional<PipeServerIdentity> g_creator;  // empty: the caller's own token

// The token Windows checks: the thread's while it impersonates, else the process's.
PipeServerIdentity caller_identity() {
    {
        std::lock_guard<std::mutex> lock(g_creatorMutex);
        if (g_creator) return *g_creator;
    }
    UniqueHandle token;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        return {};
    }
    return token_identity(token.get());
}

bool under_administrators_prefix(const wchar_t* name) {
    const int prefix = static_cast<int>(std::size(kAdministratorsPipePrefix)) - 1;
    return static_cast<int>(::wcslen(name)) > prefix &&
           ::CompareStringOrdinal(name, prefix, kAdministratorsPipePrefix, prefix, TRUE) == CSTR_EQUAL;
}

// Any instance of the name, listening or busy, whoever made it and with whatever settings
// (Wine refuses a first instance only when the settings differ).
bool name_has_an_instance(const wchar_t* name) {
    if (::WaitNamedPipeW(name, 1)) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
}

}  // namespace

HANDLE create_named_pipe(const wchar_t* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_bytes,
                         DWORD in_bytes, SECURITY_ATTRIBUTES* security) {
    static const bool under_wine = running_under_wine();
    if (under_wine) {
        bool refused = false;
        if (under_administrators_prefix(name)) {
            const PipeServerIdentity caller = caller_identity();
            refused = !caller.local_system && !caller.administrator;
        }
        if (!refused && (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0) refused = name_has_an_instance(name);
        if (refused) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    return ::CreateNamedPipeW(name, open_mode, pipe_mode, max_instances, out_bytes, in_bytes, 0, security);
}

TestOnlyScopedPipeCreatorToken::TestOnlyScopedPipeCreatorToken(PipeServerIdentity as)
    : ScopedOverride(g_creator, as, &g_creatorMutex) {}

}  // namespace kiv
