#include "service_client.h"

#include <lm.h>
#include <objbase.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "kiv/account_lookup.h"
#include "kiv/event_log.h"
#include "kiv/identity.h"
#include "kiv/protocol.h"
#include "kiv/secret.h"
#include "kiv/text.h"
#include "local_policy.h"
#include "tile_log.h"
#include "module_state.h"
#include "name_for_log.h"
#include "uncarriable_characters.h"
#include "tile_texts.h"

namespace kiv::tile {

namespace {

PipeSettings pipe_settings;
// Until this tick (of the pipe clock) every exchange fails at once; 0 when not armed.
std::uint64_t backoff_until = 0;
LocalGroupQuery group_query;  // empty: the Windows lookup
// The accounts the service last answered "required" for: the account's SID (its DOMAIN\name
// when Windows gives no SID), or "name:" and the bare name for a name that resolves to no
// account, each with its bare name. Only a fresh answer of the service for that very account
// takes it out; no failure, and no answer for another account of the same name, ever does.
std::map<std::string, std::string> required_accounts;

std::uint64_t now_ms() { return pipe_settings.clock_ms ? pipe_settings.clock_ms() : ::GetTickCount64(); }

struct AccountKey {
    std::string key;   // empty: nothing to remember
    std::string bare;  // normalize_username
    bool resolved = false;
};

// "root.", a fullwidth "ｒｏｏｔ" or a user principal name with another prefix are the account
// Windows resolves them to, not texts of their own.
AccountKey key_of(const std::wstring& user) {
    AccountKey key;
    if (const std::optional<kiv::ResolvedAccount> account = kiv::resolve_account(kiv::trim_wide(user))) {
        key.resolved = true;
        key.bare = kiv::normalize_username(kiv::wide_to_utf8(account->name));
        key.key = !account->sid.empty() ? kiv::wide_to_utf8(account->sid)
                                        : kiv::normalize_identity(kiv::wide_to_utf8(account->qualified()));
        return key;
    }
    key.bare = kiv::normalize_username(kiv::wide_to_utf8(user));
    if (!key.bare.empty()) key.key = "name:" + key.bare;
    return key;
}

void remember_answer(const std::wstring& user, bool required) {
    const AccountKey key = key_of(user);
    if (key.key.empty()) return;
    if (required) {
        required_accounts[key.key] = key.bare;
    } else {
        required_accounts.erase(key.key);
    }
}

// A resolved account by its own key; a name that resolves to nothing is held as strictly as
// any account of its bare name the service required.
bool required_earlier(const std::wstring& user) {
    const AccountKey key = key_of(user);
    if (key.key.empty()) return false;
    if (required_accounts.count(key.key) != 0) return true;
    if (key.resolved) return false;
    for (const auto& [remembered, bare] : required_accounts) {
        if (bare == key.bare) return true;
    }
    return false;
}

// The request as it may be logged: the value of "code" replaced by a mask.
std::wstring redacted(const kiv::Json& request) {
    kiv::Json shown = kiv::Json::object();
    for (const auto& [name, value] : request.object_or_empty()) {
        if (name == "code") {
            shown[name] = kiv::Json("***");
        } else if (name == "username" && value.is_string()) {
            shown[name] = kiv::wide_to_utf8(name_for_log(kiv::utf8_to_wide(value.string_value)));
        } else {
            shown[name] = value;
        }
    }
    return kiv::utf8_to_wide(shown.dump());
}

void arm_backoff() { backoff_until = now_ms() + kTimeoutBackoffMs; }

// One exchange; the answer line as UTF-8. Every failure is logged here.
bool exchange(const kiv::Json& request, DWORD read_limit_ms, std::string& line, bool& absent) {
    line.clear();
    absent = false;
    if (backoff_until != 0) {
        if (now_ms() < backoff_until) {
            log_line(L"Pipe skipped after a recent time-out, request=" + redacted(request));
            return false;
        }
        backoff_until = 0;
    }
    kiv::PipeClientOptions options;
    options.pipe_name = pipe_settings.pipe_name;
    options.busy_wait_total_ms = kBusyWaitTotalMs;
    options.on_busy = pipe_settings.on_pipe_busy;
    options.time_limit_ms =
        pipe_settings.read_limit_override_ms != 0 ? pipe_settings.read_limit_override_ms : read_limit_ms;
    options.single_read = true;
    // Only the service itself, never another administrator's process that took the name.
    options.require_local_system = true;
    options.max_response_bytes = kMaxAnswerBytes - 1;  // the line; its line feed is the last byte
    if (pipe_settings.clock_ms) options.clock = [] { return static_cast<ULONGLONG>(now_ms()); };

    std::string bytes;
    request.dump_into(bytes);
    kiv::PipeExchangeResult result = kiv::pipe_exchange(bytes, options);
    kiv::clear_secret(bytes);
    const std::wstring error = std::to_wstring(result.error);
    switch (result.failure) {
        case kiv::PipeFailure::none:
            line = std::move(result.line);
            log_line(L"Pipe response=" + kiv::utf8_to_wide(line));
            return true;
        case kiv::PipeFailure::connect:
            absent = result.server_absent;
            log_line(L"Pipe open failed, error=" + error + L", request=" + redacted(request));
            return false;
        case kiv::PipeFailure::server_check:
            log_line(L"Pipe open failed, error=" + error + L" (the server is not the sign-in service), request=" +
                     redacted(request));
            return false;
        case kiv::PipeFailure::write:
            log_line(L"Pipe write failed, error=" + error);
            return false;
        case kiv::PipeFailure::time_limit:
            arm_backoff();
            log_line(L"Pipe read timed out after " + std::to_wstring(options.time_limit_ms) +
                     L" ms; the service is skipped for " + std::to_wstring(kTimeoutBackoffMs / 1000) + L" s");
            return false;
        case kiv::PipeFailure::read:
        case kiv::PipeFailure::too_long:
            log_line(L"Pipe read failed, error=" + error);
            return false;
    }
    return false;
}

// The answer as one JSON object; a text that is not one, or names a member twice, is none.
bool parse_answer(const std::string& line, kiv::Json& answer) {
    try {
        answer = kiv::Json::parse(line, kiv::Json::DuplicateKeys::reject);
    } catch (const std::runtime_error& e) {
        log_line(L"Pipe answer rejected: " + kiv::utf8_to_wide(e.what()));
        return false;
    }
    if (!answer.is_object()) {
        log_line(L"Pipe answer rejected: not an object");
        return false;
    }
    return true;
}

std::vector<std::wstring> look_up_groups(const std::wstring& name) {
    const LocalGroupAnswer answer = group_query ? group_query(name) : windows_local_group_query()(name);
    if (answer.status != 0) {
        log_line(L"NetUserGetLocalGroups failed user=" + name_for_log(name) + L" status=" +
                 std::to_wstring(answer.status));
        return {};
    }
    return answer.names;
}

// The tile's own decision when the service cannot give one. A name the service has said
// "required" for is held whatever the file says: a failure never takes that back.
bool tile_fallback(const std::wstring& user, const std::vector<std::wstring>& groups, const std::wstring& reason,
                   bool service_absent, TileServiceState& tile) {
    const bool required = local_fallback_requires_2fa(user, groups, reason, service_absent, &tile.telegram_available,
                                                      &tile.totp_available, &tile.exempt, &tile.fallback_event);
    if (!required && required_earlier(user)) {
        log_line(L"Policy " + reason + L"; " + name_for_log(user) + L" stays required by the service's earlier answer");
        // What happens is a hold, whatever the file alone would have said.
        tile.fallback_event.id = KIV_EVENT_TILE_HELD;
        return true;
    }
    return required;
}

// A fresh challenge identifier: 36 upper-case hexadecimal characters and hyphens.
std::wstring new_challenge_id() {
    GUID guid{};
    if (FAILED(::CoCreateGuid(&guid))) return std::wstring();
    wchar_t text[40];
    if (::StringFromGUID2(guid, text, 40) != 39) return std::wstring();
    return std::wstring(text + 1, 36);
}

struct VerifyReason {
    const char* reason;
    UINT text;
};
constexpr VerifyReason kVerifyReasons[] = {
    {kiv::protocol::kNoMethod, IDS_NO_METHOD},
    {kiv::protocol::kNoSession, IDS_VERIFY_NO_SESSION},
    {kiv::protocol::kExpired, IDS_VERIFY_EXPIRED},
    {kiv::protocol::kNoAttempts, IDS_VERIFY_NO_ATTEMPTS},
    {kiv::protocol::kInvalidCode, IDS_VERIFY_INVALID_CODE},
    // Telling the person at the screen would confirm that a stolen code was right.
    {kiv::protocol::kReplayedCode, IDS_VERIFY_INVALID_CODE},
    {kiv::protocol::kInvalidFormat, IDS_VERIFY_INVALID_FORMAT},
    {kiv::protocol::kInvalidChallenge, IDS_VERIFY_INVALID_CHALLENGE},
    {kiv::protocol::kCodeNotChecked, IDS_VERIFY_NOT_CHECKED},
};

// A whole number of seconds, as the service writes retry_after.
bool whole_seconds(const kiv::Json& answer, const char* name, unsigned long& seconds) {
    const kiv::Json* value = answer.find(name);
    if (value == nullptr || !value->is_number()) return false;
    const double number = value->number_value;
    if (!(number >= 0 && number <= 999999999.0) || std::floor(number) != number) return false;
    seconds = static_cast<unsigned long>(number);
    return true;
}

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

void select_available_method(TileServiceState& tile) {
    if (tile.selected_method == kMethodTotp && tile.totp_available) return;
    tile.selected_method = !tile.telegram_available && tile.totp_available ? kMethodTotp : kMethodTelegram;
}

LocalGroupQuery windows_local_group_query() {
    return [](const std::wstring& name) {
        LocalGroupAnswer answer;
        LPBYTE buffer = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        answer.status = ::NetUserGetLocalGroups(nullptr, name.c_str(), 0, LG_INCLUDE_INDIRECT, &buffer,
                                                MAX_PREFERRED_LENGTH, &read, &total);
        if (answer.status == NERR_Success && buffer != nullptr) {
            const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
            for (DWORD i = 0; i < read; ++i) {
                if (entries[i].lgrui0_name != nullptr) answer.names.emplace_back(entries[i].lgrui0_name);
            }
        }
        if (buffer != nullptr) ::NetApiBufferFree(buffer);
        return answer;
    };
}

TestOnlyScopedLocalGroupQuery::TestOnlyScopedLocalGroupQuery(LocalGroupQuery query)
    : ScopedOverride(group_query, std::move(query)) {}

struct TestOnlyScopedPipeSettings::Saved {
    PipeSettings pipe;
    std::uint64_t backoff_until;
};

TestOnlyScopedPipeSettings::TestOnlyScopedPipeSettings(PipeSettings settings)
    : saved_(new Saved{std::move(pipe_settings), backoff_until}) {
    pipe_settings = std::move(settings);
    backoff_until = 0;
}
TestOnlyScopedPipeSettings::~TestOnlyScopedPipeSettings() {
    pipe_settings = std::move(saved_->pipe);
    backoff_until = saved_->backoff_until;
}

TestOnlyScopedRequiredMemory::TestOnlyScopedRequiredMemory() : ScopedOverride(required_accounts, {}) {}

bool pipe_request(const kiv::Json& request, std::wstring& response, DWORD read_limit_ms) {
    response.clear();
    std::string line;
    bool absent = false;
    const bool answered = exchange(request, read_limit_ms, line, absent);
    if (answered) response = kiv::utf8_to_wide(line);
    kiv::clear_secret(line);
    return answered;
}

std::vector<std::wstring> user_groups(const std::wstring& user) {
    std::wstring name = kiv::trim_wide(user);
    const std::size_t sep = name.find_last_of(L"\\/");
    if (sep != std::wstring::npos && sep + 1 < name.size()) name = name.substr(sep + 1);
    const std::size_t at = name.find(L'@');
    if (at != std::wstring::npos) name.resize(at);
    if (name.empty()) return {};
    return look_up_groups(name);
}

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

bool should_require_2fa(const std::wstring& user, TileServiceState& tile) {
    tile.telegram_available = false;
    tile.totp_available = false;
    tile.exempt = false;
    tile.fallback_event = {};
    if (kiv::trim_wide(user).empty()) return false;
    if (user.size() > kMaxUserNameChars || holds_uncarriable_character(user)) {
        // Never sent: held to a second factor it cannot give (the tile refuses the name).
        log_line(L"Policy not asked: user name refused length=" + std::to_wstring(user.size()));
        return true;
    }

    const std::vector<std::wstring> groups = user_groups(user);
    std::string line;
    bool absent = false;
    if (!exchange(get_policy_request(user, groups), kPolicyReadLimitMs, line, absent)) {
        return tile_fallback(user, groups, absent ? L"pipe unavailable" : L"pipe failed", absent, tile);
    }
    kiv::Json answer;
    if (!parse_answer(line, answer)) return tile_fallback(user, groups, L"malformed policy response", false, tile);
    const std::string error = kiv::json_string(answer, "error", "");
    if (error == kiv::protocol::kPolicyError || error == kiv::protocol::kServiceUnavailable) {
        return tile_fallback(user, groups, L"backend unavailable", false, tile);
    }
    const kiv::Json* required = answer.find("required");
    if (required == nullptr || !required->is_bool()) {
        return tile_fallback(user, groups, L"malformed policy response", false, tile);
    }
    tile.telegram_available = kiv::json_bool(answer, "telegramConfigured", false);
    tile.totp_available = kiv::json_bool(answer, "totpConfigured", false);
    tile.exempt = !required->bool_value && kiv::json_bool(answer, "exempt", false);
    remember_answer(user, required->bool_value);
    return required->bool_value;
}

ServiceCallResult request_otp(const std::wstring& user, TileServiceState& tile) {
    ServiceCallResult result;
    if (tile.challenge_id.empty()) tile.challenge_id = new_challenge_id();
    if (tile.challenge_id.empty()) {
        tile.status_text = tile_text(IDS_CHALLENGE_FAILED);
        log_line(L"OTP challenge initialization failed username=" + name_for_log(user));
        result.status_set = true;
        return result;
    }

    const std::vector<std::wstring> groups = user_groups(user);
    std::string line;
    bool absent = false;
    kiv::Json answer;
    if (!exchange(request_otp_request(user, tile.challenge_id, groups), kRequestOtpReadLimitMs, line, absent) ||
        !parse_answer(line, answer)) {
        return result;
    }
    const std::string status = kiv::json_string(answer, "status", "");
    if (status == kiv::protocol::kStatusSkipped) {
        result.ok = true;
        return result;
    }
    if (status == kiv::protocol::kStatusTotpAvailable) {
        tile.telegram_available = false;
        tile.totp_available = true;
        if (tile.selected_method == kMethodTelegram) tile.selected_method = kMethodTotp;
        tile.status_text = tile_text(IDS_TOTP_PROMPT);
        result.ok = true;
        result.status_set = true;
        return result;
    }

    const std::string reason = kiv::json_string(answer, "reason", "");
    if (reason == kiv::protocol::kNoMethod) {
        tile.selected_method = kMethodTelegram;
        tile.telegram_available = false;
        tile.totp_available = false;
        tile.status_text.clear();
        result.status_set = true;
    } else if (reason == kiv::protocol::kTelegramNotConfigured) {
        tile.telegram_available = false;
        select_available_method(tile);
        tile.status_text = tile.totp_available ? tile_text(IDS_TOTP_PROMPT) : tile_text(IDS_TELEGRAM_NOT_CONFIGURED);
        result.status_set = true;
    } else if (reason == kiv::protocol::kTelegramSendFailed) {
        tile.status_text = tile_text(IDS_TELEGRAM_SEND_FAILED);
        result.status_set = true;
    } else if (reason == kiv::protocol::kUnknownAccount) {
        tile.status_text = tile_text(IDS_UNKNOWN_ACCOUNT);
        result.status_set = true;
    } else if (reason == kiv::protocol::kResendCooldown) {
        // The code already sent stays valid; the challenge is kept for it.
        unsigned long seconds = 0;
        if (whole_seconds(answer, "retry_after", seconds)) {
            tile.status_text = tile_text_with_number(IDS_RESEND_WAIT, seconds);
            result.status_set = true;
        }
    }
    result.ok = status == kiv::protocol::kStatusSent;
    return result;
}

ServiceCallResult verify_otp(const std::wstring& user, const std::wstring& code, TileServiceState& tile) {
    ServiceCallResult result;
    const std::vector<std::wstring> groups = user_groups(user);
    kiv::Json request = verify_otp_request(user, code, tile.challenge_id, groups);
    std::string line;
    bool absent = false;
    const bool answered = exchange(request, kVerifyReadLimitMs, line, absent);
    const auto typed = request.object_value.find("code");
    if (typed != request.object_value.end()) kiv::clear_secret(typed->second.string_value);
    kiv::Json answer;
    if (!answered && absent && tile.selected_method == kMethodTotp) {
        // The service is not there: an authenticator code the tile can check itself.
        struct OfflineText {
            OfflineCode outcome;
            UINT text;
        };
        static constexpr OfflineText kOfflineTexts[] = {
            {OfflineCode::wrong, IDS_VERIFY_INVALID_CODE},
            {OfflineCode::replayed, IDS_VERIFY_INVALID_CODE},
            {OfflineCode::held, IDS_VERIFY_NO_ATTEMPTS},
            {OfflineCode::failed, IDS_CODE_NOT_CHECKED},
        };
        const OfflineCode outcome = local_totp_check(user, groups, code);
        if (outcome == OfflineCode::accepted) {
            result.ok = true;
            return result;
        }
        for (const OfflineText& entry : kOfflineTexts) {
            if (entry.outcome == outcome) {
                tile.status_text = tile_text(entry.text);
                result.status_set = true;
                return result;
            }
        }
    }
    if (!answered || !parse_answer(line, answer)) {
        // Not checked is not invalid: the user's code may well be right.
        tile.status_text = tile_text(IDS_CODE_NOT_CHECKED);
        result.status_set = true;
        return result;
    }
    const std::string reason = kiv::json_string(answer, "reason", "");
    for (const VerifyReason& entry : kVerifyReasons) {
        if (reason == entry.reason) {
            tile.status_text = tile_text(entry.text);
            result.status_set = true;
        }
    }
    result.ok = kiv::json_bool(answer, "ok", false);
    return result;
}

}  // namespace kiv::tile
