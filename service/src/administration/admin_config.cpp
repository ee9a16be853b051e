#include "admin_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kiv/config_document.h"
#include "kiv/identity.h"
#include "kiv/policy_index.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"
#include "kiv/totp_key.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxTelegramValueBytes = 4096;
constexpr std::size_t kMaxPasswordHashBytes = 2048;
constexpr std::size_t kMaxGroupNameBytes = 512;

struct BoolSetting {
    const char* key;
    bool fallback;
};
constexpr BoolSetting kBoolSettings[] = {
    {"enabled", false},
    {"admin_2fa_enabled", false},
    {"require_for_all_users", false},
    {"fail_closed", true},
};

constexpr const char* kTelegramKeys[] = {"bot_token", "user_id", "group_id"};
constexpr const char* kMergedStringKeys[] = {"login", "bot_token", "user_id", "group_id", "totp_secret"};

bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// require_for: absent means "all" and stays absent; any value but the two is refused, so that
// a typo cannot silently spare or ask sessions the administrator did not mean.
bool normalize_require_for(const Json& global, std::string& error) {
    const Json* value = global.find("require_for");
    if (value == nullptr) return true;
    if (value->is_string() && is_require_for_value(value->string_value)) return true;
    return fail(error, kRequireForRefusal);
}

// offline_totp: absent means on and stays absent; anything but a boolean is refused, since a
// reader takes every value but false as on.
bool check_offline_totp(const Json& global, std::string& error) {
    const Json* value = global.find("offline_totp");
    if (value == nullptr || value->is_bool()) return true;
    return fail(error, "offline_totp must be true or false");
}

// One exemption list (absent stays absent): each entry a trimmed single-line string, written
// once (by the key `key_of` gives it; nullopt refuses the entry).
template <typename KeyOf>
bool normalize_exempt_list(Json& rules, const char* member, KeyOf key_of, const std::string& refusal,
                           std::string& error) {
    const Json* source = rules.find(member);
    if (source == nullptr) return true;
    if (!source->is_array()) return fail(error, refusal);
    Json list = Json::array();
    std::unordered_set<std::string> seen;
    for (const Json& element : source->array_value) {
        if (!element.is_string()) return fail(error, refusal);
        std::string entry = trim_ascii(element.string_value);
        if (entry.empty() || !is_single_line_value(entry, kMaxLoginBytes)) return fail(error, refusal);
        std::optional<std::string> key = key_of(entry);
        if (!key) return fail(error, refusal + ": " + entry);
        if (seen.insert(std::move(*key)).second) list.push_back(std::move(entry));
    }
    rules[member] = std::move(list);
    return true;
}

bool normalize_exemptions(Json& document, std::string& error) {
    Json& rules = ensure_object_member(document, "rules");
    const std::string computer = computer_name();
    const auto user_key = [&](const std::string& entry) { return exemption_key(true, entry, computer); };
    const auto group_key = [&](const std::string& entry) { return exemption_key(false, entry, computer); };
    return normalize_exempt_list(rules, "exempt_users", user_key, exemption_refusal(true), error) &&
           normalize_exempt_list(rules, "exempt_groups", group_key, exemption_refusal(false), error);
}

void normalize_global(Json& document) {
    Json& global = ensure_object_member(document, "global");
    for (const BoolSetting& s : kBoolSettings) {
        global[s.key] = json_bool(global, s.key, s.fallback);
    }
    for (const NumericSetting& s : kNumericSettings) {
        const Json* stored = global.find(s.key);
        global[s.key] =
            stored != nullptr && stored->is_number() ? nearest_in_range(s, stored->number_value).value : s.fallback;
    }
}

// The text of a string value, `fallback` for any other value.
std::string_view text_or(const Json& value, std::string_view fallback) {
    return value.is_string() ? std::string_view(value.string_value) : fallback;
}

