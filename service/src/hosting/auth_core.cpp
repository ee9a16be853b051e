// The one entry through which every pipe request reaches the service: the checks every
// request passes, then the table that hands it to sign-in or administration.
#include "auth_core.h"

#include <string>
#include <utility>
#include <vector>

#include "bot_api.h"
#include "kiv/policy_decision.h"
#include "kiv/protocol.h"
#include "kiv/session_origin.h"
#include "kiv/text.h"
#include "otp_store.h"

namespace kiv {

namespace {

// What the dispatcher has read and checked before it looks at the action.
struct RequestView {
    const Json& request;
    // The same request when the caller has handed it over: its members may be moved out.
    Json* handed_over;
    const SignInSubject& subject;
    const std::string& challenge_id;
    const RequestDeadline& deadline;

    std::string text(const char* member) const { return json_string(request, member, ""); }
};

// A save's document is the bulk of a large request: taken over rather than copied when the
// request is the dispatcher's to give up.
Json save_request(Administration& admin, const RequestView& view) {
    const Json* config = view.request.find("config");
    if (config == nullptr) return admin.admin_save(nullptr);
    if (view.handed_over == nullptr) return admin.admin_save_document(*config);
    return admin.admin_save_document(std::move(view.handed_over->object_value.find("config")->second));
}

struct Action {
    const char* name;
    bool needs_session;
    // The part that answers: exactly one is set. A sign-in action's user is the account
    // Windows signs in and its groups are completed (sign_in_subject); an administrator
    // action takes the name as given.
    Json (*sign_in)(SignIn& sign_in, const RequestView& view);
    Json (*administration)(Administration& administration, const RequestView& view);
};

// Tried in this order; the session check runs before the five that need a session.
const Action kActions[] = {
    {protocol::kAdminAuthStatus, false, nullptr,
     [](Administration& admin, const RequestView&) { return admin.admin_auth_status(); }},
    {protocol::kAdminAuthenticate, false, nullptr,
     [](Administration& admin, const RequestView& v) {
         return admin.admin_authenticate(v.subject.user, v.text("password"));
     }},
    {protocol::kAdminSetup, false, nullptr,
     [](Administration& admin, const RequestView& v) { return admin.admin_setup(v.subject.user, v.text("password")); }},
    {protocol::kAdminReset, false, nullptr,
     [](Administration& admin, const RequestView& v) { return admin.admin_reset(v.subject.user, v.text("password")); }},
    {protocol::kAdminGet, true, nullptr, [](Administration& admin, const RequestView&) { return admin.admin_get(); }},
    {protocol::kAdminSave, true, nullptr, save_request},
    {protocol::kAdminSendTestOtp, true, nullptr,
     [](Administration& admin, const RequestView& v) { return admin.admin_send_test(v.subject.user, v.deadline); }},
    {protocol::kAdminVerifyTestOtp, true, nullptr,
     [](Administration& admin, const RequestView& v) {
         return admin.admin_verify_test(v.subject.user, v.text("code"));
     }},
    {protocol::kAdminFindChat, true, nullptr,
     [](Administration& admin, const RequestView& v) { return admin.admin_find_chat(v.subject.user, v.text("code")); }},
    {protocol::kGetPolicy, false, [](SignIn& sign_in, const RequestView& v) { return sign_in.get_policy(v.subject); },
     nullptr},
    {protocol::kRequestOtp, false,
     [](SignIn& sign_in, const RequestView& v) { return sign_in.issue(v.subject, v.challenge_id, v.deadline); },
     nullptr},
    {protocol::kVerifyOtp, false,
     [](SignIn& sign_in, const RequestView& v) { return sign_in.verify(v.subject, v.text("code"), v.challenge_id); },
     nullptr},
};

// The members that name a user, a code or a tile. The tile never sends more than a few
// hundred bytes in any of them; anything else is a malformed or hostile request.
constexpr const char* kCheckedTextMembers[] = {"username", "code", "challenge_id"};
constexpr std::size_t kMaxRequestTextBytes = 1024;

// Absent, or a string of at most kMaxRequestTextBytes that is valid UTF-8.
bool is_acceptable_text_member(const Json& request, const char* name) {
    const Json* member = request.find(name);
    if (member == nullptr) return true;
    if (!member->is_string()) return false;
    const std::string& text = member->string_value;
    if (text.size() > kMaxRequestTextBytes) return false;
    return text.empty() || !utf8_to_wide(text).empty();
}

// A request the dispatcher refuses before any action runs. It must never read as an
// acceptance or as a fault of the service: the tile falls back to the configuration file
// on a fault, where a fail-open setting would let the user in.
Json invalid_request(const std::string& action) {
    Json answer = AuthCore::error(protocol::kInvalidRequest);
    const bool answers_ok = action == protocol::kVerifyOtp || action.rfind(protocol::kAdminPrefix, 0) == 0;
    if (answers_ok) answer["ok"] = false;
    return answer;
}

// The tile tells when the credential came in from a remote client. That can only make a
// session count as remote, so anything but an explicit false is taken as a yes.
bool says_remote_credential(const Json& request) {
    const Json* member = request.find("remote_credential");
    return member != nullptr && !(member->is_bool() && !member->bool_value);
}

std::vector<std::string> client_groups(const Json& request) {
    std::vector<std::string> groups;
    const Json* member = request.find("groups");
    if (!member) return groups;
    for (const Json& element : member->array_or_empty()) {
        if (element.is_string() && !element.string_value.empty()) groups.push_back(element.string_value);
    }
    return groups;
}

}  // namespace

AuthCore::AuthCore(UnixClock clock)
    : directory_(clock), sign_in_(clock, directory_), administration_(clock, sign_in_, directory_) {}

void AuthCore::start_background_work(const std::shared_ptr<AuthCore>& core) {
    // The sign-in part lives as long as the core: the thread keeps the whole core alive.
    SignIn::start_background_work(std::shared_ptr<SignIn>(core, &core->sign_in_));
}

Json AuthCore::error(const std::string& reason) { return protocol::error_answer(reason); }

Json AuthCore::dispatch(const Json& request, const RequestOrigin& origin) {
    return dispatch_request(request, nullptr, origin);
}

Json AuthCore::dispatch(Json&& request, const RequestOrigin& origin) {
    return dispatch_request(request, &request, origin);
}

Json AuthCore::dispatch(Json&& request, std::uint64_t received_tick_ms) {
    return dispatch_request(request, &request, RequestOrigin{nullptr, received_tick_ms});
}

Json AuthCore::dispatch_request(const Json& request, Json* handed_over, const RequestOrigin& origin) {
    // Group lookup, configuration load and every Telegram wait spend from this one budget.
    const RequestDeadline deadline(origin.received_tick_ms.value_or(RequestDeadline::now_tick_ms()),
                                   telegram_budget_ms());
    if (!request.is_object()) return error(protocol::kServiceUnavailable);
    const std::string action = json_string(request, "action", "");
    for (const char* member : kCheckedTextMembers) {
        if (!is_acceptable_text_member(request, member)) return invalid_request(action);
    }
    std::string challenge_id;
    if (!normalize_challenge_id(json_string(request, "challenge_id", ""), challenge_id)) {
        return error(protocol::kInvalidChallenge);
    }
    const std::string typed = json_string(request, "username", "");

    for (const Action& entry : kActions) {
        if (action != entry.name) continue;
        // Decided for the account Windows signs in, as the tile's own fallback decides.
        SignInSubject subject;
        if (entry.sign_in) {
            subject = sign_in_subject(typed, client_groups(request));
            subject.console_session =
                origin.pipe != nullptr && pipe_client_is_console(origin.pipe, says_remote_credential(request));
        } else {
            subject.user = typed;
        }
        const RequestView view{request, handed_over, subject, challenge_id, deadline};
        if (entry.needs_session && !administration_.check_admin_session(json_string(request, "admin_session", ""))) {
            return admin_failure(protocol::kSessionRequired);
        }
        return entry.sign_in ? entry.sign_in(sign_in_, view) : entry.administration(administration_, view);
    }
    return error(protocol::kServiceUnavailable);
}

}  // namespace kiv
