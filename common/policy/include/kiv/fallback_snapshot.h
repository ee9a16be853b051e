// What the logon tile's own decision needs, kept by the service beside the configuration so
// that a fresh logon screen (every one is a new process) can decide for one name without
// decrypting and parsing the whole document. It carries the identity and hash of the
// configuration it was made from: a snapshot whose identity is not the file's is stale, and
// the tile then reads the configuration itself, as it always did.
//
// The file: a small clear header (format, version, the configuration's identity and hash, a
// table of sections), then sections sealed with DPAPI for the machine. Section 1 holds the
// document without its rows and without the names of rules.enabled_users; section 2 holds
// the rows and those names by the bare account name they answer to, in buckets sealed one by
// one, so a lookup opens one small bucket. Readers skip sections of kinds they do not know:
// later kinds (the directory's cached records) add to the format without a new version.
// The decision itself is common/policy's: a lookup gives a document holding every row and
// list entry that can answer to the name, and decide_policy runs on it as on the whole one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "kiv/config_read.h"
#include "kiv/policy_decision.h"

namespace kiv {

// Beside the configuration: its path + ".fallback".
std::wstring fallback_snapshot_path(const std::wstring& config_path);

// The configuration a snapshot is made from.
struct FallbackSource {
    ConfigFileIdentity identity;
    ConfigHash hash;
};

// The snapshot's bytes for the file's own document (no machine policy over it). False when
// the document has a shape the snapshot does not carry (rows or the user list that are not
// an object and an array) or sealing fails: then none should stand beside the file.
bool build_fallback_snapshot(const Json& document, const FallbackSource& source, std::string& bytes);

// The source a snapshot file says it was made from; false when it is not one.
bool read_fallback_source(const std::wstring& snapshot_path, FallbackSource& source);

// The bare names a decision for the subject looks rows and list entries up by.
std::vector<std::string> fallback_names(const SignInSubject& subject);

enum class FallbackLookup {
    found,    // `document` is the decision's document
    missing,  // no snapshot file
    stale,    // made from another file than `current`
    damaged,  // not a snapshot, or a section that does not open or parse
};

// The document to decide from for those names: the settings, with every row and every
// rules.enabled_users entry that answers to one of them.
FallbackLookup fallback_document(const std::wstring& snapshot_path, const ConfigFileIdentity& current,
                                 const std::vector<std::string>& names, Json& document);
// The same from the snapshot's bytes (tests, and callers that hold them).
FallbackLookup fallback_document_from_bytes(std::string_view bytes, const ConfigFileIdentity& current,
                                            const std::vector<std::string>& names, Json& document);

}  // namespace kiv
