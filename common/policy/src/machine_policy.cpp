/*
 * Reads administrator-set values from one registry key under HKEY_LOCAL_MACHINE and lays them over
 * the JSON configuration document. One table drives both steps: a row ties a registry value name
 * to a member of MachinePolicy and, where it has one, to a section and member of the document.
 * read_machine_policy leaves a value that is missing or of the wrong type as nullopt, and
 * apply_machine_policy writes only what is set, so an unset policy leaves the document's own
 * setting alone. The key path is shared state behind a mutex.
 */
#include "kiv/machine_policy.h"

#include <objbase.h>

#include <cwchar>
#include <mutex>
#include <utility>

#include "kiv/config_document.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

std::mutex g_keyMutex;
std::wstring g_key = kMachinePolicyKey;

// Returns a copy made under the lock, so the caller can go on using the path while an override
// replaces g_key.
std::wstring policy_key() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    return g_key;
}

// choice: a 0/1 switch written into the document as one of two texts; class_ids: a list of
// class ids (REG_MULTI_SZ).
// texts: a list of texts (REG_MULTI_SZ), written as an array of strings.
enum class Kind { flag, choice, text, number, class_ids, texts };

// A row sets one member pointer, the one its kind calls for; flag and choice both use flag.
// read_machine_policy picks the pointer by kind and uses it without a null check, while
// apply_machine_policy goes by which pointer is not null, so the two must agree. A choice row with
// a section also needs both when_on and when_off, since a std::string is built from one of them.
struct PolicyValue {
    const wchar_t* value_name;
    Kind kind;
    const char* section;  // in the configuration document; null for a value of the tile or the filter alone
    const char* member;
    std::optional<bool> MachinePolicy::*flag;
    std::optional<std::string> MachinePolicy::*text;
    std::optional<int> MachinePolicy::*number;
    const char* when_on = nullptr;  // choice only
    const char* when_off = nullptr;
    std::optional<std::vector<GUID>> MachinePolicy::*class_ids = nullptr;
    std::optional<std::vector<std::string>> MachinePolicy::*texts = nullptr;
};

// The fields are filled by position, so the nullptrs hold places: a texts row has to spell out
// when_on, when_off and class_ids to reach its own pointer in the last field.
const PolicyValue kPolicyValues[] = {
    {L"Enabled", Kind::flag, "global", "enabled", &MachinePolicy::enabled, nullptr, nullptr},
    {L"FailClosed", Kind::flag, "global", "fail_closed", &MachinePolicy::fail_closed, nullptr, nullptr},
    {L"AdministratorsRequired", Kind::flag, "global", "admin_2fa_enabled", &MachinePolicy::admin_2fa_enabled, nullptr,
     nullptr},
    {L"AllUsersRequired", Kind::flag, "global", "require_for_all_users", &MachinePolicy::require_for_all_users, nullptr,
     nullptr},
    {L"OfflineAuthenticatorCodes", Kind::flag, "global", "offline_totp", &MachinePolicy::offline_totp, nullptr,
     nullptr},
    {L"RemoteSessionsOnly", Kind::choice, "global", "require_for", &MachinePolicy::remote_only, nullptr, nullptr,
     "remote", "all"},
    {L"TelegramApiHost", Kind::text, "telegram_api", "host", nullptr, &MachinePolicy::telegram_host, nullptr},
    {L"TelegramApiPort", Kind::number, "telegram_api", "port", nullptr, nullptr, &MachinePolicy::telegram_port},
    {L"DirectoryMode", Kind::flag, "directory", "mode", &MachinePolicy::directory_mode, nullptr, nullptr},
    {L"DirectoryContainer", Kind::text, "directory", "container", nullptr, &MachinePolicy::directory_container,
     nullptr},
    {L"DirectoryServer", Kind::text, "directory", "server", nullptr, &MachinePolicy::directory_server, nullptr},
    {L"DirectoryCacheDays", Kind::number, "directory", "cache_days", nullptr, nullptr,
     &MachinePolicy::directory_cache_days},
    {L"EnabledUsers", Kind::texts, "rules", "enabled_users", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &MachinePolicy::enabled_users},
    {L"EnabledGroups", Kind::texts, "rules", "enabled_groups", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &MachinePolicy::enabled_groups},
    {L"ExemptUsers", Kind::texts, "rules", "exempt_users", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &MachinePolicy::exempt_users},
    {L"ExemptGroups", Kind::texts, "rules", "exempt_groups", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &MachinePolicy::exempt_groups},
    {L"TileLanguage", Kind::text, nullptr, nullptr, nullptr, &MachinePolicy::tile_language, nullptr},
    {L"AllowedProviders", Kind::class_ids, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &MachinePolicy::allowed_providers},
    {L"OnlyKivRdp", Kind::flag, nullptr, nullptr, &MachinePolicy::only_kivrdp, nullptr, nullptr},
    {L"CredentialPrompts", Kind::flag, nullptr, nullptr, &MachinePolicy::credential_prompts, nullptr, nullptr},
};

