// File, registry and hashing work of the setup program.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr char kLegacyMarker[] = "KIVRDP_CONFIG_V1:ENCv1:";
constexpr std::size_t kLegacyMarkerBytes = sizeof kLegacyMarker - 1;  // 23
constexpr std::size_t kConfigProbeBytes = 63;
constexpr DWORD kChunkBytes = 64 * 1024;
// The class keys the installer writes and the uninstaller removes itself, under
// HKEY_LOCAL_MACHINE (never HKEY_CLASSES_ROOT, which can land in the administrator's own hive).
constexpr wchar_t kClassesKey[] = L"SOFTWARE\\Classes\\CLSID\\";

bool refused_because_in_use(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE ||
           code == ERROR_LOCK_VIOLATION;
}

// A name beside `path` that no file has yet: the run's time stamp, this process and a counter.
std::wstring aside_name(const std::wstring& path, unsigned counter) {
    return path + L"." + timestamp() + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter) + L".old";
}

DWORD set_file_security(const std::wstring& file, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
    return ::SetFileSecurityW(file.c_str(), what, descriptor) ? ERROR_SUCCESS : ::GetLastError();
}

FileSecurity g_fileSecurity{set_file_security};

// CNG is not a KnownDLL: it is loaded from System32 by name when first needed, so that a
// bcrypt.dll beside the installer is never taken instead.
struct Cng {
    decltype(&::BCryptOpenAlgorithmProvider) open = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) close = nullptr;
    decltype(&::BCryptCreateHash) create = nullptr;
    decltype(&::BCryptHashData) data = nullptr;
    decltype(&::BCryptFinishHash) finish = nullptr;
    decltype(&::BCryptDestroyHash) destroy = nullptr;
};

template <typename Function>
void bind(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const Cng* cng() {
    static const Cng loaded = [] {
        Cng functions;
        const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return functions;
        bind(module, "BCryptOpenAlgorithmProvider", functions.open);
        bind(module, "BCryptCloseAlgorithmProvider", functions.close);
        bind(module, "BCryptCreateHash", functions.create);
        bind(module, "BCryptHashData", functions.data);
        bind(module, "BCryptFinishHash", functions.finish);
        bind(module, "BCryptDestroyHash", functions.destroy);
        return functions;
    }();
    const bool complete =
        loaded.open && loaded.close && loaded.create && loaded.data && loaded.finish && loaded.destroy;
    return complete ? &loaded : nullptr;
}

std::wstring hex(const unsigned char* bytes, std::size_t count) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    for (std::size_t at = 0; at < count; ++at) {
        text += kDigits[bytes[at] >> 4];
        text += kDigits[bytes[at] & 0xF];
    }
    return text;
}

UniqueFile open_for_reading(const std::wstring& path) {
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// Copies the bytes of `source` to a new file `target`, flushed to the disk.
bool write_flushed_copy(const std::wstring& source, const std::wstring& target) {
    UniqueFile in = open_for_reading(source);
    if (!in) return false;
    UniqueFile out(
        ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return false;
    std::vector<unsigned char> buffer(kChunkBytes);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in.get(), buffer.data(), kChunkBytes, &got, nullptr)) return false;
        if (got == 0) break;
        DWORD written = 0;
        if (!::WriteFile(out.get(), buffer.data(), got, &written, nullptr) || written != got) return false;
    }
    return ::FlushFileBuffers(out.get()) != FALSE;
}

std::optional<ULONGLONG> file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// `temporary` takes the place of `destination` in one rename; a destination Windows will
// not replace because it is in use is renamed aside first and deleted at the next restart.
bool make_live(const std::wstring& temporary, const std::wstring& destination) {
    if (::MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD refused = ::GetLastError();
    if (!refused_because_in_use(refused) || !file_exists(destination)) return false;
    // Windows lets a module or program in use be renamed, though not overwritten.
    std::wstring aside;
    for (unsigned counter = 0;; ++counter) {
        aside = aside_name(destination, counter);
        if (::MoveFileExW(destination.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || counter == 100) {
            ::SetLastError(refused);
            return false;
        }
    }
    if (::MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ::MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return true;
    }
    const DWORD code = ::GetLastError();
    ::MoveFileExW(aside.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH);  // the old file back in its place
    ::SetLastError(code);
    return false;
}

std::wstring class_key(const wchar_t* clsid) { return std::wstring(kClassesKey) + clsid; }

bool write_string(HKEY key, const wchar_t* name, const std::wstring& text) {
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) == ERROR_SUCCESS;
}

bool register_class(const wchar_t* clsid, const wchar_t* friendly_name, const std::wstring& module,
                    std::wstring& error) {
    const std::wstring path = class_key(clsid);
    UniqueRegKey key;
    UniqueRegKey server;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr) != ERROR_SUCCESS ||
        !write_string(key.get(), nullptr, friendly_name) ||
        ::RegCreateKeyExW(key.get(), L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE | KEY_WOW64_64KEY, nullptr, server.put(), nullptr) != ERROR_SUCCESS ||
        !write_string(server.get(), L"ThreadingModel", L"Apartment")) {
        error = L"registry key creation failed: " + path;
        return false;
    }
    // The one write that switches the class to the new module.
    if (!write_string(server.get(), nullptr, module)) {
        error = L"registry value write failed: " + path + L"\\InprocServer32";
        return false;
    }
    change_made(L"class " + std::wstring(clsid) + L" " + module);
    return true;
}

}  // namespace