// Makes the member the string `text` (which may be part of what it holds). A member that
// holds exactly that string already is left alone: most of a saved document is normal.
void set_text(Json& member, std::string_view text) {
    if (member.is_string() && member.string_value == text) return;
    member = Json(std::string(text));
}

// Trims each Telegram member of `object` in place; false names the first bad key.
bool normalize_telegram_members(Json& object, std::string& bad_key) {
    for (const char* key : kTelegramKeys) {
        Json& member = object[key];
        const std::string_view value = trim_ascii_view(text_or(member, ""));
        if (!is_single_line_value(value, kMaxTelegramValueBytes)) {
            bad_key = key;
            return false;
        }
        set_text(member, value);
    }
    return true;
}

bool normalize_admin_auth(Json& document) {
    Json& auth = ensure_object_member(document, "admin_auth");
    std::string user = trim_ascii(json_string(auth, "username", ""));
    std::string hash = trim_ascii(json_string(auth, "password_hash", ""));
    const bool both_empty = user.empty() && hash.empty();
    const bool both_valid = !user.empty() && !hash.empty() && is_single_line_value(user, kMaxLoginBytes) &&
                            is_single_line_value(hash, kMaxPasswordHashBytes);
    if (!both_empty && !both_valid) return false;
    auth["username"] = std::move(user);
    auth["password_hash"] = std::move(hash);
    return true;
}

