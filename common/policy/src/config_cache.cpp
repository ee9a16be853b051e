#include "kiv/config_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// The key is the path, the identity of the file the document was read from and the hash
// of its bytes; the bytes themselves are not kept.
struct ConfigCache::Entry {
    std::wstring path;
    ConfigState state = ConfigState::ok;
    ConfigFileIdentity identity;  // ok only
    ConfigHash hash;              // ok only
    std::shared_ptr<const ConfigSnapshot> snapshot;

    // The machine policy the document was built with: a changed policy rebuilds it.
    MachinePolicy policy;
    // The bytes were read (or written) long enough after the file's last write and change
    // that an equal identity means equal bytes. Until then a change of the folder sends the
    // next request to the bytes: an edit in place within the times' resolution keeps the
    // identity. Set once, by whoever first sees it hold.
    mutable std::atomic<bool> settled{false};

    bool same_file(const std::wstring& other_path, ConfigState other_state, const ConfigFileIdentity& other_identity,
                   const MachinePolicy& other_policy) const {
        return state == other_state && path == other_path && policy == other_policy &&
               (state != ConfigState::ok || identity == other_identity);
    }
};

// A change notification on the configuration's folder (FindFirstChangeNotificationW, whose
// handle belongs to no thread: the service answers each request on a thread of its own, and
// a directory read issued there would be cancelled when it ends). It cannot say which file
// changed, and the folder also holds the backups, the lock file and the record of used
// codes; so it only matters while the identity of the file cannot be trusted on its own
// (see Entry::settled).
class ConfigCache::FolderWatch {
public:
    explicit FolderWatch(std::wstring folder) : folder_(std::move(folder)) {
        constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
        handle_ = ::FindFirstChangeNotificationW(folder_.c_str(), FALSE, kChanges);
        // NTFS and ReFS keep times to 100 ns and change them with every write, so an equal
        // identity is equal bytes at once; FAT and exFAT count seconds and have no change time.
        UniqueFile directory(::CreateFileW(folder_.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        wchar_t system[MAX_PATH + 1] = {};
        if (directory && ::GetVolumeInformationByHandleW(directory.get(), nullptr, 0, nullptr, nullptr, nullptr, system,
                                                         MAX_PATH + 1)) {
            fine_times_ = ::_wcsicmp(system, L"NTFS") == 0 || ::_wcsicmp(system, L"ReFS") == 0;
        }
    }
    bool fine_times() const { return fine_times_; }
    ~FolderWatch() {
        if (handle_ != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(handle_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    const std::wstring& folder() const { return folder_; }

    // True when the folder changed since the last clear (or it cannot be watched).
    bool touched(bool clear) {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
            touched_ = true;
            if (!::FindNextChangeNotification(handle_)) {
                ::FindCloseChangeNotification(handle_);
                handle_ = INVALID_HANDLE_VALUE;
                return true;
            }
        }
        const bool result = touched_;
        if (clear) touched_ = false;
        return result;
    }

private:
    std::wstring folder_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool fine_times_ = false;
    // Set from the start: what happened before the watch began is unknown.
    bool touched_ = true;
};

namespace {

// Where times are coarse (FAT's last-write time counts in two seconds, and it has no change
// time), a document read later than this after the file's last write and change can only
// have changed since if those times changed too.
constexpr LONGLONG kSettledTicks = 3LL * 10000000;  // FILETIME units of 100 ns

bool settled_now(const ConfigFileIdentity& identity) {
    FILETIME now_time{};
    ::GetSystemTimeAsFileTime(&now_time);
    const LONGLONG now =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime);
    return now - std::max(identity.last_write, identity.change) > kSettledTicks;
}

}  // namespace

ConfigCache::ConfigCache(SnapshotRelease release, MachinePolicyUse policy_use)
    : release_(release), policy_use_(policy_use) {}

MachinePolicy ConfigCache::current_policy() const {
    return policy_use_ == MachinePolicyUse::applied ? read_machine_policy() : MachinePolicy{};
}

ConfigCache::~ConfigCache() = default;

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

std::uint64_t ConfigCache::parses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parses_;
}

bool ConfigCache::fine_times(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watch_ || watch_->folder() != folder) watch_ = std::make_unique<FolderWatch>(folder);
    return watch_->fine_times();
}

bool ConfigCache::touched(const std::wstring& path, bool clear) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watch_ || watch_->folder() != folder) watch_ = std::make_unique<FolderWatch>(folder);
    return watch_->touched(clear);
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