TestOnlyScopedFileSecurity::TestOnlyScopedFileSecurity(FileSecurity security)
    : ScopedOverride(g_fileSecurity, std::move(security)) {}

std::wstring file_sha256(const std::wstring& path) {
    const Cng* functions = cng();
    if (!functions) return L"";
    UniqueFile file = open_for_reading(path);
    if (!file) return L"";
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (functions->open(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return L"";
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::wstring text;
    if (functions->create(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
        std::vector<unsigned char> buffer(kChunkBytes);
        bool read_all = false;
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(file.get(), buffer.data(), kChunkBytes, &got, nullptr)) break;
            if (got == 0) {
                read_all = true;
                break;
            }
            if (functions->data(hash, buffer.data(), got, 0) < 0) break;
        }
        unsigned char digest[32];
        if (read_all && functions->finish(hash, digest, sizeof digest, 0) >= 0) text = hex(digest, sizeof digest);
        functions->destroy(hash);
    }
    functions->close(algorithm, 0);
    return text;
}

bool same_content(const std::wstring& a, const std::wstring& b) {
    const std::optional<ULONGLONG> size_a = file_size(a);
    if (!size_a || size_a != file_size(b)) return false;
    const std::wstring hash_a = file_sha256(a);
    return !hash_a.empty() && hash_a == file_sha256(b);
}

bool install_file(const std::wstring& source, const std::wstring& destination, std::wstring& error) {
    const std::wstring temporary = destination + L".new-" + std::to_wstring(::GetCurrentProcessId());
    ::DeleteFileW(temporary.c_str());  // left by an earlier run of the same process id
    if (!write_flushed_copy(source, temporary) || !same_content(source, temporary)) {
        ::DeleteFileW(temporary.c_str());
        error = L"cannot copy payload: " + source;
        return false;
    }
    if (!make_live(temporary, destination)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        error = L"cannot replace " + destination + L", error=" + std::to_wstring(code);
        return false;
    }
    change_made(L"file " + destination);
    return true;
}

bool copy_file_with_backup(const std::wstring& source, const std::wstring& destination,
                           const std::wstring& backup_folder, std::wstring& error) {
    if (!file_exists(source)) {
        error = L"payload missing: " + source;
        return false;
    }
    if (file_exists(destination)) {
        ensure_directory(backup_folder);
        const std::wstring backup = backup_folder + L"\\" + file_name_of(destination);
        // A backup is complete under its name or not there at all: the undo trusts it.
        std::wstring ignored;
        if (file_exists(backup) || !install_file(destination, backup, ignored)) {
            error = L"cannot back up existing file: " + destination;
            return false;
        }
    }
    return install_file(source, destination, error);
}

bool config_is_safe_to_migrate(const std::wstring& config_path, std::wstring& error) {
    if (!file_exists(config_path)) return true;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(config_path.c_str(), L"rb"), &std::fclose);
    if (!file) {
        error = L"cannot read existing configuration";
        return false;
    }
    unsigned char head[kConfigProbeBytes];
    std::size_t size = std::fread(head, 1, sizeof head, file.get());
    const unsigned char* start = head;
    if (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        start += 3;
        size -= 3;
    }
    if (size >= kLegacyMarkerBytes && std::equal(start, start + kLegacyMarkerBytes, kLegacyMarker)) {
        error =
            L"existing ENCv1 configuration must be migrated with the legacy KIV-RDP admin before installing the native "
            L"release";
        return false;
    }
    return true;
}

bool set_default_reg_value(const std::wstring& key_path, const std::wstring& text, std::wstring& error) {
    UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        error = L"registry key creation failed: " + key_path;
        return false;
    }
    if (!write_string(key.get(), nullptr, text)) {
        error = L"registry value write failed: " + key_path;
        return false;
    }
    change_made(L"key " + key_path);
    return true;
}

bool protect_config(const std::wstring& config_path, std::wstring& error) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigFileSddl, SDDL_REVISION_1, &raw, nullptr)) {
        error = L"cannot create restrictive config ACL";
        return false;
    }
    UniqueLocal descriptor(raw);
    if (g_fileSecurity.protect_file(config_path, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    raw) != ERROR_SUCCESS) {
        error = L"cannot protect config ACL";
        return false;
    }
    return true;
}

std::wstring registered_module() {
    UniqueRegKey key;
    const std::wstring path = class_key(kProviderClsid) + L"\\InprocServer32";
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return L"";
    }
    wchar_t value[1024] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return L"";
    }
    return value;
}

bool register_classes(const std::wstring& module, std::wstring& error) {
    // The filter first: it decides which other tiles a logon screen shows. In an upgrade the
    // filter put in place is the stricter one, and between the two writes it already guards
    // the tile still there; a restart then shows no tile that neither build would show.
    if (!register_class(kFilterClsid, kFilterFriendlyName, module, error) ||
        !register_class(kProviderClsid, kProviderFriendlyName, module, error)) {
        return false;
    }
    // On disk before the service may start by itself beside them.
    flush_machine_key(class_key(kProviderClsid));
    return true;
}

void flush_machine_key(const std::wstring& path) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) ==
        ERROR_SUCCESS) {
        ::RegFlushKey(key.get());
    }
}

void unregister_classes() {
    for (const wchar_t* clsid : {kProviderClsid, kFilterClsid}) {
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (class_key(clsid) + L"\\InprocServer32").c_str(), KEY_WOW64_64KEY, 0);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key(clsid).c_str());
        change_made(L"class " + std::wstring(clsid) + L" removed");
    }
}

}  // namespace kiv::setup
