/*
 * Stores a config document as a binary snapshot of DPAPI-sealed pieces, and rebuilds from it a
 * small document with the settings and just the rows and list entries of given names.
 * build_fallback_snapshot spreads the names over buckets by hash, and lookup hashes the same way,
 * so it unseals only the buckets it needs. Both sides must normalise names alike, which is why
 * fallback_names and the builder share normalize_username. The header records the source file's
 * identity, and lookup refuses a snapshot whose identity differs from the current one. Snapshots
 * in memory and on disk go through the same lookup and differ only in their ReadAt.
 */
#include "kiv/fallback_snapshot.h"

#include <windows.h>
#include <dpapi.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "kiv/config_document.h"
#include "kiv/identity.h"
#include "kiv/secret.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

constexpr char kMagic[8] = {'K', 'I', 'V', 'R', 'D', 'P', 'F', 'B'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kSettingsSection = 1;
constexpr std::uint32_t kUsersSection = 2;
// Magic, version, a zero word, the source's four identity numbers, its hash and the section count:
// 84 bytes. The fixed offsets in parse_header depend on this layout.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 32 + 32 + 4;
// Kind, a zero word, offset and length, 24 bytes in all. The offset counts from the start of the
// snapshot.
constexpr std::size_t kSectionBytes = 4 + 4 + 8 + 8;
// Offset of the sealed bucket, its sealed size and a zero word, 16 bytes in all.
constexpr std::size_t kBucketEntryBytes = 8 + 4 + 4;
// Names per bucket: a lookup opens one bucket, so a small one decides quickly; but every
// bucket is one DPAPI call, which costs about a millisecond whatever its size, and the
// snapshot is rewritten after every change. 256 names (some 50 KB) open in a few
// milliseconds and keep 100,000 users to about 400 calls.
constexpr std::size_t kNamesPerBucket = 256;
// The count is read from the file, so this cap keeps the section table that lookup reads to 64 *
// 24 = 1536 bytes.
constexpr std::uint32_t kMaxSections = 64;
constexpr wchar_t kDescription[] = L"KIV-RDP fallback snapshot";

// Gives null for an absent key, where the [] operator would add the member.
Json* member(Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.object_value.find(key);
    return found == object.object_value.end() ? nullptr : &found->second;
}

// Bot tokens and keys are in these strings.
void wipe_json(Json& value) {
    wipe(value.string_value);
    for (Json& item : value.array_value) wipe_json(item);
    for (auto& member : value.object_value) wipe_json(member.second);
}

// Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
// Undoes put32 and put64 by starting from the highest byte. The cast to unsigned char keeps bytes
// of 0x80 and above from being sign-extended. There is no bounds check, so the caller must have
// read at least `at` + `bytes` bytes.
std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}

// FNV-1a: which bucket a name is in. Not a secret: the names are inside the sealed buckets.
std::uint64_t name_hash(std::string_view name) {
    // The builder and lookup must get the same value. If these constants changed, lookups in
    // existing snapshots would open the wrong bucket and simply not find the name.
    std::uint64_t hash = 1469598103934665603ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool seal(const std::string& plain, std::string& sealed) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // Sealed to the machine and not to a user, so a process under another account on this machine
    // can open it. With UI forbidden, the call fails where it would otherwise show a prompt.
    if (!::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return false;
    }
    UniqueLocal owner(out.pbData);
    sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    return true;
}

bool unseal(std::string_view sealed, std::string& plain) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    UniqueLocal owner(out.pbData);
    plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // Clears DPAPI's own buffer before the owner frees it. The copy in `plain` is the caller's to
    // wipe.
    wipe(out.pbData, out.cbData);
    return true;
}

// Writes 64 bytes in the order parse_header reads them back: four 8-byte numbers from offset 16,
// then the hash at 48.
void put_source(std::string& out, const FallbackSource& source) {
    put64(out, source.identity.file_index);
    put64(out, static_cast<std::uint64_t>(source.identity.size));
    put64(out, static_cast<std::uint64_t>(source.identity.last_write));
    put64(out, static_cast<std::uint64_t>(source.identity.change));
    out.append(reinterpret_cast<const char*>(source.hash.bytes), sizeof source.hash.bytes);
}

