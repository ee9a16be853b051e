/*
 * Builds lookups from the configuration and answers which per-user row belongs to an account,
 * whether the account is exempt, and whether a second factor is required. Names carry one of two
 * strengths: an exact key (a SID or DOMAIN\name) or a bare name. Exemptions need exact keys, the
 * enabled lists match bare names, and rows may be written either way. UserRows sorts the rows into
 * both maps, and PolicyIndex picks among its candidates with strictest_row. The entries point into
 * the configuration's own rows, so that document must outlive them and keep its per_user rows in
 * place.
 */
#include "kiv/policy_index.h"

#include <algorithm>
#include <cwctype>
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
        // The loop runs one step past the end so that the last part is closed like the others; the
        // size test comes first and keeps text[i] in range. "S-1-5-18" closes three parts, while
        // "S-1--5" fails on a part without digits.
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
    // A text such as "S-12345" is long enough but has a single part, so it is treated as a name.
    return parts >= 2;
}

// Changes only a to z and leaves other bytes alone, so "s-1-5-18" and "S-1-5-18" become one key
// whatever the locale.
std::string upper_ascii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// The login trimmed as trim_wide trims, "/" read as "\\". Logins are nearly always ASCII,
// which converts to UTF-16 unit for unit: every index build and every save finds every row
// through this, so ASCII skips the two conversions.
std::string login_text(std::string_view login) {
    // The cast matters where char is signed: UTF-8 lead bytes would be negative there and pass as
    // ASCII.
    if (std::all_of(login.begin(), login.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        const auto blank = [](char c) { return std::iswspace(static_cast<wchar_t>(c)) != 0; };
        std::size_t begin = 0, end = login.size();
        while (begin < end && blank(login[begin])) ++begin;
        while (end > begin && blank(login[end - 1])) --end;
        // " CORP/ivan " comes out as "CORP\ivan"; a login of blanks alone comes out empty.
        std::string text(login.substr(begin, end - begin));
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
    std::wstring wide = trim_wide(utf8_to_wide(login));
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide_to_utf8(wide);
}

}  // namespace

// Gives the key for an entry that names one definite account: a SID in upper case, or a normalized
// DOMAIN\name. With computer "SRV01", ".\ivan" is read as "SRV01\ivan". Anything looser gives
// nullopt. A "/" is not converted here; row_account passes text in which login_text has already
// done so.
std::optional<std::string> exempt_user_key(std::string_view entry, std::string_view computer) {
    const std::string trimmed = wide_to_utf8(trim_wide(utf8_to_wide(entry)));
    if (trimmed.empty()) return std::nullopt;
    if (is_sid_text(trimmed)) return upper_ascii(trimmed);
    const std::size_t separator = trimmed.find('\\');
    // Refuses "ivan", "\ivan" and "CORP\": both sides of the separator must be present.
    if (separator == std::string::npos || separator == 0 || separator + 1 == trimmed.size()) return std::nullopt;
    const std::string_view domain = std::string_view(trimmed).substr(0, separator);
    const std::string_view name = std::string_view(trimmed).substr(separator + 1);
    // A second backslash or an "@" leaves it open which part is the account name, so the entry is
    // refused.
    if (name.find('\\') != std::string_view::npos || name.find('@') != std::string_view::npos) return std::nullopt;
    const std::string qualified =
        (domain == "." ? std::string(computer) : std::string(domain)) + "\\" + std::string(name);
    std::string key = normalize_identity(qualified);
    if (key.empty()) return std::nullopt;
    return key;
}

// A SID fills only exact, a well-formed DOMAIN\name fills exact and bare, and a plain name fills
// only bare. An empty exact therefore marks a row that is not tied to a domain, which the lookups
// below rely on.
RowAccount row_account(std::string_view login, std::string_view computer) {
    const std::string text = login_text(login);
    RowAccount account;
    if (is_sid_text(text)) {
        account.exact = upper_ascii(text);
        return account;
    }
    account.bare = normalize_username(text);
    if (text.find('\\') != std::string::npos) {
        if (std::optional<std::string> key = exempt_user_key(text, computer)) account.exact = std::move(*key);
    }
    return account;
}

bool same_account(std::string_view a, std::string_view b, std::string_view computer) {
    const RowAccount first = row_account(a, computer);
    const RowAccount second = row_account(b, computer);
    // One exact side is enough to demand equal exact keys: "CORP\ivan" is neither "SRV01\ivan" nor
    // plain "ivan".
    if (!first.exact.empty() || !second.exact.empty()) return first.exact == second.exact;
    return !first.bare.empty() && first.bare == second.bare;
}

std::string same_account_refusal(std::string_view a, std::string_view b) {
    return "the users \"" + std::string(a) + "\" and \"" + std::string(b) + "\" are the same account; keep one of them";
}

UserRows::UserRows(const Json& config) {
    const Json& per_user = object_member_or_empty(config, "per_user");
    entries_.reserve(per_user.object_value.size());
    std::string computer;
    for (const auto& [key, row] : per_user.object_value) {
        if (!row.is_object()) continue;
        const Json* login_member = row.find("login");
        // The member's key stands in for a login that is missing, not a string, or blank.
        std::string login =
            login_member != nullptr && login_member->is_string() && !trim_ascii_view(login_member->string_value).empty()
                ? login_member->string_value
                : key;
        // ".\name" is this computer's account; the name is asked only when a row needs it.
        if (computer.empty() && login.find('.') != std::string::npos) computer = computer_name();
        RowAccount account = row_account(login, computer);
        // The index this row will get at the push_back below. Both maps store indexes, so growth
        // of entries_ does not disturb them, and each row must be pushed exactly once.
        const std::size_t at = entries_.size();
        if (!account.exact.empty()) {
            std::vector<std::size_t>& same = by_exact_[account.exact];
            // Every later duplicate is paired with the first row of that key, so three equal
            // logins give two pairs.
            if (!same.empty()) pairs_.emplace_back(entries_[same.front()].login, login);
            same.push_back(at);
        }
        if (!account.bare.empty()) {
            std::vector<std::size_t>& named = by_bare_[account.bare];
            // Only two bare rows clash here. "ivan" beside "CORP\ivan" is allowed, as same_account
            // also tells them apart.
            if (account.exact.empty()) {
                for (const std::size_t other : named) {
                    if (entries_[other].account.exact.empty()) {
                        pairs_.emplace_back(entries_[other].login, login);
                        break;
                    }
                }
            }
            // Rows with an exact key are listed by bare name too, so lookups by bare name must
            // check exact where the difference matters.
            named.push_back(at);
        }
        // Has to come last: login and account are moved from here and were read above.
        entries_.push_back(Entry{&row, std::move(login), std::move(account)});
    }
}

// Expects a name already passed through normalize_username. It takes the first row listed, whether
// or not that row has an exact key.
const Json* UserRows::find(const std::string& bare) const {
    if (bare.empty()) return nullptr;
    const auto found = by_bare_.find(bare);
    // front() has an element, because the constructor pushes an index into every list it creates.
    return found == by_bare_.end() ? nullptr : entries_[found->second.front()].row;
}

const Json* UserRows::same_account_row(std::string_view login) const {
    // Asking Windows for the computer's name takes longer than the rest of a lookup, and a save
    // looks up every row: only a login of this computer (".\name") needs it.
    const RowAccount account = row_account(login, login_text(login).rfind(".\\", 0) == 0 ? computer_name() : "");
    // An exact login without a match ends here; falling back to the bare name could return a row
    // of another domain.
    if (!account.exact.empty()) {
        const auto found = by_exact_.find(account.exact);
        return found == by_exact_.end() ? nullptr : entries_[found->second.front()].row;
    }
    const auto found = by_bare_.find(account.bare);
    if (account.bare.empty() || found == by_bare_.end()) return nullptr;
    // Skips rows such as "CORP\ivan" when plain "ivan" is asked for, the same rule as in
    // same_account.
    for (const std::size_t at : found->second) {
        if (entries_[at].account.exact.empty()) return entries_[at].row;
    }
    return nullptr;
}

// Collects the rows that may apply, for strictest_row to choose from. For a resolved account exact
// rows win outright, and bare rows count only when there is none. For CORP\ivan with rows
// "SRV01\ivan" and "ivan", only "ivan" is returned.
std::vector<const Json*> UserRows::candidates(std::string_view user, const ResolvedAccount* account) const {
    std::vector<const Json*> rows;
    const auto add = [&](const std::vector<std::size_t>& at, bool bare_rows_only) {
        for (const std::size_t i : at) {
            if (!bare_rows_only || entries_[i].account.exact.empty()) rows.push_back(entries_[i].row);
        }
    };
    if (account != nullptr) {
        // The SID and the name may both be written down for one account: both count as exact.
        std::vector<std::size_t> exact;
        for (const std::string& key :
             {upper_ascii(wide_to_utf8(account->sid)), normalize_identity(wide_to_utf8(account->qualified()))}) {
            const auto found = key.empty() ? by_exact_.end() : by_exact_.find(key);
            if (found != by_exact_.end()) exact.insert(exact.end(), found->second.begin(), found->second.end());
        }
        if (!exact.empty()) {
            // Sorting restores the order in which the rows were read, which decides ties in
            // strictest_row, and unique needs sorted input.
            std::sort(exact.begin(), exact.end());
            exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
            add(exact, false);
            return rows;
        }
        const auto named = by_bare_.find(normalize_username(wide_to_utf8(account->name)));
        if (named != by_bare_.end()) add(named->second, true);
        return rows;
    }
    const std::string bare = normalize_username(user);
    const auto named = bare.empty() ? by_bare_.end() : by_bare_.find(bare);
    // Without an account nothing tells the domains apart, so every row with this bare name is a
    // candidate.
    if (named != by_bare_.end()) add(named->second, false);
    return rows;
}

PolicyIndex::PolicyIndex(const Json& config) : PolicyIndex(config, UserRows(config)) {}

// rows must have been built from this same config, since its row pointers are later evaluated
// together with config_.
PolicyIndex::PolicyIndex(const Json& config, UserRows rows) : config_(config), rows_(std::move(rows)) {
    const Json& rules = object_member_or_empty(config, "rules");
    add_bare_names(enabled_users_, rules.find("enabled_users"));
    add_bare_names(enabled_groups_, rules.find("enabled_groups"));
    const Json* exempt_users = rules.find("exempt_users");
    // The computer's name is asked only when the list has entries.
    if (exempt_users != nullptr && !exempt_users->array_or_empty().empty()) {
        const std::string computer = computer_name();
        for (const Json& item : exempt_users->array_or_empty()) {
            if (!item.is_string()) continue;
            // Entries without an exact key are dropped, so a plain "ivan" in the list exempts
            // nobody.
            if (std::optional<std::string> key = exempt_user_key(item.string_value, computer)) {
                exempt_users_.insert(std::move(*key));
            }
        }
    }
    if (const Json* exempt_groups = rules.find("exempt_groups")) {
        for (const Json& item : exempt_groups->array_or_empty()) {
            if (!item.is_string()) continue;
            // Exempt groups keep their whole normalized identity, unlike the enabled groups, which
            // are cut to bare names.
            std::string identity = normalize_identity(item.string_value);
            if (!identity.empty()) exempt_groups_.insert(std::move(identity));
        }
    }
}

bool PolicyIndex::exempt(const ResolvedAccount& account, const std::vector<std::string>& account_groups) const {
    if (!exempt_users_.empty()) {
        const std::string sid = upper_ascii(wide_to_utf8(account.sid));
        if (!sid.empty() && exempt_users_.count(sid) != 0) return true;
        // With no domain, qualified() is just the name, and a bare name must not grant an
        // exemption.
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

// Ranks a row 2 when a method is configured and verified, 1 when it is only configured, and 0
// otherwise. Starting at -1 lets a lone rank 0 row be chosen, and the strict comparison keeps the
// earlier row on a tie: ranks 0, 2, 2 give the second row. No rows give null.
const Json* strictest_row(const Json& config, const std::vector<const Json*>& rows) {
    const Json* chosen = nullptr;
    int chosen_rank = -1;
    for (const Json* row : rows) {
        const Methods methods = methods_of_row(config, row);
        const bool configured = methods.telegram_configured() || methods.totp_configured();
        const int rank = configured ? (methods.verified ? 2 : 1) : 0;
        if (rank > chosen_rank) {
            chosen = row;
            chosen_rank = rank;
        }
    }
    return chosen;
}

const Json* PolicyIndex::row_for(std::string_view user, const std::optional<ResolvedAccount>& account) const {
    return strictest_row(config_, rows_.candidates(user, account ? &*account : nullptr));
}

Methods PolicyIndex::methods(std::string_view user, const std::optional<ResolvedAccount>& account) const {
    return methods_of_row(config_, row_for(user, account));
}

bool PolicyIndex::requires_2fa(std::string_view user, const std::vector<std::string>& groups,
                               const Methods& methods) const {
    // A value here settles the matter; the enabled lists are read only when it is empty.
    if (const std::optional<bool> decided = policy_before_rules(config_, groups, methods)) return *decided;
    const std::string bare_user = normalize_username(user);
    if (!bare_user.empty() && enabled_users_.count(bare_user) != 0) return true;
    for (const std::string& group : groups) {
        // Reduced to the bare name as in add_bare_names, so both sides compare in the same form.
        const std::string bare = normalize_username(group);
        if (!bare.empty() && enabled_groups_.count(bare) != 0) return true;
    }
    return false;
}

}  // namespace kiv
