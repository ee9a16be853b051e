#include "config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/config_document.h"
#include "kiv/machine_folders.h"
#include "json.h"
#include "kiv/win_handle.h"
#include "service_log.h"
#include "test_basics.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::EnvironmentOverride;
using test::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2025-03-07 09:05:03 UTC.
constexpr std::int64_t kFixedNow = 1741338303;
// kFixedNow as it appears in backup names, so the two must change together. The stamp is in UTC,
// which keeps the names independent of the machine's time zone.
constexpr char kStamp[] = "20250307-090503";
// P shuts out entries inherited from the folder, and the two A entries give full file access to
// SYSTEM (SY) and the Administrators group (BA). The check of the files on disk relies on SYSTEM
// coming first.
const std::string kSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// An ASSERT in a helper ends only the helper: when the write fails, the calling test is marked as
// failed but runs on.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\n" from turning into "\r\n"; the tests of exact bytes and of the size
    // limit depend on that.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// File names (relative, with '/' separators) of everything below the folder.
std::set<std::string> files_below(const fs::path& folder) {
    // Folders are left out, so an obstacle such as config.json.new/keep adds no name. The set also
    // gives a fixed order that ElementsAre can list.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).generic_string());
    return names;
}

std::string sddl_of(PSECURITY_DESCRIPTOR descriptor) {
    if (!descriptor) return "<none>";
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr))
        return "<unconvertible>";
    UniqueLocal owner(text);
    std::string out;
    for (const wchar_t* p = text; *p; ++p) out += static_cast<char>(*p);
    return out;
}

// What DPAPI gives back for the stored envelope: the document text and its description.
struct Decrypted {
    // Stays false when the prefix, the base64 or the decryption fails. The text is empty then too,
    // so only this flag tells a failure from an empty document.
    bool ok = false;
    std::string plain;
    std::wstring description;
};

// Strips the two prefixes, decodes the base64 and calls CryptUnprotectData itself. Going round
// load_config matters: a mistake shared by saving and loading would cancel out in a round trip but
// shows here.
Decrypted decrypt_stored(const std::string& stored) {
    Decrypted result;
    const std::string head = std::string(kConfigPrefix) + kDpapiPrefix;
    if (stored.compare(0, head.size(), head) != 0) return result;
    std::vector<unsigned char> blob;
    if (!base64_decode(stored.substr(head.size()), blob)) return result;
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    // No extra entropy is passed, so an envelope sealed with some would not open here.
    if (!::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out)) return result;
    // The data and the description are two separate allocations, and each needs its own owner.
    UniqueLocal data_owner(out.pbData);
    UniqueLocal description_owner(description);
    result.ok = true;
    // The decrypted bytes have no terminating zero, so the length must come from cbData.
    result.plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (description) result.description = description;
    return result;
}

// What a backup of a plain file holds: the envelope, opening to the file's exact bytes.
std::string sealed_content(const fs::path& backup) {
    const std::string stored = read_file(backup);
    // A function that returns a value can't use ASSERT, so a failure is recorded and the function
    // goes on. Content that doesn't open yields an empty string, which then fails the caller's
    // comparison as well.
    EXPECT_THAT(stored, StartsWith("KIVRDP_CONFIG_V1:ENCdpapi:")) << backup;
    const Decrypted opened = decrypt_stored(stored);
    EXPECT_TRUE(opened.ok) << backup;
    return opened.plain;
}

Json sample_document() {
    Json document = default_config();
    document["global"]["enabled"] = true;
    document["default_telegram"]["bot_token"] = "123456:secret-token";
    Json& row = document["per_user"]["1"];
    row["id"] = 1;
    row["login"] = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";  // a Cyrillic login
    row["totp_secret"] = "JBSWY3DPEHPK3PXP";
    return document;
}

