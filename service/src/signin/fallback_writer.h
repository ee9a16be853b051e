// Keeps the logon tile's snapshot (kiv/fallback_snapshot.h) beside the configuration: after
// every new document of the file the sign-in requests see, on a thread of its own, so that
// no request pays for sealing it.
#pragma once

#include <memory>
#include <string>

#include "kiv/config_cache.h"
#include "kiv/fallback_snapshot.h"

namespace kiv {

// Builds and writes the snapshot of `document` (the file's own) made from `source` at once,
// unless the one beside `config_path` already is of that source. A document the snapshot
// cannot carry removes the old one, so the tile reads the configuration.
void write_fallback_snapshot(const std::wstring& config_path, const FallbackSource& source, const Json& document);

// Hands the cache's file documents to one background writer from now on; the latest
// document waiting wins over older ones.
void keep_fallback_snapshots(ConfigCache& cache);

// Waits until the background writer has nothing left to write (tests).
void wait_for_fallback_snapshots();

}  // namespace kiv
