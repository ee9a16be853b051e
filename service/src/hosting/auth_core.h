// AuthCore: the run-time state of the auth service, in its two parts (sign-in and
// administration), and the one entry (dispatch) through which every pipe request reaches it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "administration.h"
#include "clock.h"
#include "directory_store.h"
#include "json.h"
#include "sign_in.h"

namespace kiv {

// Where a request came from, as the pipe server knows it (never as the request says).
struct RequestOrigin {
    // The server's end of the client's pipe; null when the request came some other way (the
    // self-tests, the command line), which no session fact can then spare.
    HANDLE pipe = nullptr;
    // When the request line was read (a GetTickCount64 value); absent: when dispatch is called.
    std::optional<std::uint64_t> received_tick_ms;
};

class AuthCore {
public:
    explicit AuthCore(UnixClock clock = system_clock());
    AuthCore(const AuthCore&) = delete;
    AuthCore& operator=(const AuthCore&) = delete;

    // Throws std::runtime_error family only for faults the pipe server turns into its
    // rejection answer (exhausted random source, memory).
    Json dispatch(const Json& request, const RequestOrigin& origin = {});
    // The same for a request the caller gives up, whose parts an action may take over.
    Json dispatch(Json&& request, const RequestOrigin& origin = {});
    // The same for a request line read at received_tick_ms (a GetTickCount64 value): the
    // time budget of RequestOtp and the test send runs from that moment.
    Json dispatch(Json&& request, std::uint64_t received_tick_ms);

    static Json error(const std::string& reason);

    SignIn& sign_in() { return sign_in_; }
    Administration& administration() { return administration_; }

    // What a running service does beside answering (SignIn::start_background_work), started
    // once by the host before it serves.
    static void start_background_work(const std::shared_ptr<AuthCore>& core);

private:
    Json dispatch_request(const Json& request, Json* handed_over, const RequestOrigin& origin);

    DirectoryStore directory_;
    SignIn sign_in_;
    Administration administration_;
};

}  // namespace kiv
