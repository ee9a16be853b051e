// The sign-in requests' view of the configuration file. The file's bytes are read on every
// request, so a saved change applies to the very next one and no request sees a document
// older than the file it read; the decrypted, parsed document and its index are reused
// while those bytes stay the same. Administrator actions, which change the document, load
// their own copy instead (load_config).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

    // What load_config gives, the document a copy of its own for a caller that changes
    // it (the administrator actions), without decrypting and parsing an unchanged file.
    LoadedConfig load_copy();

    // After a save wrote `file` (the file's bytes, sealing `text`) at `path`: the document
    // those bytes hold, so that nobody decrypts what was just written. Keyed by exactly
    // those bytes, so any later change of the file still rebuilds. `saved` is the normalised
    // document the save was given and `text` its dump. When the save found that the text
    // reads back as exactly `saved` (`reads_back`), `saved` itself is kept, marked
    // normalised, its rows reused for the index; otherwise `text` is parsed as a reader
    // would, and marked normalised only if it still equals `saved`.
    void remember(const std::wstring& path, const std::string& file, const std::string& text, bool reads_back,
                  DocumentWithRows saved);

    // Documents parsed so far (each miss parses one): lets tests tell a hit from a rebuild.
    std::uint64_t builds() const;

private:
    struct Entry;
    CachedConfig read_and_build(const std::wstring& path);
    std::shared_ptr<const Entry> current() const;
    void install(const std::wstring& path, ConfigState state, std::string bytes,
                 std::shared_ptr<const ConfigSnapshot> snapshot, MachinePolicy policy);
    MachinePolicy current_policy() const;

    const SnapshotRelease release_;
    const MachinePolicyUse policy_use_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Entry> entry_;
    std::uint64_t builds_ = 0;
    // Each read needs the file's bytes; a few buffers, reused, keep memory to a few copies
    // of the document however many requests arrive together.
    std::vector<std::string> buffers_;
    std::condition_variable buffer_free_;
    // One parse at a time: requests that meet the same change wait for it rather than each
    // holding a copy of the document.
    std::mutex build_mutex_;
    // Whether the last answer was an unusable file, so the next one of those is not reported again.
    std::atomic<bool> unusable_reported_{false};
};

}  // namespace kiv
