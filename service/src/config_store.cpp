#include "config_store.h"

#include <sddl.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <stdexcept>

#include "config_document.h"
#include "log.h"
#include "secret.h"
#include "text.h"

namespace kiv {

UnixClock g_configBackupClock = system_clock();

namespace {

constexpr unsigned kMaxBackupCounter = 999;
// A reader holding the file open (the credential provider, an editor) blocks the move for
// a moment only; 20 x 100 ms rides that out without stalling an administrator for long.
constexpr int kReplaceRetries = 20;
constexpr DWORD kReplaceRetryDelayMs = 100;
constexpr wchar_t kConfigDescription[] = L"KIV-RDP configuration";


bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Everything before the last separator; empty when there is none.
std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Length of the part of a path that names a drive or share rather than a folder to create:
// "C:", "\", "\\server\share", "\\?\C:", "\\?\UNC\server\share".
std::size_t root_length(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return 2;
    if (path.empty() || !is_separator(path[0])) return 0;
    if (path.size() < 2 || !is_separator(path[1])) return 1;

    std::size_t position = 2;
    auto skip_piece = [&]() -> std::wstring {
        const std::size_t begin = position;
        while (position < path.size() && !is_separator(path[position])) ++position;
        std::wstring piece = path.substr(begin, position - begin);
        if (position < path.size()) ++position;
        return piece;
    };
    const std::wstring first = skip_piece();
    int pieces = 1;  // server, share
    if (first == L"?" || first == L".") {
        const std::wstring device = skip_piece();
        pieces = (::_wcsicmp(device.c_str(), L"UNC") == 0) ? 2 : 0;
    }
    while (pieces-- > 0) skip_piece();
    while (position > 0 && position <= path.size() && is_separator(path[position - 1])) --position;
    return position;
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

// The envelope text for the document, or an error text.
bool encrypt_document(const Json& document, std::string& content, std::string& error) {
    std::string plain = document.dump();
    if (plain.size() > MAXDWORD) return fail(error, "DPAPI config encrypt failed", ERROR_INVALID_PARAMETER);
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

// Copies the rest of `source` into `target`; false (last error set) on any failure.
bool copy_contents(HANDLE source, HANDLE target) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return false;
        if (read == 0) return true;
        if (!write_all(target, buffer.data(), read)) return false;
    }
}

bool file_size_of(const std::wstring& path, DWORD share, ULONGLONG& size) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    LARGE_INTEGER value{};
    if (!file || !::GetFileSizeEx(file.get(), &value)) return false;
    size = static_cast<ULONGLONG>(value.QuadPart);
    return true;
}

// A backup beside the configuration, born with the protected access list, holding exactly
// the bytes of `existing` (which is positioned at its start).
bool make_backup(const std::wstring& path, HANDLE existing, ULONGLONG existing_size, PSECURITY_DESCRIPTOR descriptor,
                 std::string& error) {
    const SYSTEMTIME now = utc_from_unix(g_configBackupClock());
    for (unsigned counter = 0; counter <= kMaxBackupCounter; ++counter) {
        const std::wstring name = backup_name(path, now, counter);
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        UniqueFile backup = g_configFileSecurity.create_new_file(name, attributes);
        if (!backup) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_FILE_EXISTS) continue;
            return fail(error, "cannot create config backup", code);
        }

        if (!copy_contents(existing, backup.get()) || !::FlushFileBuffers(backup.get()) ||
            !::CloseHandle(backup.release())) {
            const DWORD code = ::GetLastError();
            backup.reset();
            return discard_and_fail(name, error, "cannot create config backup", code);
        }

        ULONGLONG copied = 0;
        if (!file_size_of(name, FILE_SHARE_READ, copied) || copied != existing_size) {
            return discard_and_fail(name, error, "config backup verification failed", ::GetLastError());
        }
        if (!g_configFileSecurity.protect_file(name, descriptor)) {
            return discard_and_fail(name, error, "cannot protect config ACL", ::GetLastError());
        }
        log_line("Config", "encrypted config backup created");
        return true;
    }
    return fail(error, "cannot allocate a unique config backup name", ERROR_FILE_EXISTS);
}

bool replace_config(const std::wstring& temp, const std::wstring& path, DWORD& code) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        code = ::GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == kReplaceRetries)
            return false;
        ::Sleep(kReplaceRetryDelayMs);
    }
}

// Temporary file (protected from its creation, flushed and closed), then the one-step move.
bool write_config(const std::wstring& path, const std::string& content, PSECURITY_DESCRIPTOR descriptor,
                  std::string& error) {
    const std::wstring folder = folder_of(path);
    if (!folder.empty()) ensure_directory(folder);

    const std::wstring temp = path + L".new";
    // A leftover of an interrupted save would keep whatever access list it had.
    ::DeleteFileW(temp.c_str());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    UniqueFile file = g_configFileSecurity.create_new_file(temp, attributes);
    if (!file) return fail(error, "cannot open config for writing", ::GetLastError());

    // On disk before the move, so that a power cut leaves the old file or the whole new one.
    if (!write_all(file.get(), content.data(), content.size()) || !::FlushFileBuffers(file.get()) ||
        !::CloseHandle(file.release())) {
        const DWORD code = ::GetLastError();
        file.reset();
        return discard_and_fail(temp, error, "cannot write config", code);
    }
    if (!g_configFileSecurity.protect_file(temp, descriptor)) {
        return discard_and_fail(temp, error, "cannot protect config ACL", ::GetLastError());
    }
    DWORD code = 0;
    if (!replace_config(temp, path, code)) return discard_and_fail(temp, error, "cannot replace config", code);
    return true;
}

}  // namespace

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

ConfigFileSecurity g_configFileSecurity = windows_config_file_security();

bool save_config(const Json& document, std::string& error) {
    error.clear();
    std::string content;
    if (!encrypt_document(document, content, error)) return false;

    const std::wstring path = configured_config_path();
    UniqueFile existing;
    ULONGLONG existing_size = 0;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return fail(error, "cannot inspect existing config", code);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return fail(error, "config path is a directory", ERROR_DIRECTORY);
    } else {
        existing.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (!existing || !::GetFileSizeEx(existing.get(), &size))
            return fail(error, "cannot inspect existing config size", ::GetLastError());
        existing_size = static_cast<ULONGLONG>(size.QuadPart);
    }

    // One descriptor for the backup and the new file: both are created with it, so no byte
    // of either ever sits in a file that others may read.
    UniqueLocal descriptor = g_configFileSecurity.make_descriptor(kConfigFileSddl);
    if (!descriptor) return fail(error, "cannot create config ACL", ::GetLastError());

    if (existing) {
        const bool backed_up = make_backup(path, existing.get(), existing_size, descriptor.get(), error);
        existing.reset();
        if (!backed_up) return false;
    }
    return write_config(path, content, descriptor.get(), error);
}

void ensure_directory(const std::wstring& path) {
    const std::size_t root = root_length(path);
    std::wstring accumulated = path.substr(0, root);
    std::size_t position = root;
    while (position < path.size()) {
        while (position < path.size() && is_separator(path[position])) ++position;
        const std::size_t end = path.find_first_of(L"\\/", position);
        const std::size_t piece_end = end == std::wstring::npos ? path.size() : end;
        if (piece_end == position) break;
        if (!accumulated.empty() && !is_separator(accumulated.back())) accumulated += L'\\';
        accumulated.append(path, position, piece_end - position);
        ::CreateDirectoryW(accumulated.c_str(), nullptr);
        position = piece_end;
    }
}

}  // namespace kiv
