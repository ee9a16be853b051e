#include "kiv/config_cache.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kiv/config_document.h"
#include "kiv/event_log.h"
#include "kiv/machine_policy.h"
#include "kiv/secret.h"
#include "kiv/text.h"

namespace kiv {
namespace {

constexpr std::size_t kReadBuffers = 4;

// What the file holds in the clear: everything but an envelope, whose DPAPI blob is no
// secret without this machine. Wiping megabytes of ciphertext on every request would cost
// more than reading them.
bool is_plain_text(const std::string& bytes) { return !is_config_envelope(config_text_of(bytes)); }

void wipe_plain(std::string& bytes) {
    if (is_plain_text(bytes)) wipe(bytes);
}

void wipe_strings(Json& value) {
    wipe(value.string_value);
    for (Json& item : value.array_value) wipe_strings(item);
    for (auto& member : value.object_value) wipe_strings(member.second);
}

bool same_json(const Json& a, const Json& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Json::Kind::Null:
            return true;
        case Json::Kind::Bool:
            return a.bool_value == b.bool_value;
        case Json::Kind::Number:
            return a.number_value == b.number_value;
        case Json::Kind::String:
            return a.string_value == b.string_value;
        case Json::Kind::Array:
            return std::equal(a.array_value.begin(), a.array_value.end(), b.array_value.begin(), b.array_value.end(),
                              same_json);
        case Json::Kind::Object:
            return std::equal(
                a.object_value.begin(), a.object_value.end(), b.object_value.begin(), b.object_value.end(),
                [](const auto& x, const auto& y) { return x.first == y.first && same_json(x.second, y.second); });
    }
    return false;
}

// Wiping and freeing a large document takes longer than deciding from it, and whoever lets
// go of a snapshot last (often the save that has just replaced it) would pay for that before
// answering. One thread, started on first use, destroys them instead. It is never stopped:
// it waits until the process ends.
class SnapshotReaper {
public:
    static void retire(const ConfigSnapshot* snapshot) { instance().push(snapshot); }

private:
    static SnapshotReaper& instance() {
        static SnapshotReaper* reaper = new SnapshotReaper;  // never destroyed, as its thread
        return *reaper;
    }

    SnapshotReaper() {
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Without the thread each snapshot goes where it is let go of, as before.
        }
    }

    void push(const ConfigSnapshot* snapshot) {
        if (!running_) {
            delete snapshot;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(snapshot);
        }
        ready_.notify_one();
    }

    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            const ConfigSnapshot* snapshot = queue_.front();
            queue_.pop_front();
            lock.unlock();
            delete snapshot;
        }
    }

    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<const ConfigSnapshot*> queue_;
};

void destroy_here(const ConfigSnapshot* snapshot) { delete snapshot; }

template <typename... Parts>
std::shared_ptr<const ConfigSnapshot> make_snapshot(SnapshotRelease release, Parts&&... parts) {
    return std::shared_ptr<const ConfigSnapshot>(
        new ConfigSnapshot(std::forward<Parts>(parts)...),
        release == SnapshotRelease::background_thread ? SnapshotReaper::retire : destroy_here);
}

}  // namespace

// The key is the path and the file's bytes themselves: compared whole, they decide a hit
// exactly and cost a fraction of hashing them. A hand-written plain file holds secrets in
// these bytes, so they are wiped with the entry.
struct ConfigCache::Entry {
    std::wstring path;
    std::string bytes;
    ConfigState state = ConfigState::ok;
    std::shared_ptr<const ConfigSnapshot> snapshot;

    // The machine policy the document was built with: a changed policy rebuilds it.
    MachinePolicy policy;

    ~Entry() { wipe_plain(bytes); }
    bool matches(const std::wstring& other_path, ConfigState other_state, const std::string& other_bytes,
                 const MachinePolicy& other_policy) const {
        return state == other_state && path == other_path && bytes == other_bytes && policy == other_policy;
    }
};

ConfigCache::ConfigCache(SnapshotRelease release, MachinePolicyUse policy_use)
    : release_(release), policy_use_(policy_use), buffers_(kReadBuffers) {}

MachinePolicy ConfigCache::current_policy() const {
    return policy_use_ == MachinePolicyUse::applied ? read_machine_policy() : MachinePolicy{};
}

ConfigCache::~ConfigCache() {
    for (std::string& bytes : buffers_) wipe_plain(bytes);
}

ConfigSnapshot::ConfigSnapshot(Json document, bool normalized)
    : document_(std::move(document)), normalized_(normalized), index_(document_) {}

ConfigSnapshot::ConfigSnapshot(DocumentWithRows normalized)
    : document_(normalized.take_document()), normalized_(true), index_(document_, normalized.take_rows()) {}

ConfigSnapshot::~ConfigSnapshot() { wipe_strings(document_); }

std::shared_ptr<const ConfigCache::Entry> ConfigCache::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entry_;
}

std::uint64_t ConfigCache::builds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return builds_;
}

CachedConfig ConfigCache::load() { return load(configured_config_path()); }

