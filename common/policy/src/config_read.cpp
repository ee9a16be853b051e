/*
 * Finds the config file, reads it within a size limit, opens the DPAPI envelope if there is one,
 * and parses the text into a LoadedConfig. load_config runs the whole path: configured_config_path
 * picks the file, read_config_bytes opens and reads it, and parse_config_bytes unwraps and parses
 * the bytes. The resulting state keeps a missing file apart from one that is there but cannot be
 * read or parsed. The path override, the byte limit and the log sink are shared by the whole
 * process. Buffers that may hold secrets are wiped once they have been used.
 */
#include "kiv/config_read.h"

#include <windows.h>
#include <dpapi.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kiv/base64.h"
#include "kiv/bcrypt_handle.h"
#include "kiv/config_document.h"
#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "kiv/secret.h"
#include "kiv/text.h"

namespace kiv {
namespace {

// sizeof counts the terminating NUL of the literal, which is not part of the prefix in the file.
constexpr std::size_t kConfigPrefixLength = sizeof(kConfigPrefix) - 1;
constexpr std::size_t kDpapiPrefixLength = sizeof(kDpapiPrefix) - 1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ConfigLogSink g_config_log = nullptr;

// A static inside a function is built on first use, so other static initialisers can already call
// this.
std::atomic<std::size_t>& byte_limit_slot() {
    static std::atomic<std::size_t> limit{kMaxConfigBytes};
    return limit;
}

std::mutex& override_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::wstring& override_slot() {
    static std::wstring path;
    return path;
}

// Returns a copy made under the lock, so the caller's string is unaffected when another thread
// changes the override.
std::wstring current_override() {
    std::lock_guard<std::mutex> lock(override_mutex());
    return override_slot();
}

// A value of 1 .. buffer_chars - 1 characters, else empty.
std::wstring environment_value(const wchar_t* name, DWORD buffer_chars) {
    std::wstring buffer(buffer_chars, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), buffer_chars);
    // On success the length excludes the terminator; for a buffer that is too small it is the size
    // needed, terminator included. A value that does not fit is therefore dropped, not cut short.
    if (length == 0 || length >= buffer_chars) return {};
    buffer.resize(length);
    return buffer;
}

// The program or DLL this code is linked into: the service's program and the logon tile's
// module both live in the install folder, while the tile's host process (LogonUI) does not.
std::wstring module_path() {
    // An address inside this very function identifies the module that contains it. The reference
    // count is left alone, so there is no handle to release.
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&module_path), &self)) {
        return {};
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller
        // length proves the path whole. The buffer doubles from 260 characters up to 33,280, and
        // the search gives up if that is still too small.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// The file's 64-bit index on its volume (NTFS's file reference number), from the handle.
// GetFileInformationByHandle and FileIdInfo give it too, but they also ask for the
// volume's serial number, which costs a third of a millisecond under Wine on every request;
// the volume of a file at one path does not change under a running program.
bool file_index_of(HANDLE file, ULONGLONG& index) {
    struct IoStatus {
        union {
            LONG status;
            void* pointer;
        };
        ULONG_PTR information;
    };
    using Query = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
    // Looked up once and kept. A null result is kept too, and each call then takes the documented
    // route below.
    static const Query query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr ? reinterpret_cast<Query>(::GetProcAddress(ntdll, "NtQueryInformationFile")) : nullptr;
    }();
    constexpr int kFileInternalInformation = 6;
    if (query != nullptr) {
        IoStatus status{};
        LARGE_INTEGER value{};
        // An NTSTATUS of zero or more is success; a failed query also falls through to the
        // documented call.
        if (query(file, &status, &value, sizeof value, kFileInternalInformation) >= 0) {
            index = static_cast<ULONGLONG>(value.QuadPart);
            return true;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return false;
    // The two halves form one number: high 1 and low 2 give 0x100000002, the form the native query
    // returns.
    index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The caller sizes `bytes` beforehand, and the loop goes on until it is full, because one ReadFile
// may deliver less than was asked. At the end of the file ReadFile succeeds with zero bytes, so an
// error code is set here for the caller's GetLastError.
bool read_all(HANDLE file, std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(bytes.size() - done);
        if (!::ReadFile(file, &bytes[done], want, &got, nullptr)) return false;
        if (got == 0) {
            ::SetLastError(ERROR_HANDLE_EOF);  // the file shrank under us
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace

std::size_t config_byte_limit() noexcept { return byte_limit_slot().load(); }

// exchange installs the new limit and hands back the old one in a single step. The destructor
// restores that value, so nested scopes must end in reverse order.
TestOnlyScopedConfigByteLimit::TestOnlyScopedConfigByteLimit(std::size_t limit)
    : previous_(byte_limit_slot().exchange(limit)) {}
TestOnlyScopedConfigByteLimit::~TestOnlyScopedConfigByteLimit() { byte_limit_slot().store(previous_); }

void set_config_log_sink(ConfigLogSink sink) noexcept { g_config_log = sink; }

void config_log(const std::string& text) noexcept {
    if (g_config_log == nullptr) return;
    try {
        g_config_log(text);
    } catch (...) {
        // A log line is never worth failing a read for.
    }
}

LoadedConfig unreadable_config(unsigned long code) {
    LoadedConfig result;
    result.state = ConfigState::unreadable;
    // The defaults only fill the member; `state` is what tells the caller that these are not the
    // file's settings.
    result.config = default_config();
    result.windows_error = code;
    if (code == ERROR_FILE_TOO_LARGE) {
        result.error = "config file is larger than the limit of " + grouped_digits(config_byte_limit()) + " bytes";
    } else {
        result.error = "config file cannot be read (Windows error " + std::to_string(code) + ")";
    }
    return result;
}

std::wstring configured_config_path() {
    std::wstring given = current_override();
    if (!given.empty()) return given;

    std::wstring from_environment = environment_value(L"KIV_RDP_CONFIG", 32768);
    if (!from_environment.empty()) return from_environment;

    const std::wstring program = module_path();
    const std::size_t slash = program.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        std::wstring beside = program.substr(0, slash + 1) + L"config.json";
        if (::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
    }

    // The known install folder, never the ProgramFiles variable: the service (SYSTEM) and the
    // logon tile read their rules from here, and a caller's environment must not choose them.
    return install_folder() + L"\\config.json";
}

ScopedConfigPath::ScopedConfigPath(std::wstring path)
    : ScopedOverride(override_slot(), std::move(path), &override_mutex()) {}

// All four must match. A file moved over the path normally brings another index, while an edit in
// place keeps the index but moves the times.
bool ConfigFileIdentity::operator==(const ConfigFileIdentity& other) const {
    return file_index == other.file_index && size == other.size && last_write == other.last_write &&
           change == other.change;
}

bool ConfigHash::operator==(const ConfigHash& other) const {
    return std::equal(std::begin(bytes), std::end(bytes), std::begin(other.bytes));
}

ConfigHash config_hash(std::string_view bytes) {
    ConfigHash hash;
    // BCryptHash takes a 32-bit length, so longer input is refused here and not cut by the cast
    // below.
    if (bytes.size() > ULONG_MAX) return hash;
    const UniqueBcryptAlgorithm provider = open_bcrypt_algorithm(BCRYPT_SHA256_ALGORITHM, 0);
    if (!provider || !BCRYPT_SUCCESS(::BCryptHash(provider.get(), nullptr, 0,
                                                  reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                                  static_cast<ULONG>(bytes.size()), hash.bytes, sizeof hash.bytes))) {
        // A failed call may have written part of `hash`, so a fresh value is returned in its
        // place.
        return ConfigHash{};
    }
    return hash;
}

// On ok the handle stays open and `identity` describes that very file, ready for read_open_config.
// On any other result `file` is empty and `code` holds the Windows error.
ConfigState open_config_file(const std::wstring& path, UniqueFile& file, ConfigFileIdentity& identity,
                             unsigned long& code) {
    code = 0;
    identity = ConfigFileIdentity{};
    // Sharing delete too, so that a save can move the new file over this one meanwhile.
    file.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        code = ::GetLastError();
        // Only these mean "no file"; anything else (access denied, a scanner holding it) is
        // a file that is there and must not be taken for the defaults.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ConfigState::missing;
        return ConfigState::unreadable;
    }
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    // Asked of the handle, not the path: if a save moves a new file into place meanwhile, the
    // figures still belong to the file being read.
    if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        // Taken before the reset, because closing the handle may change the last error.
        code = ::GetLastError();
        file.reset();
        return ConfigState::unreadable;
    }
    if (standard.Directory) {
        code = ERROR_DIRECTORY;
        file.reset();
        return ConfigState::unreadable;
    }
    // Checked before read_open_config allocates a buffer of this size. A file of exactly the limit
    // is accepted.
    if (static_cast<ULONGLONG>(standard.EndOfFile.QuadPart) > config_byte_limit()) {
        code = ERROR_FILE_TOO_LARGE;
        file.reset();
        return ConfigState::unreadable;
    }
    if (!file_index_of(file.get(), identity.file_index)) {
        code = ::GetLastError();
        file.reset();
        return ConfigState::unreadable;
    }
    identity.size = standard.EndOfFile.QuadPart;
    identity.last_write = basic.LastWriteTime.QuadPart;
    identity.change = basic.ChangeTime.QuadPart;
    return ConfigState::ok;
}

// `size` comes from open_config_file, so it is already within the limit. Bytes added to the file
// since then are not read, and a file that has become shorter fails the read.
bool read_open_config(HANDLE file, LONGLONG size, std::string& bytes, unsigned long& code) {
    bytes.assign(static_cast<std::size_t>(size), '\0');
    if (!read_all(file, bytes)) {
        code = ::GetLastError();
        // A partial read can already contain secrets, so it is wiped before the string is cleared.
        wipe(bytes);
        bytes.clear();
        return false;
    }
    return true;
}

ConfigState read_config_bytes(const std::wstring& path, std::string& bytes, unsigned long& code) {
    bytes.clear();
    UniqueFile file;
    ConfigFileIdentity identity;
    const ConfigState opened = open_config_file(path, file, identity, code);
    if (opened != ConfigState::ok) return opened;
    return read_open_config(file.get(), identity.size, bytes, code) ? ConfigState::ok : ConfigState::unreadable;
}

// Returns a view into `bytes` without copying, so the caller must keep those bytes alive. The mark
// is looked for only at the very start, before blanks are trimmed: a mark, a space, {} and a line
// end give {}. The range from tab to carriage return covers the line feed, vertical tab and form
// feed as well.
std::string_view config_text_of(std::string_view bytes) {
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!bytes.empty() && blank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && blank(bytes.back())) bytes.remove_suffix(1);
    return bytes;
}

bool is_config_envelope(std::string_view text) {
    return text.size() >= kConfigPrefixLength && text.compare(0, kConfigPrefixLength, kConfigPrefix) == 0;
}

bool open_config_envelope(std::string_view text, std::string& plain, std::string& error) {
    // substr throws when its start lies past the end, so the start is held to the text's length;
    // text shorter than the prefix then gives an empty rest and the error below.
    const std::string_view rest = text.substr(std::min(text.size(), kConfigPrefixLength));
    if (!is_config_envelope(text) || rest.size() < kDpapiPrefixLength ||
        rest.compare(0, kDpapiPrefixLength, kDpapiPrefix) != 0) {
        error = "unsupported legacy encrypted config; migrate it with the previous KIV-RDP admin";
        return false;
    }
    std::vector<unsigned char> blob;
    // DATA_BLOB counts its bytes in a DWORD, hence the bound on the decoded size.
    if (!base64_decode(std::string(rest.substr(kDpapiPrefixLength)), blob) || blob.size() > MAXDWORD) {
        error = "DPAPI config base64 decode failed";
        return false;
    }
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        error = "DPAPI config decrypt failed";
        return false;
    }
    // DPAPI allocates the output and leaves it to the caller to free. The owner releases it on
    // return, after the wipe below has cleared it; wiping `plain` is left to the caller.
    UniqueLocal owner(out.pbData);
    plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    wipe(out.pbData, out.cbData);
    return true;
}

LoadedConfig parse_config_bytes(std::string bytes) {
    LoadedConfig result;
    // Starts as invalid and becomes ok only at the very end, so each early return reports a
    // failure without setting the state itself.
    result.state = ConfigState::invalid;
    result.config = default_config();

    std::string json_text;
    const std::string_view text = config_text_of(bytes);
    // An empty file is a write that went wrong or a file planted in place of the real one,
    // never "no configuration": only a missing file gives the defaults.
    if (text.empty()) {
        result.error = "invalid config: the file is empty";
        wipe(bytes);
        return result;
    }
    if (!is_config_envelope(text)) {
        json_text = std::string(text);
    } else {
        std::string plain;
        const bool opened = open_config_envelope(text, plain, result.error);
        if (!opened) {
            wipe(bytes);
            return result;
        }
        // A backup of a hand-written file holds that file's bytes, mark and blanks included.
        const std::string_view inner = config_text_of(plain);
        json_text = std::string(inner);
        wipe(plain);
        if (json_text.empty()) {
            result.error = "invalid config: the file is empty";
            wipe(bytes);
            return result;
        }
    }
    // json_text is a copy of its own by now. `text` still points into `bytes` and must not be used
    // after this.
    wipe(bytes);

    try {
        Json parsed = Json::parse(json_text);
        wipe(json_text);
        const bool is_object = parsed.is_object();
        // Moved before the kind is checked, so with a root of another kind `config` holds that
        // value and not the defaults. Test `state` before relying on its members.
        result.config = std::move(parsed);
        if (!is_object) {
            result.error = "invalid config: root is not an object";
            return result;
        }
    } catch (const std::runtime_error& e) {
        // A throw from the parser skips the wipe above, so it is repeated here.
        wipe(json_text);
        result.error = std::string("invalid config: ") + e.what();
        return result;
    }
    result.state = ConfigState::ok;
    return result;
}

// A missing file gives the defaults and leaves the state LoadedConfig starts with; an unreadable
// one is marked as such, so the two cannot be confused.
LoadedConfig load_config_file(const std::wstring& path) {
    std::string bytes;
    unsigned long code = 0;
    switch (read_config_bytes(path, bytes, code)) {
        case ConfigState::missing: {
            config_log("config missing; using disabled defaults");
            LoadedConfig result;
            result.config = default_config();
            return result;
        }
        case ConfigState::unreadable:
            config_log("config unreadable; refusing to use defaults error=" + std::to_string(code));
            return unreadable_config(code);
        default:
            // Moved, not copied, so that no second copy is left behind when parse_config_bytes
            // wipes its own.
            return parse_config_bytes(std::move(bytes));
    }
}

LoadedConfig load_config() { return load_config_file(configured_config_path()); }

}  // namespace kiv
