// Where the configuration file lives, how it is read (plain JSON or the machine-bound
// DPAPI envelope) and how it is written: always encrypted, after a verified backup, through
// a temporary file that carries the protected access list from its creation on, and moved
// into place in one step. Also the small Windows helpers the service shares: base64 through
// the crypto API and recursive folder creation.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "json.h"
#include "kiv/win_handle.h"

namespace kiv {

// The stored file is kConfigPrefix + kDpapiPrefix + base64 of the DPAPI blob.
inline constexpr char kConfigPrefix[] = "KIVRDP_CONFIG_V1:";
inline constexpr char kDpapiPrefix[] = "ENCdpapi:";

// Only SYSTEM and the local Administrators, full access, nothing inherited. The DPAPI blob
// opens for any process on the machine, so this list is what keeps the secrets.
inline constexpr wchar_t kConfigFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Set by "--config" of the command-line administration; empty means "not set".
extern std::wstring g_configPathOverride;

// The override, else KIV_RDP_CONFIG, else config.json beside the program when it exists,
// else %ProgramFiles%\KivRdp\config.json.
std::wstring configured_config_path();

struct LoadedConfig {
    Json config;          // the document as read (not shaped), or the default document
    bool exists = false;  // a file was found and read
    std::string error;    // UTF-8, empty on success
};

// A missing, oversized or unreadable file gives the defaults without an error; a bad
// envelope or bad JSON gives an error text. Never throws for a bad file.
LoadedConfig load_config();

// False with one fixed error text when anything fails; the stored file is then unchanged.
bool save_config(const Json& document, std::string& error);

// Creates every missing folder along the path; failures (an existing folder) are ignored.
void ensure_directory(const std::wstring& path);

// Standard alphabet with padding, one line. False when the crypto API refuses.
bool base64_encode(const unsigned char* data, std::size_t size, std::string& out);
// False when the text is not base64 or decodes to nothing.
bool base64_decode(const std::string& text, std::vector<unsigned char>& out);

// --- seams for tests ---

// Names the backups (UTC). Tests fix it so that two saves fall into one second.
extern UnixClock g_configBackupClock;

// How the configuration files get their access list. Wine does not keep access lists
// faithfully on disk, so tests wrap these to see what is handed to Windows.
struct ConfigFileSecurity {
    // Security descriptor from SDDL (LocalAlloc'ed); empty on failure, last error set.
    std::function<UniqueLocal(const wchar_t* sddl)> make_descriptor;
    // Creates a file that must not exist yet (CREATE_NEW), opened for writing without
    // sharing, with the descriptor of `attributes`.
    std::function<UniqueFile(const std::wstring& path, SECURITY_ATTRIBUTES& attributes)> create_new_file;
    // Puts the descriptor's access list on the closed file, protected from inheritance.
    std::function<bool(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor)> protect_file;
};

ConfigFileSecurity windows_config_file_security();
extern ConfigFileSecurity g_configFileSecurity;

}  // namespace kiv
