// What deciding for one user looks up in a configuration document, built once per
// document so that a request needs no walk over the rows or the rule lists: the rows by the
// bare account name they answer to, and the rule lists as sets of bare names. Every answer
// is the one find_user_node, resolve_methods and policy_requires_2fa give.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "identity.h"
#include "json.h"

namespace kiv {

class PolicyIndex {
public:
    // The document must outlive the index and stay unchanged while it is used.
    explicit PolicyIndex(const Json& config);

    // The row find_user_node(config, user) gives.
    const Json* find_user(std::string_view user) const;
    Methods methods(std::string_view user) const;
    bool requires_2fa(std::string_view user, const std::vector<std::string>& groups, const Methods& methods) const;

private:
    const Json& config_;
    // Bare name (of a row's key or of its login) -> the first row in key order that has it.
    std::unordered_map<std::string, const Json*> rows_;
    std::unordered_set<std::string> enabled_users_;
    std::unordered_set<std::string> enabled_groups_;
};

}  // namespace kiv