LoadedConfig ConfigCache::load_copy() {
    CachedConfig cached = load();
    LoadedConfig result;
    result.state = cached.state;
    result.error = std::move(cached.error);
    result.windows_error = cached.windows_error;
    result.config = cached.snapshot ? cached.snapshot->document() : default_config();
    return result;
}

CachedConfig ConfigCache::load(const std::wstring& path) {
    CachedConfig result = read_and_build(path);
    if (result.snapshot) {
        unusable_reported_.store(false);
    } else if (!unusable_reported_.exchange(true)) {
        report_event(KIV_EVENT_CONFIG_UNREADABLE, {path, utf8_to_wide(result.error)});
    }
    return result;
}

CachedConfig ConfigCache::read_and_build(const std::wstring& path) {
    // A buffer from the few kept for reading: allocating and freeing megabytes on every
    // request costs more under Wine than reading them. Given back wiped (when plain) and
    // empty, keeping its capacity.
    struct ReadBuffer {
        ConfigCache& cache;
        std::string bytes;
        explicit ReadBuffer(ConfigCache& c) : cache(c) {
            std::unique_lock<std::mutex> lock(cache.mutex_);
            cache.buffer_free_.wait(lock, [this] { return !cache.buffers_.empty(); });
            bytes = std::move(cache.buffers_.back());
            cache.buffers_.pop_back();
        }
        ~ReadBuffer() {
            wipe_plain(bytes);
            bytes.clear();
            {
                std::lock_guard<std::mutex> lock(cache.mutex_);
                cache.buffers_.push_back(std::move(bytes));
            }
            cache.buffer_free_.notify_one();
        }
    } buffer(*this);
    std::string& bytes = buffer.bytes;

    unsigned long code = 0;
    const ConfigState read = read_config_bytes(path, bytes, code);

    CachedConfig result;
    result.state = read;
    if (read == ConfigState::unreadable) {
        config_log("config unreadable; refusing to use defaults error=" + std::to_string(code));
        result.error = unreadable_config(code).error;
        result.windows_error = code;
        return result;
    }
    if (read == ConfigState::missing) config_log("config missing; using disabled defaults");

    const MachinePolicy policy = current_policy();
    if (std::shared_ptr<const Entry> entry = current(); entry && entry->matches(path, read, bytes, policy)) {
        result.snapshot = entry->snapshot;
        return result;
    }

    std::lock_guard<std::mutex> build_lock(build_mutex_);
    // Another request may have built this very document while this one waited.
    if (std::shared_ptr<const Entry> entry = current(); entry && entry->matches(path, read, bytes, policy)) {
        result.snapshot = entry->snapshot;
        return result;
    }
    Json document;
    if (read == ConfigState::missing) {
        document = default_config();
    } else {
        LoadedConfig parsed = parse_config_bytes(bytes);
        if (parsed.state != ConfigState::ok) {
            result.state = parsed.state;
            result.error = std::move(parsed.error);
            return result;
        }
        document = std::move(parsed.config);
    }
    apply_machine_policy(document, policy);
    result.snapshot = make_snapshot(release_, std::move(document), false);
    install(path, read, bytes, result.snapshot, policy);
    return result;
}

void ConfigCache::install(const std::wstring& path, ConfigState state, std::string bytes,
                          std::shared_ptr<const ConfigSnapshot> snapshot, MachinePolicy policy) {
    auto entry = std::make_shared<Entry>();
    entry->policy = std::move(policy);
    entry->path = path;
    entry->state = state;
    entry->bytes = std::move(bytes);
    entry->snapshot = std::move(snapshot);
    std::shared_ptr<const Entry> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::exchange(entry_, std::move(entry));
        ++builds_;
    }
    // `replaced` goes here, outside the lock; its document is wiped once the last request
    // still using it is done.
}

void ConfigCache::remember(const std::wstring& path, const std::string& file, const std::string& text, bool reads_back,
                           DocumentWithRows saved) {
    // What was saved is the file's document; a cache that decides under a machine policy
    // builds its own from the file at the next read instead.
    const MachinePolicy policy = current_policy();
    if (policy != MachinePolicy{}) {
        wipe_strings(saved.document());
        return;
    }
    std::shared_ptr<const ConfigSnapshot> snapshot;
    if (reads_back && saved.document().is_object()) {
        // Parsing `text` would give this very document.
        snapshot = make_snapshot(release_, std::move(saved));
    } else {
        // What a request reading `file` would build: the sealed text, parsed. Text that does
        // not parse back is left to the next reader, which will fail on it as before.
        Json document;
        try {
            document = Json::parse(text);
        } catch (const std::runtime_error&) {
            return;
        }
        if (!document.is_object()) return;
        const bool normalized = same_json(document, saved.document());
        snapshot = make_snapshot(release_, std::move(document), normalized);
        // `saved` held the secrets too.
        wipe_strings(saved.document());
    }
    std::lock_guard<std::mutex> build_lock(build_mutex_);
    install(path, ConfigState::ok, file, std::move(snapshot), policy);
}

}  // namespace kiv