// size goes in as the room available and comes back as the bytes stored. A longer value makes the
// call fail and a shorter one fails the size test, so both give nullopt.
std::optional<DWORD> read_dword(HKEY key, const wchar_t* name) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
    wchar_t buffer[512] = {};
    // One unit is held back from the call, so the zeroed last one ends the text even if the stored
    // data has no terminator. A value too long for the rest makes the call fail and counts as not
    // set.
    DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    // size counts bytes and normally includes the stored terminator: "de" comes back as 6 bytes, 3
    // units. Going through c_str() cuts at the first zero and leaves "de". An empty value gives an
    // empty text, which still counts as set.
    return wide_to_utf8(std::wstring(buffer, size / sizeof(wchar_t)).c_str());
}

// "{8FD7E19C-3BF7-489B-A72C-846AB3678C96}", spaces around it allowed, any case.
std::optional<GUID> parse_class_id(std::wstring text) {
    const std::wstring::size_type first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(L" \t") - first + 1);
    // 32 hex digits, 4 hyphens and 2 braces make 38.
    if (text.size() != 38) return std::nullopt;
    GUID id{};
    if (FAILED(::IIDFromString(text.c_str(), &id))) return std::nullopt;
    return id;
}

// The entries of a REG_MULTI_SZ value; nullopt when it is missing, of another type or
// larger than any list an administrator writes.
std::optional<std::vector<std::wstring>> read_multi_text(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ ||
        size > 256 * 1024) {
        return std::nullopt;
    }
    // The two extra zero units end both the last entry and the list when the stored data lacks its
    // terminators; the loop below relies on them to stop. An odd byte count is covered too: 7
    // bytes give 3 + 2 units, room for 10 bytes. If the value grows between the two calls, the
    // second one fails and the result is nullopt.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    std::vector<std::wstring> entries;
    // Entries lie end to end, each with its own zero, and an empty one ends the list. For "ab" and
    // "c" the pointer moves by 3, then by 2, and meets the closing zero.
    for (const wchar_t* entry = buffer.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    return entries;
}

// Blank entries are dropped. A value that exists but holds no names gives an empty list, not
// nullopt, and so still replaces the document's list.
std::optional<std::vector<std::string>> read_texts(HKEY key, const wchar_t* name) {
    const std::optional<std::vector<std::wstring>> entries = read_multi_text(key, name);
    if (!entries) return std::nullopt;
    std::vector<std::string> texts;
    for (const std::wstring& entry : *entries) {
        std::string text = wide_to_utf8(trim_wide(entry));
        if (!text.empty()) texts.push_back(std::move(text));
    }
    return texts;
}

// An entry that does not parse is skipped and the rest are kept, so a list of nothing but bad
// entries comes back empty yet set, unlike a missing value.
std::optional<std::vector<GUID>> read_class_ids(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ ||
        size > 64 * 1024) {
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    std::vector<GUID> ids;
    for (const wchar_t* entry = buffer.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        if (const std::optional<GUID> id = parse_class_id(entry)) ids.push_back(*id);
    }
    return ids;
}

// Order counts: the same ids in another order are a different list. An unset list also differs
// from an empty one.
bool same_ids(const std::optional<std::vector<GUID>>& a, const std::optional<std::vector<GUID>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (!IsEqualGUID((*a)[i], (*b)[i])) return false;
    }
    return true;
}

}  // namespace

