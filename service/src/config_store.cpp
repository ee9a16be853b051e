#include "config_store.h"

#include <sddl.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/config_document.h"
#include "service_log.h"
#include "kiv/secret.h"
#include "kiv/text.h"

namespace kiv {

namespace {

std::mutex& seam_mutex() {
    static std::mutex mutex;
    return mutex;
}

UnixClock& backup_clock_slot() {
    static UnixClock clock = system_clock();
    return clock;
}

ConfigFileSecurity& security_slot() {
    static ConfigFileSecurity security = windows_config_file_security();
    return security;
}

// Copies, so that a save keeps what it started with while a test swaps them.
UnixClock backup_clock() {
    std::lock_guard<std::mutex> lock(seam_mutex());
    return backup_clock_slot();
}

ConfigFileSecurity file_security() {
    std::lock_guard<std::mutex> lock(seam_mutex());
    return security_slot();
}

constexpr unsigned kMaxBackupCounter = 999;
// Every save makes one; without a limit they pile up for ever. At the size limit twenty
// would take over a gigabyte, so their total is bounded too: kKeptBackupFiles files at the
// limit.
constexpr std::size_t kKeptBackups = 20;
constexpr ULONGLONG kKeptBackupFiles = 4;
// A reader holding the file open (the credential provider, an editor) blocks the move for
// a moment only; 20 x 100 ms rides that out without stalling an administrator for long.
constexpr int kReplaceRetries = 20;
constexpr DWORD kReplaceRetryDelayMs = 100;
constexpr wchar_t kConfigDescription[] = L"KIV-RDP configuration";

// Everything before the last separator; empty when there is none.
std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

SYSTEMTIME utc_from_unix(std::int64_t seconds) {
    constexpr std::int64_t kUnixEpochInFileTimeSeconds = 11644473600;
    if (seconds < 0) seconds = 0;
    ULARGE_INTEGER ticks;
    ticks.QuadPart = static_cast<ULONGLONG>(seconds + kUnixEpochInFileTimeSeconds) * 10000000ULL;
    FILETIME file_time{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{};
    ::FileTimeToSystemTime(&file_time, &utc);
    return utc;
}

std::wstring backup_name(const std::wstring& path, const SYSTEMTIME& utc, unsigned counter) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::size_t name_begin = slash == std::wstring::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || dot < name_begin) dot = path.size();

    wchar_t stamp[40];
    std::swprintf(stamp, sizeof stamp / sizeof stamp[0], L"_%04u%02u%02u-%02u%02u%02u", unsigned{utc.wYear},
                  unsigned{utc.wMonth}, unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute},
                  unsigned{utc.wSecond});
    std::wstring name = path.substr(0, dot);
    name += stamp;
    if (counter != 0) {
        name += L'-';
        name += std::to_wstring(counter);
    }
    name += path.substr(dot);
    return name;
}

// Sets the error text and logs it with the Windows code; always false, for `return fail(...)`.
bool fail(std::string& error, const char* text, DWORD code) {
    error = text;
    log_line("Config", std::string(text) + " error=" + std::to_string(code));
    return false;
}

// The same for a failure part way through writing `partial`, which goes first. Take the
// code before closing the file: closing sets its own last error.
bool discard_and_fail(const std::wstring& partial, std::string& error, const char* text, DWORD code) {
    ::DeleteFileW(partial.c_str());
    return fail(error, text, code);
}

struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe(text); }
};

// The envelope text for the bytes, or an error text.
bool seal(std::string plain, std::string& content, std::string& error) {
    if (plain.size() > MAXDWORD) {
        wipe(plain);
        return fail(error, "DPAPI config encrypt failed", ERROR_INVALID_PARAMETER);
    }
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    const BOOL encrypted =
        ::CryptProtectData(&in, kConfigDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out);
    const DWORD code = ::GetLastError();
    wipe(plain);
    if (!encrypted) return fail(error, "DPAPI config encrypt failed", code);
    UniqueLocal owner(out.pbData);

    std::string encoded;
    if (!base64_encode(out.pbData, out.cbData, encoded))
        return fail(error, "DPAPI config base64 encode failed", ::GetLastError());
    content.reserve(sizeof(kConfigPrefix) + sizeof(kDpapiPrefix) + encoded.size());
    content = kConfigPrefix;
    content += kDpapiPrefix;
    content += encoded;
    return true;
}

