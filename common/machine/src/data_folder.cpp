/*
 * Makes the data folder ready for use: a real directory owned by SYSTEM or the Administrators is
 * kept, while anything else found at the path is renamed out of the way and a new folder is made.
 * prepare_data_folder takes one copy of the system calls, opens the path, and inspects, protects
 * or renames through that same handle, so check and action concern one object. A new folder gets
 * its access list at creation and is then opened and inspected again. The set of calls is state of
 * the whole process, guarded by g_systemMutex, which a test can swap.
 */
#include "kiv/data_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "kiv/wine.h"

namespace kiv {
namespace {

std::mutex g_systemMutex;

// Built on first use and then kept. current_system copies it under g_systemMutex, and the test
// override is given the same mutex for its swap.
DataFolderSystem& system_slot() {
    static DataFolderSystem system = windows_data_folder_system();
    return system;
}

// Returns a copy, so that a whole preparation runs on one set of calls and holds no lock while it
// touches the disk.
DataFolderSystem current_system() {
    std::lock_guard<std::mutex> lock(g_systemMutex);
    return system_slot();
}

bool owner_is_trusted(HANDLE folder) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &raw) != ERROR_SUCCESS) {
        return false;
    }
    // The owner SID points into this descriptor, which therefore has to live until both
    // comparisons are done.
    UniqueLocal descriptor(raw);
    return owner != nullptr &&
           (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// The folder's list is protected and lets nobody but SYSTEM and the Administrators in: then
// it needs no rewriting (every log line prepares the folder; a rewrite walks its files).
bool only_system_and_administrators(HANDLE folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &raw) !=
        ERROR_SUCCESS) {
        return false;
    }
    UniqueLocal descriptor(raw);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A null list grants everyone full access, and an unprotected one can take entries from the
    // parent folder; both need the rewrite.
    if (dacl == nullptr || !::GetSecurityDescriptorControl(raw, &control, &revision) ||
        (control & SE_DACL_PROTECTED) == 0) {
        return false;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return false;
        // A deny entry only takes rights away, so it cannot let anyone else in. A type other than
        // plain allow or deny is not interpreted here and leads to a rewrite.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        // The SID is stored inline at the end of the entry, and SidStart is its first four bytes.
        const PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
        if (!::IsWellKnownSid(sid, WinLocalSystemSid) && !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
            return false;
        }
    }
    return true;
}

// Opened without following a link, with DELETE so that it can be renamed through this
// handle, and without delete sharing so that nobody else moves it between check and use.
UniqueFile open_folder(const std::wstring& folder) {
    // Backup semantics let CreateFileW open a directory. READ_CONTROL serves the owner and list
    // queries, WRITE_DAC the new list. A plain file at the path opens too, and usable turns it
    // down later.
    return UniqueFile(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool usable(const FolderFacts& facts) { return facts.directory && !facts.reparse_point && facts.trusted_owner; }

std::wstring aside_path(const std::wstring& folder) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    // The suffix takes 11 + 8 + 1 + 6 + 1 characters and a process id of up to 10 digits: 37,
    // which fits here with its terminator.
    wchar_t stamp[48];
    std::swprintf(stamp, sizeof stamp / sizeof stamp[0], L".untrusted-%04u%02u%02u-%02u%02u%02u-%lu",
                  unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                  unsigned{now.wMinute}, unsigned{now.wSecond}, static_cast<unsigned long>(::GetCurrentProcessId()));
    return folder + stamp;
}

std::wstring with_code(const wchar_t* text, DWORD code) { return text + std::to_wstring(code); }

}  // namespace

