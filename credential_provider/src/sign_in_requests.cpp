#include "sign_in_requests.h"

#include "kiv/protocol.h"
#include "kiv/secret.h"
#include "kiv/text.h"
#include "module_state.h"

namespace kiv::tile {

namespace {

// The tile's texts as the request carries them. The service hears whether a remote client
// handed the credential over: its own session queries may call such a session the console.
kiv::protocol::SignInFields sign_in_fields(const std::wstring& user, const std::vector<std::wstring>& groups,
                                           const std::wstring& challenge_id, const std::wstring& code) {
    kiv::protocol::SignInFields fields;
    fields.username = kiv::wide_to_utf8(user);
    for (const std::wstring& group : groups) fields.groups.push_back(kiv::wide_to_utf8(group));
    fields.challenge_id = kiv::wide_to_utf8(challenge_id);
    fields.code = kiv::wide_to_utf8(code);
    fields.remote_credential = remote_credential_arrived();
    return fields;
}

}  // namespace

kiv::Json get_policy_request(const std::wstring& user, const std::vector<std::wstring>& groups) {
    return kiv::protocol::get_policy_request(sign_in_fields(user, groups, L"", L""));
}

kiv::Json request_otp_request(const std::wstring& user, const std::wstring& challenge_id,
                              const std::vector<std::wstring>& groups) {
    return kiv::protocol::request_otp_request(sign_in_fields(user, groups, challenge_id, L""));
}

kiv::Json verify_otp_request(const std::wstring& user, const std::wstring& code, const std::wstring& challenge_id,
                             const std::vector<std::wstring>& groups) {
    kiv::protocol::SignInFields fields = sign_in_fields(user, groups, challenge_id, code);
    kiv::Json request = kiv::protocol::verify_otp_request(fields);
    kiv::clear_secret(fields.code);
    return request;
}

}  // namespace kiv::tile
