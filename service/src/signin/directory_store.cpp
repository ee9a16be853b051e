#include "directory_store.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "config_store.h"
#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/detached_thread.h"
#include "kiv/directory_cache.h"
#include "kiv/identity.h"
#include "kiv/sign_in_budget.h"
#include "kiv/text.h"
#include "kiv/wine.h"
#include "service_log.h"

namespace kiv {

namespace {

// An entry on disk is written afresh at least this often while the directory answers, so
// that its age tells how long the host has been cut off, not when the record last changed.
constexpr std::int64_t kCacheRefreshSeconds = 3600;

// The result of one directory operation running on a thread of its own, waited for by
// whoever needs it, each at most a bound.
template <typename Result>
struct Flight {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> result;
    std::uint64_t started_ms = ::GetTickCount64();

    void finish(Result value) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(value);
        done.notify_all();
    }
    // nullopt when it took longer (it goes on, and what it learns it stores itself).
    std::optional<Result> wait(unsigned wait_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return result.has_value(); });
        return result;
    }
};

// Starts `work` into `flight`; false when no thread could be started.
template <typename Result, typename Work>
bool start_flight(const std::shared_ptr<Flight<Result>>& flight, Work work) {
    return start_detached_thread([flight, work = std::move(work)]() mutable { flight->finish(work()); });
}

// Runs `work` on a thread of its own and waits for it at most `wait_ms`.
template <typename Result, typename Work>
std::optional<Result> run_bounded(Work work, unsigned wait_ms) {
    auto flight = std::make_shared<Flight<Result>>();
    if (!start_flight<Result>(flight, std::move(work))) return std::nullopt;
    return flight->wait(wait_ms);
}

Json steps_json(const std::vector<long long>& steps) {
    Json array = Json::array();
    for (long long step : steps) array.array_value.emplace_back(step);
    return array;
}

// How long a record read decides without asking again. The benchmark's cold rows set it to 0
// under Wine (KIV_TESTONLY_DIRECTORY_MEMORY_SECONDS), so that every request reads the
// directory; on Windows it is always the minute.
std::int64_t memory_seconds() {
    static const std::int64_t seconds = [] {
        if (!running_under_wine()) return kDirectoryMemorySeconds;
        wchar_t value[16];
        const DWORD length = ::GetEnvironmentVariableW(L"KIV_TESTONLY_DIRECTORY_MEMORY_SECONDS", value, 16);
        if (length == 0 || length >= 16) return kDirectoryMemorySeconds;
        return static_cast<std::int64_t>(_wtoi(value));
    }();
    return seconds;
}

bool& unanswered_reference_slot() {
    static bool unanswered = false;
    return unanswered;
}
std::mutex& unanswered_reference_mutex() {
    static std::mutex mutex;
    return mutex;
}
bool unanswered_reference_read() {
    std::lock_guard<std::mutex> lock(unanswered_reference_mutex());
    return unanswered_reference_slot();
}

}  // namespace

TestOnlyScopedUnansweredReferenceRead::TestOnlyScopedUnansweredReferenceRead()
    : ScopedOverride(unanswered_reference_slot(), true, &unanswered_reference_mutex()) {}

const char* directory_source_name(DirectoryAnswer::Source source) {
    switch (source) {
        case DirectoryAnswer::Source::directory:
            return "directory";
        case DirectoryAnswer::Source::memory:
            return "memory";
        case DirectoryAnswer::Source::cache_file:
            return "cache file";
        case DirectoryAnswer::Source::none:
            break;
    }
    return "none";
}

struct DirectoryStore::State {
    explicit State(UnixClock c) : clock(std::move(c)) {}

