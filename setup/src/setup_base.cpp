// Paths, the time stamp, the elevation test, the output streams and the test seams.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

// The longest path Windows handles is 32767 characters, so this leaves room for the terminating
// zero as well.
constexpr DWORD kModulePathChars = 32768;

// A token that can't be opened or queried counts as not elevated, so a failure here refuses rights
// rather than assuming them.
bool token_is_elevated() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
    return elevation.TokenIsElevated != 0;
}

// is_elevated() calls through this variable, which is what lets a test put its own check in place.
std::function<bool()> g_elevationCheck = token_is_elevated;
std::FILE* g_out = nullptr;  // nullptr: the process's stdout / stderr
std::FILE* g_err = nullptr;

// Inside a function: a test program sets it from a global of its own, before main.
std::function<void(const std::wstring&)>& change_observer() {
    // Built on the first call and returned by reference, so change_made() and the test seam work
    // on the same object.
    static std::function<void(const std::wstring&)> observer;
    return observer;
}

}  // namespace

std::optional<std::wstring> program_folder() {
    std::wstring path(kModulePathChars, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), kModulePathChars);
    // A path that doesn't fit is cut off and the buffer size comes back as its length, hence >=
    // and not just the test for 0.
    if (length == 0 || length >= kModulePathChars) return std::nullopt;
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::nullopt;
    return path.substr(0, slash);
}

std::wstring default_payload_folder() { return program_folder().value_or(L"") + L"\\payload"; }

std::wstring timestamp() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    wchar_t text[32];
    // Zero-padded fields from year to second make the text sort by time: five past nine and two
    // seconds ends in "-090502".
    std::swprintf(text, sizeof text / sizeof text[0], L"%04u%02u%02u-%02u%02u%02u", unsigned{now.wYear},
                  unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute},
                  unsigned{now.wSecond});
    return text;
}

std::wstring unused_path(const std::wstring& stem) {
    if (!file_exists(stem)) return stem;
    // The plain stem counts as the first, so numbering begins at 2: with `stem` and `stem`-02
    // taken, the result is `stem`-03. Nothing is created here, so a name stays free only until
    // someone uses it.
    for (unsigned n = 2; n <= 99; ++n) {
        wchar_t suffix[8];
        std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L"-%02u", n);
        const std::wstring candidate = stem + suffix;
        if (!file_exists(candidate)) return candidate;
    }
    // Past that the copy refuses to overwrite the first backup and the run stops there.
    return stem;
}

void change_made(const std::wstring& what) {
    // Calling an empty std::function throws, so without an observer nothing is called.
    if (change_observer()) change_observer()(what);
}

bool is_elevated() { return g_elevationCheck(); }
std::FILE* out_stream() { return g_out ? g_out : stdout; }
std::FILE* err_stream() { return g_err ? g_err : stderr; }

std::wstring file_name_of(const std::wstring& path) {
    // Either separator counts, whichever comes last. A path ending in one gives an empty name.
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// True for folders as well as files; false whenever the attributes can't be read, whatever the
// reason.
bool file_exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> names_matching(const std::wstring& folder, const std::wstring& pattern, Entries kept) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const UniqueFind search(::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found));
    if (!search) return names;
    do {
        // Copied out because the next FindNextFileW overwrites `found`.
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // For Entries::folders the right-hand side is true and folders match; for a value that is
        // neither that nor `both` it is false and only non-folders match.
        if (kept == Entries::both || is_folder == (kept == Entries::folders)) names.push_back(name);
    } while (::FindNextFileW(search.get(), &found));
    // In the order the file system returned them, so a caller that needs an order must sort.
    return names;
}

TestOnlyScopedElevationCheck::TestOnlyScopedElevationCheck(std::function<bool()> check)
    : ScopedOverride(g_elevationCheck, std::move(check)) {}

TestOnlyScopedChangeObserver::TestOnlyScopedChangeObserver(std::function<void(const std::wstring&)> observer)
    : ScopedOverride(change_observer(), std::move(observer)) {}

// A nullptr for either stream selects the process's own again.
TestOnlyScopedOutput::TestOnlyScopedOutput(std::FILE* out, std::FILE* err) : out_(g_out, out), err_(g_err, err) {}

}  // namespace kiv::setup