// Reads `length` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t length, std::string& out)>;

bool parse_header(const ReadAt& read, FallbackSource& source, std::uint32_t& sections) {
    std::string header;
    // The read has to come first: only when it succeeds are there 84 bytes for memcmp and get to
    // look at. The zero word at offset 12 is not checked.
    if (!read(0, kHeaderBytes, header) || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 ||
        get(header, 8, 4) != kVersion) {
        return false;
    }
    source.identity.file_index = get(header, 16, 8);
    source.identity.size = static_cast<LONGLONG>(get(header, 24, 8));
    source.identity.last_write = static_cast<LONGLONG>(get(header, 32, 8));
    source.identity.change = static_cast<LONGLONG>(get(header, 40, 8));
    std::memcpy(source.hash.bytes, header.data() + 48, sizeof source.hash.bytes);
    sections = static_cast<std::uint32_t>(get(header, 80, 4));
    return sections <= kMaxSections;
}

// A sealed JSON object at offset/length, opened and parsed.
bool open_object(const ReadAt& read, std::uint64_t offset, std::uint64_t length, Json& value) {
    std::string sealed, plain;
    // The length comes from the file, so it is capped before a buffer of that size is allocated.
    if (length > kMaxConfigBytes || !read(offset, static_cast<std::size_t>(length), sealed) || !unseal(sealed, plain))
        return false;
    try {
        value = Json::parse(plain);
    } catch (const std::runtime_error&) {
        wipe(plain);
        return false;
    }
    wipe(plain);
    return value.is_object();
}

FallbackLookup lookup(const ReadAt& read, const ConfigFileIdentity& current, const std::vector<std::string>& names,
                      Json& document) {
    FallbackSource source;
    std::uint32_t count = 0;
    if (!parse_header(read, source, count)) return FallbackLookup::damaged;
    // Compared before anything is unsealed, so an outdated snapshot costs one read of the header
    // and no DPAPI call.
    if (source.identity != current) return FallbackLookup::stale;
    std::string table;
    if (!read(kHeaderBytes, count * kSectionBytes, table)) return FallbackLookup::damaged;

    bool have_settings = false, have_users = false;
    Json settings;
    std::map<std::string, Json> found;  // per name: {"rows":{...},"users":[...]}
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = i * kSectionBytes;
        const std::uint32_t kind = static_cast<std::uint32_t>(get(table, at, 4));
        const std::uint64_t offset = get(table, at + 8, 8);
        const std::uint64_t length = get(table, at + 16, 8);
        if (kind == kSettingsSection) {
            if (!open_object(read, offset, length, settings)) return FallbackLookup::damaged;
            have_settings = true;
        } else if (kind == kUsersSection) {
            std::string buckets_text;
            if (length < 4 || !read(offset, 4, buckets_text)) return FallbackLookup::damaged;
            const std::uint64_t buckets = get(buckets_text, 0, 4);
            // The modulo below needs at least one bucket, and the whole index has to fit in the
            // section. The count is at most 32 bits wide, so this 64-bit product cannot overflow.
            if (buckets == 0 || 4 + buckets * kBucketEntryBytes > length) return FallbackLookup::damaged;
            // Keeps the opened buckets, so two names that fall into the same one cost a single
            // DPAPI call.
            std::map<std::uint64_t, Json> opened;
            for (const std::string& name : names) {
                const std::uint64_t bucket = name_hash(name) % buckets;
                auto it = opened.find(bucket);
                if (it == opened.end()) {
                    std::string entry;
                    if (!read(offset + 4 + bucket * kBucketEntryBytes, kBucketEntryBytes, entry))
                        return FallbackLookup::damaged;
                    Json content;
                    // The index entry is found relative to the section, but the offset inside it
                    // counts from the start of the snapshot.
                    if (!open_object(read, get(entry, 0, 8), get(entry, 8, 4), content)) return FallbackLookup::damaged;
                    it = opened.emplace(bucket, std::move(content)).first;
                }
                // A name that is not in its bucket is no error. The lookup still succeeds, and the
                // document then simply has no entries for that name.
                if (const Json* match = it->second.find(name)) found[name] = *match;
            }
            have_users = true;
        }
        // Sections of other kinds belong to later formats' readers.
    }
    if (!have_settings || !have_users) return FallbackLookup::damaged;

    // The settings, and the rows and list entries of the names: every one that can answer
    // to the subject, in the document's key order (the map keeps the keys in order).
    Json* rows = member(settings, "per_user");
    Json* rules = member(settings, "rules");
    Json* users = rules != nullptr ? member(*rules, "enabled_users") : nullptr;
    // List entries are added after those kept in the settings, name by name, and in document order
    // within one name. If the settings lack per_user or enabled_users, there is nothing to add to
    // and that part is skipped.
    for (auto& [name, entry] : found) {
        if (const Json* entry_rows = entry.find("rows"); entry_rows != nullptr && rows != nullptr) {
            for (const auto& [key, row] : entry_rows->object_value) rows->object_value[key] = row;
        }
        if (const Json* entry_users = entry.find("users"); entry_users != nullptr && users != nullptr) {
            for (const Json& item : entry_users->array_or_empty()) users->push_back(item);
        }
        // The entries were copied into `settings`, so the secrets in these originals are cleared
        // here.
        wipe_json(entry);
    }
    document = std::move(settings);
    return FallbackLookup::found;
}

}  // namespace

