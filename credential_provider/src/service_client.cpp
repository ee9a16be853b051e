#include "service_client.h"

#include <objbase.h>

#include <cmath>
#include <string>
#include <vector>

#include "json.h"
#include "kiv/event_log.h"
#include "kiv/protocol.h"
#include "kiv/secret.h"
#include "kiv/text.h"
#include "local_groups.h"
#include "local_policy.h"
#include "name_for_log.h"
#include "remembered_answers.h"
#include "service_pipe.h"
#include "sign_in_requests.h"
#include "tile_log.h"
#include "tile_texts.h"
#include "uncarriable_characters.h"

namespace kiv::tile {

namespace {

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

}  // namespace

void select_available_method(TileServiceState& tile) {
    if (tile.selected_method == kMethodTotp && tile.totp_available) return;
    tile.selected_method = !tile.telegram_available && tile.totp_available ? kMethodTotp : kMethodTelegram;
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