    UnixClock clock;
    std::mutex mutex;
    struct Memo {
        DirectoryAnswer answer;
        std::string login;
        std::int64_t at = 0;
    };
    std::map<std::string, Memo> memory;
    // Idle connections by server choice ("" and the role), reused so that a read costs one
    // round trip, not a bind.
    std::multimap<std::wstring, std::unique_ptr<DirectoryConnection>> idle;
    std::map<std::wstring, std::wstring> naming_contexts;
    // What changes far less often than a record, and is read again after the minute whatever
    // the records do: the fleet's defaults per container, and per SID the reference last
    // found to name that SID's own object.
    struct Dated {
        Json defaults;
        std::int64_t at = 0;
    };
    std::map<std::wstring, Dated> fleet;
    std::map<std::string, std::pair<std::string, std::int64_t>> verified_references;
    bool fresh(std::int64_t at) const {
        const std::int64_t now = clock();
        return at <= now && now - at < kDirectoryMemorySeconds;
    }
    // The read in progress for each SID: requests that meet it wait for it rather than each
    // starting its own, so a domain controller that accepts and never answers holds one
    // thread per user, not one per sign-in. A read older than twice the bound is given up on.
    std::map<std::string, std::shared_ptr<Flight<DirectoryAnswer>>> reads;
    // Wine's stand-in for the account lookup, kept as long as a record is.
    std::map<std::string, std::pair<ResolvedAccount, std::int64_t>> resolved;
    std::mutex cache_mutex;  // after `mutex`, never around it
    bool cache_loaded = false;
    Json cache = Json::object();

    static std::wstring pool_key(const DirectoryServerChoice& choice) {
        return choice.server + (choice.role == DcRole::pdc ? L"|pdc" : L"|any");
    }

