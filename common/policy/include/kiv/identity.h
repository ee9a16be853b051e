// Who a user is and whether the policy asks them for a second factor. Windows spells
// the same account many ways (DOMAIN\user, user@domain, .\user, mixed case, blanks),
// so every comparison goes through normalize_identity / normalize_username.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json.h"
#include "kiv/scoped_override.h"

namespace kiv {

// The delivery methods of one user: the row's own Telegram target completed from
// default_telegram, the row's TOTP secret and its verified flag.
struct Methods {
    std::string bot_token;
    // The two chat ids the window shows, stored under "user_id" and "group_id".
    std::string chat_id;
    std::string group_chat_id;
    std::string totp_secret;  // base32, white space removed, upper case
    bool verified = false;

    bool telegram_configured() const { return !bot_token.empty() && (!chat_id.empty() || !group_chat_id.empty()); }
    bool totp_configured() const { return !totp_secret.empty(); }
};

// Trimmed, '/' turned into '\', every letter lower-cased; domain kept. Text that is not
// valid UTF-8 gives "".
std::string normalize_identity(std::string_view name);
// Trimmed bare account name: after the last '\' or '/' (unless that is the last
// character), before the first '@', lower-cased. Text that is not valid UTF-8 gives "".
std::string normalize_username(std::string_view name);
// Domain-blind: equal identities, or else equal bare names. A name whose bare name is
// empty ("@corp") matches nothing, not even itself.
bool identity_matches(std::string_view a, std::string_view b);
bool is_admin_group(std::string_view group);

// The user's row inside the document's per_user (keyed by id with a login, or by name) for a
// name not resolved to an account: of the rows whose bare name is the name's, the strictest
// (policy_index.h).
const Json* find_user_node(const Json& config, std::string_view user);
Json* find_user_node(Json& config, std::string_view user);
// The key under per_user of a row find_user_node gave ("" for null or a row not there).
std::string user_row_key(const Json& config, const Json* row);

Methods resolve_methods(const Json& config, std::string_view user);
// The same for a row already found (null: the user has none).
Methods methods_of_row(const Json& config, const Json* row);

// The texts methods_of_row reads, pointing into the document: the row's own values or
// those of `default_telegram` (the document's section), the TOTP key as it is stored.
struct MethodTexts {
    std::string_view bot_token;
    std::string_view chat_id;
    std::string_view group_chat_id;
    std::string_view totp_secret;
};
MethodTexts method_texts(const Json& default_telegram, const Json* row);
// A stored TOTP key as Methods holds it: white space removed, upper case.
std::string canonical_totp_text(std::string_view raw);
// The steps of the decision before the rule lists (the switches, the administrators rule, a
// verified row with a method); nullopt when the rule lists decide (PolicyIndex::requires_2fa).
std::optional<bool> policy_before_rules(const Json& config, const std::vector<std::string>& groups,
                                        const Methods& methods);

// The client's groups first (its order and spelling), then the local (nested included)
// and global groups Windows reports for each spelling of the account, each group once.
// The spelling `known_account` is not asked again: its groups are `known_groups`, as
// account_windows_groups gave them.
std::vector<std::string> resolve_windows_groups(std::string_view user, const std::vector<std::string>& client_groups,
                                                std::wstring_view known_account = {},
                                                const std::vector<std::string>& known_groups = {});
// The local and global groups Windows reports for exactly this spelling of an account (no
// other spelling is tried, so a local account of the same bare name adds nothing).
std::vector<std::string> account_windows_groups(std::wstring_view account);
// Appends the trimmed name unless its identity is empty or already seen.
void append_group_identity(std::vector<std::string>& result, std::unordered_set<std::string>& seen,
                           std::wstring_view name);

// The NetBIOS name of this computer, or "UNKNOWN".
std::string computer_name();

// Where resolve_windows_groups gets an account's groups from. Each query returns the
// group names of one account, or nothing when Windows refuses; an empty function counts
// as a refusal. Tests install a fake; production uses windows_group_lookup().
using GroupQuery = std::function<std::optional<std::vector<std::wstring>>(const std::wstring& account)>;
struct GroupLookup {
    GroupQuery local_groups;   // NetUserGetLocalGroups, LG_INCLUDE_INDIRECT
    GroupQuery global_groups;  // NetUserGetGroups
};

// The real queries against the local computer's account database.
GroupLookup windows_group_lookup();

// Installs a lookup for the lifetime of the scope, then puts the previous one back. Shared
// so that a pipe thread keeps the lookup it started with while a test swaps it.
class TestOnlyScopedGroupLookup : public ScopedOverride<std::shared_ptr<const GroupLookup>> {
public:
    explicit TestOnlyScopedGroupLookup(GroupLookup lookup);
};

}  // namespace kiv
