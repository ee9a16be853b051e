// A folder made with an access list gets it at creation, or is not made at all; a failure
// says why with the error Windows gave for the creation.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "kiv/machine_folders.h"
#include "kiv/product.h"

namespace {

std::wstring FreshPath(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp, length) + L"kiv-folder-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + name;
}

TEST(FolderCreation, TheAccessListGoesInWithTheCreationOrNothingIsMade) {
    struct Case {
        const char* what;
        const wchar_t* sddl;
        bool parent_exists;
        kiv::FolderCreation expected;
        DWORD error;  // the last error afterwards, when the creation failed
    };
    const Case cases[] = {
        {"made with the list", kiv::kDataFolderSddl, true, kiv::FolderCreation::created, 0},
        {"a list that does not convert", L"D:(nonsense", true, kiv::FolderCreation::bad_access_list, 0},
        {"no parent folder", kiv::kDataFolderSddl, false, kiv::FolderCreation::failed, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring parent = FreshPath(L"parent");
        if (c.parent_exists) ASSERT_TRUE(::CreateDirectoryW(parent.c_str(), nullptr));
        const std::wstring folder = parent + L"\\KivRdp";
        int calls = 0;
        bool had_descriptor = false;
        const kiv::FolderCreation result = kiv::create_folder_with_access(
            folder, c.sddl, [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
                ++calls;
                had_descriptor = attributes.lpSecurityDescriptor != nullptr && !attributes.bInheritHandle;
                return ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
            });
        const DWORD error = ::GetLastError();
        EXPECT_EQ(result, c.expected);
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        EXPECT_EQ(attributes != INVALID_FILE_ATTRIBUTES, c.expected == kiv::FolderCreation::created);
        if (c.expected == kiv::FolderCreation::bad_access_list) {
            EXPECT_EQ(calls, 0) << "a folder without its list is never made";
        } else {
            EXPECT_EQ(calls, 1);
            EXPECT_TRUE(had_descriptor);
        }
        if (c.expected == kiv::FolderCreation::failed) {
            EXPECT_EQ(error, c.error);
        }
        ::RemoveDirectoryW(folder.c_str());
        ::RemoveDirectoryW(parent.c_str());
    }
}

}  // namespace
