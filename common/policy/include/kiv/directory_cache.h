// Directory mode's view for one decision, shared by the service and the logon tile's
// fallback: the record of a domain account (read from Active Directory by the service, or
// from the cache file the service keeps of every record it used) stands in for the user's
// row of the configuration, and the usual policy decides. The tile never talks to the
// directory; it reads the cache file as it reads the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace kiv {

struct SignInSubject;
class PolicyIndex;

// The directory switches as the configuration (with the machine policy over it) gives them.
struct DirectorySettings {
    bool mode = false;
    std::string container;  // empty: CN=KivRdp,CN=Program Data,<defaultNamingContext>
    std::string server;     // empty: the locator
    int cache_days = 7;     // held to kDirectoryCacheDays (kiv/setting_ranges.h)
};
DirectorySettings directory_settings(const Json& config);

// The cache file: beside the configuration (the install folder), sealed and protected as it
// is, so load_config_file reads it. Its document:
//   {"version":1,"records":{"<SID>":{"at":<unix seconds>,"verdict":"usable"|"revoked"|
//    "refused"|"damaged"|"none","row":{...},"steps":[...],"defaults":{...}}}}
std::wstring directory_cache_path();

struct CachedDirectoryRecord {
    std::string verdict;  // as written; "none": the directory had no record for the SID
    Json row;             // a per_user row (usable only)
    std::vector<long long> steps;
    Json defaults;  // the fleet's default_telegram at the time
    std::int64_t at = 0;
};

// The entry for `sid` when it is there and no older than `cache_days` (at `now`).
std::optional<CachedDirectoryRecord> cached_directory_record(const Json& cache, const std::string& sid,
                                                             std::int64_t now, int cache_days);

// The SID of the entry cached for `login` (DOMAIN\name, compared as normalize_identity
// does); empty when there is none.
std::string cached_directory_sid(const Json& cache, const std::string& login);

// The document one decision for a directory user is made from: the configuration with its
// rows replaced by `row` alone, keyed by the account's SID (none when `row` is null), the default Telegram target by
// the fleet's `defaults`, and a verified row on the enabled list, as an administrator's save puts every verified row of
// the file there.
Json directory_decision_document(const Json& config, const std::string& sid, const Json* row, const Json& defaults);

// Whether `domain` (an account's domain as resolution gives it) is this computer's own: such
// accounts keep their rows in the local file also in directory mode.
bool is_local_account_domain(const std::wstring& domain);

// DOMAIN\name of a domain other than this computer, or name@domain: a name that, resolving
// to no account in directory mode, may belong to a domain that is away.
bool names_other_domain(const std::string& user);

// The logon tile's decision in directory mode, from the cache file's document (`cache`)
// alone. nullopt: the configuration decides (directory mode off, a local account, a name of
// no domain); otherwise the document to decide from, or the user is held.
struct OfflineDirectoryView {
    bool held = false;  // no usable cached record: the user is held
    // Held for want of any record (fail_closed decides, as with the service away), not by a
    // record that is revoked, copied or damaged (always held).
    bool for_want_of_record = false;
    Json document;    // the decision document when not held
    std::string why;  // for the log
};
// `index` is the configuration's (with the machine policy over it).
std::optional<OfflineDirectoryView> offline_directory_view(const PolicyIndex& index, const Json& cache,
                                                           const SignInSubject& subject, std::int64_t now);

}  // namespace kiv