bool write_all(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// A backup beside the configuration, born with the protected access list. An envelope is
// copied as it is; a hand-written plain file is stored sealed, so that its bot tokens and
// keys do not stay readable on disk once the configuration is encrypted. Either way the
// backup is read back and must give exactly the file's bytes. `made` names it.
bool make_backup(const std::wstring& path, const std::string& existing, PSECURITY_DESCRIPTOR descriptor,
                 const ConfigFileSecurity& security, std::wstring& made, ULONGLONG& made_bytes, std::string& error) {
    const bool plain = !is_config_envelope(config_text_of(existing));
    std::string content;
    if (plain) {
        if (!seal(existing, content, error)) return false;
    } else {
        content = existing;
    }

    const SYSTEMTIME now = utc_from_unix(backup_clock()());
    for (unsigned counter = 0; counter <= kMaxBackupCounter; ++counter) {
        const std::wstring name = backup_name(path, now, counter);
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        UniqueFile backup = security.create_new_file(name, attributes);
        if (!backup) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_FILE_EXISTS) continue;
            return fail(error, "cannot create config backup", code);
        }

        if (!write_all(backup.get(), content.data(), content.size()) || !::FlushFileBuffers(backup.get()) ||
            !::CloseHandle(backup.release())) {
            const DWORD code = ::GetLastError();
            backup.reset();
            return discard_and_fail(name, error, "cannot create config backup", code);
        }

        std::string stored;
        unsigned long code = 0;
        bool verified = read_config_bytes(name, stored, code) == ConfigState::ok;
        if (verified && plain) {
            std::string opened;
            std::string ignored;
            verified = open_config_envelope(config_text_of(stored), opened, ignored) && opened == existing;
            wipe(opened);
        } else if (verified) {
            verified = stored == existing;
        }
        wipe(stored);
        if (!verified) {
            return discard_and_fail(name, error, "config backup verification failed",
                                    code != 0 ? code : static_cast<unsigned long>(ERROR_INVALID_DATA));
        }
        if (!security.protect_file(name, descriptor)) {
            return discard_and_fail(name, error, "cannot protect config ACL", ::GetLastError());
        }
        log_line("Config", "encrypted config backup created");
        made = name;
        made_bytes = content.size();
        return true;
    }
    return fail(error, "cannot allocate a unique config backup name", ERROR_FILE_EXISTS);
}

// Digits only, exactly `count` of them (count 0: one or more).
bool all_digits(std::wstring_view text, std::size_t count) {
    if (text.empty() || (count != 0 && text.size() != count)) return false;
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// True when `name` (a file name without folder) is a backup name of the configuration
// file named `file`: stem "_" YYYYMMDD "-" HHMMSS ["-" counter] extension.
bool is_backup_of(std::wstring_view file, std::wstring_view name) {
    std::size_t dot = file.find_last_of(L'.');
    if (dot == std::wstring_view::npos) dot = file.size();
    const std::wstring_view stem = file.substr(0, dot);
    const std::wstring_view extension = file.substr(dot);
    if (name.size() < stem.size() + 1 + 15 + extension.size()) return false;
    if (::_wcsnicmp(name.data(), stem.data(), stem.size()) != 0 || name[stem.size()] != L'_') return false;
    const std::wstring_view tail_ext = name.substr(name.size() - extension.size());
    if (::_wcsnicmp(tail_ext.data(), extension.data(), extension.size()) != 0) return false;
    std::wstring_view stamp = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - extension.size());
    if (!all_digits(stamp.substr(0, 8), 8) || stamp[8] != L'-' || !all_digits(stamp.substr(9, 6), 6)) return false;
    stamp.remove_prefix(15);
    return stamp.empty() || (stamp[0] == L'-' && all_digits(stamp.substr(1), 0));
}

// After a successful save: the newest backups stay, up to kKeptBackups of them and
// kKeptBackupFiles times the size limit together; older ones go. The one just made always stays, whatever its
// size. Newest by the time the backup was written (a counter freed by an earlier deletion
// may be taken again, so the names alone do not order them).
void prune_backups(const std::wstring& path, const std::wstring& made, ULONGLONG made_bytes) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
    const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const std::wstring made_name = made.substr(made.find_last_of(L"\\/") + 1);

    struct Backup {
        std::wstring name;
        ULONGLONG written;
        ULONGLONG bytes;
    };
    std::vector<Backup> backups;
    WIN32_FIND_DATAW data;
    const std::wstring pattern = folder + L"\\*";
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_backup_of(file, data.cFileName) || made_name == data.cFileName) continue;
        const ULONGLONG written =
            (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        const ULONGLONG bytes = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        backups.push_back({data.cFileName, written, bytes});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);

    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return a.written != b.written ? a.written > b.written : a.name > b.name;
    });
    // The one just made counts as the newest of the kept ones.
    const ULONGLONG kept_bytes_limit = kKeptBackupFiles * config_byte_limit();
    std::size_t kept = 1;
    ULONGLONG kept_bytes = made_bytes;
    unsigned removed = 0;
    for (const Backup& backup : backups) {
        if (kept < kKeptBackups && kept_bytes + backup.bytes <= kept_bytes_limit) {
            ++kept;
            kept_bytes += backup.bytes;
            continue;
        }
        // Once one goes, every older one goes too: the kept ones are always the newest.
        kept = kKeptBackups;
        if (::DeleteFileW((folder + L"\\" + backup.name).c_str())) ++removed;
    }
    if (removed > 0) log_line("Config", "old config backups removed count=" + std::to_string(removed));
}