std::string canonical_totp_secret(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (is_ascii_space(c)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}

// canonical_totp_secret would give the very same text.
bool is_canonical_totp_secret(std::string_view raw) {
    return std::none_of(raw.begin(), raw.end(), [](char c) { return is_ascii_space(c) || (c >= 'a' && c <= 'z'); });
}

// The list normalize_row_groups would build is the row's own already: strings, each
// trimmed, not empty, one valid line, of an identity of its own.
bool groups_already_normal(const Json& row) {
    const Json* source = row.find("groups");
    if (source == nullptr || !source->is_array()) return false;
    const Json::Array& names = source->array_value;
    std::unordered_set<std::string> seen;
    for (const Json& element : names) {
        if (!element.is_string()) return false;
        const std::string& name = element.string_value;
        if (name.empty() || trim_ascii_view(name).size() != name.size()) return false;
        if (!is_single_line_value(name, kMaxGroupNameBytes)) return false;
        std::string identity = normalize_identity(name);
        if (identity.empty()) return false;
        if (names.size() > 1 && !seen.insert(std::move(identity)).second) return false;
    }
    return true;
}

// Groups of one row: trimmed, one spelling per identity, first spelling wins.
bool normalize_row_groups(Json& row) {
    if (groups_already_normal(row)) return true;
    Json groups = Json::array();
    std::unordered_set<std::string> seen;
    if (const Json* source = row.find("groups"); source != nullptr && source->is_array()) {
        for (const Json& element : source->array_value) {
            if (!element.is_string()) continue;
            std::string name = trim_ascii(element.string_value);
            if (name.empty()) continue;
            if (!is_single_line_value(name, kMaxGroupNameBytes)) return false;
            std::string identity = normalize_identity(name);
            if (identity.empty() || !seen.insert(std::move(identity)).second) continue;
            groups.push_back(std::move(name));
        }
    }
    row["groups"] = std::move(groups);
    return true;
}

// `identity` learns the identity of the row's login. A key that can never verify fails the
// row, unless `unusable` is given: then the row is kept and named there.
bool normalize_user_row(const std::string& key, Json& row, std::string& identity, std::string& error,
                        std::vector<UnusableTotpKey>* unusable) {
    if (!row.is_object()) return fail(error, "every user row must be an object");

    Json& login_member = row["login"];
    const std::string_view login = trim_ascii_view(text_or(login_member, key));
    if (!login.empty() && is_single_line_value(login, kMaxLoginBytes)) identity = normalize_identity(login);
    if (identity.empty()) return fail(error, "every user row requires a valid login");
    set_text(login_member, login);

    std::string bad_key;
    if (!normalize_telegram_members(row, bad_key)) return fail(error, "invalid user " + bad_key);

    Json& secret_member = row["totp_secret"];
    if (!(secret_member.is_string() && is_canonical_totp_secret(secret_member.string_value))) {
        secret_member = Json(canonical_totp_secret(text_or(secret_member, "")));
    }
    if (const std::string& secret = secret_member.string_value; !secret.empty()) {
        if (std::optional<std::string> problem = totp_key_problem(secret)) {
            if (unusable == nullptr) {
                return fail(error, "invalid Google Authenticator secret for " + std::string(login) + ": " + *problem);
            }
            unusable->push_back(UnusableTotpKey{std::string(login), secret, std::move(*problem)});
        }
    }

    if (!normalize_row_groups(row)) return fail(error, "invalid group name");
    Json& verified = row["verified"];
    if (!verified.is_bool()) verified = Json(false);
    return true;
}

struct MergedRow {
    Json row;
    std::string identity;
    bool keyed_by_login = false;
};

bool keyed_by_login(const std::string& key, std::string_view login, const std::string& login_identity) {
    return normalize_identity(key) == login_identity || normalize_username(key) == normalize_username(login);
}

// Rows by the identity of their login, and where each stands in `rows`.
using RowPositions = std::unordered_map<std::string, std::size_t>;

// `identity`: that of the row's login.
void merge_into(std::vector<MergedRow>& rows, RowPositions& positions, const std::string& key, Json row,
                std::string identity) {
    const bool by_login = keyed_by_login(key, json_string_view(row, "login"), identity);
    const auto [position, added] = positions.emplace(identity, rows.size());
    if (added) {
        rows.push_back(MergedRow{std::move(row), std::move(identity), by_login});
        return;
    }
    MergedRow* earlier = &rows[position->second];
    // A row stored under the user's own name is the one the current tools write, so its
    // values win over a row under an older numeric key; otherwise the first row wins.
    if (by_login && !earlier->keyed_by_login) {
        merge_admin_user_row(row, earlier->row);
        earlier->row = std::move(row);
        earlier->keyed_by_login = true;
    } else {
        merge_admin_user_row(earlier->row, row);
    }
}

void assign_ids(Json& document, std::vector<MergedRow>& rows) {
    std::int64_t next_id = std::max(json_int(document, "next_user_id", 1), 1);
    std::set<std::int64_t> claimed;
    for (const MergedRow& r : rows) {
        const std::int64_t id = json_int(r.row, "id", 0);
        if (id < 1) continue;
        claimed.insert(id);
        next_id = std::max(next_id, id + 1);
    }

    std::set<std::int64_t> taken;  // kept or given during the walk below
    Json per_user = Json::object();
    for (MergedRow& r : rows) {
        std::int64_t id = json_int(r.row, "id", 0);
        if (id < 1 || taken.count(id) != 0) {
            id = next_id;
            while (claimed.count(id) != 0 || taken.count(id) != 0) ++id;
            next_id = id + 1;
        }
        taken.insert(id);
        r.row["id"] = static_cast<long long>(id);
        // The rows mostly come in the order of their new keys, and the hint then makes each
        // insertion a single comparison.
        per_user.object_value.insert_or_assign(per_user.object_value.end(), std::to_string(id), std::move(r.row));
    }
    document["per_user"] = std::move(per_user);
    document["next_user_id"] = static_cast<long long>(next_id);
}

// Adds `name` unless its identity is empty or already listed; the first spelling stays.
void add_unique_identity(Json& list, std::unordered_set<std::string>& seen, std::string_view name) {
    std::string identity = normalize_identity(name);
    if (identity.empty() || !seen.insert(std::move(identity)).second) return;
    list.push_back(Json(name));
}

std::size_t rebuild_rule_lists(Json& document) {
    Json users = Json::array();
    Json groups = Json::array();
    std::unordered_set<std::string> seen_users;
    std::unordered_set<std::string> seen_groups;
    std::size_t verified = 0;
    for (const auto& [key, row] : object_member_or_empty(document, "per_user").object_value) {
        if (!json_bool(row, "verified", false)) continue;
        ++verified;
        add_unique_identity(users, seen_users, json_string_view(row, "login"));
        if (const Json* row_groups = row.find("groups"); row_groups != nullptr) {
            for (const Json& g : row_groups->array_or_empty()) {
                if (g.is_string()) add_unique_identity(groups, seen_groups, g.string_value);
            }
        }
    }
    Json& rules = ensure_object_member(document, "rules");
    rules["enabled_users"] = std::move(users);
    rules["enabled_groups"] = std::move(groups);
    return verified;
}

bool default_telegram_target_exists(const Json& document) {
    const Json& telegram = object_member_or_empty(document, "default_telegram");
    return !json_string(telegram, "bot_token", "").empty() &&
           (!json_string(telegram, "user_id", "").empty() || !json_string(telegram, "group_id", "").empty());
}

std::string groups_text(const Json& row) {
    const Json* groups = row.find("groups");
    return groups != nullptr ? groups->dump() : std::string("[]");
}

bool is_string_list(const Json* value) {
    return value != nullptr && value->is_array() &&
           std::all_of(value->array_value.begin(), value->array_value.end(),
                       [](const Json& element) { return element.is_string(); });
}

// Equal written groups. Lists of strings, as every normalised row has, are written equal
// exactly when their strings are equal one by one, which needs no text.
bool same_groups(const Json& a, const Json& b) {
    const Json* groups_a = a.find("groups");
    const Json* groups_b = b.find("groups");
    if (is_string_list(groups_a) && is_string_list(groups_b)) {
        return std::equal(groups_a->array_value.begin(), groups_a->array_value.end(), groups_b->array_value.begin(),
                          groups_b->array_value.end(),
                          [](const Json& x, const Json& y) { return x.string_value == y.string_value; });
    }
    return groups_text(a) == groups_text(b);
}

// The methods methods_of_row resolves for each row (with its document's default target)
// compare equal, the verified flag aside.
bool same_methods(const Json& default_a, const Json* row_a, const Json& default_b, const Json* row_b) {
    const MethodTexts a = method_texts(default_a, row_a);
    const MethodTexts b = method_texts(default_b, row_b);
    if (a.bot_token != b.bot_token || a.user_id != b.user_id || a.group_id != b.group_id) return false;
    return a.totp_secret == b.totp_secret || canonical_totp_text(a.totp_secret) == canonical_totp_text(b.totp_secret);
}

}  // namespace

