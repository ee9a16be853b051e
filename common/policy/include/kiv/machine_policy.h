// The switches an organisation sets by Group Policy, under
// HKEY_LOCAL_MACHINE\SOFTWARE\Policies\KivRdp (templates: setup/policy/KivRdp.admx). A value
// set there overrides the configuration file's for every decision of the service and of the
// logon tile; the file itself keeps what the administrator saved.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "kiv/scoped_override.h"

namespace kiv {

inline constexpr wchar_t kMachinePolicyKey[] = L"SOFTWARE\\Policies\\KivRdp";

// Each member is set when its policy value is present and of the right kind; a value of the
// wrong type (or a switch other than 0 or 1) counts as not set. An entry of AllowedProviders
// that is not a class id in braces is left out; the others still count.
struct MachinePolicy {
    std::optional<bool> enabled;                     // DWORD Enabled: global.enabled
    std::optional<bool> fail_closed;                 // DWORD FailClosed: global.fail_closed
    std::optional<bool> admin_2fa_enabled;           // DWORD AdministratorsRequired: global.admin_2fa_enabled
    std::optional<bool> require_for_all_users;       // DWORD AllUsersRequired: global.require_for_all_users
    std::optional<bool> remote_only;                 // DWORD RemoteSessionsOnly: global.require_for "remote" / "all"
    std::optional<bool> offline_totp;                // DWORD OfflineAuthenticatorCodes: global.offline_totp
    std::optional<std::string> telegram_host;        // REG_SZ TelegramApiHost: telegram_api.host
    std::optional<int> telegram_port;                // DWORD TelegramApiPort: telegram_api.port
    std::optional<bool> directory_mode;              // DWORD DirectoryMode: directory.mode
    std::optional<std::string> directory_container;  // REG_SZ DirectoryContainer: directory.container
    std::optional<std::string> directory_server;     // REG_SZ DirectoryServer: directory.server
    std::optional<int> directory_cache_days;         // DWORD DirectoryCacheDays: directory.cache_days
    // REG_MULTI_SZ lists, one entry a line, each replacing the file's list of that name: a fleet
    // sets its rules once per organisational unit.
    std::optional<std::vector<std::string>> enabled_users;   // EnabledUsers: rules.enabled_users
    std::optional<std::vector<std::string>> enabled_groups;  // EnabledGroups: rules.enabled_groups
    std::optional<std::vector<std::string>> exempt_users;    // ExemptUsers: rules.exempt_users
    std::optional<std::vector<std::string>> exempt_groups;   // ExemptGroups: rules.exempt_groups
    // REG_SZ TileLanguage: the logon tile's language (auto, en, ru). The tile's own setting,
    // never a member of the configuration.
    std::optional<std::string> tile_language;
    // The logon filter's own switches; the configuration file has no counterpart.
    std::optional<std::vector<GUID>> allowed_providers;  // REG_MULTI_SZ AllowedProviders: class ids shown too
    std::optional<bool> only_kivrdp;                     // DWORD OnlyKivRdp: no second-factor provider by default
    std::optional<bool> credential_prompts;              // DWORD CredentialPrompts: the credential dialog too

    bool operator==(const MachinePolicy& other) const;
    bool operator!=(const MachinePolicy& other) const { return !(*this == other); }
};

// What the policy key holds now; nothing set when the key is missing.
MachinePolicy read_machine_policy();

// Writes every set member over the document's value (creating the sections it needs).
void apply_machine_policy(Json& document, const MachinePolicy& policy);

// The set members as the configuration names them, e.g. {"global":{"fail_closed":true}}:
// what the administrator window shows as managed.
Json managed_settings(const MachinePolicy& policy);

// Reads the policy from another key under HKEY_LOCAL_MACHINE for the scope (tests, which
// share one machine), then the previous one again.
class TestOnlyScopedMachinePolicyKey : public ScopedOverride<std::wstring> {
public:
    explicit TestOnlyScopedMachinePolicyKey(std::wstring key);
};

}  // namespace kiv