bool replace_config(const std::wstring& temp, const std::wstring& path, DWORD& code) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        code = ::GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == kReplaceRetries)
            return false;
        ::Sleep(kReplaceRetryDelayMs);
    }
}

// Temporary file (protected from its creation, flushed and closed), then the one-step move.
bool write_config(const std::wstring& path, const std::string& content, PSECURITY_DESCRIPTOR descriptor,
                  const ConfigFileSecurity& security, std::string& error) {
    const std::wstring folder = folder_of(path);
    if (!folder.empty()) ensure_directory(folder);

    const std::wstring temp = path + L".new";
    // A leftover of an interrupted save would keep whatever access list it had.
    ::DeleteFileW(temp.c_str());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    UniqueFile file = security.create_new_file(temp, attributes);
    if (!file) return fail(error, "cannot open config for writing", ::GetLastError());

    // On disk before the move, so that a power cut leaves the old file or the whole new one.
    if (!write_all(file.get(), content.data(), content.size()) || !::FlushFileBuffers(file.get()) ||
        !::CloseHandle(file.release())) {
        const DWORD code = ::GetLastError();
        file.reset();
        return discard_and_fail(temp, error, "cannot write config", code);
    }
    if (!security.protect_file(temp, descriptor)) {
        return discard_and_fail(temp, error, "cannot protect config ACL", ::GetLastError());
    }
    DWORD code = 0;
    if (!replace_config(temp, path, code)) return discard_and_fail(temp, error, "cannot replace config", code);
    return true;
}

constexpr DWORD kConfigLockWaitMs = 10000;

std::atomic<DWORD>& lock_wait_slot() {
    static std::atomic<DWORD> wait_ms{kConfigLockWaitMs};
    return wait_ms;
}

// Two bytes of the lock file: the owner's, and the waiting room's. A writer enters the
// waiting room before it waits for the owner's byte and leaves it once it owns the lock,
// so a writer that lets go and comes straight back finds the waiter there first and must
// let it have its turn: back-to-back saves of one writer cannot starve another.
constexpr DWORD kOwnerByte = 0;
constexpr DWORD kWaitingByte = 1;
constexpr DWORD kConfigLockPollMs = 10;

bool try_lock_byte(HANDLE file, DWORD offset, DWORD& code) {
    OVERLAPPED at{};
    at.Offset = offset;
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    code = ::GetLastError();
    return false;
}

void unlock_byte(HANDLE file, DWORD offset) {
    OVERLAPPED at{};
    at.Offset = offset;
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

// Polls for the byte until the tick `give_up`; false with the code (ERROR_TIMEOUT when
// it stayed taken).
bool wait_for_byte(HANDLE file, DWORD offset, ULONGLONG give_up, DWORD& code) {
    for (;;) {
        if (try_lock_byte(file, offset, code)) return true;
        if (code != ERROR_LOCK_VIOLATION) return false;
        if (::GetTickCount64() >= give_up) {
            code = ERROR_TIMEOUT;
            return false;
        }
        ::Sleep(kConfigLockPollMs);
    }
}

}  // namespace

ConfigWriteLock::~ConfigWriteLock() {
    // Closing the handle would release the lock too, but only when the system gets to it.
    if (locked_) unlock_byte(file_.get(), kOwnerByte);
}

bool ConfigWriteLock::acquire(std::string& error) {
    const std::wstring path = configured_config_path() + L".lock";
    const std::wstring folder = folder_of(path);
    if (!folder.empty()) ensure_directory(folder);

    UniqueLocal descriptor = file_security().make_descriptor(kConfigFileSddl);
    if (!descriptor) return fail(error, "cannot create config ACL", ::GetLastError());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    file_.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
        const DWORD code = ::GetLastError();
        error = "configuration lock cannot be opened (Windows error " + std::to_string(code) + ")";
        log_line("Config", "configuration lock cannot be opened error=" + std::to_string(code));
        return false;
    }

    const ULONGLONG give_up = ::GetTickCount64() + lock_wait_slot().load();
    DWORD code = ERROR_SUCCESS;
    bool owned = false;
    if (wait_for_byte(file_.get(), kWaitingByte, give_up, code)) {
        owned = wait_for_byte(file_.get(), kOwnerByte, give_up, code);
        unlock_byte(file_.get(), kWaitingByte);
    }
    if (owned) {
        locked_ = true;
        return true;
    }
    if (code == ERROR_TIMEOUT) {
        error = "configuration is busy";
        log_line("Config", "configuration is busy; another writer holds the lock");
    } else {
        error = "configuration lock cannot be taken (Windows error " + std::to_string(code) + ")";
        log_line("Config", "configuration lock cannot be taken error=" + std::to_string(code));
    }
    return false;
}

