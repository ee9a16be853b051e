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

// The document one decision for a directory user is made from: the configuration with its
// rows replaced by `row` alone (none when `row` is null), the default Telegram target by the
// fleet's `defaults`, and a verified row on the enabled list, as an administrator's save puts
// every verified row of the file there.
Json directory_decision_document(const Json& config, const Json* row, const Json& defaults);

// Whether `domain` (an account's domain as resolution gives it) is this computer's own: such
// accounts keep their rows in the local file also in directory mode.
bool is_local_account_domain(const std::wstring& domain);

}  // namespace kiv
