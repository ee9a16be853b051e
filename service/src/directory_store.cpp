/*
 * Tells callers what the directory holds for an account SID and records a spent step there, backed
 * by a short-lived memory and a cache file on disk. A lookup tries the memory, then the directory,
 * then the file, and a successful read refreshes both copies. Work that talks to a server goes
 * through run_bounded on a worker thread, and that worker shares ownership of State because it may
 * outlast the caller. `mutex` guards the memory, the idle connections and the naming contexts,
 * `cache_mutex` the cached document, and the two are not held together. Reads accept any domain
 * controller, while a step is swapped on a connection chosen with the pdc role.
 */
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
#include "log.h"

namespace kiv {

namespace {

// An entry on disk is written afresh at least this often while the directory answers, so
// that its age tells how long the host has been cut off, not when the record last changed.
constexpr std::int64_t kCacheRefreshSeconds = 3600;

// Runs `work` on a thread of its own and waits for it at most `wait_ms`. nullopt when it took
// longer (it goes on and its result is dropped; what it learnt it stores itself) or no thread
// could be started.
template <typename Result, typename Work>
std::optional<Result> run_bounded(Work work, unsigned wait_ms) {
    // Owned jointly by the waiter and the worker, so a worker that finishes after the wait has
    // ended still has a valid place to put its result.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    const bool started = start_detached_thread([shared, work = std::move(work)]() mutable {
        // The work runs before the lock is taken. Holding the mutex here would keep the waiter
        // from waking at its time limit.
        Result result = work();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    });
    if (!started) return std::nullopt;
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate is tested before the first wait, so a result stored before this line is
    // reached is not missed, and a spurious wake-up does not end the wait early. On a timeout
    // `result` is still empty, and that empty optional is what the caller gets.
    shared->done.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return shared->result.has_value(); });
    return std::move(shared->result);
}

Json steps_json(const std::vector<long long>& steps) {
    Json array = Json::array();
    for (long long step : steps) array.array_value.emplace_back(step);
    return array;
}

