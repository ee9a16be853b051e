// The administrator's view of the configuration document: one canonical shape for
// everything an administrator action stores, and the rule that a save cannot carry a
// user's verification over a change of that user's delivery methods or groups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "kiv/login_limit.h"
#include "kiv/policy_index.h"

namespace kiv {

// global.require_for: the only values a save or the command line takes.
bool is_require_for_value(std::string_view value);
inline constexpr char kRequireForRefusal[] = "require_for must be \"all\" or \"remote\"";

// An entry of rules.exempt_users (`users`) or rules.exempt_groups: the key two entries of
// one account or group share, nullopt when the entry can never match exactly.
std::optional<std::string> exemption_key(bool users, const std::string& entry, std::string_view computer);
// Why such an entry is refused.
const char* exemption_refusal(bool users);

// A row kept although its authenticator key can never verify.
struct UnusableTotpKey {
    std::string login;
    std::string key;  // as stored: blanks removed, upper case
    std::string problem;
};

// Clamps and trims the switches, validates the administrator login and every user row,
// merges rows that name one user, gives each row a unique id (per_user keyed by it) and
// rebuilds the rule lists from the verified rows. Strict mode also refuses switch
// combinations that would lock every user out. On false the document is partly changed
// and must be thrown away. A row whose authenticator key can never verify fails the whole
// document, unless `unusable` is given (a document already stored, which must stay usable
// for its other rows): then such rows are kept and listed there.
bool normalize_admin_config(Json& document, std::string& error, bool strict,
                            std::vector<UnusableTotpKey>* unusable = nullptr);

// Every step of normalize_admin_config but the last (finish_admin_config): for a caller
// that changes verification flags before finishing, which then need finishing only once.
bool prepare_admin_config(Json& document, std::string& error, std::vector<UnusableTotpKey>* unusable = nullptr);

// The last step of normalize_admin_config on its own: rebuilds the rule lists from the
// verified rows and, in strict mode, refuses the lock-out combinations. For a document that
// is already normalised and has had verification flags changed since.
bool finish_admin_config(Json& document, std::string& error, bool strict);

// Fills the target's empty values from the source; never overwrites what the target has.
void merge_admin_user_row(Json& target, const Json& source);

// Clears verified on every row of the new document that has no stored counterpart or
// whose groups or resolved delivery methods differ from the stored ones.
void invalidate_unverified_method_changes(const Json& stored, Json& updated);
// The same with the stored document's index already built.
void invalidate_unverified_method_changes(const PolicyIndex& stored_rows, Json& updated);

}  // namespace kiv