    // A connection kept for `choice`, or null: nothing is opened.
    std::unique_ptr<DirectoryConnection> take_idle(const DirectoryServerChoice& choice) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = idle.find(pool_key(choice));
        if (found == idle.end()) return nullptr;
        std::unique_ptr<DirectoryConnection> connection = std::move(found->second);
        idle.erase(found);
        return connection;
    }

    // With `open_new`, a new connection even when some are kept: those may all have been closed by
    // the server at once (its restart, its idle limit), as the one that just failed was.
    std::unique_ptr<DirectoryConnection> take(const DirectoryServerChoice& choice, DirectoryOutcome& outcome,
                                              bool open_new = false) {
        if (std::unique_ptr<DirectoryConnection> connection = open_new ? nullptr : take_idle(choice)) {
            outcome = DirectoryOutcome{DirectoryStatus::ok, 0, "pool"};
            return connection;
        }
        return DirectoryConnection::open(choice, kDirectoryWaitMs, outcome);
    }

    void give_back(const DirectoryServerChoice& choice, std::unique_ptr<DirectoryConnection> connection) {
        std::lock_guard<std::mutex> lock(mutex);
        // As many as requests arrive together (the pipe serves 64 at once); a bind costs
        // several round trips, a kept connection none.
        if (idle.count(pool_key(choice)) < 64) idle.emplace(pool_key(choice), std::move(connection));
    }

    // The container on this connection's server, asking the root DSE once per server.
    std::optional<std::wstring> container(const DirectorySettings& settings, DirectoryConnection& connection,
                                          DirectoryOutcome& outcome) {
        if (!settings.container.empty()) return utf8_to_wide(settings.container);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = naming_contexts.find(connection.server());
            if (found != naming_contexts.end()) return directory_container(settings, found->second);
        }
        std::wstring context;
        outcome = connection.default_naming_context(context);
        if (!outcome.ok()) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        naming_contexts[connection.server()] = context;
        return directory_container(settings, context);
    }

    void load_cache_locked() {
        if (cache_loaded) return;
        cache_loaded = true;
        LoadedConfig loaded = load_config_file(directory_cache_path());
        if (loaded.state == ConfigState::ok) {
            cache = std::move(loaded.config);
        } else if (loaded.exists()) {
            log_line("Directory", "cache file unusable, starting a new one: " + loaded.error);
        }
    }

    void store_on_disk(const DirectorySettings& settings, const std::string& sid, const std::string& login,
                       const DirectoryAnswer& answer) {
        if (settings.cache_days <= 0) return;
        Json entry = Json::object();
        entry["login"] = login;
        entry["verdict"] = answer.has_record ? record_verdict_name(answer.verdict) : "none";
        entry["row"] = answer.row.is_object() ? answer.row : Json::object();
        entry["steps"] = steps_json(answer.steps);
        entry["defaults"] = answer.defaults;
        const std::int64_t now = clock();
        std::lock_guard<std::mutex> lock(cache_mutex);
        load_cache_locked();
        Json& records = ensure_object_member(cache, "records");
        Json& stored = records[sid];
        const Json* at = stored.find("at");
        const bool fresh = at != nullptr && at->is_number() && now - at->number_value < kCacheRefreshSeconds &&
                           at->number_value <= now;
        if (fresh) {
            Json compared = stored;
            compared.object_value.erase("at");
            if (compared.dump() == entry.dump()) return;
        }
        entry["at"] = static_cast<long long>(now);
        stored = std::move(entry);
        cache["version"] = 1;
        std::string error;
        if (!save_sealed_document(directory_cache_path(), cache, error)) {
            log_line("Directory", "cache file not written: " + error);
        }
    }

    std::optional<CachedDirectoryRecord> from_disk(const DirectorySettings& settings, const std::string& sid) {
        if (settings.cache_days <= 0) return std::nullopt;
        std::lock_guard<std::mutex> lock(cache_mutex);
        load_cache_locked();
        return cached_directory_record(cache, sid, clock(), settings.cache_days);
    }

    void remember(const DirectorySettings& settings, const std::string& sid, const std::string& login,
                  const DirectoryAnswer& answer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            memory[sid] = Memo{answer, login, clock()};
        }
        store_on_disk(settings, sid, login, answer);
    }

    // One read of the directory for `sid`. With `kept` (a connection kept from an earlier
    // read) it runs on the asking thread and every step waits at most what is left until
    // `deadline_ms` (a GetTickCount64 value); without, on a worker thread, on a connection
    // from the pool or opened now, each step within the connection's own limit. A connection
    // that fails or runs out of time is dropped, never kept.
    DirectoryAnswer fetch(const DirectorySettings& settings, const std::string& sid, const std::string& login,
                          std::unique_ptr<DirectoryConnection> kept = nullptr, std::uint64_t deadline_ms = 0,
                          bool open_new = false) {
        DirectoryAnswer answer;
        const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::any};
        DirectoryOutcome outcome;
        std::unique_ptr<DirectoryConnection> connection = kept ? std::move(kept) : take(choice, outcome, open_new);
        if (!connection) {
            answer.why = outcome.text();
            return answer;
        }
        // The wait for the next step (0: the connection's own limit); nullopt when no time is left.
        const auto wait_ms = [deadline_ms]() -> std::optional<unsigned> {
            if (deadline_ms == 0) return 0u;
            const std::uint64_t now = ::GetTickCount64();
            if (now >= deadline_ms) return std::nullopt;
            return static_cast<unsigned>(deadline_ms - now);
        };
        const std::string out_of_time = "no answer within " + std::to_string(kDirectoryWaitMs) + " ms";
        const std::optional<std::wstring> container = this->container(settings, *connection, outcome);
        if (!container) {
            answer.why = outcome.text();
            return answer;
        }
        DirectoryObject record;
        std::optional<unsigned> wait = wait_ms();
        if (!wait) {
            answer.why = out_of_time;
            return answer;
        }
        outcome = connection->read(L"CN=" + utf8_to_wide(sid) + L"," + *container,
                                   {kRecordSettings, kRecordReference, kRecordStep}, record, false, *wait);
        if (!outcome.ok() && outcome.status != DirectoryStatus::no_such_object) {
            answer.why = outcome.text();
            return answer;
        }
        std::optional<Json> defaults;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = this->fleet.find(*container);
            if (found != this->fleet.end() && fresh(found->second.at)) defaults = found->second.defaults;
        }
        if (!defaults) {
            DirectoryObject fleet;
            wait = wait_ms();
            if (!wait) {
                answer.why = out_of_time;
                return answer;
            }
            const DirectoryOutcome fleet_read = connection->read(
                std::wstring(L"CN=") + kFleetSettingsName + L"," + *container, {kRecordSettings}, fleet, false, *wait);
            if (!fleet_read.ok() && fleet_read.status != DirectoryStatus::no_such_object) {
                answer.why = fleet_read.text();
                return answer;
            }
            defaults = fleet_defaults(fleet.values["msds-settings"]);
            std::lock_guard<std::mutex> lock(mutex);
            this->fleet[*container] = Dated{*defaults, clock()};
        }
        answer.defaults = std::move(*defaults);
        answer.known = true;
        answer.source = DirectoryAnswer::Source::directory;
        if (outcome.ok()) {
            answer.has_record = true;
            std::string reference_sid;
            if (const std::optional<std::string> reference = record.first("msds-objectreference")) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    const auto known = verified_references.find(sid);
                    if (known != verified_references.end() && known->second.first == *reference &&
                        fresh(known->second.second)) {
                        reference_sid = sid;
                    }
                }
                if (reference_sid.empty()) {
                    DirectoryObject referenced;
                    wait = wait_ms();
                    if (!wait) {
                        answer = DirectoryAnswer{};
                        answer.why = out_of_time;
                        return answer;
                    }
                    const DirectoryOutcome read =
                        unanswered_reference_read()
                            ? DirectoryOutcome{DirectoryStatus::unreachable, 0x55, "reference read"}
                            : connection->read(utf8_to_wide(*reference), {L"objectSid"}, referenced, false, *wait);
                    // Silence says nothing about whom the record speaks for: the last record read
                    // decides, as when the record itself went unanswered. Taking it for "refused"
                    // would hold the user, and write that into the cache file for the days the
                    // directory may stay away. A missing object or a refusal is an answer.
                    if (read.status == DirectoryStatus::unreachable) {
                        answer = DirectoryAnswer{};
                        answer.why = read.text();
                        return answer;
                    }
                    if (read.ok() && !referenced.binary["objectsid"].empty()) {
                        reference_sid = sid_text_from_binary(referenced.binary["objectsid"].front());
                    }
                    if (reference_sid == sid) {
                        std::lock_guard<std::mutex> lock(mutex);
                        verified_references[sid] = {*reference, clock()};
                    }
                }
            }
            DirectoryRecord checked =
                check_record(sid, login, record.values["msds-settings"], reference_sid, record.values["msds-integer"]);
            answer.verdict = checked.verdict;
            answer.row = std::move(checked.row);
            answer.steps = std::move(checked.steps);
            answer.why = std::move(checked.why);
        }
        give_back(choice, std::move(connection));
        remember(settings, sid, login, answer);
        return answer;
    }

    DirectoryOutcome swap(const DirectorySettings& settings, const std::string& sid,
                          const std::vector<long long>& read_steps, long long step) {
        const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::pdc};
        DirectoryOutcome outcome;
        std::unique_ptr<DirectoryConnection> connection = take(choice, outcome);
        if (!connection) return outcome;
        const std::optional<std::wstring> container = this->container(settings, *connection, outcome);
        if (!container) return outcome;
        const std::wstring dn = L"CN=" + utf8_to_wide(sid) + L"," + *container;
        outcome = connection->swap_integer(dn, kRecordStep, read_steps, step);
        if (outcome.status == DirectoryStatus::conflict) {
            // What we read may be up to a minute old: another host may have spent an older
            // code since. Only a step at or below the one stored now was really used before.
            DirectoryObject current;
            const DirectoryOutcome read = connection->read(dn, {kRecordStep}, current);
            std::vector<long long> now_stored;
            bool newer = read.ok();
            for (const std::string& text : current.values["msds-integer"]) {
                const long long value = std::strtoll(text.c_str(), nullptr, 10);
                now_stored.push_back(value);
                if (value >= step) newer = false;
            }
            if (newer) outcome = connection->swap_integer(dn, kRecordStep, now_stored, step);
        }
        if (outcome.status == DirectoryStatus::unreachable) return outcome;
        give_back(choice, std::move(connection));
        if (outcome.ok()) {
            DirectoryAnswer updated;
            std::string login;
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto memo = memory.find(sid);
                if (memo != memory.end()) {
                    memo->second.answer.steps = {step};
                    updated = memo->second.answer;
                    login = memo->second.login;
                    found = true;
                }
            }
            if (found) store_on_disk(settings, sid, login, updated);
        }
        return outcome;
    }
};

