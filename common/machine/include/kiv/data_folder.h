// The data folder (%ProgramData%\KivRdp, logs) as the setup program, the service and the
// logon tile create or write it, all as SYSTEM or an administrator. %ProgramData% lets any
// user create folders, so the folder found there may have been made by a standard user: as
// a junction to another folder, or holding files that user owns. Such a folder is renamed
// aside through the handle that was checked and a fresh one is made with its access list
// given at creation, so nothing is ever re-protected in place or written through a link.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "kiv/product.h"  // kDataFolderSddl, the access list a folder made here gets
#include "kiv/scoped_override.h"

namespace kiv {

struct DataFolderOutcome {
    bool ok = false;
    bool created = false;      // made by this call
    std::wstring moved_aside;  // where an untrusted folder found there went; empty when none
    std::wstring error;        // why the folder cannot be used (when !ok)
};

// Afterwards `folder` is a real folder (no reparse point) owned by SYSTEM or the
// Administrators with kDataFolderSddl's access list, or the outcome says why not. The parent folders are created when
// missing.
DataFolderOutcome prepare_data_folder(const std::wstring& folder);

// What a folder handle is. On Windows the attributes and the owner from the handle; under
// Wine, which keeps no owners on disk and runs every process as one user, the owner is
// taken as trusted and only the attributes are real.
struct FolderFacts {
    bool directory = false;
    bool reparse_point = false;
    bool trusted_owner = false;
};

// How prepare_data_folder reaches the file system; tests wrap it to play folders that a
// standard user made first (Wine has neither their owners nor junctions).
struct DataFolderSystem {
    std::function<bool(HANDLE folder, FolderFacts& facts)> inspect;
    // CreateDirectoryW with the descriptor in `attributes`.
    std::function<bool(const std::wstring& folder, SECURITY_ATTRIBUTES& attributes)> create;
    // Renames the opened folder to `new_path` through its handle (FileRenameInfo).
    std::function<bool(HANDLE folder, const std::wstring& new_path)> rename;
    // Puts the DACL of `sddl` (protected) on a folder found trusted, through its handle: a
    // folder an earlier version made let Users read the logs. Windows hands the inheritable
    // entries on to the files inside. Under Wine, which keeps no access lists, nothing is done.
    std::function<bool(HANDLE folder, const wchar_t* sddl)> protect;
};
DataFolderSystem windows_data_folder_system();

class TestOnlyScopedDataFolderSystem : public ScopedOverride<DataFolderSystem> {
public:
    explicit TestOnlyScopedDataFolderSystem(DataFolderSystem system);
};

}  // namespace kiv