// An LDAP filter value with its special characters escaped (RFC 4515).
std::wstring filter_value(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'*' || c == L'(' || c == L')' || c == L'\\' || c == 0) {
            // Room for a backslash, two hex digits and the terminator. The characters escaped here
            // are all below 0x80, so two digits are enough: `a*b` becomes `a\2ab`.
            wchar_t hex[4];
            swprintf(hex, 4, L"\\%02x", static_cast<unsigned>(c));
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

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

// Held by shared_ptr so that workers can keep it alive. Methods that lock take the mutex
// themselves, except load_cache_locked, whose caller must already hold `cache_mutex`.
struct DirectoryStore::State {
    explicit State(UnixClock c) : clock(std::move(c)) {}

    UnixClock clock;
    std::mutex mutex;
    struct Memo {
        DirectoryAnswer answer;
        std::string login;
        // Clock reading in seconds when the answer was remembered; lookup measures the memo's age
        // from it.
        std::int64_t at = 0;
    };
    // Last answer read from the directory, by SID. Answers that there is no record are kept too,
    // so they also spare a round trip.
    std::map<std::string, Memo> memory;
    // Idle connections by server choice ("" and the role), reused so that a read costs one
    // round trip, not a bind.
    std::multimap<std::wstring, std::unique_ptr<DirectoryConnection>> idle;
    // Default naming context by server name as the connection reports it; filled only when no
    // container is configured.
    std::map<std::wstring, std::wstring> naming_contexts;
    std::mutex cache_mutex;  // after `mutex`, never around it
    bool cache_loaded = false;
    Json cache = Json::object();

    // Keeps connections for the two roles apart, so a step is not swapped over one opened for
    // reading. Server `dc1` gives `dc1|any` or `dc1|pdc`; an empty server gives `|any` or `|pdc`.
    static std::wstring pool_key(const DirectoryServerChoice& choice) {
        return choice.server + (choice.role == DcRole::pdc ? L"|pdc" : L"|any");
    }

    // The connection leaves the pool while it is in use, so one thread at a time owns it. The
    // caller hands it back with give_back or lets it close by dropping it. Opening happens outside
    // the lock, because a slow server would otherwise hold up every lookup, even those the memory
    // can answer.
    std::unique_ptr<DirectoryConnection> take(const DirectoryServerChoice& choice, DirectoryOutcome& outcome) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = idle.find(pool_key(choice));
            if (found != idle.end()) {
                std::unique_ptr<DirectoryConnection> connection = std::move(found->second);
                idle.erase(found);
                outcome = DirectoryOutcome{DirectoryStatus::ok, 0, "pool"};
                return connection;
            }
        }
        return DirectoryConnection::open(choice, kDirectoryWaitMs, outcome);
    }

    void give_back(const DirectoryServerChoice& choice, std::unique_ptr<DirectoryConnection> connection) {
        std::lock_guard<std::mutex> lock(mutex);
        // A few are enough for the requests that arrive together; more would only hold sockets.
        if (idle.count(pool_key(choice)) < 8) idle.emplace(pool_key(choice), std::move(connection));
    }

    // The container on this connection's server, asking the root DSE once per server.
    std::optional<std::wstring> container(const DirectorySettings& settings, DirectoryConnection& connection,
                                          DirectoryOutcome& outcome) {
        // A configured container is used as it stands: no server is asked and `outcome` is left
        // untouched.
        if (!settings.container.empty()) return utf8_to_wide(settings.container);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = naming_contexts.find(connection.server());
            if (found != naming_contexts.end()) return directory_container(settings, found->second);
        }
        std::wstring context;
        // Asked without holding the lock, as this is a round trip. Two threads may both ask the
        // same server, and the later one simply overwrites the entry. A failure is not stored, so
        // the next call asks again.
        outcome = connection.default_naming_context(context);
        if (!outcome.ok()) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        naming_contexts[connection.server()] = context;
        return directory_container(settings, context);
    }

    // The flag is set before the load, so the file is read at most once per State even if it
    // proves unusable. `cache` then stays an empty object, and the next successful save replaces
    // the file. A file that does not exist is not logged.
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

    // Replaces the entry for `sid` and writes the whole document, unless the stored entry says the
    // same and is recent enough. With `cache_days` at zero or below nothing is kept on disk.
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
        // An entry written at 10000 is fresh until 13599 and due again at 13600. A time in the
        // future, as after the clock was set back, does not count as fresh, so the entry is
        // rewritten with a valid time.
        const bool fresh = at != nullptr && at->is_number() && now - at->number_value < kCacheRefreshSeconds &&
                           at->number_value <= now;
        if (fresh) {
            // `entry` has no "at" yet, so it is taken out of the copy as well; otherwise the two
            // texts would always differ and every read would write the file.
            Json compared = stored;
            compared.object_value.erase("at");
            if (compared.dump() == entry.dump()) return;
        }
        entry["at"] = static_cast<long long>(now);
        // The copy in memory changes before the file does, so from_disk and cached_sid see the new
        // entry even when the write fails; the failure is only logged.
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

    // The lock on `mutex` ends before the disk is touched. That keeps the lock order and spares
    // other lookups the wait for a file write.
    void remember(const DirectorySettings& settings, const std::string& sid, const std::string& login,
                  const DirectoryAnswer& answer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            memory[sid] = Memo{answer, login, clock()};
        }
        store_on_disk(settings, sid, login, answer);
    }

    // One read of the directory for `sid`, on a worker thread.
    DirectoryAnswer fetch(const DirectorySettings& settings, const std::string& sid, const std::string& login) {
        DirectoryAnswer answer;
        const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::any};
        DirectoryOutcome outcome;
        std::unique_ptr<DirectoryConnection> connection = take(choice, outcome);
        // On this and the other early returns only `why` is filled in and `known` is not set,
        // which sends lookup to the cache file. The connection is dropped rather than pooled,
        // since it may be the cause of the failure.
        if (!connection) {
            answer.why = outcome.text();
            return answer;
        }
        const std::optional<std::wstring> container = this->container(settings, *connection, outcome);
        if (!container) {
            answer.why = outcome.text();
            return answer;
        }
        DirectoryObject record;
        outcome = connection->read(L"CN=" + utf8_to_wide(sid) + L"," + *container,
                                   {kRecordSettings, kRecordReference, kRecordStep}, record);
        // A missing object is a real answer, "this account has no record", and is remembered like
        // any other. Only other failures end the read.
        if (!outcome.ok() && outcome.status != DirectoryStatus::no_such_object) {
            answer.why = outcome.text();
            return answer;
        }
        DirectoryObject fleet;
        // Kept in its own variable because `outcome` must still tell below whether the account's
        // record exists. A missing fleet object is accepted and gives fleet_defaults an empty
        // list; any other failure fails the whole lookup, so no answer is remembered without its
        // defaults being settled.
        const DirectoryOutcome fleet_read =
            connection->read(std::wstring(L"CN=") + kFleetSettingsName + L"," + *container, {kRecordSettings}, fleet);
        if (!fleet_read.ok() && fleet_read.status != DirectoryStatus::no_such_object) {
            answer.why = fleet_read.text();
            return answer;
        }
        answer.defaults = fleet_defaults(fleet.values["msds-settings"]);
        answer.known = true;
        answer.source = DirectoryAnswer::Source::directory;
        if (outcome.ok()) {
            answer.has_record = true;
            std::string reference_sid;
            // The record refers to its account by distinguished name. The SID is read from that
            // account so that check_record can hold it against the one asked for; if the read
            // fails, the text stays empty and check_record judges it so.
            if (const std::optional<std::string> reference = record.first("msds-objectreference")) {
                DirectoryObject referenced;
                const DirectoryOutcome read = connection->read(utf8_to_wide(*reference), {L"objectSid"}, referenced);
                if (read.ok() && !referenced.binary["objectsid"].empty()) {
                    reference_sid = sid_text_from_binary(referenced.binary["objectsid"].front());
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
        // Reached also when the caller has stopped waiting, so a late answer still serves the next
        // lookup.
        remember(settings, sid, login, answer);
        return answer;
    }

    // Replaces the stored step only if the directory still holds the values the caller read, so
    // two hosts cannot both spend the same step. A conflict is looked into once and may lead to a
    // second swap.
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
            // With step 105 and 103 now stored, the swap is tried again against 103. If 105 or 106
            // is stored, the step is used up and the conflict stands. A failed read also leaves
            // the conflict standing.
            bool newer = read.ok();
            for (const std::string& text : current.values["msds-integer"]) {
                const long long value = std::strtoll(text.c_str(), nullptr, 10);
                now_stored.push_back(value);
                if (value >= step) newer = false;
            }
            // Expects exactly the values just read, so a change by another host in between gives a
            // conflict again; there is no third try.
            if (newer) outcome = connection->swap_integer(dn, kRecordStep, now_stored, step);
        }
        // A connection that lost its server is dropped here, so that the pool does not hand it to
        // a later request.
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
                    // Without this a lookup answered from memory would still return the old steps
                    // after the code was spent. `at` stays as it was, so spending a step does not
                    // lengthen the memo's life.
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
// Does not wait for workers still running; each holds its own share of State, which goes when the
// last of them ends.
DirectoryStore::~DirectoryStore() = default;

DirectoryAnswer DirectoryStore::lookup(const DirectorySettings& settings, const std::string& sid,
                                       const std::string& login) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto memo = state_->memory.find(sid);
        const std::int64_t now = state_->clock();
        // A memo dated after `now` is passed over, so a clock set back cannot keep an old answer
        // alive.
        if (memo != state_->memory.end() && memo->second.at <= now && now - memo->second.at < kDirectoryMemorySeconds) {
            DirectoryAnswer answer = memo->second.answer;
            answer.source = DirectoryAnswer::Source::memory;
            return answer;
        }
    }
    std::shared_ptr<State> state = state_;
    // Everything is captured by value, because the worker may still run after this call has
    // returned and its arguments are gone.
    std::optional<DirectoryAnswer> fetched = run_bounded<DirectoryAnswer>(
        [state, settings, sid, login] { return state->fetch(settings, sid, login); }, kDirectoryWaitMs);
    if (fetched && fetched->known) return std::move(*fetched);

    DirectoryAnswer offline;
    // The reason the directory gave no answer stays in `why` even when the cache file supplies the
    // rest.
    offline.why = fetched ? fetched->why : "no answer within " + std::to_string(kDirectoryWaitMs) + " ms";
    const std::optional<CachedDirectoryRecord> cached = state_->from_disk(settings, sid);
    if (!cached) return offline;
    offline.known = true;
    offline.source = DirectoryAnswer::Source::cache_file;
    offline.has_record = cached->verdict != "none";
    // An unknown verdict name becomes damaged, never usable. "none" ends up there too, so the
    // verdict means something only when `has_record` is true.
    offline.verdict = cached->verdict == "usable"    ? RecordVerdict::usable
                      : cached->verdict == "revoked" ? RecordVerdict::revoked
                      : cached->verdict == "refused" ? RecordVerdict::refused
                                                     : RecordVerdict::damaged;
    offline.row = cached->row;
    offline.steps = cached->steps;
    offline.defaults = cached->defaults;
    return offline;
}

