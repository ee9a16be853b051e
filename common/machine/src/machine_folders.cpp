#include "kiv/machine_folders.h"

#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwchar>
#include <mutex>
#include <utility>

#include "kiv/product.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

// The known folder's path, or `fallback` when the shell gives none.
std::wstring known_folder(REFKNOWNFOLDERID id, const wchar_t* fallback) {
    PWSTR path = nullptr;
    std::wstring folder = fallback;
    // KF_FLAG_DONT_VERIFY: the folder's path is wanted even when it is missing.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr && *path != 0) {
        folder = path;
    }
    ::CoTaskMemFree(path);
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

// The folders a test put in place of the known ones; guarded by folders_mutex().
std::mutex& folders_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<TestOnlyScopedMachineFolders::Folders>& replaced_folders() {
    static std::optional<TestOnlyScopedMachineFolders::Folders> folders;
    return folders;
}

std::optional<TestOnlyScopedMachineFolders::Folders> current_replacement() {
    std::lock_guard<std::mutex> lock(folders_mutex());
    return replaced_folders();
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// How much of the path is its root: "X:", "\", "\\server\share", "\\?\X:", "\\?\UNC\server\share".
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

}  // namespace

std::wstring install_folder() {
    if (const auto replaced = current_replacement()) return replaced->install;
    return known_folder(FOLDERID_ProgramFiles, L"C:\\Program Files") + L"\\" + kProductFolderName;
}
std::wstring data_folder() {
    if (const auto replaced = current_replacement()) return replaced->data;
    return known_folder(FOLDERID_ProgramData, L"C:\\ProgramData") + L"\\" + kProductFolderName;
}

TestOnlyScopedMachineFolders::TestOnlyScopedMachineFolders(std::wstring install_folder, std::wstring data_folder) {
    std::lock_guard<std::mutex> lock(folders_mutex());
    previous_ = std::exchange(replaced_folders(), Folders{std::move(install_folder), std::move(data_folder)});
}

TestOnlyScopedMachineFolders::~TestOnlyScopedMachineFolders() {
    std::lock_guard<std::mutex> lock(folders_mutex());
    replaced_folders() = std::move(previous_);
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

FolderCreation create_folder_with_access(const std::wstring& folder, const wchar_t* sddl,
                                         const CreateFolderCall& create) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
        return FolderCreation::bad_access_list;
    }
    bool made = false;
    DWORD code = ERROR_SUCCESS;
    {
        const UniqueLocal descriptor(raw);
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), raw, FALSE};
        made = create ? create(folder, attributes) : ::CreateDirectoryW(folder.c_str(), &attributes) != FALSE;
        if (!made) code = ::GetLastError();
    }
    if (made) return FolderCreation::created;
    ::SetLastError(code);  // as the creation left it, not as freeing the descriptor did
    return FolderCreation::failed;
}

}  // namespace kiv