DirectoryStore::DirectoryStore(UnixClock clock) : state_(std::make_shared<State>(std::move(clock))) {}
DirectoryStore::~DirectoryStore() = default;

DirectoryAnswer DirectoryStore::lookup(const DirectorySettings& settings, const std::string& sid,
                                       const std::string& login) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto memo = state_->memory.find(sid);
        const std::int64_t now = state_->clock();
        if (memo != state_->memory.end() && memo->second.at <= now && now - memo->second.at < memory_seconds()) {
            DirectoryAnswer answer = memo->second.answer;
            answer.source = DirectoryAnswer::Source::memory;
            return answer;
        }
    }
    const std::uint64_t deadline_ms = ::GetTickCount64() + kDirectoryWaitMs;
    std::shared_ptr<State> state = state_;
    std::shared_ptr<Flight<DirectoryAnswer>> flight;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::shared_ptr<Flight<DirectoryAnswer>>& slot = state_->reads[sid];
        if (!slot || ::GetTickCount64() - slot->started_ms > 2ull * kDirectoryWaitMs) {
            slot = std::make_shared<Flight<DirectoryAnswer>>();
            start = true;
        }
        flight = slot;
    }
    // The read is over: whoever waits for it has its answer, and the next request reads anew.
    const auto land = [state, sid](const std::shared_ptr<Flight<DirectoryAnswer>>& landed, DirectoryAnswer answer) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto slot = state->reads.find(sid);
            if (slot != state->reads.end() && slot->second == landed) state->reads.erase(slot);
        }
        landed->finish(std::move(answer));
    };
    bool landed = false;
    bool kept_failed = false;
    if (start) {
        // With a connection kept from an earlier read, the read is made here: it costs one round
        // trip, not a thread's start and the wake-ups on either side of it.
        const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::any};
        if (std::unique_ptr<DirectoryConnection> kept = state_->take_idle(choice)) {
            DirectoryAnswer answer = state_->fetch(settings, sid, login, std::move(kept), deadline_ms);
            // A kept connection the server has closed since (a restart, its idle limit) fails at
            // once: a fresh one is opened below, as when none is kept.
            if (answer.known || ::GetTickCount64() >= deadline_ms) {
                land(flight, std::move(answer));
                landed = true;
            } else {
                kept_failed = true;
            }
        }
    }
    if (start && !landed) {
        const bool started = start_detached_thread([land, state, flight, settings, sid, login, kept_failed] {
            land(flight, state->fetch(settings, sid, login, nullptr, 0, kept_failed));
        });
        if (!started) {
            DirectoryAnswer none;
            none.why = "no thread for the directory read";
            land(flight, std::move(none));
        }
    }
    const std::uint64_t now_ms = ::GetTickCount64();
    std::optional<DirectoryAnswer> fetched =
        flight->wait(now_ms < deadline_ms ? static_cast<unsigned>(deadline_ms - now_ms) : 0u);
    if (fetched && fetched->known) return std::move(*fetched);

    DirectoryAnswer offline;
    offline.why = fetched ? fetched->why : "no answer within " + std::to_string(kDirectoryWaitMs) + " ms";
    const std::optional<CachedDirectoryRecord> cached = state_->from_disk(settings, sid);
    if (!cached) return offline;
    offline.known = true;
    offline.source = DirectoryAnswer::Source::cache_file;
    offline.has_record = cached->verdict != "none";
    offline.verdict = cached->verdict == "usable"    ? RecordVerdict::usable
                      : cached->verdict == "revoked" ? RecordVerdict::revoked
                      : cached->verdict == "refused" ? RecordVerdict::refused
                                                     : RecordVerdict::damaged;
    offline.row = cached->row;
    offline.steps = cached->steps;
    offline.defaults = cached->defaults;
    return offline;
}

