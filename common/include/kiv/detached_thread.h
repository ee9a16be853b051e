// A thread that nobody joins, started straight from Windows. Detached std::threads of the
// POSIX-model MinGW runtime are not safe at a high rate: a thread that ends while another is
// being created and detached can hand its bookkeeping to both, and the new thread then starts
// without its work (seen as a crash under a burst of connections). Windows threads have no
// such bookkeeping.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace kiv {

namespace detail {
template <typename Work>
DWORD WINAPI run_detached_work(void* raw) noexcept {
    // An exception leaving the work ends the process here, as one leaving a std::thread would.
    const std::unique_ptr<Work> work(static_cast<Work*>(raw));
    (*work)();
    return 0;
}
}  // namespace detail

// Runs `work` (moved in; it may be move-only) on a new thread and destroys it there once it
// returned. False when Windows would not start a thread (GetLastError tells why); `work` is
// then destroyed here without having run.
template <typename Work>
bool start_detached_thread(Work&& work) {
    using Task = std::decay_t<Work>;
    auto task = std::make_unique<Task>(std::forward<Work>(work));
    const HANDLE thread = ::CreateThread(nullptr, 0, &detail::run_detached_work<Task>, task.get(), 0, nullptr);
    if (!thread) {
        const DWORD error = ::GetLastError();
        task.reset();
        ::SetLastError(error);
        return false;
    }
    task.release();  // the thread owns it now
    ::CloseHandle(thread);
    return true;
}

}  // namespace kiv