// Gives each test its own tree under root_: store for the configuration, files and data in place
// of the machine folders. The overrides sit in optionals because each lasts as long as its object,
// which lets a test end or replace one midway.
class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::unique_temp_path(L"kivrdp-config-");
        folder_ = root_ / L"store";
        fs::create_directories(folder_);
        config_ = folder_ / L"config.json";
        use_path(config_.wstring());
        // Time stands still, so all saves of one test fall into the same second and compete for
        // the same backup name.
        clock_.emplace([] { return kFixedNow; });
        // The log of the code under test goes to this test's own data folder.
        machine_folders_.emplace((root_ / L"files" / L"KivRdp").wstring(), (root_ / L"data" / L"KivRdp").wstring());
        // Removes a KIV_RDP_CONFIG that happens to be set on the machine; it would decide the path
        // in tests that give up the path override.
        no_env_config_.emplace(L"KIV_RDP_CONFIG", std::nullopt);
    }

    // The overrides end before the folder goes. Removal takes an error code, so a file still held
    // open leaves the folder behind instead of throwing out of the tear-down.
    void TearDown() override {
        path_.reset();
        clock_.reset();
        security_.reset();
        machine_folders_.reset();
        no_env_config_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The log grows over the whole test, so in a loop the text still holds the lines of earlier
    // cases.
    std::string log_text() const { return read_file(root_ / L"data" / L"KivRdp" / L"logs.txt"); }

    void use_security(ConfigFileSecurity security) {
        security_.reset();
        security_.emplace(std::move(security));
    }

    // The old override is ended before the new one is made, so the two never overlap. An empty
    // path counts as no override, which the path test uses.
    void use_path(const std::wstring& path) {
        path_.reset();
        path_.emplace(path);
    }

    // Full path of a backup of config.json in folder_: backup("-1") is
    // config_20250307-090503-1.json. Tests with another folder or file name build the name
    // themselves.
    fs::path backup(const char* suffix = "") const {
        return folder_ / (std::string("config_") + kStamp + suffix + ".json");
    }

    fs::path root_;
    fs::path folder_;
    fs::path config_;
    std::optional<ScopedConfigPath> path_;
    std::optional<TestOnlyScopedConfigBackupClock> clock_;
    // Empty until use_security is called; until then a test runs with the file functions the store
    // uses by default.
    std::optional<TestOnlyScopedConfigFileSecurity> security_;
    std::optional<TestOnlyScopedMachineFolders> machine_folders_;
    std::optional<EnvironmentOverride> no_env_config_;
};

// ---------------------------------------------------------------------------------------
// Reading

TEST_F(ConfigStoreTest, MissingFileGivesTheDisabledDefaults) {
    const LoadedConfig loaded = load_config();
    EXPECT_FALSE(loaded.exists());
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.config.dump(), default_config().dump());
    EXPECT_THAT(log_text(), HasSubstr("] [Config] [pid=" + std::to_string(::GetCurrentProcessId()) +
                                      "] config missing; using disabled defaults\r\n"));
}

TEST_F(ConfigStoreTest, ReadsEachFileForm) {
    const std::string head = std::string(kConfigPrefix) + kDpapiPrefix;
    const std::string legacy = "unsupported legacy encrypted config; migrate it with the previous KIV-RDP admin";
    struct Case {
        const char* name;
        std::string content;
        std::string error;
        std::string config;  // compact text of the loaded document; empty: the default document
    };
    const Case cases[] = {
        // A file that is there but holds nothing is not a configuration: never the defaults.
        {"bom and blanks", "\xEF\xBB\xBF \r\n\t \n", "invalid config: the file is empty", ""},
        {"empty", "", "invalid config: the file is empty", ""},
        // Read as it is: not shaped into the full document.
        {"plain json with bom", "\xEF\xBB\xBF\n {\"global\":{\"enabled\":true},\"x\":[1]}\r\n", "",
         "{\"global\":{\"enabled\":true},\"x\":[1]}"},
        {"prefix alone is too short for an envelope", "KIVRDP_CONFIG_V1", "invalid config: invalid JSON number", ""},
        {"earlier envelope", "KIVRDP_CONFIG_V1:ENCv1:AAAAbbbb", legacy, ""},
        {"envelope cut short", "KIVRDP_CONFIG_V1:ENCdpa", legacy, ""},
        {"envelope prefix only", "KIVRDP_CONFIG_V1:", legacy, ""},
        {"bad base64", head + "!!not*base64!!", "DPAPI config base64 decode failed", ""},
        {"no blob", head, "DPAPI config base64 decode failed", ""},
        {"base64 of something else", head + "aGVsbG8gd29ybGQsIG5vdCBhIGJsb2I=", "DPAPI config decrypt failed", ""},
        {"array root", "[1]", "invalid config: root is not an object", "[1]"},
        {"cut json", "{\"global\":", "invalid config: unexpected end of JSON", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(config_, c.content);
        const LoadedConfig loaded = load_config();
        EXPECT_TRUE(loaded.exists());
        EXPECT_EQ(loaded.state, c.error.empty() ? ConfigState::ok : ConfigState::invalid);
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_EQ(loaded.config.dump(), c.config.empty() ? default_config().dump() : c.config);
    }
}

// Windows reports a missing folder with another error code than a missing file, and both have to
// end as missing.
TEST_F(ConfigStoreTest, MissingFolderIsAMissingFile) {
    use_path((folder_ / L"no such folder" / L"config.json").wstring());
    const LoadedConfig loaded = load_config();
    EXPECT_EQ(loaded.state, ConfigState::missing);
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.config.dump(), default_config().dump());
}

