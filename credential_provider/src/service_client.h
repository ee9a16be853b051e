// The tile's three sign-in questions to the auth service (GetPolicy, RequestOtp, VerifyOtp):
// asked from the tile's state, their answers read with the product's JSON parser and
// turned back into tile state and texts, and the tile's own decision when no answer comes.
// The exchange itself is service_pipe.h, the request text sign_in_requests.h, the groups
// local_groups.h and the answers that outlive a failure remembered_answers.h.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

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

}  // namespace kiv::tile
