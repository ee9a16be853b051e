// The tile's log: one call is one line whatever the message holds, UTF-8, the fallback
// to the second place, a data folder created with its access list, and no writing
// through links.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "cp_test_support.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "tile_log.h"

namespace kiv::tile {

namespace {

TEST(LogLineFormat, EscapesWhatCouldEndHideOrReorderALine) {
    struct Case {
        std::wstring message;
        std::string text;
    };
    const Case cases[] = {
        {L"credential created", "credential created"},
        {L"username changed username=ivan\r\n[2026-01-05T09:03:08.000Z] [LogonUI.exe] [CredentialProvider] [pid=1] "
         L"forged",
         "username changed username=ivan\\r\\n[2026-01-05T09:03:08.000Z] [LogonUI.exe] [CredentialProvider] [pid=1] "
         "forged"},
        {L"tab\there" + std::wstring(1, wchar_t(0x1B)) + std::wstring(1, wchar_t(0x7F)), "tab\\there\\x1B\\x7F"},
        {L"user=CORP\\ivan", "user=CORP\\ivan"},
        // Names that would hide, reorder or split what follows them, and text with no UTF-8 form.
        {L"user=ivan" + std::wstring(1, wchar_t(0)) + L"x", "user=ivan\\x00x"},
        {L"user=ivan\u202Eadmin\u200B\u2028\u0085", "user=ivan\\u202Eadmin\\u200B\\u2028\\u0085"},
        {L"user=ivan" + std::wstring(1, wchar_t(0xD800)) + L"x\xDB40\xDC41", "user=ivan\\uD800x\\uDB40\\uDC41"},
        {L"smile \xD83D\xDE00", "smile \xF0\x9F\x98\x80"},
        {L"\u041a\u043e\u0434 \u043e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d",
         "\xD0\x9A\xD0\xBE\xD0\xB4 \xD0\xBE\xD1\x82\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD"},
    };
    for (const Case& c : cases) {
        cptest::CapturedLog log;
        log_line(c.message);
        const std::string text = log.text();
        EXPECT_EQ(kiv::test::count_of(text, "\n"), 1u) << text;
        EXPECT_NE(text.find("] [CredentialProvider] [pid=" + std::to_string(::GetCurrentProcessId()) + "] " + c.text +
                            "\r\n"),
                  std::string::npos)
            << text;
    }
}

TEST(LogLineFile, EveryCallIsExactlyOneLine) {
    cptest::CapturedLog log;
    log_line(L"first\r\nsecond\nthird");
    log_line(L"\u0418\u0432\u0430\u043d");
    log_line(L"");
    const std::string text = log.text();
    EXPECT_EQ(kiv::test::count_of(text, "\n"), 3u);
    EXPECT_EQ(kiv::test::count_of(text, "[CredentialProvider]"), 3u);
    EXPECT_NE(text.find("first\\r\\nsecond\\nthird\r\n"), std::string::npos);
    EXPECT_NE(text.find("] \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\r\n"), std::string::npos);
}

TEST(LogLineFile, CreatesTheDataFolderWithItsAccessList) {
    cptest::TempDir dir;
    const std::wstring folder = dir.file(L"KivRdp");
    TestOnlyScopedLogTargets targets({{folder, folder + L"\\logs.txt"}});
    int made = 0;
    kiv::DataFolderSystem watched = kiv::windows_data_folder_system();
    const auto real_create = watched.create;
    watched.create = [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
        ++made;
        EXPECT_EQ(path, folder);
        EXPECT_FALSE(attributes.bInheritHandle);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        EXPECT_TRUE(::GetSecurityDescriptorControl(attributes.lpSecurityDescriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "not inherited from the parent";
        PSID owner = nullptr;
        BOOL owner_defaulted = FALSE;
        EXPECT_TRUE(::GetSecurityDescriptorOwner(attributes.lpSecurityDescriptor, &owner, &owner_defaulted));
        EXPECT_TRUE(owner != nullptr && ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        EXPECT_TRUE(::GetSecurityDescriptorDacl(attributes.lpSecurityDescriptor, &present, &dacl, &defaulted));
        EXPECT_TRUE(present && dacl != nullptr);
        if (dacl == nullptr) return real_create(path, attributes);
        // SYSTEM and Administrators full control, nobody else; children inherit them.
        struct Expected {
            WELL_KNOWN_SID_TYPE sid;
            ACCESS_MASK mask;
        };
        const Expected expected[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                                     {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}};
        EXPECT_EQ(dacl->AceCount, 2u);
        for (DWORD i = 0; i < dacl->AceCount && i < 2; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            EXPECT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_TRUE(::IsWellKnownSid(reinterpret_cast<PSID>(&ace->SidStart), expected[i].sid)) << i;
            EXPECT_EQ(ace->Mask, expected[i].mask) << i;
            EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        }
        return real_create(path, attributes);
    };
    const kiv::TestOnlyScopedDataFolderSystem scoped(watched);
    log_line(L"made");
    log_line(L"again");
    EXPECT_EQ(made, 1) << "an existing folder is used as it is";
    const std::string text = kiv::test::read_file(folder + L"\\logs.txt");
    EXPECT_NE(text.find("made\r\n"), std::string::npos);
    EXPECT_NE(text.find("again\r\n"), std::string::npos);
}

TEST(LogLineFile, GoesToTheSecondPlaceWhenTheFirstCannotBeWritten) {
    cptest::TempDir dir;
    // A folder where the file should be: the first target cannot be opened as a file.
    const std::wstring first = dir.file(L"first");
    ::CreateDirectoryW(first.c_str(), nullptr);
    ::CreateDirectoryW((first + L"\\logs.txt").c_str(), nullptr);
    const std::wstring second = dir.file(L"second");
    TestOnlyScopedLogTargets targets({{first, first + L"\\logs.txt"}, {second, second + L"\\logs.txt"}});
    log_line(L"moved on");
    EXPECT_NE(kiv::test::read_file(second + L"\\logs.txt").find("moved on\r\n"), std::string::npos);
}

TEST(LogLineFile, NeverAppendsThroughALink) {
    cptest::TempDir dir;
    const std::wstring real = dir.file(L"elsewhere");
    ::CreateDirectoryW(real.c_str(), nullptr);
    const std::wstring link = dir.file(L"KivRdp");
    if (!::CreateSymbolicLinkW(link.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        GTEST_SKIP() << "symbolic links cannot be made here, error " << ::GetLastError();
    }
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system does not report the link as a reparse point";
    }
    TestOnlyScopedLogTargets targets({{link, link + L"\\logs.txt"}});
    log_line(L"must not land elsewhere");
    EXPECT_EQ(::GetFileAttributesW((real + L"\\logs.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The machine's data folder, found made by a standard user (who could read or plant what the
// tile writes there): moved aside with its content, made afresh, and the move is the new
// log's first line.
TEST(LogLineFile, AMachineDataFolderNotTheSystemsOwnIsMovedAsideFirst) {
    cptest::TempDir dir;
    const std::wstring folder = dir.file(L"KivRdp");
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    cptest::write_file_bytes(folder + L"\\logs.txt", "planted\r\n");
    bool first_look = true;
    kiv::DataFolderSystem system = kiv::windows_data_folder_system();
    const auto real_inspect = system.inspect;
    system.inspect = [&](HANDLE handle, kiv::FolderFacts& facts) {
        if (!real_inspect(handle, facts)) return false;
        if (first_look) facts.trusted_owner = false;
        first_look = false;
        return true;
    };
    kiv::TestOnlyScopedDataFolderSystem scoped(system);
    TestOnlyScopedLogTargets targets({{folder, folder + L"\\logs.txt"}});
    log_line(L"after");
    const std::string text = kiv::test::read_file(folder + L"\\logs.txt");
    EXPECT_EQ(text.find("planted"), std::string::npos) << text;
    EXPECT_NE(text.find("] data folder was not the system's own; moved aside to "), std::string::npos) << text;
    EXPECT_NE(text.find("] after\r\n"), std::string::npos) << text;
}

// The second place is the install folder, which holds the programs: when the data folder
// cannot be written, the line goes there only if the folder is there, and the folder is
// never made nor moved aside, whoever its owner seems to be.
TEST(LogLineFile, TheInstallFolderIsWrittenOnlyAsItIs) {
    cptest::TempDir dir;
    const std::wstring data = dir.file(L"data\\KivRdp");
    ASSERT_TRUE(::CreateDirectoryW(dir.file(L"data").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(data.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((data + L"\\logs.txt").c_str(), nullptr));  // no file can be opened there
    ASSERT_TRUE(::CreateDirectoryW(dir.file(L"files").c_str(), nullptr));
    const std::wstring install = dir.file(L"files\\KivRdp");
    kiv::DataFolderSystem untrusting = kiv::windows_data_folder_system();
    const auto real_inspect = untrusting.inspect;
    bool data_folder_made_afresh = false;
    untrusting.inspect = [&](HANDLE handle, kiv::FolderFacts& facts) {
        if (!real_inspect(handle, facts)) return false;
        facts.trusted_owner = data_folder_made_afresh;  // everything found looks user-made
        return true;
    };
    const auto real_create = untrusting.create;
    untrusting.create = [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
        if (!real_create(path, attributes)) return false;
        ::CreateDirectoryW((path + L"\\logs.txt").c_str(), nullptr);  // the fresh one cannot be written either
        data_folder_made_afresh = true;
        return true;
    };
    const kiv::TestOnlyScopedDataFolderSystem scoped(untrusting);
    const kiv::TestOnlyScopedMachineFolders folders(install, data);

    log_line(L"nowhere to go");
    EXPECT_EQ(::GetFileAttributesW(install.c_str()), INVALID_FILE_ATTRIBUTES) << "the install folder was made";

    ASSERT_TRUE(::CreateDirectoryW(install.c_str(), nullptr));
    cptest::write_file_bytes(install + L"\\KivRdpAuthService.exe", "program");
    data_folder_made_afresh = false;
    log_line(L"to the install folder");
    EXPECT_EQ(kiv::test::read_file(install + L"\\KivRdpAuthService.exe"), "program");
    EXPECT_NE(kiv::test::read_file(install + L"\\logs.txt").find("] to the install folder\r\n"), std::string::npos);
    WIN32_FIND_DATAW found{};
    const HANDLE moved = ::FindFirstFileW((install + L".untrusted-*").c_str(), &found);
    if (moved != INVALID_HANDLE_VALUE) ::FindClose(moved);
    EXPECT_EQ(moved, INVALID_HANDLE_VALUE) << "the install folder was moved aside";
}

}  // namespace

}  // namespace kiv::tile
