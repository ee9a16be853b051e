// What a directory record says, and the checks it must pass before it may decide for anyone.
// One msDS-App-Configuration object per enrolled user, named CN=<the user's SID> inside the
// directory container; msDS-ObjectReference links it to the user object; msDS-Settings holds
// one JSON text; msDS-Integer the last authenticator step accepted anywhere in the fleet.
// CN=Settings in the same container holds the fleet's default Telegram target.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "kiv/directory_cache.h"

namespace kiv {

inline constexpr char kRecordClass[] = "msDS-App-Configuration";
inline constexpr wchar_t kRecordSettings[] = L"msDS-Settings";
inline constexpr wchar_t kRecordReference[] = L"msDS-ObjectReference";
inline constexpr wchar_t kRecordStep[] = L"msDS-Integer";
inline constexpr wchar_t kFleetSettingsName[] = L"Settings";
inline constexpr int kRecordVersion = 1;

// The container DN from settings, or the default under the domain's naming context.
std::wstring directory_container(const DirectorySettings& settings, const std::wstring& naming_context);

enum class RecordVerdict {
    usable,   // decides for the user
    revoked,  // held until enrolled again
    refused,  // speaks for another account (copied or moved): held
    damaged,  // not a record we can read: held
};
const char* record_verdict_name(RecordVerdict verdict);

struct DirectoryRecord {
    RecordVerdict verdict = RecordVerdict::damaged;
    // The row it stands for, as a per_user row of the configuration: login, user_id, group_id,
    // bot_token, totp_secret, verified. Only for a usable record.
    Json row;
    // Every msDS-Integer value read (normally one); the last step is the greatest.
    std::vector<long long> steps;
    std::string why;  // for the log when not usable; never holds a secret
};

// Checks one record read from the directory for the account (`sid`, "S-1-5-21-...") it is
// asked about. `settings_values` are msDS-Settings' values, `reference_sid` the objectSid of
// the object msDS-ObjectReference names (empty when it names none or none could be read).
DirectoryRecord check_record(const std::string& sid, const std::string& login,
                             const std::vector<std::string>& settings_values, const std::string& reference_sid,
                             const std::vector<std::string>& step_values);

// msDS-Settings for a user's record: the members of `row` that matter, and who enrolled when.
std::string record_settings_text(const std::string& sid, const Json& row, const std::string& enrolled_by,
                                 long long enrolled_at, bool revoked);

// msDS-Settings of CN=Settings for these defaults (bot_token, user_id, group_id).
std::string fleet_settings_text(const Json& defaults);

// The fleet's defaults (CN=Settings): the default_telegram members, or an empty object when
// the text is not a usable settings object.
Json fleet_defaults(const std::vector<std::string>& settings_values);

}  // namespace kiv