std::wstring fallback_snapshot_path(const std::wstring& config_path) { return config_path + L".fallback"; }

// Gives at most two names, the typed one first. If the user typed the SID itself, both normalise
// to the same name, which is then kept once.
std::vector<std::string> fallback_names(const SignInSubject& subject) {
    std::vector<std::string> names;
    const auto add = [&names](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    add(normalize_username(subject.user));
    // A row or list entry may name the account by its SID.
    if (subject.account) add(normalize_username(wide_to_utf8(subject.account->sid)));
    return names;
}

// Returns false for a per_user or enabled_users of the wrong kind, or when sealing fails. `bytes`
// is not touched until every piece has been sealed, so a failure leaves the caller's old content
// as it was.
bool build_fallback_snapshot(const Json& document, const FallbackSource& source, std::string& bytes) {
    if (!document.is_object()) return false;
    const Json* rows = document.find("per_user");
    if (rows != nullptr && !rows->is_object()) return false;
    const Json* rules = document.find("rules");
    const Json* users = rules != nullptr && rules->is_object() ? rules->find("enabled_users") : nullptr;
    if (users != nullptr && !users->is_array()) return false;

    // The settings: every member but the rows and the list entries that answer to a name,
    // copied member by member (the rows, most of a large document, are not copied at all).
    Json settings = Json::object();
    for (const auto& [key, value] : document.object_value) {
        if (key == "per_user") {
            // Kept as an empty object, because lookup puts rows back only where this member
            // exists.
            settings[key] = Json::object();
        } else if (key == "rules" && value.is_object()) {
            Json& kept_rules = settings[key];
            kept_rules = Json::object();
            for (const auto& [rule, list] : value.object_value) {
                if (rule != "enabled_users") {
                    kept_rules[rule] = list;
                    continue;
                }
                // Entries that answer to no name stay in the settings, as they are.
                Json kept = Json::array();
                for (const Json& item : list.array_value) {
                    if (!item.is_string() || normalize_username(item.string_value).empty()) kept.push_back(item);
                }
                kept_rules[rule] = std::move(kept);
            }
        } else {
            settings[key] = value;
        }
    }

    // Each row under the one bare name it answers to, as UserRows finds it (its login, or its
    // key when it has none); each list entry under its own. One flat list, sorted, rather than
    // a map of lists: a large document has hundreds of thousands of names, and the snapshot is
    // made while sign-ins are answered, which share the heap with it.
    struct Filed {
        std::string name;
        std::size_t order;                              // rows in key order first, then the list entries in theirs
        const std::pair<const std::string, Json>* row;  // null for a list entry
        const Json* user;
        std::size_t bucket;
    };
    // The entries point into `document` and do not copy its rows, so the document must stay
    // unchanged until the bucket texts are written.
    std::vector<Filed> filed;
    filed.reserve((rows != nullptr ? rows->object_value.size() : 0) +
                  (users != nullptr ? users->array_value.size() : 0));
    if (rows != nullptr) {
        for (const auto& member : rows->object_value) {
            const Json* login = member.second.is_object() ? member.second.find("login") : nullptr;
            // A login of blanks counts as none: key "7" with login "anna" is filed under the
            // normalised login, with login "  " under "7".
            const bool named = login != nullptr && login->is_string() && !trim_ascii_view(login->string_value).empty();
            std::string name = normalize_username(named ? login->string_value : member.first);
            if (!name.empty()) filed.push_back(Filed{std::move(name), filed.size(), &member, nullptr, 0});
        }
    }
    if (users != nullptr) {
        for (const Json& item : users->array_value) {
            if (!item.is_string()) continue;
            std::string name = normalize_username(item.string_value);
            if (!name.empty()) filed.push_back(Filed{std::move(name), filed.size(), nullptr, &item, 0});
        }
    }
    // No two entries share an `order`, so the result is fully determined although std::sort is not
    // stable. Within a name the rows come before the list entries, which bucket_text relies on.
    std::sort(filed.begin(), filed.end(),
              [](const Filed& a, const Filed& b) { return a.name != b.name ? a.name < b.name : a.order < b.order; });
    std::size_t names = 0;
    for (std::size_t i = 0; i < filed.size(); ++i) {
        if (i == 0 || filed[i].name != filed[i - 1].name) ++names;
    }
    // 600 names give 600 / 256 + 1 = 3 buckets. The added one keeps the count above zero for an
    // empty document, and lookup refuses a count of zero.
    const std::size_t buckets = names / kNamesPerBucket + 1;
    for (Filed& f : filed) f.bucket = name_hash(f.name) % buckets;
    // Each name's entries stay together and in their order.
    std::stable_sort(filed.begin(), filed.end(), [](const Filed& a, const Filed& b) { return a.bucket < b.bucket; });
    // One bucket's text: {"name":{"rows":{"key":row,...},"users":[entry,...]},...}
    const auto bucket_text = [](std::vector<Filed>::const_iterator begin, std::vector<Filed>::const_iterator end) {
        std::string text = "{";
        for (auto at = begin; at != end;) {
            if (text.size() > 1) text += ',';
            Json::append_escaped(text, at->name);
            text += ":{\"rows\":{";
            auto entry = at;
            // Takes the rows of this name and stops at its first list entry, whose `row` is null.
            // The second loop goes on from there to the last entry of the name.
            for (bool first = true; entry != end && entry->name == at->name && entry->row != nullptr; ++entry) {
                if (!first) text += ',';
                first = false;
                Json::append_escaped(text, entry->row->first);
                text += ':';
                entry->row->second.dump_into(text);
            }
            text += "},\"users\":[";
            for (bool first = true; entry != end && entry->name == at->name; ++entry) {
                if (!first) text += ',';
                first = false;
                entry->user->dump_into(text);
            }
            text += "]}";
            // Continues at the next name, since both loops have used up this one.
            at = entry;
        }
        return text + "}";
    };

    std::string settings_text = settings.dump();
    wipe_json(settings);
    std::string sealed_settings;
    // The result is held back so that the plain text is wiped on failure too, before the return.
    const bool settings_sealed = seal(settings_text, sealed_settings);
    wipe(settings_text);
    if (!settings_sealed) return false;

    std::string table;  // bucket count, then the bucket entries
    std::string blobs;
    put32(table, static_cast<std::uint32_t>(buckets));
    // The header and two section records take 84 + 48 = 132 bytes, and the sealed settings follow.
    // With 500 sealed bytes the users section starts at 632, and with 3 buckets the first blob
    // lies at 632 + 4 + 48 = 684.
    const std::uint64_t users_offset = kHeaderBytes + 2 * kSectionBytes + sealed_settings.size();
    const std::uint64_t blobs_offset = users_offset + 4 + buckets * kBucketEntryBytes;
    auto next = filed.cbegin();
    // The entries are sorted by bucket, so one pass with `next` hands each bucket its own run. A
    // bucket without names is still sealed, as {}, so each index entry leads to an object that
    // lookup can open.
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        auto end = next;
        while (end != filed.cend() && end->bucket == bucket) ++end;
        std::string text = bucket_text(next, end);
        next = end;
        std::string sealed;
        const bool ok = seal(text, sealed);
        wipe(text);
        // The index has only 32 bits for the sealed size.
        if (!ok || sealed.size() > 0xffffffffu) return false;
        // Taken before the blob is appended, so it is the place where this bucket begins.
        put64(table, blobs_offset + blobs.size());
        put32(table, static_cast<std::uint32_t>(sealed.size()));
        put32(table, 0);
        blobs += sealed;
    }

    // Everything from here on must be appended in this order, because the offsets were worked out
    // before the pieces were joined.
    bytes.assign(kMagic, sizeof kMagic);
    put32(bytes, kVersion);
    put32(bytes, 0);
    put_source(bytes, source);
    put32(bytes, 2);
    put32(bytes, kSettingsSection);
    put32(bytes, 0);
    put64(bytes, kHeaderBytes + 2 * kSectionBytes);
    put64(bytes, sealed_settings.size());
    put32(bytes, kUsersSection);
    put32(bytes, 0);
    put64(bytes, users_offset);
    // The users section covers the bucket count, the index and the blobs together.
    put64(bytes, table.size() + blobs.size());
    bytes += sealed_settings;
    bytes += table;
    bytes += blobs;
    return true;
}

