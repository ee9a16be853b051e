#include "config_cache.h"

#include <utility>

#include "config_document.h"
#include "log.h"
#include "secret.h"

namespace kiv {
namespace {

constexpr int kConcurrentReads = 4;

void wipe_strings(Json& value) {
    wipe(value.string_value);
    for (Json& item : value.array_value) wipe_strings(item);
    for (auto& member : value.object_value) wipe_strings(member.second);
}

}  // namespace

// The key is the path and the file's bytes themselves: compared whole, they decide a hit
// exactly and cost less than hashing them. A hand-written plain file holds secrets in
// these bytes, so they are wiped with the entry.
struct ConfigCache::Entry {
    std::wstring path;
    std::string bytes;
    ConfigState state = ConfigState::ok;
    std::shared_ptr<const ConfigSnapshot> snapshot;

    ~Entry() { wipe(bytes); }
    bool matches(const std::wstring& other_path, ConfigState other_state, const std::string& other_bytes) const {
        return state == other_state && path == other_path && bytes == other_bytes;
    }
};

ConfigSnapshot::ConfigSnapshot(Json document) : document_(std::move(document)), index_(document_) {}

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

CachedConfig ConfigCache::load(const std::wstring& path) {
    // Taken before the bytes exist, released after they are wiped.
    struct ReadSlot {
        ConfigCache& cache;
        explicit ReadSlot(ConfigCache& c) : cache(c) {
            std::unique_lock<std::mutex> lock(cache.mutex_);
            cache.read_done_.wait(lock, [this] { return cache.reads_ < kConcurrentReads; });
            ++cache.reads_;
        }
        ~ReadSlot() {
            {
                std::lock_guard<std::mutex> lock(cache.mutex_);
                --cache.reads_;
            }
            cache.read_done_.notify_one();
        }
    } slot(*this);

    std::string bytes;
    unsigned long code = 0;
    const ConfigState read = read_config_bytes(path, bytes, code);
    // Wiped on every way out: a plain file's bytes may hold secrets.
    struct WipeOnExit {
        std::string& bytes;
        ~WipeOnExit() { wipe(bytes); }
    } wipe_bytes{bytes};

    CachedConfig result;
    result.state = read;
    if (read == ConfigState::unreadable) {
        log_line("Config", "config unreadable; refusing to use defaults error=" + std::to_string(code));
        result.windows_error = code;
        return result;
    }
    if (read == ConfigState::missing) log_line("Config", "config missing; using disabled defaults");

    if (std::shared_ptr<const Entry> entry = current(); entry && entry->matches(path, read, bytes)) {
        result.snapshot = entry->snapshot;
        return result;
    }

    std::lock_guard<std::mutex> build_lock(build_mutex_);
    // Another request may have built this very document while this one waited.
    if (std::shared_ptr<const Entry> entry = current(); entry && entry->matches(path, read, bytes)) {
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
    auto entry = std::make_shared<Entry>();
    entry->path = path;
    entry->state = read;
    entry->bytes = bytes;
    entry->snapshot = std::make_shared<const ConfigSnapshot>(std::move(document));
    result.snapshot = entry->snapshot;
    std::shared_ptr<const Entry> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::exchange(entry_, std::move(entry));
        ++builds_;
    }
    // `replaced` goes here, outside the lock; its document is wiped once the last request
    // still using it is done.
    return result;
}

}  // namespace kiv
