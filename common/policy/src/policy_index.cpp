#include "kiv/policy_index.h"

#include <optional>

#include "kiv/config_document.h"
#include "kiv/text.h"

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// S-1-<authority>(-<sub authority>)*, digits only between the dashes.
bool is_sid_text(std::string_view text) {
    if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
    std::size_t digits = 0, parts = 0;
    for (std::size_t i = 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (is_ascii_digit(text[i])) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts >= 2;
}

std::string upper_ascii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

}  // namespace

std::optional<std::string> exempt_user_key(std::string_view entry, std::string_view computer) {
    const std::string trimmed = wide_to_utf8(trim_wide(utf8_to_wide(entry)));
    if (trimmed.empty()) return std::nullopt;
    if (is_sid_text(trimmed)) return upper_ascii(trimmed);
    const std::size_t separator = trimmed.find('\\');
    if (separator == std::string::npos || separator == 0 || separator + 1 == trimmed.size()) return std::nullopt;
    const std::string_view domain = std::string_view(trimmed).substr(0, separator);
    const std::string_view name = std::string_view(trimmed).substr(separator + 1);
    if (name.find('\\') != std::string_view::npos || name.find('@') != std::string_view::npos) return std::nullopt;
    const std::string qualified =
        (domain == "." ? std::string(computer) : std::string(domain)) + "\\" + std::string(name);
    std::string key = normalize_identity(qualified);
    if (key.empty()) return std::nullopt;
    return key;
}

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
    const Json* exempt_users = rules.find("exempt_users");
    if (exempt_users != nullptr && !exempt_users->array_or_empty().empty()) {
        const std::string computer = computer_name();
        for (const Json& item : exempt_users->array_or_empty()) {
            if (!item.is_string()) continue;
            if (std::optional<std::string> key = exempt_user_key(item.string_value, computer)) {
                exempt_users_.insert(std::move(*key));
            }
        }
    }
    if (const Json* exempt_groups = rules.find("exempt_groups")) {
        for (const Json& item : exempt_groups->array_or_empty()) {
            if (!item.is_string()) continue;
            std::string identity = normalize_identity(item.string_value);
            if (!identity.empty()) exempt_groups_.insert(std::move(identity));
        }
    }
}

bool PolicyIndex::exempt(const ResolvedAccount& account, const std::vector<std::string>& account_groups) const {
    if (!exempt_users_.empty()) {
        const std::string sid = upper_ascii(wide_to_utf8(account.sid));
        if (!sid.empty() && exempt_users_.count(sid) != 0) return true;
        if (!account.domain.empty()) {
            const std::string qualified = normalize_identity(wide_to_utf8(account.qualified()));
            if (!qualified.empty() && exempt_users_.count(qualified) != 0) return true;
        }
    }
    for (const std::string& group : account_groups) {
        const std::string identity = normalize_identity(group);
        if (!identity.empty() && exempt_groups_.count(identity) != 0) return true;
    }
    return false;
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