// The members are compared by hand, so one added to MachinePolicy must be added here too, or two
// policies that differ only in it compare equal.
bool MachinePolicy::operator==(const MachinePolicy& other) const {
    return enabled == other.enabled && fail_closed == other.fail_closed &&
           admin_2fa_enabled == other.admin_2fa_enabled && require_for_all_users == other.require_for_all_users &&
           remote_only == other.remote_only && offline_totp == other.offline_totp &&
           telegram_host == other.telegram_host && telegram_port == other.telegram_port &&
           directory_mode == other.directory_mode && directory_container == other.directory_container &&
           directory_server == other.directory_server && directory_cache_days == other.directory_cache_days &&
           enabled_users == other.enabled_users && enabled_groups == other.enabled_groups &&
           exempt_users == other.exempt_users && exempt_groups == other.exempt_groups &&
           tile_language == other.tile_language && same_ids(allowed_providers, other.allowed_providers) &&
           only_kivrdp == other.only_kivrdp && credential_prompts == other.credential_prompts;
}

MachinePolicy read_machine_policy() {
    MachinePolicy policy;
    UniqueRegKey key;
    // When the key cannot be opened, the policy goes back with nothing set.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, policy_key().c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return policy;
    }
    for (const PolicyValue& value : kPolicyValues) {
        switch (value.kind) {
            case Kind::flag:
            case Kind::choice:
                // Only 0 and 1 count. A 2 leaves the member unset, so the document's own value
                // stays in force.
                if (const std::optional<DWORD> read = read_dword(key.get(), value.value_name); read && *read <= 1) {
                    policy.*value.flag = *read == 1;
                }
                break;
            case Kind::number:
                if (const std::optional<DWORD> read = read_dword(key.get(), value.value_name);
                    read && *read <= 0x7fffffff) {
                    policy.*value.number = static_cast<int>(*read);
                }
                break;
            case Kind::text:
                policy.*value.text = read_text(key.get(), value.value_name);
                break;
            case Kind::class_ids:
                policy.*value.class_ids = read_class_ids(key.get(), value.value_name);
                break;
            case Kind::texts:
                policy.*value.texts = read_texts(key.get(), value.value_name);
                break;
        }
    }
    return policy;
}

void apply_machine_policy(Json& document, const MachinePolicy& policy) {
    for (const PolicyValue& value : kPolicyValues) {
        // Values without a section reach their users through MachinePolicy alone.
        if (value.section == nullptr) continue;
        // Stays null unless one of the blocks below finds a set value; the null test before the
        // write depends on that.
        Json member;
        if (value.flag != nullptr && (policy.*value.flag).has_value()) {
            const bool on = *(policy.*value.flag);
            if (value.kind == Kind::choice) {
                // With RemoteSessionsOnly at 1 the document gets "remote" under require_for, and
                // with 0 it gets "all".
                member = std::string(on ? value.when_on : value.when_off);
            } else {
                member = on;
            }
        }
        if (value.text != nullptr && (policy.*value.text).has_value()) member = *(policy.*value.text);
        if (value.number != nullptr && (policy.*value.number).has_value()) {
            member = static_cast<double>(*(policy.*value.number));
        }
        if (value.texts != nullptr && (policy.*value.texts).has_value()) {
            // Made an array before the loop, so an empty list is written as an empty array instead
            // of being passed over as null.
            member = Json::array();
            for (const std::string& text : *(policy.*value.texts)) member.push_back(text);
        }
        if (member.is_null()) continue;
        // Assigns one member, not the whole section, so rows that share a section, like the six
        // under "global", add up.
        ensure_object_member(document, value.section)[value.member] = std::move(member);
    }
}

// Applying the policy to an empty object leaves just what the policy itself sets; with nothing set
// the result is an empty object.
Json managed_settings(const MachinePolicy& policy) {
    Json managed = Json::object();
    apply_machine_policy(managed, policy);
    return managed;
}

// Hands over the same mutex that policy_key locks, so that swapping the path and reading it can
// share one lock.
TestOnlyScopedMachinePolicyKey::TestOnlyScopedMachinePolicyKey(std::wstring key)
    : ScopedOverride(g_key, std::move(key), &g_keyMutex) {}

}  // namespace kiv
