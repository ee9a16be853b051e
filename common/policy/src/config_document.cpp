/*
 * Builds the default settings document, completes a partial one from it, and reads the numeric
 * code limits out of a document. ensure_config_shape takes its fillings from default_config and
 * adds only what is absent. code_limits does not need a completed document: a missing or mistyped
 * section reads as empty, and its numbers then fall back to their defaults.
 */
#include "kiv/config_document.h"

#include <algorithm>
#include <string>

#include "kiv/setting_ranges.h"

namespace kiv {
namespace {

// The sections whose members ensure_config_shape completes from the default document.
constexpr const char* kObjectSections[] = {"global", "default_telegram", "rules", "per_user", "admin_auth"};

// A member of another kind reads as the default; a number outside the range at its nearest
// bound, noted in `report`.
int read_limit(const Json& global, const NumericSetting& setting, std::string& report) {
    const Json* member = global.find(setting.key);
    if (member == nullptr || !member->is_number()) return setting.fallback;
    const RangedValue read = nearest_in_range(setting, member->number_value);
    if (read.adjusted) {
        if (!report.empty()) report += ", ";
        report += adjusted_text(setting, member->number_value, read.value);
    }
    return read.value;
}

}  // namespace

Json default_config() {
    Json global = Json::object();
    global["enabled"] = false;
    global["admin_2fa_enabled"] = false;
    global["require_for_all_users"] = false;
    global["fail_closed"] = true;
    // A setting added to the table gets its default here without a further line.
    for (const NumericSetting& setting : kNumericSettings) global[setting.key] = setting.fallback;

    Json telegram = Json::object();
    telegram["bot_token"] = "";
    telegram["user_id"] = "";
    telegram["group_id"] = "";

    Json rules = Json::object();
    rules["enabled_users"] = Json::array();
    rules["enabled_groups"] = Json::array();

    Json document = Json::object();
    document["version"] = 1;
    document["global"] = std::move(global);
    document["default_telegram"] = std::move(telegram);
    document["rules"] = std::move(rules);
    document["per_user"] = Json::object();
    document["next_user_id"] = 1;
    document["admin_auth"] = Json::object();
    return document;
}

void ensure_config_shape(Json& document) {
    if (!document.is_object()) document = Json::object();
    const Json defaults = default_config();

    // A member that is present keeps its value here, whatever its kind; only the
    // sections below are forced into objects.
    for (const auto& [name, value] : defaults.object_value) {
        if (!document.find(name)) document[name] = value;
    }
    for (const char* section : kObjectSections) {
        Json& target = ensure_object_member(document, section);
        // at() throws for an unknown name, so each entry of kObjectSections must also be an object
        // in default_config. A default_telegram holding just bot_token gains user_id and group_id
        // as empty strings and keeps its token.
        for (const auto& [name, value] : defaults.object_value.at(section).object_value) {
            if (!target.find(name)) target[name] = value;
        }
    }
}

// The reference points into `object` or at the shared empty object, so it must not outlive
// `object`.
const Json& object_member_or_empty(const Json& object, std::string_view name) {
    static const Json kEmptyObject = Json::object();
    const Json* member = object.find(name);
    return member && member->is_object() ? *member : kEmptyObject;
}

// A member of another kind is replaced, not converted: "rules": 5 becomes an empty object.
Json& ensure_object_member(Json& object, const std::string& name) {
    Json& member = object[name];
    if (!member.is_object()) member = Json::object();
    return member;
}

// The four reads share one report, so `adjusted` stays empty unless a number was out of range; a
// missing or mistyped member is not noted.
CodeLimits code_limits(const Json& config) {
    const Json& global = object_member_or_empty(config, "global");
    CodeLimits limits{};
    limits.ttl_sec = read_limit(global, kOtpTtlSec, limits.adjusted);
    limits.max_attempts = read_limit(global, kMaxAttempts, limits.adjusted);
    limits.code_length = read_limit(global, kOtpLength, limits.adjusted);
    limits.resend_cooldown_sec = read_limit(global, kResendCooldownSec, limits.adjusted);
    return limits;
}

}  // namespace kiv
