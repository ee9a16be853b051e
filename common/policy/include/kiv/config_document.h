// The configuration document: one JSON object holding every setting of KivRdp.
// Readers take each member with a fallback; only the administrator paths complete its
// shape before storing it.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

namespace kiv {

// A fresh document with every default: nobody is asked for a second factor.
Json default_config();

// Adds whatever members are missing (at the top level and in global, default_telegram
// and rules) and turns the nested sections into objects. Present values are neither
// checked nor clamped, and unknown members are kept.
void ensure_config_shape(Json& document);

// The member when both the value and the member are objects; otherwise one shared,
// never-changed empty object.
const Json& object_member_or_empty(const Json& object, std::string_view name);

// The member, replaced by an empty object first when it is not one (a non-object value
// becomes an object too).
Json& ensure_object_member(Json& object, const std::string& name);

// The limits of an issued one-time code as the global switches give them, each held to
// its range (kiv/setting_ranges.h): a stored value outside it is used at the nearest bound
// and named in `adjusted` for the caller to report, never refused.
struct CodeLimits {
    int ttl_sec;
    int max_attempts;
    int code_length;
    int resend_cooldown_sec;  // 0: no pause between sends to one user
    std::string adjusted;     // "otp_length 13 read as 12, ..."; empty when all were in range
};
CodeLimits code_limits(const Json& config);

}  // namespace kiv
