// Where KivRdp lives on a machine, for the setup program, the service and the logon tile
// alike: the install folder under Program Files and the data folder under ProgramData, as
// the shell's known folders give them (never from environment variables, which the
// caller's parent chooses), and the one walk that creates the folders of a path.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace kiv {

// %ProgramFiles%\KivRdp as the known folder FOLDERID_ProgramFiles gives it;
// "C:\Program Files\KivRdp" when the shell cannot say.
std::wstring install_folder();
// The known folder FOLDERID_ProgramData followed by "\KivRdp"; "C:\ProgramData\KivRdp"
// when the shell cannot say.
std::wstring data_folder();

// While one lives (they nest), install_folder() and data_folder() give these folders in
// this process instead of the known ones, then what they gave before: for tests that keep
// the files of the code under test apart from the machine's. Programs a test starts are
// not affected; they follow the known folders, which the tests move in the registry.
class TestOnlyScopedMachineFolders {
public:
    TestOnlyScopedMachineFolders(std::wstring install_folder, std::wstring data_folder);
    ~TestOnlyScopedMachineFolders();
    TestOnlyScopedMachineFolders(const TestOnlyScopedMachineFolders&) = delete;
    TestOnlyScopedMachineFolders& operator=(const TestOnlyScopedMachineFolders&) = delete;

    struct Folders {
        std::wstring install;
        std::wstring data;
    };

private:
    std::optional<Folders> previous_;
};

// Creates every missing folder along the path, from its root (a drive "X:", a UNC share
// or a \\?\ prefix is kept as the start); failures (an existing folder) are ignored.
void ensure_directory(const std::wstring& path);

// Makes one folder with the access list `sddl` given at creation (never put on afterwards,
// so there is no moment when the folder is open). `create` stands in for CreateDirectoryW
// (tests look at the descriptor, which Wine does not keep on disk); empty: CreateDirectoryW.
enum class FolderCreation {
    created,
    bad_access_list,  // the list does not convert: nothing was made
    failed,           // CreateDirectoryW failed; its last error is kept
};
using CreateFolderCall = std::function<bool(const std::wstring& folder, SECURITY_ATTRIBUTES& attributes)>;
FolderCreation create_folder_with_access(const std::wstring& folder, const wchar_t* sddl,
                                         const CreateFolderCall& create = {});

}  // namespace kiv
