#include "kiv/directory_cache.h"

#include <windows.h>

#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv {

std::wstring directory_cache_path() {
    std::wstring path = configured_config_path();
    const std::size_t slash = path.find_last_of(L"\\/");
    path.erase(slash == std::wstring::npos ? 0 : slash + 1);
    return path + L"directory-cache.json";
}

std::optional<CachedDirectoryRecord> cached_directory_record(const Json& cache, const std::string& sid,
                                                             std::int64_t now, int cache_days) {
    // No days: the administrator wants no record to decide without the directory.
    if (cache_days <= 0) return std::nullopt;
    const Json& entry = object_member_or_empty(object_member_or_empty(cache, "records"), sid);
    const Json* at = entry.find("at");
    if (at == nullptr || !at->is_number()) return std::nullopt;
    CachedDirectoryRecord record;
    record.at = static_cast<std::int64_t>(at->number_value);
    // A record from the future (a clock set back) is as unknown as an old one.
    if (record.at > now || now - record.at > static_cast<std::int64_t>(cache_days) * 86400) return std::nullopt;
    record.verdict = json_string(entry, "verdict", "damaged");
    record.row = object_member_or_empty(entry, "row");
    record.defaults = object_member_or_empty(entry, "defaults");
    if (const Json* steps = entry.find("steps")) {
        for (const Json& step : steps->array_or_empty()) {
            if (step.is_number()) record.steps.push_back(static_cast<long long>(step.number_value));
        }
    }
    return record;
}

Json directory_decision_document(const Json& config, const Json* row, const Json& defaults) {
    Json document = config.is_object() ? config : Json::object();
    Json& rows = document["per_user"];
    rows = Json::object();
    Json& telegram = document["default_telegram"];
    telegram = Json::object();
    for (const char* name : {"bot_token", "user_id", "group_id"}) telegram[name] = json_string(defaults, name, "");
    if (row == nullptr || !row->is_object()) return document;
    rows["directory"] = *row;
    if (json_bool(*row, "verified", false)) {
        Json& enabled = ensure_object_member(document, "rules")["enabled_users"];
        if (!enabled.is_array()) enabled = Json::array();
        enabled.array_value.push_back(json_string(*row, "login", ""));
    }
    return document;
}

bool is_local_account_domain(const std::wstring& domain) {
    return normalize_identity(wide_to_utf8(domain)) == normalize_identity(computer_name());
}

}  // namespace kiv