CachedConfig ConfigCache::load_if_cached() { return read_and_build(configured_config_path(), false); }

void ConfigCache::set_file_document_listener(FileDocumentListener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

CachedConfig ConfigCache::load(const std::wstring& path) {
    CachedConfig result = read_and_build(path, true);
    if (result.snapshot) {
        unusable_reported_.store(false);
    } else if (!unusable_reported_.exchange(true)) {
        report_event(KIV_EVENT_CONFIG_UNREADABLE, {path, utf8_to_wide(result.error)});
    }
    return result;
}

CachedConfig ConfigCache::read_and_build(const std::wstring& path, bool build) {
    // Watching first: a change made from here on is seen by a later request even when this
    // one read the file before it.
    bool folder_changed = touched(path, false);
    UniqueFile file;
    ConfigFileIdentity identity;
    unsigned long code = 0;
    const ConfigState opened = open_config_file(path, file, identity, code);

    CachedConfig result;
    result.state = opened;
    const auto unreadable = [&] {
        config_log("config unreadable; refusing to use defaults error=" + std::to_string(code));
        result.state = ConfigState::unreadable;
        result.error = unreadable_config(code).error;
        result.windows_error = code;
        return result;
    };
    if (opened == ConfigState::unreadable) return unreadable();
    if (opened == ConfigState::missing) config_log("config missing; using disabled defaults");

    const MachinePolicy policy = current_policy();
    // The same file, and nothing can have changed it unseen: no file at all, an identity old
    // enough to be trusted, or a folder that did not change since the document was read.
    const auto hit = [&](const std::shared_ptr<const Entry>& entry) {
        return entry && entry->same_file(path, opened, identity, policy) &&
               (opened == ConfigState::missing || entry->settled.load() || !folder_changed);
    };
    if (std::shared_ptr<const Entry> entry = current(); hit(entry)) {
        result.snapshot = entry->snapshot;
        return result;
    }
    if (!build) return result;

    std::lock_guard<std::mutex> build_lock(build_mutex_);
    // Another request may have built this very document while this one waited.
    std::shared_ptr<const Entry> entry = current();
    folder_changed = touched(path, false);
    if (hit(entry)) {
        result.snapshot = entry->snapshot;
        return result;
    }
    Json document;
    ConfigHash hash;
    if (opened == ConfigState::missing) {
        document = default_config();
    } else {
        // Cleared before the read: a change made while reading is seen by the next request.
        touched(path, true);
        std::string bytes;
        struct Wipe {
            std::string& bytes;
            ~Wipe() { wipe_plain(bytes); }
        } wiper{bytes};
        if (!read_open_config(file.get(), identity.size, bytes, code)) return unreadable();
        hash = config_hash(bytes);
        if (entry && entry->same_file(path, opened, identity, policy) && entry->hash == hash && hash != ConfigHash{}) {
            if (fine_times(path) || settled_now(identity)) entry->settled.store(true);
            result.snapshot = entry->snapshot;
            return result;
        }
        LoadedConfig parsed = parse_config_bytes(std::move(bytes));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++parses_;
        }
        if (parsed.state != ConfigState::ok) {
            result.state = parsed.state;
            result.error = std::move(parsed.error);
            return result;
        }
        document = std::move(parsed.config);
    }
    apply_machine_policy(document, policy);
    result.snapshot = make_snapshot(release_, std::move(document), false);
    install(path, opened, identity, hash, result.snapshot, policy);
    return result;
}