DataFolderSystem windows_data_folder_system() {
    DataFolderSystem system;
    const bool wine = running_under_wine();
    system.inspect = [wine](HANDLE folder, FolderFacts& facts) {
        FILE_BASIC_INFO info{};
        if (!::GetFileInformationByHandleEx(folder, FileBasicInfo, &info, sizeof info)) return false;
        facts.directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts.reparse_point = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Under Wine the owner is not asked for, so only the directory and link tests decide
        // there.
        facts.trusted_owner = wine || owner_is_trusted(folder);
        return true;
    };
    system.create = [](const std::wstring& folder, SECURITY_ATTRIBUTES& attributes) {
        return ::CreateDirectoryW(folder.c_str(), &attributes) != FALSE;
    };
    system.rename = [](HANDLE folder, const std::wstring& new_path) {
        const std::size_t name_bytes = new_path.size() * sizeof(wchar_t);
        // FILE_RENAME_INFO already holds one character of the name, so the zero-filled buffer has
        // room for a terminator after it. FileNameLength counts bytes without that terminator: 10
        // characters give 20.
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        // An existing folder of that name makes the rename fail instead of being replaced.
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name_bytes);
        std::copy(new_path.begin(), new_path.end(), info->FileName);
        return ::SetFileInformationByHandle(folder, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
    };
    system.protect = [wine](HANDLE folder, const wchar_t* sddl) {
        // A list that is already tight enough is left alone, even when it differs from `sddl` in
        // detail.
        if (wine || only_system_and_administrators(folder)) return true;
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
            return false;
        }
        UniqueLocal descriptor(raw);
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present) return false;
        // SetSecurityInfo returns its error instead of setting the last error; it is stored there
        // below because prepare_data_folder reads GetLastError for its message. The protected flag
        // cuts off inheritance from the parent, which only_system_and_administrators looks for
        // next time.
        const DWORD error =
            ::SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
        ::SetLastError(error);
        return error == ERROR_SUCCESS;
    };
    return system;
}

TestOnlyScopedDataFolderSystem::TestOnlyScopedDataFolderSystem(DataFolderSystem system)
    : ScopedOverride(system_slot(), std::move(system), &g_systemMutex) {}

DataFolderOutcome prepare_data_folder(const std::wstring& folder) {
    const DataFolderSystem system = current_system();
    DataFolderOutcome outcome;

    UniqueFile found = open_folder(folder);
    if (found) {
        FolderFacts facts;
        // A folder that cannot be inspected is treated like a foreign one and moved aside, not
        // used.
        if (system.inspect(found.get(), facts) && usable(facts)) {
            // The system's own folder, through the handle just checked: no link to follow.
            if (!system.protect(found.get(), kDataFolderSddl)) {
                outcome.error = with_code(L"cannot restrict the data folder's access list, error=", ::GetLastError());
                return outcome;
            }
            outcome.ok = true;
            return outcome;
        }
        // Someone else's folder, or a link: out of the way through the handle just checked.
        const std::wstring aside = aside_path(folder);
        if (!system.rename(found.get(), aside)) {
            outcome.error = with_code(
                L"data folder is not owned by SYSTEM or Administrators or is a link, and cannot be "
                L"moved aside, error=",
                ::GetLastError());
            return outcome;
        }
        outcome.moved_aside = aside;
        found.reset();
    } else {
        const DWORD code = ::GetLastError();
        // Only a missing folder or parent leads on to creation. Any other error, such as a sharing
        // violation, may hide an existing folder, so nothing is made.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            outcome.error = with_code(L"cannot open data folder, error=", code);
            return outcome;
        }
        // For "C:\ProgramData\KivRdp" this creates "C:\ProgramData" if needed. Failures are
        // ignored there and show up in the creation below.
        const std::size_t slash = folder.find_last_of(L"\\/");
        if (slash != std::wstring::npos) ensure_directory(folder.substr(0, slash));
    }

    // CreateDirectoryW fails on an existing name, so a folder put there since the check above ends
    // in `failed` and is not adopted.
    const FolderCreation creation = create_folder_with_access(folder, kDataFolderSddl, system.create);
    if (creation == FolderCreation::bad_access_list) {
        outcome.error = L"cannot create data folder ACL";
        return outcome;
    }
    if (creation == FolderCreation::failed) {
        outcome.error = with_code(L"cannot create data folder, error=", ::GetLastError());
        return outcome;
    }
    // Set before the last check: `created`, like `moved_aside`, reports what was done on disk and
    // stays set when the outcome is still a failure.
    outcome.created = true;

    // Made a moment ago, yet checked once more: another one may have slipped in between.
    UniqueFile made = open_folder(folder);
    FolderFacts facts;
    if (!made || !system.inspect(made.get(), facts) || !usable(facts)) {
        outcome.error = L"data folder was replaced while it was created";
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

}  // namespace kiv