// A file that is there but cannot be read must never pass for the defaults, which switch
// the second factor off.
TEST_F(ConfigStoreTest, FileThatCannotBeReadIsALoadError) {
    struct Case {
        const char* name;
        std::function<std::function<void()>(const fs::path& config)> arrange;  // gives the clean-up
        unsigned long code;
        std::string error;
    };
    const Case cases[] = {
        {"held without sharing by another program",
         [](const fs::path& config) -> std::function<void()> {
             write_file(config, "{\"global\":{\"enabled\":true}}");
             auto holder = std::make_shared<UniqueFile>(::CreateFileW(config.c_str(), GENERIC_READ, 0, nullptr,
                                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_TRUE(holder->valid());
             return [holder] { holder->reset(); };
         },
         ERROR_SHARING_VIOLATION, "config file cannot be read (Windows error 32)"},
        {"a folder at the path",
         [](const fs::path& config) -> std::function<void()> {
             fs::create_directories(config / L"inside");
             return [] {};
         },
         0, ""},
        {"one byte over the limit",
         [](const fs::path& config) -> std::function<void()> {
             std::string content = "{\"big\":true}";
             content.resize(kMaxConfigBytes + 1, ' ');
             write_file(config, content);
             return [] {};
         },
         ERROR_FILE_TOO_LARGE, "config file is larger than the limit of 67,108,864 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = root_ / c.name / L"config.json";
        fs::create_directories(config.parent_path());
        use_path(config.wstring());
        const std::function<void()> release = c.arrange(config);
        const LoadedConfig loaded = load_config();
        release();
        EXPECT_EQ(loaded.state, ConfigState::unreadable);
        EXPECT_TRUE(loaded.exists());
        EXPECT_EQ(loaded.config.dump(), default_config().dump());
        EXPECT_NE(loaded.windows_error, 0u);
        EXPECT_NE(loaded.windows_error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
        if (c.code != 0) {
            EXPECT_EQ(loaded.windows_error, c.code);
            EXPECT_EQ(loaded.error, c.error);
        } else {
            EXPECT_THAT(loaded.error, StartsWith("config file cannot be read (Windows error "));
        }
        EXPECT_THAT(log_text(), HasSubstr("[Config] [pid=" + std::to_string(::GetCurrentProcessId()) +
                                          "] config unreadable; refusing to use defaults error=" +
                                          std::to_string(loaded.windows_error) + "\r\n"));
    }
}

TEST_F(ConfigStoreTest, FileOfExactlyTheLimitIsRead) {
    std::string content = "{\"big\":true}";
    content.resize(kMaxConfigBytes, ' ');
    write_file(config_, content);
    const LoadedConfig loaded = load_config();
    EXPECT_EQ(loaded.state, ConfigState::ok);
    EXPECT_EQ(loaded.config.dump(), "{\"big\":true}");
}

// ---------------------------------------------------------------------------------------
// Path

// Without an override or KIV_RDP_CONFIG the file is config.json in the install folder,
// whatever the ProgramFiles variable of the caller says.
TEST_F(ConfigStoreTest, PathComesFromOverrideThenEnvironmentThenTheInstallFolder) {
    const std::wstring env_path = (folder_ / L"from-env.json").wstring();
    // A folder that only the ProgramFiles variable names. No row with that value expects a path
    // below it, while installed comes from the machine folders the fixture set.
    const std::wstring planted = (root_ / L"planted").wstring();
    const std::wstring installed = (root_ / L"files" / L"KivRdp" / L"config.json").wstring();
    struct Case {
        const wchar_t* name;
        std::wstring override_path;
        std::optional<std::wstring> env;
        // No value means the variable is unset. The 260 characters of the last row leave no room
        // for the terminating zero in a buffer of MAX_PATH characters, yet the expected path is
        // the same as in the rows before.
        std::optional<std::wstring> program_files;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"override wins", L"X:\\given\\c.json", env_path, planted, L"X:\\given\\c.json"},
        {L"environment", L"", env_path, planted, env_path},
        {L"program files elsewhere", L"", std::nullopt, planted, installed},
        {L"program files unset", L"", std::nullopt, std::nullopt, installed},
        {L"program files too long", L"", std::nullopt, std::wstring(260, L'p'), installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.name).string());
        use_path(c.override_path);
        // Both overrides live for one pass of the loop, so a row never sees the environment of the
        // row before.
        EnvironmentOverride env(L"KIV_RDP_CONFIG", c.env);
        EnvironmentOverride pf(L"ProgramFiles", c.program_files);
        EXPECT_EQ(configured_config_path(), c.expected);
    }
}

TEST_F(ConfigStoreTest, EnvironmentPathIsUsedForReadingWritingAndBackup) {
    // Ends the fixture's path override, which would win over the variable. The override of the
    // variable below is a local and so ends before TearDown puts back the machine's own value.
    path_.reset();
    const fs::path env_config = root_ / L"elsewhere" / L"settings.cfg";
    EnvironmentOverride env(L"KIV_RDP_CONFIG", env_config.wstring());
    write_file(env_config, "{\"old\":1}");

    std::string error;
    ASSERT_TRUE(save_config(sample_document(), error)) << error;

    // The backup is made next to the file and takes over its name and ending: settings.cfg gives
    // settings_20250307-090503.cfg.
    EXPECT_EQ(sealed_content(root_ / L"elsewhere" / (std::string("settings_") + kStamp + ".cfg")), "{\"old\":1}");
    const LoadedConfig loaded = load_config();
    EXPECT_TRUE(loaded.exists());
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.config.dump(), sample_document().dump());
    EXPECT_FALSE(fs::exists(config_));
}

// ---------------------------------------------------------------------------------------
// Writing

TEST_F(ConfigStoreTest, FirstSaveWritesOnlyTheEnvelope) {
    // The folder does not exist yet.
    config_ = folder_ / L"a" / L"b" / L"config.json";
    use_path(config_.wstring());
    const Json document = sample_document();

    // Starts with a leftover message to show that a successful save clears it.
    std::string error = "stale";
    ASSERT_TRUE(save_config(document, error)) << error;
    EXPECT_EQ(error, "");

    EXPECT_THAT(files_below(folder_), ElementsAre("a/b/config.json"));
    const std::string stored = read_file(config_);
    EXPECT_THAT(stored, StartsWith("KIVRDP_CONFIG_V1:ENCdpapi:"));
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos) << "one line, no trailing break";

    const Decrypted decrypted = decrypt_stored(stored);
    ASSERT_TRUE(decrypted.ok);
    // The sealed text is exactly the compact dump, with no mark or line break added.
    EXPECT_EQ(decrypted.plain, document.dump());
    EXPECT_EQ(decrypted.description, L"KIV-RDP configuration");

    const LoadedConfig loaded = load_config();
    EXPECT_TRUE(loaded.exists());
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.config.dump(), document.dump());
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("backup")));
}

