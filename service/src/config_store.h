// How the configuration file is written: always encrypted, after a verified backup, through
// a temporary file that carries the protected access list from its creation on, and moved
// into place in one step. Reading is in config_read.h. Also recursive folder creation.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kiv/base64.h"
#include "clock.h"
#include "kiv/config_read.h"
#include "json.h"
#include "kiv/machine_folders.h"
#include "kiv/product.h"
#include "kiv/scoped_override.h"
#include "kiv/win_handle.h"

namespace kiv {

// The file's access list is kConfigFileSddl (kiv/product.h). The DPAPI blob opens for any
// process on the machine, so that list is what keeps the secrets.

// What a save put on disk: the path, the file's bytes and the document text sealed in them.
// The text holds the secrets in the clear and is wiped with this.
struct SavedConfig {
    std::wstring path;
    std::string file;
    std::string text;
    // Parsing the text gives back exactly the document that was saved.
    bool reads_back = false;
    SavedConfig() = default;
    ~SavedConfig();
    SavedConfig(const SavedConfig&) = delete;
    SavedConfig& operator=(const SavedConfig&) = delete;
};

// False with one fixed error text when anything fails (or, for a document whose stored file
// would pass config_byte_limit(), the sentence of config_too_large_text, before anything is
// written); the stored file is then unchanged.
// `saved`, when given, learns what was written (and stays empty on failure).
bool save_config(const Json& document, std::string& error, SavedConfig* saved = nullptr);

// Writes `content` at `path` as the configuration itself is written: a temporary file born
// with the protected access list, flushed, then moved into place in one step. For the files
// kept beside the configuration (the logon tile's snapshot). False with an error text.
bool write_protected_file(const std::wstring& path, const std::string& content, std::string& error);

// Another document of the service's own (the directory records' cache) written as the
// configuration is, sealed and with its access list, but without backups: what
// load_config_file reads. False with the error text when anything fails.
bool save_sealed_document(const std::wstring& path, const Json& document, std::string& error);

// The one lock of everyone who writes the configuration: the service's administrator
// actions and the command line, each held from loading the document to saving it, so that
// neither stores over a change the other has just made. It is an exclusive LockFileEx lock
// on a file beside the configuration (path + ".lock"), in the folder only administrators
// may write, created with the protected access list. Readers take no lock.
class ConfigWriteLock {
public:
    ConfigWriteLock() = default;
    ~ConfigWriteLock();
    ConfigWriteLock(const ConfigWriteLock&) = delete;
    ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

    // Waits up to about 10 s for a writer that holds it; then false with "configuration
    // is busy" (or, when the lock file cannot be opened, a text with the Windows code).
    bool acquire(std::string& error);

private:
    UniqueFile file_;
    bool locked_ = false;
};

// How long acquire waits for another writer; tests shorten it for the scope.
class TestOnlyScopedConfigLockWait {
public:
    explicit TestOnlyScopedConfigLockWait(DWORD wait_ms);
    ~TestOnlyScopedConfigLockWait();
    TestOnlyScopedConfigLockWait(const TestOnlyScopedConfigLockWait&) = delete;
    TestOnlyScopedConfigLockWait& operator=(const TestOnlyScopedConfigLockWait&) = delete;

private:
    DWORD previous_;
};

// ensure_directory (every missing folder along a path) is the machine library's.

// --- seams for tests ---

// Names the backups (UTC) for the lifetime of the scope, then puts the previous clock
// back. Tests fix it so that saves fall into one second.
class TestOnlyScopedConfigBackupClock : public ScopedOverride<UnixClock> {
public:
    explicit TestOnlyScopedConfigBackupClock(UnixClock clock);
};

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

// Installs `security` for the lifetime of the scope, then puts the previous one back.
class TestOnlyScopedConfigFileSecurity : public ScopedOverride<ConfigFileSecurity> {
public:
    explicit TestOnlyScopedConfigFileSecurity(ConfigFileSecurity security);
};

}  // namespace kiv
