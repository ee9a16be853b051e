// Where the configuration file lives and how it is read: plain JSON, or the machine-bound
// DPAPI envelope that every save writes. Reading takes no lock: a save replaces the file in
// one move, so a reader sees the old file or the new one.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json.h"
#include "kiv/config_limit.h"
#include "kiv/scoped_override.h"
#include "kiv/win_handle.h"

namespace kiv {

// The stored file is kConfigPrefix + kDpapiPrefix + base64 of the DPAPI blob.
inline constexpr char kConfigPrefix[] = "KIVRDP_CONFIG_V1:";
inline constexpr char kDpapiPrefix[] = "ENCdpapi:";

// The stored file's size limit (kMaxConfigBytes of kiv/config_limit.h), as the readers
// here and the service's writer apply it. Tests lower it for a scope, for both at once, so
// that a document past it need not be tens of megabytes.
std::size_t config_byte_limit() noexcept;
class TestOnlyScopedConfigByteLimit {
public:
    explicit TestOnlyScopedConfigByteLimit(std::size_t limit);
    ~TestOnlyScopedConfigByteLimit();
    TestOnlyScopedConfigByteLimit(const TestOnlyScopedConfigByteLimit&) = delete;
    TestOnlyScopedConfigByteLimit& operator=(const TestOnlyScopedConfigByteLimit&) = delete;

private:
    std::size_t previous_;
};

// Where reading reports a missing or an unreadable file ("config missing; ...", one line of
// text each): every program installs its own log once when it starts; none installed, the
// lines are dropped. The sink must not throw.
using ConfigLogSink = void (*)(const std::string& text);
void set_config_log_sink(ConfigLogSink sink) noexcept;
void config_log(const std::string& text) noexcept;

// The override (see ScopedConfigPath), else KIV_RDP_CONFIG, else config.json beside the
// program when it exists, else config.json in kiv::install_folder() (the known Program Files
// folder, whatever the ProgramFiles variable says).
std::wstring configured_config_path();

// Names the configuration file for the lifetime of the scope ("--config" of the command
// line, tests), then puts the previous override back. An empty path means "no override".
class ScopedConfigPath : public ScopedOverride<std::wstring> {
public:
    explicit ScopedConfigPath(std::wstring path);
};

enum class ConfigState {
    missing,     // no file (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND): the built-in defaults
    unreadable,  // the file is there but could not be read whole (windows_error says why)
    invalid,     // read, but not a configuration: bad envelope, bad JSON, root not an object
    ok,
};

struct LoadedConfig {
    ConfigState state = ConfigState::missing;
    // The document as read (not shaped) when ok; the default document when missing or
    // unreadable; the parsed value or the default document when invalid.
    Json config;
    std::string error;                // UTF-8; empty exactly when missing or ok
    unsigned long windows_error = 0;  // unreadable only

    // A file stands at the path, whether or not it could be used.
    bool exists() const { return state != ConfigState::missing; }
};

// Reads the file at configured_config_path(). Never throws for a bad file; missing and
// unreadable files are logged, the latter with its Windows code.
LoadedConfig load_config();
LoadedConfig load_config_file(const std::wstring& path);

// What tells one stored file from another without reading it, taken from an open handle:
// which file it is (the file's index on its volume: a save moves a new file into place) and
// its size, last-write and change times (an edit in place changes the change time even when
// the last-write time is put back). Equal identities are taken to be equal bytes, except
// after a change notification that names the file (config_cache.h). The volume is the one
// the path names: it does not change under a running program.
struct ConfigFileIdentity {
    ULONGLONG file_index = 0;
    LONGLONG size = 0;
    LONGLONG last_write = 0;
    LONGLONG change = 0;
    bool operator==(const ConfigFileIdentity& other) const;
    bool operator!=(const ConfigFileIdentity& other) const { return !(*this == other); }
};

// The file at `path` opened for reading (sharing everything, so that a save can move a new
// file over it meanwhile) with its identity, checked as read_config_bytes checks it: a
// directory or a file past the limit is unreadable. Gives missing, unreadable (code set)
// or ok (file and identity set).
ConfigState open_config_file(const std::wstring& path, UniqueFile& file, ConfigFileIdentity& identity,
                             unsigned long& code);
// All `size` bytes of a file open_config_file opened; false with the code when they cannot
// be read whole (the file shrank, a lock).
bool read_open_config(HANDLE file, LONGLONG size, std::string& bytes, unsigned long& code);
// SHA-256 of the bytes; all zeros when the hash cannot be made (which then matches nothing
// a real hash gives, so the caller rebuilds).
struct ConfigHash {
    unsigned char bytes[32] = {};
    bool operator==(const ConfigHash& other) const;
    bool operator!=(const ConfigHash& other) const { return !(*this == other); }
};
ConfigHash config_hash(std::string_view bytes);

// The two steps of load_config_file, for callers that look at the bytes themselves.
// Reading gives missing, unreadable (code set) or ok (bytes set); nothing is logged.
ConfigState read_config_bytes(const std::wstring& path, std::string& bytes, unsigned long& code);
// The result for a file that could not be read, with read_config_bytes's code.
LoadedConfig unreadable_config(unsigned long code);
// The bytes of a file that was read: invalid or ok.
LoadedConfig parse_config_bytes(std::string bytes);

// The text after an optional byte-order mark, without surrounding ASCII white space.
std::string_view config_text_of(std::string_view bytes);
// True when the text (as config_text_of gives it) is an envelope of any kind.
bool is_config_envelope(std::string_view text);
// The decrypted content of a "KIVRDP_CONFIG_V1:ENCdpapi:" envelope, or the error text.
bool open_config_envelope(std::string_view text, std::string& plain, std::string& error);

}  // namespace kiv
