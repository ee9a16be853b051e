// The sign-in requests' view of the configuration file. Every request opens the file and
// compares its identity (which file, size, last-write and change times) with the one the
// cached document was built from, so a saved change applies to the very next request; the
// bytes are read only when that identity changed, or when a change notification on the
// folder named the file while the identity stayed the same (then they are hashed and
// compared with the hash of the bytes the document came from). The decrypted, parsed
// document and its index are reused until then. The service's own saves hand what they
// wrote to the caches (remember), so nobody decrypts what was just written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/config_read.h"
#include "json.h"
#include "kiv/machine_policy.h"
#include "kiv/policy_index.h"

namespace kiv {

// One parsed document and its index; never changed once built. Every string of the
// document (bot tokens, TOTP keys) is overwritten with zeros when the last holder lets go.
class ConfigSnapshot {
public:
    explicit ConfigSnapshot(Json document, bool normalized = false);
    // A normalised document whose rows are found already.
    explicit ConfigSnapshot(DocumentWithRows normalized);
    ~ConfigSnapshot();
    ConfigSnapshot(const ConfigSnapshot&) = delete;
    ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

    const Json& document() const { return document_; }
    const PolicyIndex& index() const { return index_; }
    // The document is exactly what an administrator save normalised and wrote, so the
    // next save or read by the window need not normalise it again.
    bool normalized() const { return normalized_; }

private:
    Json document_;
    bool normalized_;
    PolicyIndex index_;  // after document_, which it points into
};

struct CachedConfig {
    ConfigState state = ConfigState::missing;
    // The document to decide from when missing (the defaults) or ok; null otherwise.
    std::shared_ptr<const ConfigSnapshot> snapshot;
    std::string error;                // as load_config gives it; empty when missing or ok
    unsigned long windows_error = 0;  // unreadable: why
};

// Who destroys a snapshot nobody holds any more. Wiping and freeing a large document takes
// longer than deciding from it: the service hands that to one thread of its own, so that no
// request pays for it; a module loaded into another program (the logon tile) starts no
// thread and destroys it where it is let go of.
enum class SnapshotRelease { background_thread, in_place };

// Whether the documents a cache gives are the file's with the machine policy
// (kiv/machine_policy.h) written over it, as every sign-in decision must see them, or the
// file's alone, as the administrator edits and saves it.
enum class MachinePolicyUse { applied, file_only };

class ConfigCache {
public:
    explicit ConfigCache(SnapshotRelease release = SnapshotRelease::background_thread,
                         MachinePolicyUse policy_use = MachinePolicyUse::applied);
    ~ConfigCache();
    ConfigCache(const ConfigCache&) = delete;
    ConfigCache& operator=(const ConfigCache&) = delete;

    // Reads configured_config_path() (or `path`) now; logs as load_config does. A file that
    // cannot be read, or is not a valid configuration, is never answered from the cache.
    // The first such answer after a usable one (or the first at all) is reported to the
    // Event Log; monitoring hears of the fault once, not once per sign-in.
    CachedConfig load();
    CachedConfig load(const std::wstring& path);
    // The same when the document held is the file's current one; otherwise nothing is read
    // or parsed and the snapshot is null (the state tells what the file's identity said).
    CachedConfig load_if_cached();

    // Told, outside the cache's locks, of every document of the file's own (no machine
    // policy over it) installed from now on: the service keeps the logon tile's snapshot
    // (kiv/fallback_snapshot.h) from it. The hash is all zeros for a document a save handed
    // over (it was not computed).
    using FileDocumentListener =
        std::function<void(const std::wstring& path, const ConfigFileIdentity& identity, const ConfigHash& hash,
                           const std::shared_ptr<const ConfigSnapshot>& snapshot)>;
    void set_file_document_listener(FileDocumentListener listener);

    // What load_config gives, the document a copy of its own for a caller that changes
    // it (the administrator actions), without decrypting and parsing an unchanged file.
    LoadedConfig load_copy();

    // After a save wrote `file` (the file's bytes, sealing `text`) at `path`: the document
    // those bytes hold, so that nobody decrypts what was just written. Keyed by the identity
    // of the file now at `path` and the hash of `file`, so any later change still rebuilds. `saved` is the normalised
    // document the save was given and `text` its dump. When the save found that the text
    // reads back as exactly `saved` (`reads_back`), `saved` itself is kept, marked
    // normalised, its rows reused for the index; otherwise `text` is parsed as a reader
    // would, and marked normalised only if it still equals `saved`.
    // Gives the snapshot now held (null when none was made: see below), for other caches.
    std::shared_ptr<const ConfigSnapshot> remember(const std::wstring& path, const std::string& file,
                                                   const std::string& text, bool reads_back, DocumentWithRows saved);

    // The same for the snapshot another cache made of the same save (the file's document,
    // no machine policy over it): a cache that decides under no machine policy shares it,
    // one under a policy builds its own from a copy of the document (no decrypting, no
    // parsing).
    void remember(const std::wstring& path, const std::string& file, std::shared_ptr<const ConfigSnapshot> saved);

    // Documents installed so far, parsed or remembered (each miss makes one): lets tests
    // tell a hit from a rebuild.
    std::uint64_t builds() const;
    // Of those, the ones read and parsed from the file: lets tests tell a document a save
    // handed over from one parsed again.
    std::uint64_t parses() const;

private:
    struct Entry;
    class FolderWatch;
    CachedConfig read_and_build(const std::wstring& path, bool build);
    std::shared_ptr<const Entry> current() const;
    void install(const std::wstring& path, ConfigState state, const ConfigFileIdentity& identity,
                 const ConfigHash& hash, std::shared_ptr<const ConfigSnapshot> snapshot, MachinePolicy policy);
    void install_saved(const std::wstring& path, const std::string& file,
                       std::shared_ptr<const ConfigSnapshot> snapshot, const MachinePolicy& policy);
    MachinePolicy current_policy() const;
    // Whether a change notification named the file at `path` since the last call that
    // cleared it (and starts watching its folder when it is not watched yet). True also
    // when the folder cannot be watched: then only the bytes can tell.
    bool touched(const std::wstring& path, bool clear);
    // Whether the folder's file system keeps times fine enough that an equal identity is
    // equal bytes at once (NTFS, ReFS).
    bool fine_times(const std::wstring& path);

    const SnapshotRelease release_;
    const MachinePolicyUse policy_use_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Entry> entry_;
    std::uint64_t builds_ = 0;
    std::uint64_t parses_ = 0;
    std::mutex watch_mutex_;
    std::unique_ptr<FolderWatch> watch_;
    FileDocumentListener listener_;  // under mutex_
    // One parse at a time: requests that meet the same change wait for it rather than each
    // holding a copy of the document.
    std::mutex build_mutex_;
    // Whether the last answer was an unusable file, so the next one of those is not reported again.
    std::atomic<bool> unusable_reported_{false};
};

}  // namespace kiv
