// The tile's own policy decision for when the auth service cannot answer. It is the
// service's decision itself (common/policy: the same account resolution, group completion,
// row matching and rules), taken from the file the service reads, through the same reader.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kiv::tile {

// True when a decision was reached: the file is missing (the defaults, as the service
// takes them) or is a readable configuration. A file that is there but cannot be read, is
// empty, cannot be decrypted or is not a configuration decides nothing. required is written
// on every decision; fail_closed is preset true, telegram and totp false.
// The session counts as the console (for require_for "remote") only as own_session_is_console
// says, asked at each decision. exempt, when given, tells whether the account was spared as
// exempt.
// offline_totp, when given, tells whether the tile checks this user's authenticator codes itself
// while the service is stopped (PolicyDecision::offline_totp).
bool local_policy_requires_2fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                               bool& fail_closed, bool& telegram, bool& totp, bool* exempt = nullptr,
                               bool* offline_totp = nullptr);

// What a fallback decision tells the Event Log (KIV_EVENT_TILE_*): the tile reports it once
// per sign-in, when a logon is asked for, not at each keystroke that asked the policy.
struct FallbackEvent {
    DWORD id = 0;  // 0: none
    std::wstring reason;
    std::wstring user;
    bool operator==(const FallbackEvent& other) const {
        return id == other.id && reason == other.reason && user == other.user;
    }
};

// The logged fallback. Only when the service is not there at all (service_absent) may the
// file's fail_closed false let a user who needs a second factor in without one, and never
// one whose authenticator codes the tile checks itself (offline_totp): they are asked; after any
// other failure the user is held as if fail_closed were true. A file that decides nothing
// holds everyone. The availability outputs, when given, get what the file says about the
// user's methods (false when it decides nothing); `event` gets the decision's event.
bool local_fallback_requires_2fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                                 const std::wstring& reason, bool service_absent, bool* telegram = nullptr,
                                 bool* totp = nullptr, bool* exempt = nullptr, FallbackEvent* event = nullptr);

// The tile's own check of an authenticator code while the service is not there, for a user
// the file asks for a second factor with a verified TOTP key (global.offline_totp not
// false): the code is checked against the shared record of used and wrong codes
// (kiv/totp_record.h), which is written before a code counts. Every outcome is logged as
// an offline decision.
enum class OfflineCode { not_offered, accepted, wrong, replayed, held, failed };
OfflineCode local_totp_check(const std::wstring& user, const std::vector<std::wstring>& groups,
                             const std::wstring& code);

}  // namespace kiv::tile
