/*
 * Builds the JSON objects for the service's requests and answers. The three sign-in requests share
 * one builder and differ in two flags, while administrator requests add only the members that were
 * filled in. The answer functions each set a fixed group of members, and a reader must know which
 * shape it has been given.
 */
#include "kiv/protocol.h"

namespace kiv::protocol {

namespace {

Json sign_in_request(const char* action, const SignInFields& fields, bool with_challenge, bool with_code) {
    Json request = Json::object();
    request["action"] = action;
    request["username"] = fields.username;
    // Written even when empty: the action decides which members are present, not their content.
    if (with_challenge) request["challenge_id"] = fields.challenge_id;
    if (with_code) request["code"] = fields.code;
    Json& groups = request["groups"];
    // Made an array before the loop, so a user without groups still sends an empty list.
    groups = Json::array();
    for (const std::string& group : fields.groups) groups.push_back(group);
    if (fields.remote_credential) request["remote_credential"] = true;
    return request;
}

}  // namespace

Json get_policy_request(const SignInFields& fields) { return sign_in_request(kGetPolicy, fields, false, false); }

Json request_otp_request(const SignInFields& fields) { return sign_in_request(kRequestOtp, fields, true, false); }

Json verify_otp_request(const SignInFields& fields) { return sign_in_request(kVerifyOtp, fields, true, true); }

Json admin_request(const char* action, const AdminFields& fields) {
    Json request = Json::object();
    request["action"] = action;
    if (fields.config != nullptr) request["config"] = *fields.config;
    // Holds references into fields, so these entries must not outlive this call.
    struct Optional {
        const char* key;
        const std::string& value;
    };
    const Optional members[] = {{"username", fields.username},
                                {"code", fields.code},
                                {"password", fields.password},
                                {"admin_session", fields.admin_session}};
    for (const Optional& member : members) {
        if (!member.value.empty()) request[member.key] = member.value;
    }
    return request;
}

Json error_answer(const std::string& reason) {
    Json result = Json::object();
    result["required"] = true;
    result["status"] = kStatusError;
    // The same word goes under both names, so a client may read either one.
    result["error"] = reason;
    result["reason"] = reason;
    return result;
}

Json status_answer(const std::string& status, int ttl, bool required) {
    Json result = Json::object();
    result["required"] = required;
    result["status"] = status;
    if (ttl > 0) result["ttl"] = ttl;
    return result;
}

Json code_refusal_answer(const std::string& reason) {
    Json result = Json::object();
    result["ok"] = false;
    result["reason"] = reason;
    return result;
}

// The text goes under "error", whereas code_refusal_answer uses "reason"; "ok" false is common to
// both.
Json admin_failure_answer(const std::string& message) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = message;
    return answer;
}

}  // namespace kiv::protocol
