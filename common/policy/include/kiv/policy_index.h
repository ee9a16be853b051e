// What deciding for one user looks up in a configuration document, built once per
// document so that a request needs no walk over the rows or the rule lists: the rows by the
// account they name, and the rule lists as sets of bare names. For a name without a
// resolved account every answer is the one find_user_node, resolve_methods and
// policy_requires_2fa give.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/account_lookup.h"
#include "kiv/identity.h"
#include "json.h"

namespace kiv {

// How a row's login names its account: exactly (DOMAIN\name, COMPUTER\name or .\name, a
// SID), or by the bare name alone (name, name@domain). `exact` is the SID in upper case or
// normalize_identity of the qualified name ("." made `computer`), empty for a bare-name row;
// `bare` is normalize_username of the login ("" for a SID).
struct RowAccount {
    std::string exact;
    std::string bare;
};
RowAccount row_account(std::string_view login, std::string_view computer);
// Two logins that would answer for one account: both exact and equal, or both bare with one
// bare name. An exact row and a bare row of one bare name are two accounts: the exact row
// answers for its account, the bare one for every other account of that name.
bool same_account(std::string_view a, std::string_view b, std::string_view computer);
// The sentence that refuses two such rows.
std::string same_account_refusal(std::string_view a, std::string_view b);

// The rows of a document by the account their login (the row's key when it has none) names.
// The rows must stay where they are (their keys and logins unchanged) while it is used; their
// other members may change.
class UserRows {
public:
    explicit UserRows(const Json& config);

    // The first row in key order whose bare name (normalize_username) this is, exact or not;
    // null for an empty name.
    const Json* find(const std::string& bare) const;
    // The row that stands for the same account as `login` does (same_account), the first in
    // key order: how a saved row finds the stored row it replaces.
    const Json* same_account_row(std::string_view login) const;
    // The rows that may answer for a sign-in. A resolved account: the rows that name it
    // exactly (its DOMAIN\name or SID), else the bare-name rows of its name, never a row that
    // names another account of the same name. A name that did not resolve: every row whose
    // bare name is the name's, exact or not (it is asked as strictly as the strictest).
    std::vector<const Json*> candidates(std::string_view user, const ResolvedAccount* account) const;
    // Logins of rows that answer for one account together (each later row paired with the
    // first of its account): a stored document may have them; saves refuse them.
    const std::vector<std::pair<std::string, std::string>>& same_account_pairs() const { return pairs_; }

private:
    struct Entry {
        const Json* row;
        std::string login;
        RowAccount account;
    };
    std::vector<Entry> entries_;  // key order
    std::unordered_map<std::string, std::vector<std::size_t>> by_exact_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_bare_;  // exact and bare rows alike
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Of the rows that answer for one user, the one that decides: the strictest, i.e. the first
// in key order with a verified row and a method, else the first with a method, else the
// first. Null for none.
const Json* strictest_row(const Json& config, const std::vector<const Json*>& rows);

// A document together with UserRows of it, built together so that the two cannot come apart.
// Moving it keeps the rows where they are. Whoever changes the document must leave the
// rows' keys and logins alone; other members may change.
class DocumentWithRows {
public:
    explicit DocumentWithRows(Json document) : document_(std::move(document)), rows_(document_) {}
    DocumentWithRows(DocumentWithRows&&) = default;
    DocumentWithRows(const DocumentWithRows&) = delete;
    DocumentWithRows& operator=(const DocumentWithRows&) = delete;

    Json& document() { return document_; }
    const UserRows& rows() const { return rows_; }
    // Both parts, for a new owner.
    Json take_document() { return std::move(document_); }
    UserRows take_rows() { return std::move(rows_); }

private:
    Json document_;
    UserRows rows_;
};

// An entry of rules.exempt_users as the key it is matched by: a SID ("S-1-5-21-...") in upper
// case, or a domain-qualified name ("CORP\name", "PC01\name", ".\name" for this computer)
// as normalize_identity gives it. Any other form (a bare name, name@domain) is no exemption:
// exemptions never match domain-blind. `computer` is this computer's name, for ".".
std::optional<std::string> exempt_user_key(std::string_view entry, std::string_view computer);

class PolicyIndex {
public:
    // The document must outlive the index and stay unchanged while it is used.
    explicit PolicyIndex(const Json& config);
    // With the rows already found: `rows` must be UserRows of this very document.
    PolicyIndex(const Json& config, UserRows rows);

    const Json& document() const { return config_; }
    const UserRows& rows() const { return rows_; }
    // The row that decides for the user: strictest_row of UserRows::candidates. Null when no
    // row answers for the user.
    const Json* row_for(std::string_view user, const std::optional<ResolvedAccount>& account = std::nullopt) const;
    Methods methods(std::string_view user, const std::optional<ResolvedAccount>& account = std::nullopt) const;
    bool requires_2fa(std::string_view user, const std::vector<std::string>& groups, const Methods& methods) const;
    // True when rules.exempt_users names the account (by SID or domain-qualified name) or
    // rules.exempt_groups names one of account_groups, the groups of that account alone.
    bool exempt(const ResolvedAccount& account, const std::vector<std::string>& account_groups) const;

private:
    const Json& config_;
    UserRows rows_;
    std::unordered_set<std::string> enabled_users_;
    std::unordered_set<std::string> enabled_groups_;
    std::unordered_set<std::string> exempt_users_;
    std::unordered_set<std::string> exempt_groups_;
};

}  // namespace kiv
