/*
 * Builds the configuration that stands in for a missing file, completes partial documents from it,
 * and reads sections whatever their shape. ensure_config_shape takes the names and values it adds
 * from default_config, so a new default belongs there. It changes the document through
 * ensure_object_member, while code_limits reads through object_member_or_empty and leaves it
 * untouched.
 */
#include "kiv/config_document.h"

#include <algorithm>

namespace kiv {
namespace {

// The sections whose members ensure_config_shape completes from the default document.
constexpr const char* kObjectSections[] = {"global", "default_telegram", "rules", "per_user", "admin_auth"};

}  // namespace

Json default_config() {
    Json global = Json::object();
    global["enabled"] = false;
    global["admin_2fa_enabled"] = false;
    global["require_for_all_users"] = false;
    global["fail_closed"] = true;
    // code_limits repeats these four numbers as its fallbacks; change both together.
    global["otp_length"] = 6;
    global["otp_ttl_sec"] = 90;
    global["max_attempts"] = 5;
    global["resend_cooldown_sec"] = 30;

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
    // A section of the wrong kind is rebuilt: "rules": 5 becomes {} and then gains the two empty
    // lists. at() throws for a name default_config lacks, so kObjectSections may list only its
    // sections.
    for (const char* section : kObjectSections) {
        Json& target = ensure_object_member(document, section);
        for (const auto& [name, value] : defaults.object_value.at(section).object_value) {
            if (!target.find(name)) target[name] = value;
        }
    }
}

// The result may refer into `object`, so it must not outlive it.
const Json& object_member_or_empty(const Json& object, std::string_view name) {
    static const Json kEmptyObject = Json::object();
    const Json* member = object.find(name);
    return member && member->is_object() ? *member : kEmptyObject;
}

// A value of another kind is discarded, not converted.
Json& ensure_object_member(Json& object, const std::string& name) {
    Json& member = object[name];
    if (!member.is_object()) member = Json::object();
    return member;
}

CodeLimits code_limits(const Json& config) {
    const Json& global = object_member_or_empty(config, "global");
    // Out-of-range values move to the nearest bound: otp_ttl_sec 5 gives 15, max_attempts 0 gives
    // 1.
    return {std::clamp(json_int(global, "otp_ttl_sec", 90), 15, 3600),
            std::clamp(json_int(global, "max_attempts", 5), 1, 20), json_int(global, "otp_length", 6),
            std::clamp(json_int(global, "resend_cooldown_sec", 30), 0, 3600)};
}

}  // namespace kiv