TEST_F(ConfigStoreTest, TwoSavesInOneSecondMakeTwoBackups) {
    write_file(config_, "{\"old\":1}");
    Json first = sample_document();
    Json second = sample_document();
    second["global"]["enabled"] = false;

    std::string error;
    ASSERT_TRUE(save_config(first, error)) << error;
    const std::string after_first = read_file(config_);
    ASSERT_TRUE(save_config(second, error)) << error;

    EXPECT_THAT(files_below(folder_), ElementsAre("config.json", std::string("config_") + kStamp + "-1.json",
                                                  std::string("config_") + kStamp + ".json"));
    EXPECT_EQ(sealed_content(backup()), "{\"old\":1}");
    EXPECT_EQ(read_file(backup("-1")), after_first) << "an envelope is backed up as it is";
    EXPECT_EQ(decrypt_stored(read_file(config_)).plain, second.dump());

    const std::string line =
        "[Config] [pid=" + std::to_string(::GetCurrentProcessId()) + "] encrypted config backup created\r\n";
    const std::string log = log_text();
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find(line, at + 1), std::string::npos) << "one line per backup";
}

// Only a dot in the file name splits it: in dir.d\settings the dot belongs to the folder, so the
// stamp goes to the end. The last row shows that a forward slash ends the folder part too.
TEST_F(ConfigStoreTest, BackupNameSplitsBeforeTheLastDotOfTheFileName) {
    struct Case {
        const wchar_t* file;
        std::wstring backup;
    };
    const std::wstring stamp = fs::path(kStamp).wstring();
    const Case cases[] = {
        {L"config.json", L"config_" + stamp + L".json"},
        {L"my.config.json", L"my.config_" + stamp + L".json"},
        {L"settings", L"settings_" + stamp},
        {L"dir.d\\settings", L"dir.d\\settings_" + stamp},
        {L"dir.d/settings", L"dir.d/settings_" + stamp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.file).string());
        // Joined as plain text, so the slash of the last row reaches the store just as it is
        // written.
        const std::wstring path = folder_.wstring() + L"\\" + c.file;
        use_path(path);
        write_file(path, "{\"n\":1}");
        std::string error;
        // An empty object is enough for a save; the document need not have the full shape.
        ASSERT_TRUE(save_config(Json::object(), error)) << error;
        EXPECT_EQ(sealed_content(folder_.wstring() + L"\\" + c.backup), "{\"n\":1}");
    }
}