FallbackLookup fallback_document_from_bytes(std::string_view bytes, const ConfigFileIdentity& current,
                                            const std::vector<std::string>& names, Json& document) {
    const ReadAt read = [bytes](std::uint64_t offset, std::size_t length, std::string& out) {
        // The length is compared with what remains after the offset, because a sum of two numbers
        // taken from the snapshot could wrap round and pass.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        out.assign(bytes.data() + offset, length);
        return true;
    };
    return lookup(read, current, names, document);
}

namespace {

// The reader holds the bare handle, so the caller's UniqueFile must live as long as the reader is
// used.
ReadAt file_reader(HANDLE file) {
    return [file](std::uint64_t offset, std::size_t length, std::string& out) {
        out.assign(length, '\0');
        std::size_t done = 0;
        while (done < length) {
            // The position goes along with each read, so the order in which lookup asks for pieces
            // does not matter and no seek is needed.
            OVERLAPPED at{};
            const std::uint64_t position = offset + done;
            // Position 0x100000005 becomes Offset 5 and OffsetHigh 1.
            at.Offset = static_cast<DWORD>(position & 0xffffffffu);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            DWORD got = 0;
            // One read asks for at most 256 MB, so the cast to DWORD loses nothing; the loop
            // fetches the rest.
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - done, 0x10000000));
            if (!::ReadFile(file, &out[done], want, &got, &at) || got == 0) return false;
            done += got;
        }
        return true;
    };
}

}  // namespace

FallbackLookup fallback_document(const std::wstring& snapshot_path, const ConfigFileIdentity& current,
                                 const std::vector<std::string>& names, Json& document) {
    // Sharing delete lets a new snapshot be moved over this one while it is being read.
    UniqueFile file(::CreateFileW(snapshot_path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        // Only an absent file or folder counts as missing. Any other failure to open, such as
        // denied access, is reported as damaged.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FallbackLookup::missing
                                                                            : FallbackLookup::damaged;
    }
    return lookup(file_reader(file.get()), current, names, document);
}

// Reads the header alone and unseals nothing. `source` is valid only when this returns true,
// because a section count above the cap is noticed after the fields have been filled.
bool read_fallback_source(const std::wstring& snapshot_path, FallbackSource& source) {
    UniqueFile file(::CreateFileW(snapshot_path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    std::uint32_t sections = 0;
    // The file is tested first, so no reader is made for a handle that did not open.
    return file && parse_header(file_reader(file.get()), source, sections);
}

}  // namespace kiv
