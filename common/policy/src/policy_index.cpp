#include "kiv/policy_index.h"

#include <optional>

#include "kiv/config_document.h"

namespace kiv {
namespace {

// Two names match exactly when their bare account names are equal and not empty (equal
// identities have equal bare names), so the bare name is the key of every lookup.
void add_bare_names(std::unordered_set<std::string>& set, const Json* list) {
    if (!list) return;
    for (const Json& item : list->array_or_empty()) {
        if (!item.is_string()) continue;
        std::string bare = normalize_username(item.string_value);
        if (!bare.empty()) set.insert(std::move(bare));
    }
}

}  // namespace

UserRows::UserRows(const Json& config) {
    const Json& per_user = object_member_or_empty(config, "per_user");
    rows_.reserve(per_user.object_value.size() * 2);
    for (const auto& [key, row] : per_user.object_value) {
        if (!row.is_object()) continue;
        // emplace keeps the first row: the walk is in key order, as find_user_node's.
        for (std::string bare : {normalize_username(key), normalize_username(json_string_view(row, "login"))}) {
            if (!bare.empty()) rows_.emplace(std::move(bare), &row);
        }
    }
}

const Json* UserRows::find(const std::string& bare) const {
    if (bare.empty()) return nullptr;
    const auto found = rows_.find(bare);
    return found == rows_.end() ? nullptr : found->second;
}

PolicyIndex::PolicyIndex(const Json& config) : PolicyIndex(config, UserRows(config)) {}

PolicyIndex::PolicyIndex(const Json& config, UserRows rows) : config_(config), rows_(std::move(rows)) {
    const Json& rules = object_member_or_empty(config, "rules");
    add_bare_names(enabled_users_, rules.find("enabled_users"));
    add_bare_names(enabled_groups_, rules.find("enabled_groups"));
}

const Json* PolicyIndex::find_user(std::string_view user) const { return rows_.find(normalize_username(user)); }

Methods PolicyIndex::methods(std::string_view user) const { return methods_of_row(config_, find_user(user)); }

bool PolicyIndex::requires_2fa(std::string_view user, const std::vector<std::string>& groups,
                               const Methods& methods) const {
    if (const std::optional<bool> decided = policy_before_rules(config_, groups, methods)) return *decided;
    const std::string bare_user = normalize_username(user);
    if (!bare_user.empty() && enabled_users_.count(bare_user) != 0) return true;
    for (const std::string& group : groups) {
        const std::string bare = normalize_username(group);
        if (!bare.empty() && enabled_groups_.count(bare) != 0) return true;
    }
    return false;
}

}  // namespace kiv