bool is_require_for_value(std::string_view value) { return value == "all" || value == "remote"; }

std::optional<std::string> exemption_key(bool users, const std::string& entry, std::string_view computer) {
    if (users) return exempt_user_key(entry, computer);
    std::string identity = normalize_identity(entry);
    if (identity.empty()) return std::nullopt;
    return identity;
}

const char* exemption_refusal(bool users) {
    return users ? "an exempt user must be .\\name, COMPUTER\\name, DOMAIN\\name or a SID"
                 : "invalid exempt group name";
}

bool normalize_admin_config(Json& document, std::string& error, bool strict, std::vector<UnusableTotpKey>* unusable) {
    return prepare_admin_config(document, error, unusable) && finish_admin_config(document, error, strict);
}

bool prepare_admin_config(Json& document, std::string& error, std::vector<UnusableTotpKey>* unusable) {
    if (!document.is_object()) return fail(error, "configuration must be a JSON object");
    ensure_config_shape(document);
    normalize_global(document);
    if (!normalize_require_for(object_member_or_empty(document, "global"), error)) return false;
    if (!check_offline_totp(object_member_or_empty(document, "global"), error)) return false;
    if (!normalize_exemptions(document, error)) return false;

    std::string bad_key;
    if (!normalize_telegram_members(ensure_object_member(document, "default_telegram"), bad_key)) {
        return fail(error, "default Telegram " + bad_key + " is invalid");
    }
    if (!normalize_admin_auth(document)) return fail(error, "administrator authentication configuration is invalid");

    std::vector<MergedRow> rows;
    RowPositions positions;
    Json per_user = std::move(ensure_object_member(document, "per_user"));
    rows.reserve(per_user.object_value.size());
    positions.reserve(per_user.object_value.size());
    for (auto& [key, row] : per_user.object_value) {
        std::string identity;
        if (!normalize_user_row(key, row, identity, error, unusable)) return false;
        merge_into(rows, positions, key, std::move(row), std::move(identity));
    }
    assign_ids(document, rows);
    return true;
}