TestOnlyScopedConfigLockWait::TestOnlyScopedConfigLockWait(DWORD wait_ms)
    : previous_(lock_wait_slot().exchange(wait_ms)) {}
TestOnlyScopedConfigLockWait::~TestOnlyScopedConfigLockWait() { lock_wait_slot().store(previous_); }

ConfigFileSecurity windows_config_file_security() {
    ConfigFileSecurity api;
    api.make_descriptor = [](const wchar_t* sddl) {
        UniqueLocal descriptor;
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr))
            descriptor.reset(raw);
        return descriptor;
    };
    api.create_new_file = [](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
        return UniqueFile(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    api.protect_file = [](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
        return ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  descriptor) != FALSE;
    };
    return api;
}

TestOnlyScopedConfigBackupClock::TestOnlyScopedConfigBackupClock(UnixClock clock)
    : ScopedOverride(backup_clock_slot(), std::move(clock), &seam_mutex()) {}

TestOnlyScopedConfigFileSecurity::TestOnlyScopedConfigFileSecurity(ConfigFileSecurity security)
    : ScopedOverride(security_slot(), std::move(security), &seam_mutex()) {}

bool write_protected_file(const std::wstring& path, const std::string& content, std::string& error) {
    const ConfigFileSecurity security = file_security();
    UniqueLocal descriptor = security.make_descriptor(kConfigFileSddl);
    if (!descriptor) return fail(error, "cannot create config ACL", ::GetLastError());
    return write_config(path, content, descriptor.get(), security, error);
}

SavedConfig::~SavedConfig() { wipe(text); }

bool save_config(const Json& document, std::string& error, SavedConfig* saved) {
    error.clear();
    std::string plain;
    const bool reads_back = document.dump_checked_into(plain);
    // The caller's copy of the text, kept only when asked for.
    std::string text;
    const WipeOnExit text_wiper{text};
    if (saved != nullptr) text = plain;
    std::string content;
    if (!seal(std::move(plain), content, error)) return false;
    // Every reader refuses a file past the limit: storing one would leave no sign-in, the
    // administrator's included, able to read the configuration it must undo.
    if (content.size() > config_byte_limit()) {
        const std::size_t users = object_member_or_empty(document, "per_user").object_value.size();
        error = config_too_large_text(content.size(), users, config_byte_limit());
        log_line("Config", "save refused: stored file would be " + std::to_string(content.size()) + " bytes, limit " +
                               std::to_string(config_byte_limit()));
        return false;
    }

    const std::wstring path = configured_config_path();
    bool has_existing = false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return fail(error, "cannot inspect existing config", code);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return fail(error, "config path is a directory", ERROR_DIRECTORY);
    } else {
        has_existing = true;
    }

    // A file that cannot be read whole cannot be backed up, and so is never replaced.
    std::string existing;
    if (has_existing) {
        unsigned long code = 0;
        const ConfigState state = read_config_bytes(path, existing, code);
        if (state == ConfigState::unreadable) return fail(error, "cannot inspect existing config size", code);
        has_existing = state == ConfigState::ok;
    }
    const WipeOnExit wiper{existing};

    // One descriptor for the backup and the new file: both are created with it, so no byte
    // of either ever sits in a file that others may read.
    const ConfigFileSecurity security = file_security();
    UniqueLocal descriptor = security.make_descriptor(kConfigFileSddl);
    if (!descriptor) return fail(error, "cannot create config ACL", ::GetLastError());

    std::wstring made;
    ULONGLONG existing_backup_bytes = 0;
    if (has_existing && !make_backup(path, existing, descriptor.get(), security, made, existing_backup_bytes, error))
        return false;
    if (!write_config(path, content, descriptor.get(), security, error)) return false;
    if (!made.empty()) prune_backups(path, made, existing_backup_bytes);
    if (saved != nullptr) {
        saved->path = path;
        saved->file = std::move(content);
        wipe(saved->text);
        saved->text = std::move(text);
        saved->reads_back = reads_back;
    }
    return true;
}

bool save_sealed_document(const std::wstring& path, const Json& document, std::string& error) {
    error.clear();
    std::string content;
    if (!seal(document.dump(), content, error)) return false;
    return write_protected_file(path, content, error);
}

}  // namespace kiv