// Finds the SID for a login without asking the directory, by comparing normalized names entry by
// entry. An entry's age is not looked at here; lookup's own path through from_disk passes the
// allowed days.
std::optional<std::string> DirectoryStore::cached_sid(const DirectorySettings& settings, const std::string& login) {
    if (settings.cache_days <= 0) return std::nullopt;
    const std::string wanted = normalize_identity(login);
    // An entry without a login reads as "", so an empty name must not get as far as the
    // comparison.
    if (wanted.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->cache_mutex);
    state_->load_cache_locked();
    for (const auto& [sid, entry] : object_member_or_empty(state_->cache, "records").object_value) {
        if (normalize_identity(json_string(entry, "login", "")) == wanted) return sid;
    }
    return std::nullopt;
}

DirectoryOutcome DirectoryStore::spend_step(const DirectorySettings& settings, const std::string& sid,
                                            const std::vector<long long>& read_steps, long long step) {
    std::shared_ptr<State> state = state_;
    std::optional<DirectoryOutcome> swapped = run_bounded<DirectoryOutcome>(
        [state, settings, sid, read_steps, step] { return state->swap(settings, sid, read_steps, step); },
        kDirectoryWaitMs);
    if (swapped) return *swapped;
    // The worker may still complete the swap after the wait, so this outcome means "not
    // confirmed", not "step unspent".
    return DirectoryOutcome{DirectoryStatus::unreachable, 0, "wait"};
}

