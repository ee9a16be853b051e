// The three sign-in requests exactly as the tile sends them (kiv/protocol.h), from its own
// texts: UTF-16 on the tile, UTF-8 on the pipe.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace kiv::tile {

// "remote_credential" once a remote client has handed a credential over.
kiv::Json get_policy_request(const std::wstring& user, const std::vector<std::wstring>& groups);
kiv::Json request_otp_request(const std::wstring& user, const std::wstring& challenge_id,
                              const std::vector<std::wstring>& groups);
kiv::Json verify_otp_request(const std::wstring& user, const std::wstring& code, const std::wstring& challenge_id,
                             const std::vector<std::wstring>& groups);

}  // namespace kiv::tile
