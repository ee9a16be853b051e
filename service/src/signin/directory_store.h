// The records of directory mode as sign-in decisions get them: from memory for a minute,
// else from the directory within kDirectoryWaitMs, else from the cache file on disk. Every
// record read from the directory is written to that file, for this service on a day the
// directory is away and for the logon tile's fallback while the service is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "kiv/directory_client.h"
#include "kiv/directory_record.h"
#include "json.h"
#include "kiv/account_lookup.h"
#include "kiv/scoped_override.h"

namespace kiv {

// How long a record read from the directory decides without asking again: a record
// disabled in the directory stops deciding on every host this long after replication.
inline constexpr std::int64_t kDirectoryMemorySeconds = 60;

struct DirectoryAnswer {
    enum class Source { directory, memory, cache_file, none };
    Source source = Source::none;
    // false: no record of any kind was at hand (directory away, nothing cached).
    bool known = false;
    // The directory (now or within the minute) has a record for the SID.
    bool has_record = false;
    RecordVerdict verdict = RecordVerdict::damaged;
    Json row;  // the per_user row of a usable record
    std::vector<long long> steps;
    Json defaults = Json::object();  // the fleet's default Telegram target
    std::string why;                 // for the log: why a record holds, or why the directory was not asked
};
const char* directory_source_name(DirectoryAnswer::Source source);

// A domain controller that answers the record's read but not the read of the account the
// record names (a time-out, a connection lost in between): that one read answers
// "unreachable" without being sent. Only tests make one.
class TestOnlyScopedUnansweredReferenceRead : public ScopedOverride<bool> {
public:
    TestOnlyScopedUnansweredReferenceRead();
};

class DirectoryStore {
public:
    explicit DirectoryStore(UnixClock clock);
    ~DirectoryStore();
    DirectoryStore(const DirectoryStore&) = delete;
    DirectoryStore& operator=(const DirectoryStore&) = delete;

    // The record of the account `sid` (login: DOMAIN\name, the row's login).
    DirectoryAnswer lookup(const DirectorySettings& settings, const std::string& sid, const std::string& login);

    // Spends authenticator step `step` of `sid` across the fleet: one compare-and-swap on the
    // PDC emulator over the steps read (`read_steps`). ok: this host was first; conflict:
    // another was; unreachable: the directory did not answer in time.
    DirectoryOutcome spend_step(const DirectorySettings& settings, const std::string& sid,
                                const std::vector<long long>& read_steps, long long step);

    // The SID of the cached record last read for `login` (DOMAIN\name): a name that cannot
    // be resolved while the domain is away still finds the record it had, and is held by it,
    // instead of passing as a name without a row.
    std::optional<std::string> cached_sid(const DirectorySettings& settings, const std::string& login);

    // Under Wine, where LookupAccountNameW knows no domain: DOMAIN\name found by its
    // sAMAccountName in the directory. nullopt on Windows, for other names, or on any failure.
    std::optional<ResolvedAccount> resolve_under_wine(const DirectorySettings& settings, const std::string& typed);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kiv