// The temporary name is the same for each save, so a file left under it must not block the next
// one.
TEST_F(ConfigStoreTest, LeftoverTemporaryFileIsReplaced) {
    const fs::path temp = folder_ / L"config.json.new";
    write_file(temp, "left behind by an interrupted save");
    std::string error;
    ASSERT_TRUE(save_config(sample_document(), error)) << error;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(decrypt_stored(read_file(config_)).plain, sample_document().dump());
}

// The access list the code hands to Windows, seen through the seam; Wine keeps only part of
// it on disk.
TEST_F(ConfigStoreTest, EveryFileIsBornWithTheProtectedAccessList) {
    struct Call {
        std::string what;
        std::string file;
        std::string sddl;
    };
    std::vector<Call> calls;
    // The watching functions note each call and pass it on to the real ones, so the save does its
    // real work and the files can be checked on disk afterwards.
    const ConfigFileSecurity real = windows_config_file_security();
    ConfigFileSecurity watched = real;
    watched.make_descriptor = [&](const wchar_t* sddl) {
        calls.push_back({"descriptor", "", fs::path(sddl).string()});
        return real.make_descriptor(sddl);
    };
    watched.create_new_file = [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
        // The descriptor is part of the creation call itself, so the file doesn't exist for a
        // moment with the access rights of its folder.
        calls.push_back({"create", fs::path(path).filename().string(), sddl_of(attributes.lpSecurityDescriptor)});
        EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
        // Keeps the open handle from passing to child processes started in the meantime.
        EXPECT_FALSE(attributes.bInheritHandle);
        return real.create_new_file(path, attributes);
    };
    watched.protect_file = [&](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
        calls.push_back({"protect", fs::path(path).filename().string(), sddl_of(descriptor)});
        return real.protect_file(path, descriptor);
    };
    use_security(watched);

    // Written with a plain stream and not through the watched functions, so it leaves no entry in
    // calls.
    write_file(config_, "{\"old\":1}");
    std::string error;
    ASSERT_TRUE(save_config(sample_document(), error)) << error;

    const std::string backup_name = backup().filename().string();
    // One descriptor serves both files, and each file is created and then protected before the
    // next one starts. The backup comes first, so the old content is kept before any new content
    // is written. The name config.json doesn't appear, because that file is put in place from
    // config.json.new.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"descriptor", ""},
        {"create", backup_name},
        {"protect", backup_name},
        {"create", "config.json.new"},
        {"protect", "config.json.new"},
    };
    // Must stop the test on a difference, since the loop below uses the same index for both lists.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].what, expected[i].first);
        EXPECT_EQ(calls[i].file, expected[i].second);
        EXPECT_EQ(calls[i].sddl, kSddl) << calls[i].what << " " << calls[i].file;
    }

    // On disk: exactly two allow entries, SYSTEM first with full access, and none for
    // Everyone, Users or Authenticated Users.
    for (const fs::path& file : {config_, backup()}) {
        SCOPED_TRACE(file.string());
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // dacl points into the descriptor, so the descriptor alone is owned and has to live until
        // the entries have been read.
        UniqueLocal owner(descriptor);
        // A file with a null access list is open to everyone, so this can't be treated like an
        // empty list.
        ASSERT_NE(dacl, nullptr);
        ASSERT_EQ(dacl->AceCount, 2);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            // The SID starts at this field and runs on past the end of the struct. The layout
            // holds for an allow entry, so the type has to be checked before.
            PSID sid = &ace->SidStart;
            for (WELL_KNOWN_SID_TYPE open : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
                BYTE buffer[SECURITY_MAX_SID_SIZE];
                DWORD size = sizeof buffer;
                ASSERT_TRUE(::CreateWellKnownSid(open, nullptr, buffer, &size));
                EXPECT_FALSE(::EqualSid(sid, buffer)) << "entry " << i;
            }
            // Only the first entry is checked for its owner and rights. For the second it is
            // enough that it names none of the three open groups.
            if (i == 0) {
                EXPECT_TRUE(::IsWellKnownSid(sid, WinLocalSystemSid));
                EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
            }
        }
    }
}

