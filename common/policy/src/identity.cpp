#include "kiv/identity.h"
#include "kiv/policy_index.h"

// lm.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <lm.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <memory>
#include <mutex>
#include <utility>

#include "kiv/config_document.h"
#include "kiv/win_handle.h"
#include "kiv/text.h"

namespace kiv {
namespace {

// Windows' own names of the administrators groups, as normalize_identity gives them.
// The Cyrillic one is what a Russian Windows calls its local administrators group.
constexpr std::string_view kAdminGroups[] = {
    "administrators",
    "administrator",
    "builtin\\administrators",
    "domain admins",
    "\xD0\xB0\xD0\xB4\xD0\xBC\xD0\xB8\xD0\xBD\xD0\xB8\xD1\x81\xD1\x82\xD1\x80\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80\xD1\x8B",
};

constexpr DWORD kComputerNameUnits = 256;

struct NetApiBufferTraits {
    using value_type = void*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type p) noexcept { ::NetApiBufferFree(p); }
};
using UniqueNetApiBuffer = UniqueResource<NetApiBufferTraits>;

std::wstring map_case(const std::wstring& text, DWORD flags) {
    if (text.size() > 0x7FFFFFFF) return std::wstring();
    const int size = static_cast<int>(text.size());
    std::wstring mapped(text.size(), L'\0');
    // File-system casing (no LCMAP_LINGUISTIC_CASING): one unit for one unit, as Windows
    // itself folds account names.
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), size, mapped.data(), size, nullptr, nullptr, 0) !=
        size) {
        return std::wstring();
    }
    return mapped;
}

// The case key of a name: two names get the same key exactly when Windows, which compares
// account names by upper-casing both, takes them for the same. Each unit is upper-cased,
// then written as the lower-case letter of that upper case where the two map onto each
// other, and as the upper case otherwise; so ordinary letters of every script come out in
// lower case ("Администраторы" gives "администраторы"), while a letter whose lower case
// would merge it with another (the Kelvin sign and "k") keeps an upper case of its own. The
// invariant locale keeps the result the same on every machine.
std::wstring lower_case(std::wstring text) {
    if (text.empty()) return text;
    const std::wstring upper = map_case(text, LCMAP_UPPERCASE);
    const std::wstring lower = upper.empty() ? std::wstring() : map_case(upper, LCMAP_LOWERCASE);
    const std::wstring back = lower.empty() ? std::wstring() : map_case(lower, LCMAP_UPPERCASE);
    if (!back.empty()) {
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = back[i] == upper[i] ? lower[i] : upper[i];
        return text;
    }
    // Never seen in practice; ASCII names must still compare case-blind.
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}

std::wstring wide_identity(std::wstring_view name) {
    std::wstring text = trim_wide(name);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return lower_case(std::move(text));
}

// The part after the last separator, unless the separator ends the name.
// Both on UTF-16 text and on the pure ASCII fast path below.
template <typename Text>
Text after_last_separator(const Text& text) {
    const typename Text::value_type separators[] = {'\\', '/', 0};
    const std::size_t separator = text.find_last_of(separators);
    if (separator == Text::npos || separator + 1 == text.size()) return text;
    return text.substr(separator + 1);
}

template <typename Text>
Text before_first_at(const Text& text) {
    const std::size_t at = text.find(static_cast<typename Text::value_type>('@'));
    return at == Text::npos ? text : text.substr(0, at);
}