void ConfigCache::install(const std::wstring& path, ConfigState state, const ConfigFileIdentity& identity,
                          const ConfigHash& hash, std::shared_ptr<const ConfigSnapshot> snapshot,
                          MachinePolicy policy) {
    auto entry = std::make_shared<Entry>();
    entry->policy = std::move(policy);
    entry->path = path;
    entry->state = state;
    entry->identity = identity;
    entry->hash = hash;
    entry->settled.store(fine_times(path) || settled_now(identity));
    entry->snapshot = std::move(snapshot);
    const bool file_document = state == ConfigState::ok && entry->policy == MachinePolicy{};
    std::shared_ptr<const ConfigSnapshot> told = file_document ? entry->snapshot : nullptr;
    std::shared_ptr<const Entry> replaced;
    FileDocumentListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::exchange(entry_, std::move(entry));
        ++builds_;
        if (told) listener = listener_;
    }
    if (listener) listener(path, identity, hash, told);
    // `replaced` goes here, outside the lock; its document is wiped once the last request
    // still using it is done.
}

void ConfigCache::install_saved(const std::wstring& path, const std::string& file,
                                std::shared_ptr<const ConfigSnapshot> snapshot, const MachinePolicy& policy) {
    std::lock_guard<std::mutex> build_lock(build_mutex_);
    // The save's own changes of the folder are taken now, so that the next request does not
    // hash what was just written. The identity is the file's now: writers
    // hold the configuration lock, so it is the file just moved into place.
    touched(path, true);
    UniqueFile opened;
    ConfigFileIdentity identity;
    unsigned long code = 0;
    if (open_config_file(path, opened, identity, code) != ConfigState::ok ||
        identity.size != static_cast<LONGLONG>(file.size())) {
        return;  // the next request reads whatever is there
    }
    // No hash: hashing tens of megabytes would hold up the save's answer, and only a volume
    // with coarse times ever compares it (such an entry then parses once more). Whoever
    // needs the file's hash reads it from the file.
    install(path, ConfigState::ok, identity, ConfigHash{}, std::move(snapshot), policy);
}

std::shared_ptr<const ConfigSnapshot> ConfigCache::remember(const std::wstring& path, const std::string& file,
                                                            const std::string& text, bool reads_back,
                                                            DocumentWithRows saved) {
    // What was saved is the file's document; a cache that decides under a machine policy
    // puts the policy over it first.
    const MachinePolicy policy = current_policy();
    std::shared_ptr<const ConfigSnapshot> snapshot;
    if (policy != MachinePolicy{}) {
        Json document = saved.take_document();
        apply_machine_policy(document, policy);
        snapshot = make_snapshot(release_, std::move(document), false);
    } else if (reads_back && saved.document().is_object()) {
        // Parsing `text` would give this very document.
        snapshot = make_snapshot(release_, std::move(saved));
    } else {
        // What a request reading `file` would build: the sealed text, parsed. Text that does
        // not parse back is left to the next reader, which will fail on it as before.
        Json document;
        try {
            document = Json::parse(text);
        } catch (const std::runtime_error&) {
            wipe_strings(saved.document());
            return nullptr;
        }
        if (!document.is_object()) {
            wipe_strings(saved.document());
            return nullptr;
        }
        const bool normalized = same_json(document, saved.document());
        snapshot = make_snapshot(release_, std::move(document), normalized);
        // `saved` held the secrets too.
        wipe_strings(saved.document());
    }
    install_saved(path, file, snapshot, policy);
    return policy == MachinePolicy{} ? snapshot : nullptr;
}

void ConfigCache::remember(const std::wstring& path, const std::string& file,
                           std::shared_ptr<const ConfigSnapshot> saved) {
    if (!saved) return;
    const MachinePolicy policy = current_policy();
    if (policy != MachinePolicy{}) {
        Json document = saved->document();
        apply_machine_policy(document, policy);
        saved = make_snapshot(release_, std::move(document), false);
    }
    install_saved(path, file, std::move(saved), policy);
}

}  // namespace kiv