TEST_F(ConfigStoreTest, FailedSaveLeavesTheStoredFileUnchanged) {
    const std::string old_content = "{\"old\":true}";
    auto fail_protect_for = [](ConfigFileSecurity& security, const wchar_t* ending) {
        const ConfigFileSecurity real = windows_config_file_security();
        security.protect_file = [=](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
            const std::wstring end(ending);
            if (path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0) {
                ::SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            return real.protect_file(path, descriptor);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, ConfigFileSecurity& security)> arrange;
        std::string error;
        std::set<std::string> files_after;  // besides config.json
    };
    const std::string stamp_json = std::string("config_") + kStamp + ".json";
    const Case cases[] = {
        {"temporary name taken by a folder",
         [](const fs::path& folder, ConfigFileSecurity&) {
             fs::create_directories(folder / L"config.json.new" / L"keep");
         },
         "cannot open config for writing",
         {stamp_json}},
        {"descriptor cannot be built",
         [](const fs::path&, ConfigFileSecurity& security) {
             security.make_descriptor = [](const wchar_t*) {
                 ::SetLastError(ERROR_INVALID_PARAMETER);
                 return UniqueLocal();
             };
         },
         "cannot create config ACL",
         {}},
        {"temporary file cannot be protected",
         [&](const fs::path&, ConfigFileSecurity& security) { fail_protect_for(security, L".new"); },
         "cannot protect config ACL",
         {stamp_json}},
        {"backup cannot be protected",
         [&](const fs::path&, ConfigFileSecurity& security) { fail_protect_for(security, L"-090503.json"); },
         "cannot protect config ACL",
         {}},
        {"every backup name taken",
         [](const fs::path& folder, ConfigFileSecurity&) {
             write_file(folder / (std::string("config_") + kStamp + ".json"), "x");
             for (int i = 1; i <= 999; ++i)
                 write_file(folder / (std::string("config_") + kStamp + "-" + std::to_string(i) + ".json"), "x");
         },
         "cannot allocate a unique config backup name",
         {}},
        // The bytes go elsewhere, so the backup read back holds nothing of the file.
        {"backup does not read back as the file",
         [](const fs::path&, ConfigFileSecurity& security) {
             const ConfigFileSecurity real = windows_config_file_security();
             security.create_new_file = [=](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
                 if (path.find(L"-090503") == std::wstring::npos) return real.create_new_file(path, attributes);
                 real.create_new_file(path, attributes);
                 return real.create_new_file(path + L".elsewhere", attributes);
             };
         },
         "config backup verification failed",
         {stamp_json + ".elsewhere"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.name;
        fs::create_directories(folder);
        use_path((folder / L"config.json").wstring());
        write_file(folder / L"config.json", old_content);
        ConfigFileSecurity security = windows_config_file_security();
        c.arrange(folder, security);
        use_security(security);
        const std::set<std::string> before = files_below(folder);

        std::string error;
        EXPECT_FALSE(save_config(sample_document(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read_file(folder / L"config.json"), old_content);
        std::set<std::string> expected = before;
        expected.insert(c.files_after.begin(), c.files_after.end());
        EXPECT_EQ(files_below(folder), expected);
        EXPECT_FALSE(fs::is_regular_file(folder / L"config.json.new"));
    }
}

// A hand-written file holds bot tokens and keys in the clear; its backup must not.
TEST_F(ConfigStoreTest, BackupOfAPlainFileIsSealedAndOpensToItsExactBytes) {
    // The mark, the leading blank and the line break would be lost if the backup were parsed and
    // dumped again, so they prove that the bytes themselves are sealed.
    const std::string plain = "\xEF\xBB\xBF {\"default_telegram\":{\"bot_token\":\"123:plain-secret\"}}\r\n";
    write_file(config_, plain);
    std::string error;
    ASSERT_TRUE(save_config(sample_document(), error)) << error;

    const std::string stored = read_file(backup());
    EXPECT_EQ(stored.find("plain-secret"), std::string::npos);
    EXPECT_NE(stored.size(), plain.size());
    EXPECT_EQ(sealed_content(backup()), plain);
    // Loaders read a backup like the configuration itself, mark and blanks included.
    const LoadedConfig loaded = load_config_file(backup().wstring());
    EXPECT_EQ(loaded.state, ConfigState::ok) << loaded.error;
    EXPECT_EQ(loaded.config.dump(), R"({"default_telegram":{"bot_token":"123:plain-secret"}})");
}

// Every save adds a backup; the newest 20 stay, whatever their names. Deleting frees low
// counters that later backups of the same second take again, so age is not the name.
TEST_F(ConfigStoreTest, NewestTwentyBackupsAreKept) {
    write_file(config_, "{\"n\":-1}");
    // The 26 saves make 26 backups holding n from -1 to 24. The first 20 saves only fill up the
    // allowance; from the next one on, each save brings the number to 21 and removes the oldest.
    for (int n = 0; n < 26; ++n) {
        Json document = Json::object();
        document["n"] = n;
        std::string error;
        ASSERT_TRUE(save_config(document, error)) << error;
    }
    // Backups are told apart by the n inside them, since a counter freed by a deletion may already
    // belong to a newer file.
    std::set<int> kept;
    for (const std::string& name : files_below(folder_)) {
        if (name == "config.json") continue;
        EXPECT_THAT(name, StartsWith(std::string("config_") + kStamp)) << name;
        const LoadedConfig loaded = load_config_file((folder_ / name).wstring());
        ASSERT_EQ(loaded.state, ConfigState::ok) << name;
        // The fallback lies outside the range of n, so a backup without the member can't pass for
        // one that is expected.
        kept.insert(json_int(loaded.config, "n", -100));
    }
    // Save n backs up the document of save n - 1; saves 6 to 25 made the kept ones.
    std::set<int> expected;
    for (int n = 5; n <= 24; ++n) expected.insert(n);
    EXPECT_EQ(kept, expected);
    // One at a time: the removal runs after each save, so there is never more than one backup over
    // the limit here.
    EXPECT_THAT(log_text(), HasSubstr("old config backups removed count=1\r\n"));
}

// Twenty backups of a file near the size limit would take over a gigabyte: together they
// stay within four files at the limit, the newest kept, the one just made always.
TEST_F(ConfigStoreTest, BackupsTogetherStayWithinFourFilesAtTheLimit) {
    constexpr std::size_t kLimit = 16 * 1024;
    const TestOnlyScopedConfigByteLimit limit(kLimit);
    write_file(config_, "{\"n\":-1}");
    for (int n = 0; n < 16; ++n) {
        Json document = Json::object();
        document["n"] = n;
        document["padding"] = std::string(6000, 'p');  // about 8 KiB once sealed
        std::string error;
        ASSERT_TRUE(save_config(document, error)) << error;
    }
    std::set<int> kept;
    std::uintmax_t total = 0;
    for (const std::string& name : files_below(folder_)) {
        if (name == "config.json") continue;
        total += fs::file_size(folder_ / name);
        const LoadedConfig loaded = load_config_file((folder_ / name).wstring());
        ASSERT_EQ(loaded.state, ConfigState::ok) << name;
        kept.insert(json_int(loaded.config, "n", -100));
    }
    EXPECT_LE(total, 4 * kLimit);
    // Save n backs up the document of save n - 1: the last ones made are the kept ones.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(*kept.rbegin(), 14);
    EXPECT_EQ(static_cast<int>(kept.size()), 14 - *kept.begin() + 1) << "only the newest stay";
    EXPECT_LT(kept.size(), 8u) << "the bytes, not the count, bound them here";
}

// Backups go only after a save that succeeded, and other files are left alone.
TEST_F(ConfigStoreTest, FailedSaveRemovesNoBackup) {
    write_file(config_, "{\"old\":1}");
    for (int i = 0; i < 24; ++i) {
        // Starting at 10 keeps the seconds at two digits, 10 to 33, so all 24 names have the form
        // of a real backup.
        write_file(folder_ / ("config_20240101-0000" + std::to_string(10 + i) + ".json"), "{}");
    }
    // This name and the next only resemble a backup: one has no stamp, the other a suffix that is
    // not a number. Neither may be counted or removed.
    write_file(folder_ / "config_notes.json", "{}");
    write_file(folder_ / "config_20240101-000000-x.json", "{}");
    fs::create_directories(folder_ / L"config.json.new" / L"keep");  // the temporary file cannot be made
    std::string error;
    EXPECT_FALSE(save_config(sample_document(), error));
    // The failed save did add its own backup, so there are 25 now, five more than are kept, and
    // still none is gone.
    EXPECT_EQ(files_below(folder_).size(), 1u + 24 + 2 + 1);  // config, old backups, others, the new backup

    // With the obstacle gone the next save works. It adds a 26th backup, named "-1" because the
    // failed save took the plain stamp, and then cuts the number down to 20.
    fs::remove_all(folder_ / L"config.json.new");
    ASSERT_TRUE(save_config(sample_document(), error)) << error;
    const std::set<std::string> files = files_below(folder_);
    EXPECT_EQ(files.size(), 1u + 20 + 2);
    EXPECT_EQ(files.count("config_notes.json"), 1u);
    EXPECT_EQ(files.count("config_20240101-000000-x.json"), 1u);
    EXPECT_EQ(files.count("config_" + std::string(kStamp) + "-1.json"), 1u) << "the one just made stays";
}

// Refused before anything is made, so neither a backup nor a temporary file turns up.
TEST_F(ConfigStoreTest, DirectoryAtTheConfigPathIsRefused) {
    fs::create_directories(config_);
    std::string error;
    EXPECT_FALSE(save_config(sample_document(), error));
    EXPECT_EQ(error, "config path is a directory");
    EXPECT_TRUE(files_below(folder_).empty());
}

// A reader that keeps the file open for a moment must not make the save fail.
TEST_F(ConfigStoreTest, SaveWaitsForAReaderToLetGo) {
    write_file(config_, "{\"old\":1}");
    // Shares reading and writing but not deletion, so the file can be read and backed up while
    // replacing it fails until this handle is closed.
    UniqueFile reader(::CreateFileW(config_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid());
    // Lets go after 300 ms, so the save has to keep trying for at least that long. Until the join
    // only this thread may touch reader.
    std::thread release([&] {
        ::Sleep(300);
        reader.reset();
    });

    std::string error;
    const bool saved = save_config(sample_document(), error);
    // Has to come before the ASSERT, which leaves the test at once on failure; destroying a thread
    // that is still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(decrypt_stored(read_file(config_)).plain, sample_document().dump());
    EXPECT_FALSE(fs::exists(folder_ / L"config.json.new"));
}

// The retries have an end. By then the backup is made and the new content written, so giving up
// means removing the temporary file, while the backup stays.
TEST_F(ConfigStoreTest, SaveGivesUpOnAReaderThatNeverLetsGo) {
    write_file(config_, "{\"old\":1}");
    UniqueFile reader(::CreateFileW(config_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid());

    std::string error;
    EXPECT_FALSE(save_config(sample_document(), error));
    EXPECT_EQ(error, "cannot replace config");
    reader.reset();
    EXPECT_EQ(read_file(config_), "{\"old\":1}");
    EXPECT_FALSE(fs::exists(folder_ / L"config.json.new"));
    EXPECT_EQ(sealed_content(backup()), "{\"old\":1}");
}

// ---------------------------------------------------------------------------------------
// Helpers at the Windows boundary

TEST_F(ConfigStoreTest, EnsureDirectoryCreatesEveryLevel) {
    const std::wstring base = root_.wstring();
    struct Case {
        std::wstring path;
        fs::path expect;
    };
    // The order counts: the third row builds on the folders made by the first, to show that
    // existing levels are passed over.
    const Case cases[] = {
        {base + L"\\one\\two\\three", root_ / L"one" / L"two" / L"three"},
        {base + L"/mixed//doubled\\\\seps/", root_ / L"mixed" / L"doubled" / L"seps"},
        {base + L"\\one\\two\\three\\four", root_ / L"one" / L"two" / L"three" / L"four"},  // partly there
        // The long-path form keeps its "\\?\C:" start as the root.
        {L"\\\\?\\" + base + L"\\long\\form", root_ / L"long" / L"form"},
    };
    for (const Case& c : cases) {
        ensure_directory(c.path);
        EXPECT_TRUE(fs::is_directory(c.expect)) << c.expect;
    }
    // A file in the way, an empty path and a bare drive are no error.
    write_file(root_ / L"file", "x");
    // A caller gets no sign that the folder could not be made and will notice only when it uses
    // the path.
    EXPECT_NO_THROW(ensure_directory(base + L"\\file\\sub"));
    EXPECT_NO_THROW(ensure_directory(L""));
    EXPECT_NO_THROW(ensure_directory(L"C:"));
    EXPECT_NO_THROW(ensure_directory(L"C:\\"));
    EXPECT_FALSE(fs::exists(root_ / L"file" / L"sub"));
}

TEST(Base64, EncodesOnOneLineWithPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (const Case& c : cases) {
        std::string encoded;
        ASSERT_TRUE(base64_encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), encoded));
        EXPECT_EQ(encoded, c.text);
        std::vector<unsigned char> decoded;
        ASSERT_TRUE(base64_decode(c.text, decoded));
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }

    // Long input: no line breaks (the API breaks every 64 characters unless told not to).
    std::vector<unsigned char> all(3 * 256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    std::string encoded;
    ASSERT_TRUE(base64_encode(all.data(), all.size(), encoded));
    EXPECT_EQ(encoded.size(), 4 * 256u);
    EXPECT_EQ(encoded.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    std::vector<unsigned char> decoded;
    ASSERT_TRUE(base64_decode(encoded, decoded));
    EXPECT_EQ(decoded, all);
}

// Empty text is refused as well, which is why an envelope with nothing after its prefix fails as
// bad base64. In the last text one wrong character among good ones spoils the whole. What out
// holds after a refusal is not fixed here.
TEST(Base64, RefusesTextThatIsNotBase64OrEmpty) {
    for (const std::string& text : {std::string(""), std::string("!!!!"), std::string("Zm9v*mFy")}) {
        std::vector<unsigned char> out{1, 2, 3};
        EXPECT_FALSE(base64_decode(text, out)) << text;
    }
}

}  // namespace
}  // namespace kiv
