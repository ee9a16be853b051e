// The data folder made safe: a folder a standard user created first (as a link, or owned by
// that user) is moved aside through the checked handle and a fresh one is made with its
// access list given at creation. Wine has neither owners on disk nor junctions, so the
// seam plays them while the folders, the renames and the creation are real.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"

namespace {

std::wstring fresh_dir() {
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    static unsigned counter = 0;
    const std::wstring dir = std::wstring(temp, length) + L"kivdata-" + std::to_wstring(::GetCurrentProcessId()) +
                             L"-" + std::to_wstring(++counter);
    kiv::ensure_directory(dir);
    return dir;
}

bool write_file(const std::wstring& path, const char* text) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    ::WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    ::CloseHandle(file);
    return true;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring sddl_of(const SECURITY_ATTRIBUTES& attributes) {
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(attributes.lpSecurityDescriptor, SDDL_REVISION_1,
                                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                                &text, nullptr)) {
        return L"";
    }
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

TEST(DataFolder, AFolderNotTheSystemsOwnIsMovedAsideAndMadeAfresh) {
    enum class Found { nothing, trusted, user_owned, link };
    struct Case {
        const char* label;
        Found found;
        bool rename_works;
        bool ok;
        bool moved_aside;
        bool created;
    };
    const std::vector<Case> cases = {
        {"missing", Found::nothing, true, true, false, true},
        {"made by an administrator", Found::trusted, true, true, false, false},
        {"owned by a standard user", Found::user_owned, true, true, true, true},
        {"a junction to another folder", Found::link, true, true, true, true},
        {"someone else's that cannot be moved", Found::user_owned, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring parent = fresh_dir();
        const std::wstring folder = parent + L"\\KivRdp";
        if (c.found != Found::nothing) {
            ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
            ASSERT_TRUE(write_file(folder + L"\\logs.txt", "the user's own file"));
        }
        std::vector<std::wstring> created_with;
        int inspections = 0;
        kiv::DataFolderSystem system = kiv::windows_data_folder_system();
        const auto real_inspect = system.inspect;
        const auto real_rename = system.rename;
        system.inspect = [&](HANDLE handle, kiv::FolderFacts& facts) {
            if (!real_inspect(handle, facts)) return false;
            // Only the folder found first is someone else's; the one made here is the system's.
            if (++inspections == 1 && created_with.empty()) {
                facts.trusted_owner = c.found != Found::user_owned;
                facts.reparse_point = c.found == Found::link;
            }
            return true;
        };
        system.create = [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
            EXPECT_EQ(path, folder);
            created_with.push_back(sddl_of(attributes));
            return ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
        };
        std::vector<std::wstring> protected_with;
        system.protect = [&](HANDLE, const wchar_t* sddl) {
            protected_with.push_back(sddl);
            return true;
        };
        system.rename = [&](HANDLE handle, const std::wstring& new_path) {
            if (!c.rename_works) {
                ::SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            return real_rename(handle, new_path);
        };
        kiv::TestOnlyScopedDataFolderSystem scoped(system);

        const kiv::DataFolderOutcome outcome = kiv::prepare_data_folder(folder);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(!outcome.moved_aside.empty(), c.moved_aside);
        EXPECT_EQ(outcome.created, c.created);
        // Made only with its own access list, passed at creation: SYSTEM and Administrators,
        // nobody else, for the folder and its logs.
        const std::wstring private_list = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        EXPECT_EQ(created_with, c.created ? std::vector<std::wstring>{private_list} : std::vector<std::wstring>{});
        // A folder of the system's own that an earlier version made (Users could read it) is
        // given the same list through the handle that was checked; nothing else is touched.
        EXPECT_EQ(protected_with,
                  c.found == Found::trusted ? std::vector<std::wstring>{private_list} : std::vector<std::wstring>{});
        if (c.moved_aside) {
            // The user's file went with their folder; the new one holds nothing of theirs.
            EXPECT_TRUE(exists(outcome.moved_aside + L"\\logs.txt"));
            EXPECT_EQ(outcome.moved_aside.rfind(folder + L".untrusted-", 0), 0u);
            EXPECT_FALSE(exists(folder + L"\\logs.txt"));
        }
        if (!c.ok) {
            EXPECT_EQ(outcome.error,
                      L"data folder is not owned by SYSTEM or Administrators or is a link, and cannot be "
                      L"moved aside, error=5");
            EXPECT_TRUE(exists(folder + L"\\logs.txt")) << "refused, and left alone";
        }
        if (c.ok) {
            EXPECT_NE(::GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        }
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(parent), ignored);
    }
}

// A folder that turns into someone else's between its creation and the check after it is
// refused rather than used.
TEST(DataFolder, AFolderReplacedWhileItWasMadeIsRefused) {
    const std::wstring parent = fresh_dir();
    const std::wstring folder = parent + L"\\KivRdp";
    kiv::DataFolderSystem system = kiv::windows_data_folder_system();
    const auto real_inspect = system.inspect;
    system.inspect = [&](HANDLE handle, kiv::FolderFacts& facts) {
        if (!real_inspect(handle, facts)) return false;
        facts.reparse_point = true;
        return true;
    };
    kiv::TestOnlyScopedDataFolderSystem scoped(system);
    const kiv::DataFolderOutcome outcome = kiv::prepare_data_folder(folder);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, L"data folder was replaced while it was created");
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(parent), ignored);
}

TEST(MachineFolders, InstallAndDataFoldersComeFromTheKnownFoldersNotTheEnvironment) {
    const std::wstring install = kiv::install_folder();
    const std::wstring data = kiv::data_folder();
    ::SetEnvironmentVariableW(L"ProgramFiles", L"C:\\planted\\files");
    ::SetEnvironmentVariableW(L"ProgramData", L"C:\\planted\\data");
    EXPECT_EQ(kiv::install_folder(), install);
    EXPECT_EQ(kiv::data_folder(), data);
    EXPECT_EQ(install.substr(install.size() - 7), L"\\KivRdp");
    EXPECT_EQ(data.substr(data.size() - 7), L"\\KivRdp");
    EXPECT_EQ(install.find(L"planted"), std::wstring::npos);
}

// Tests put folders of their own in place of the known ones; each scope gives back exactly
// what it replaced, so a nested one cannot leave an outer test writing elsewhere.
TEST(MachineFolders, AReplacementGivesBackWhatItReplaced) {
    const std::wstring install = kiv::install_folder();
    const std::wstring data = kiv::data_folder();
    {
        const kiv::TestOnlyScopedMachineFolders outer(L"D:\\outer\\files", L"D:\\outer\\data");
        {
            const kiv::TestOnlyScopedMachineFolders inner(L"D:\\inner\\files", L"D:\\inner\\data");
            EXPECT_EQ(kiv::install_folder(), L"D:\\inner\\files");
            EXPECT_EQ(kiv::data_folder(), L"D:\\inner\\data");
        }
        EXPECT_EQ(kiv::install_folder(), L"D:\\outer\\files");
        EXPECT_EQ(kiv::data_folder(), L"D:\\outer\\data");
    }
    EXPECT_EQ(kiv::install_folder(), install);
    EXPECT_EQ(kiv::data_folder(), data);
}

}  // namespace