// Names are nearly always pure ASCII, which needs neither conversion nor a locale call: it
// converts to UTF-16 unit for unit, the same wide classification decides what is blank,
// and lowering it changes only A to Z. Sign-in and administrator saves normalise every
// row's names, so this is most of their cost otherwise.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_trimmed(std::string_view text) {
    auto blank = [](char c) { return std::iswspace(static_cast<wchar_t>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string identity_of_wide(std::wstring_view name) { return wide_to_utf8(wide_identity(name)); }

std::optional<std::vector<std::wstring>> ask_windows(const GroupQuery& query, const std::wstring& account) {
    if (!query) return std::nullopt;
    return query(account);
}

template <typename Entry>
std::optional<std::vector<std::wstring>> group_names(NET_API_STATUS status, LPBYTE raw, DWORD count,
                                                     LPWSTR Entry::*name) {
    const UniqueNetApiBuffer buffer(raw);  // freed on every path, failures included
    if (status != NERR_Success) return std::nullopt;
    std::vector<std::wstring> names;
    const auto* entries = static_cast<const Entry*>(buffer.get());
    for (DWORD i = 0; entries && i < count; ++i) {
        if (entries[i].*name) names.emplace_back(entries[i].*name);
    }
    return names;
}

std::optional<std::vector<std::wstring>> windows_local_groups(const std::wstring& account) {
    LPBYTE raw = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    const NET_API_STATUS status = ::NetUserGetLocalGroups(nullptr, account.c_str(), 0, LG_INCLUDE_INDIRECT, &raw,
                                                          MAX_PREFERRED_LENGTH, &read, &total);
    return group_names(status, raw, read, &LOCALGROUP_USERS_INFO_0::lgrui0_name);
}

std::optional<std::vector<std::wstring>> windows_global_groups(const std::wstring& account) {
    LPBYTE raw = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    const NET_API_STATUS status =
        ::NetUserGetGroups(nullptr, account.c_str(), 0, &raw, MAX_PREFERRED_LENGTH, &read, &total);
    return group_names(status, raw, read, &GROUP_USERS_INFO_0::grui0_name);
}

std::mutex& lookup_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const GroupLookup>& lookup_slot() {
    static std::shared_ptr<const GroupLookup> slot = std::make_shared<const GroupLookup>(windows_group_lookup());
    return slot;
}

std::shared_ptr<const GroupLookup> current_lookup() {
    std::lock_guard<std::mutex> lock(lookup_mutex());
    return lookup_slot();
}

}  // namespace

std::string normalize_identity(std::string_view name) {
    if (is_ascii(name)) {
        std::string text = ascii_trimmed(name);
        std::replace(text.begin(), text.end(), '/', '\\');
        return ascii_lower(std::move(text));
    }
    return identity_of_wide(utf8_to_wide(name));
}

std::string normalize_username(std::string_view name) {
    if (is_ascii(name)) return ascii_lower(before_first_at(after_last_separator(ascii_trimmed(name))));
    const std::wstring text = trim_wide(utf8_to_wide(name));
    return wide_to_utf8(lower_case(before_first_at(after_last_separator(text))));
}

bool identity_matches(std::string_view a, std::string_view b) {
    // A name without an account part ("@corp", blanks, text that is not UTF-8) names
    // nobody: it would otherwise match every other such name.
    const std::string bare_a = normalize_username(a);
    if (bare_a.empty()) return false;
    const std::string bare_b = normalize_username(b);
    if (bare_b.empty()) return false;
    return bare_a == bare_b || normalize_identity(a) == normalize_identity(b);
}

bool is_admin_group(std::string_view group) {
    const std::string identity = normalize_identity(group);
    return std::find(std::begin(kAdminGroups), std::end(kAdminGroups), identity) != std::end(kAdminGroups);
}

const Json* find_user_node(const Json& config, std::string_view user) {
    return strictest_row(config, UserRows(config).candidates(user, nullptr));
}

Json* find_user_node(Json& config, std::string_view user) {
    return const_cast<Json*>(find_user_node(static_cast<const Json&>(config), user));
}

std::string user_row_key(const Json& config, const Json* row) {
    if (row == nullptr) return std::string();
    for (const auto& [key, candidate] : object_member_or_empty(config, "per_user").object_value) {
        if (&candidate == row) return key;
    }
    return std::string();
}

Methods resolve_methods(const Json& config, std::string_view user) {
    return methods_of_row(config, find_user_node(config, user));
}

MethodTexts method_texts(const Json& fallback, const Json* row) {
    struct Field {
        std::string_view key;
        std::string_view MethodTexts::*text;
    };
    static constexpr Field kFields[] = {
        {"bot_token", &MethodTexts::bot_token},
        {"group_id", &MethodTexts::group_chat_id},
        {"totp_secret", &MethodTexts::totp_secret},
        {"user_id", &MethodTexts::chat_id},
    };
    MethodTexts texts;
    // One walk over the row's members rather than a lookup for each: every lookup visits
    // several of them, and in a large document each visit is a cache miss.
    if (row) {
        for (const auto& [key, value] : row->object_or_empty()) {
            if (!value.is_string()) continue;
            for (const Field& field : kFields) {
                if (key == field.key) texts.*field.text = value.string_value;
            }
        }
    }
    if (texts.bot_token.empty()) texts.bot_token = json_string_view(fallback, "bot_token");
    // The default chats come as a pair: a row naming either chat keeps both of its own.
    if (texts.chat_id.empty() && texts.group_chat_id.empty()) {
        texts.chat_id = json_string_view(fallback, "user_id");
        texts.group_chat_id = json_string_view(fallback, "group_id");
    }
    return texts;
}

std::string canonical_totp_text(std::string_view raw) {
    std::string secret;
    secret.reserve(raw.size());
    for (const char c : raw) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
        secret.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return secret;
}

Methods methods_of_row(const Json& config, const Json* row) {
    const MethodTexts texts = method_texts(object_member_or_empty(config, "default_telegram"), row);
    Methods methods;
    methods.bot_token = std::string(texts.bot_token);
    methods.chat_id = std::string(texts.chat_id);
    methods.group_chat_id = std::string(texts.group_chat_id);
    methods.totp_secret = canonical_totp_text(texts.totp_secret);
    methods.verified = row != nullptr && json_bool(*row, "verified", false);
    return methods;
}

std::optional<bool> policy_before_rules(const Json& config, const std::vector<std::string>& groups,
                                        const Methods& methods) {
    const Json& global = object_member_or_empty(config, "global");
    if (!json_bool(global, "enabled", false)) return false;
    if (json_bool(global, "require_for_all_users", false)) return true;
    if (json_bool(global, "admin_2fa_enabled", false) &&
        std::any_of(groups.begin(), groups.end(), [](const std::string& g) { return is_admin_group(g); }))
        return true;

    // The rule lists only ever reach users who can actually answer a code.
    if (!methods.verified) return false;
    if (!methods.telegram_configured() && !methods.totp_configured()) return false;
    return std::nullopt;
}

void append_group_identity(std::vector<std::string>& result, std::unordered_set<std::string>& seen,
                           std::wstring_view name) {
    const std::string trimmed = wide_to_utf8(trim_wide(name));
    std::string identity = normalize_identity(trimmed);
    if (identity.empty()) return;
    if (seen.insert(std::move(identity)).second) result.push_back(trimmed);
}

std::vector<std::string> resolve_windows_groups(std::string_view user, const std::vector<std::string>& client_groups,
                                                std::wstring_view known_account,
                                                const std::vector<std::string>& known_groups) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const std::string& group : client_groups) append_group_identity(result, seen, utf8_to_wide(group));

    // Windows may know the account under any of these spellings.
    const std::wstring name = trim_wide(utf8_to_wide(user));
    const std::wstring candidates[] = {name, after_last_separator(name), before_first_at(name)};
    std::vector<std::wstring> accounts;
    std::unordered_set<std::string> seen_accounts;
    for (const std::wstring& candidate : candidates) {
        std::string identity = identity_of_wide(candidate);
        if (!identity.empty() && seen_accounts.insert(std::move(identity)).second) accounts.push_back(candidate);
    }

    const std::string known = identity_of_wide(known_account);
    const std::shared_ptr<const GroupLookup> lookup = current_lookup();
    for (const std::wstring& account : accounts) {
        if (!known.empty() && identity_of_wide(account) == known) {
            for (const std::string& group : known_groups) append_group_identity(result, seen, utf8_to_wide(group));
            continue;
        }
        for (const GroupQuery* query : {&lookup->local_groups, &lookup->global_groups}) {
            if (const auto names = ask_windows(*query, account)) {
                for (const std::wstring& group : *names) append_group_identity(result, seen, group);
            }
        }
    }
    return result;
}