std::optional<std::string> DirectoryStore::cached_sid(const DirectorySettings& settings, const std::string& login) {
    if (settings.cache_days <= 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->cache_mutex);
    state_->load_cache_locked();
    std::string sid = cached_directory_sid(state_->cache, login);
    if (sid.empty()) return std::nullopt;
    return sid;
}

DirectoryOutcome DirectoryStore::spend_step(const DirectorySettings& settings, const std::string& sid,
                                            const std::vector<long long>& read_steps, long long step) {
    std::shared_ptr<State> state = state_;
    std::optional<DirectoryOutcome> swapped = run_bounded<DirectoryOutcome>(
        [state, settings, sid, read_steps, step] { return state->swap(settings, sid, read_steps, step); },
        kDirectoryWaitMs);
    if (swapped) return *swapped;
    return DirectoryOutcome{DirectoryStatus::unreachable, 0, "wait"};
}

std::optional<ResolvedAccount> DirectoryStore::resolve_under_wine(const DirectorySettings& settings,
                                                                  const std::string& typed) {
    if (!running_under_wine()) return std::nullopt;
    const std::wstring wide = utf8_to_wide(typed);
    const std::size_t slash = wide.find(L'\\');
    if (slash == std::wstring::npos || slash == 0 || slash + 1 == wide.size()) return std::nullopt;
    const std::wstring domain = wide.substr(0, slash);
    const std::wstring name = wide.substr(slash + 1);
    if (is_local_account_domain(domain)) return std::nullopt;
    const std::string key = normalize_identity(typed);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto found = state_->resolved.find(key);
        const std::int64_t now = state_->clock();
        // Windows' own lookup is cached by the machine too; the benchmark's cold rows measure
        // record reads, not this stand-in.
        if (found != state_->resolved.end() && found->second.second <= now &&
            now - found->second.second < kDirectoryMemorySeconds) {
            return found->second.first;
        }
    }
    std::shared_ptr<State> state = state_;
    std::optional<ResolvedAccount> account =
        run_bounded<std::optional<ResolvedAccount>>(
            [state, settings, domain, name]() -> std::optional<ResolvedAccount> {
                const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::any};
                DirectoryOutcome outcome;
                std::unique_ptr<DirectoryConnection> connection = state->take(choice, outcome);
                if (!connection) return std::nullopt;
                std::wstring context;
                if (!connection->default_naming_context(context).ok()) return std::nullopt;
                std::wstring dn;
                DirectoryObject user;
                const DirectoryOutcome found = connection->find_one(
                    context, L"(&(objectClass=user)(sAMAccountName=" + ldap_filter_value(name) + L"))",
                    {L"objectSid", L"sAMAccountName"}, dn, user);
                state->give_back(choice, std::move(connection));
                if (!found.ok() || user.binary["objectsid"].empty()) return std::nullopt;
                const std::string sid = sid_text_from_binary(user.binary["objectsid"].front());
                if (sid.empty()) return std::nullopt;
                return ResolvedAccount{domain, utf8_to_wide(user.first("samaccountname").value_or(wide_to_utf8(name))),
                                       utf8_to_wide(sid)};
            },
            kDirectoryWaitMs)
            .value_or(std::nullopt);
    if (account) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->resolved[key] = {*account, state_->clock()};
    }
    return account;
}

}  // namespace kiv