std::optional<ResolvedAccount> DirectoryStore::resolve_under_wine(const DirectorySettings& settings,
                                                                  const std::string& typed) {
    if (!running_under_wine()) return std::nullopt;
    const std::wstring wide = utf8_to_wide(typed);
    const std::size_t slash = wide.find(L'\\');
    // Both parts must be present: `CORP\bob` gives CORP and bob, while `bob`, `\bob` and `CORP\`
    // are left unresolved.
    if (slash == std::wstring::npos || slash == 0 || slash + 1 == wide.size()) return std::nullopt;
    const std::wstring domain = wide.substr(0, slash);
    const std::wstring name = wide.substr(slash + 1);
    if (is_local_account_domain(domain)) return std::nullopt;
    std::shared_ptr<State> state = state_;
    // The outer optional is empty on a timeout, the inner one when no account was found; value_or
    // folds both into one nullopt.
    return run_bounded<std::optional<ResolvedAccount>>(
               [state, settings, domain, name]() -> std::optional<ResolvedAccount> {
                   const DirectoryServerChoice choice{utf8_to_wide(settings.server), DcRole::any};
                   DirectoryOutcome outcome;
                   std::unique_ptr<DirectoryConnection> connection = state->take(choice, outcome);
                   if (!connection) return std::nullopt;
                   std::wstring context;
                   // The search starts at the server's default naming context, not at the
                   // configured container, which is where the records are read from.
                   if (!connection->default_naming_context(context).ok()) return std::nullopt;
                   std::wstring dn;
                   DirectoryObject user;
                   const DirectoryOutcome found = connection->find_one(
                       context, L"(&(objectClass=user)(sAMAccountName=" + filter_value(name) + L"))",
                       {L"objectSid", L"sAMAccountName"}, dn, user);
                   state->give_back(choice, std::move(connection));
                   if (!found.ok() || user.binary["objectsid"].empty()) return std::nullopt;
                   const std::string sid = sid_text_from_binary(user.binary["objectsid"].front());
                   if (sid.empty()) return std::nullopt;
                   // Takes the account name as the directory spells it, or as typed if the
                   // attribute is absent; the domain stays as typed.
                   return ResolvedAccount{domain,
                                          utf8_to_wide(user.first("samaccountname").value_or(wide_to_utf8(name))),
                                          utf8_to_wide(sid)};
               },
               kDirectoryWaitMs)
        .value_or(std::nullopt);
}

}  // namespace kiv