bool finish_admin_config(Json& document, std::string& error, bool strict) {
    const std::size_t verified = rebuild_rule_lists(document);
    if (strict) {
        const Json& global = object_member_or_empty(document, "global");
        const bool enabled = json_bool(global, "enabled", false);
        const bool has_default = default_telegram_target_exists(document);
        if (enabled && json_bool(global, "require_for_all_users", false) && !has_default) {
            return fail(error,
                        "Require for all users needs a configured default Telegram target to avoid a sign-in lockout");
        }
        if (enabled && !has_default && verified == 0) {
            return fail(error,
                        "enable 2FA only after verifying at least one user, or configure a default Telegram target");
        }
    }
    return true;
}

void merge_admin_user_row(Json& target, const Json& source) {
    if (!target.is_object()) target = Json::object();
    if (!source.is_object()) return;

    for (const char* key : kMergedStringKeys) {
        std::string value = json_string(source, key, "");
        if (!value.empty() && json_string(target, key, "").empty()) target[key] = std::move(value);
    }

    const Json* source_groups = source.find("groups");
    const Json* target_groups = target.find("groups");
    if (source_groups != nullptr && source_groups->is_array() &&
        (target_groups == nullptr || !target_groups->is_array() || target_groups->array_value.empty())) {
        target["groups"] = *source_groups;
    }

    const Json* source_verified = source.find("verified");
    if (source_verified != nullptr && source_verified->is_bool() && target.find("verified") == nullptr) {
        target["verified"] = *source_verified;
    }

    const Json* source_id = source.find("id");
    if (source_id != nullptr && source_id->is_number() && json_int(target, "id", 0) <= 0) {
        const double id = source_id->number_value;
        target["id"] = std::isfinite(id) ? std::trunc(id) : 0.0;
    }
}

void invalidate_unverified_method_changes(const Json& stored, Json& updated) {
    // Indexed once: a lookup per row must not walk every row.
    invalidate_unverified_method_changes(PolicyIndex(stored), updated);
}

void invalidate_unverified_method_changes(const PolicyIndex& stored_rows, Json& updated) {
    const Json& stored_default = object_member_or_empty(stored_rows.document(), "default_telegram");
    const Json& updated_default = object_member_or_empty(updated, "default_telegram");
    std::vector<std::string> unverified;
    for (const auto& [key, row] : object_member_or_empty(updated, "per_user").object_value) {
        // Paired by the account the login names: two rows of one bare name but of two accounts
        // are each compared with their own stored row.
        const std::string_view login = json_string_view(row, "login");
        const Json* stored_row = stored_rows.rows().same_account_row(login);
        const bool keep = stored_row != nullptr && same_groups(*stored_row, row) &&
                          same_methods(stored_default, stored_row, updated_default, &row);
        if (!keep) unverified.push_back(key);
    }
    Json& per_user = ensure_object_member(updated, "per_user");
    for (const std::string& key : unverified) {
        Json& row = per_user[key];
        if (row.is_object()) row["verified"] = false;
    }
}

}  // namespace kiv
