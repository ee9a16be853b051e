// What deciding for one user looks up in a configuration document, built once per
// document so that a request needs no walk over the rows or the rule lists: the rows by the
// bare account name they answer to, and the rule lists as sets of bare names. Every answer
// is the one find_user_node and resolve_methods give.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kiv/account_lookup.h"
#include "kiv/identity.h"
#include "json.h"

namespace kiv {

// The rows part alone: each bare name (of a row's key or of its login) -> the first row in
// key order that has it. The rows must stay where they are (their keys and logins
// unchanged) while it is used; their other members may change.
class UserRows {
public:
    explicit UserRows(const Json& config);

    // The row find_user_node gives for a user whose bare name (normalize_username) this is;
    // null for an empty name.
    const Json* find(const std::string& bare) const;

private:
    std::unordered_map<std::string, const Json*> rows_;
};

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
    // The row find_user_node(config, user) gives.
    const Json* find_user(std::string_view user) const;
    Methods methods(std::string_view user) const;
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