std::vector<std::string> account_windows_groups(std::wstring_view account) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    const std::wstring name(account);
    if (name.empty()) return result;
    const std::shared_ptr<const GroupLookup> lookup = current_lookup();
    for (const GroupQuery* query : {&lookup->local_groups, &lookup->global_groups}) {
        if (const auto names = ask_windows(*query, name)) {
            for (const std::wstring& group : *names) append_group_identity(result, seen, group);
        }
    }
    return result;
}

namespace {

std::string ask_computer_name() {
    wchar_t buffer[kComputerNameUnits] = {};
    DWORD size = kComputerNameUnits;
    if (!::GetComputerNameW(buffer, &size)) return {};
    return wide_to_utf8(std::wstring_view(buffer, size));
}

}  // namespace

std::string computer_name() {
    // The active name changes only when Windows restarts, and asking for it took 120
    // microseconds under Wine (a trip to the registry), more than a whole decision, while a
    // directory decision or a save asks more than once: asked once per process. A failed ask
    // is not kept.
    static const std::string kept = ask_computer_name();
    if (!kept.empty()) return kept;
    const std::string name = ask_computer_name();
    return name.empty() ? "UNKNOWN" : name;
}

GroupLookup windows_group_lookup() { return GroupLookup{windows_local_groups, windows_global_groups}; }

TestOnlyScopedGroupLookup::TestOnlyScopedGroupLookup(GroupLookup lookup)
    : ScopedOverride(lookup_slot(), std::make_shared<const GroupLookup>(std::move(lookup)), &lookup_mutex()) {}

}  // namespace kiv
