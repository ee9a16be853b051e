#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin_config.h"
#include "auth_core.h"
#include "kiv/config_cache.h"
#include "kiv/config_document.h"
#include "config_store.h"
#include "core_test_support.h"
#include "kiv/identity.h"
#include "kiv/policy_index.h"

namespace kiv {
namespace {

using test::PrivateEnvironment;

// Two documents of one size that differ only in who is listed: alice or alicf.
std::string listing(const char* user) {
    return std::string(R"({"global":{"enabled":true},"per_user":{"1":{"id":1,"login":")") + user +
           R"(","totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true},)"
           R"("2":{"id":2,"login":"alicf","totp_secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","verified":true}},)"
           R"("rules":{"enabled_users":[")" +
           user + R"("]}})";
}

// The envelope a save writes for the document, read back from the file.
std::string envelope_of(const PrivateEnvironment& env, const std::string& document_text) {
    std::string error;
    EXPECT_TRUE(save_config(Json::parse(document_text), error)) << error;
    return test::read_file(env.config_path());
}

FILETIME last_write_time(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

// Overwrites the file in place and puts its last-write time back: only the bytes tell.
void rewrite_keeping_times(const std::wstring& path, const std::string& bytes) {
    const FILETIME before = last_write_time(path);
    test::write_file(path, bytes);
    UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &before));
}

bool required(AuthCore& core, const char* user) {
    return json_bool(core.sign_in().get_policy(SignInSubject{user, {}}), "required", false);
}

TEST(ConfigCacheSignIn, ChangedFileIsSeenByTheVeryNextRequest) {
    struct Case {
        const char* name;
        bool encrypted;
    };
    const Case cases[] = {{"plain file", false}, {"encrypted file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateEnvironment env;
        TestOnlyScopedGroupLookup groups{GroupLookup{}};
        std::string alice = listing("alice");
        std::string alicf = listing("alicf");
        if (c.encrypted) {
            alice = envelope_of(env, alice);
            alicf = envelope_of(env, alicf);
        }
        ASSERT_EQ(alice.size(), alicf.size());
        env.write_config(alice);

        AuthCore core;
        EXPECT_TRUE(required(core, "alice"));
        EXPECT_FALSE(required(core, "alicf"));
        // Same size, same second, same last-write time: the very next request sees it.
        rewrite_keeping_times(env.config_path(), alicf);
        EXPECT_FALSE(required(core, "alice"));
        EXPECT_TRUE(required(core, "alicf"));
        rewrite_keeping_times(env.config_path(), alice);
        EXPECT_TRUE(required(core, "alice"));
        // Unreadable now: the answer fails closed instead of coming from the cache.
        {
            UniqueFile held(
                ::CreateFileW(env.config_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(held);
            EXPECT_EQ(json_string(core.sign_in().get_policy(SignInSubject{"alice", {}}), "error", ""), "policy_error");
        }
        EXPECT_TRUE(required(core, "alice"));
        env.remove_config();
        EXPECT_FALSE(required(core, "alice"));
    }
}

// Replacing the file by another of the same size with the same times (a copy moved over
// it) is a change too: the file id tells.
TEST(ConfigCacheSignIn, AFileMovedOverTheOldOneIsSeenByTheVeryNextRequest) {
    PrivateEnvironment env;
    TestOnlyScopedGroupLookup groups{GroupLookup{}};
    const std::string alice = listing("alice");
    const std::string alicf = listing("alicf");
    ASSERT_EQ(alice.size(), alicf.size());
    env.write_config(alice);
    AuthCore core;
    EXPECT_TRUE(required(core, "alice"));

    const std::wstring other = env.dir() + L"\\other.json";
    test::write_file(other, alicf);
    const FILETIME times = last_write_time(env.config_path());
    {
        UniqueFile file(
            ::CreateFileW(other.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(::SetFileTime(file.get(), &times, nullptr, &times));
    }
    ASSERT_TRUE(::MoveFileExW(other.c_str(), env.config_path().c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(required(core, "alice"));
    EXPECT_TRUE(required(core, "alicf"));
}

class ConfigCacheTest : public ::testing::Test {
protected:
    std::wstring path(const wchar_t* name) const { return env_.dir() + L"\\" + name; }

    PrivateEnvironment env_;
    ConfigCache cache_;
};

TEST_F(ConfigCacheTest, SameBytesAtTheSamePathAreReused) {
    test::write_file(path(L"a.json"), listing("alice"));
    const CachedConfig first = cache_.load(path(L"a.json"));
    const CachedConfig second = cache_.load(path(L"a.json"));
    ASSERT_EQ(first.state, ConfigState::ok);
    ASSERT_TRUE(first.snapshot);
    EXPECT_EQ(first.snapshot, second.snapshot);
    EXPECT_EQ(cache_.builds(), 1u);
}

TEST_F(ConfigCacheTest, KeyedByPathAsWellAsBytes) {
    // Identical bytes under two names are two entries; different bytes are two documents.
    test::write_file(path(L"a.json"), listing("alice"));
    test::write_file(path(L"b.json"), listing("alice"));
    test::write_file(path(L"c.json"), listing("alicf"));
    const std::shared_ptr<const ConfigSnapshot> a = cache_.load(path(L"a.json")).snapshot;
    const std::shared_ptr<const ConfigSnapshot> b = cache_.load(path(L"b.json")).snapshot;
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(cache_.builds(), 2u);
    const std::shared_ptr<const ConfigSnapshot> c = cache_.load(path(L"c.json")).snapshot;
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->index().row_for("alicf"));
    EXPECT_TRUE(c->index().requires_2fa("alicf", {}, c->index().methods("alicf")));
    EXPECT_FALSE(c->index().requires_2fa("alice", {}, c->index().methods("alice")));
    // A snapshot still held stays whole after it was replaced.
    EXPECT_TRUE(a->index().requires_2fa("alice", {}, a->index().methods("alice")));
}

TEST_F(ConfigCacheTest, FailedReadsAndBadDocumentsAreNeverHits) {
    const std::wstring file = path(L"a.json");
    test::write_file(file, listing("alice"));
    ASSERT_EQ(cache_.load(file).state, ConfigState::ok);
    {
        UniqueFile held(::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        const CachedConfig refused = cache_.load(file);
        EXPECT_EQ(refused.state, ConfigState::unreadable);
        EXPECT_FALSE(refused.snapshot);
        EXPECT_NE(refused.windows_error, 0u);
    }
    // Readable again with the same bytes: the same document, not parsed again.
    EXPECT_EQ(cache_.load(file).state, ConfigState::ok);
    EXPECT_EQ(cache_.builds(), 1u);

    struct Bad {
        const char* name;
        std::string bytes;
    };
    const Bad bad[] = {
        {"not JSON", "{\"global\":"},
        {"root not an object", "[1]"},
        {"envelope that does not decrypt", std::string(kConfigPrefix) + kDpapiPrefix + "AAAA"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        test::write_file(file, b.bytes);
        for (int round = 0; round < 2; ++round) {
            const CachedConfig loaded = cache_.load(file);
            EXPECT_EQ(loaded.state, ConfigState::invalid);
            EXPECT_FALSE(loaded.snapshot);
            EXPECT_FALSE(loaded.error.empty());
        }
    }
    // A missing file decides from the defaults.
    const CachedConfig missing = cache_.load(path(L"none.json"));
    EXPECT_EQ(missing.state, ConfigState::missing);
    ASSERT_TRUE(missing.snapshot);
    EXPECT_FALSE(json_bool(object_member_or_empty(missing.snapshot->document(), "global"), "enabled", true));
}

TEST_F(ConfigCacheTest, SavedDocumentIsServedUntilTheFileChanges) {
    // What a save wrote is served as a decrypting read would parse it, without a build,
    // and marked normalised only when the text gives back the very document saved (a
    // number the writer rounds does not).
    struct Case {
        const char* name;
        std::string document;
        bool normalized;
    };
    const Case cases[] = {
        {"whole numbers and text", listing("alice"), true},
        {"a number the writer rounds", R"({"global":{"enabled":false},"weight":0.1234567})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json document = Json::parse(c.document);
        SavedConfig saved;
        std::string error;
        ASSERT_TRUE(save_config(document, error, &saved)) << error;
        EXPECT_EQ(saved.path, env_.config_path());
        EXPECT_EQ(saved.file, test::read_file(env_.config_path()));
        EXPECT_EQ(saved.reads_back, c.normalized);

        const std::uint64_t builds = cache_.builds();
        cache_.remember(saved.path, saved.file, saved.text, saved.reads_back, DocumentWithRows(document));
        const CachedConfig served = cache_.load(env_.config_path());
        EXPECT_EQ(cache_.builds(), builds + 1);  // the remembered one, nothing decrypted since
        ASSERT_EQ(served.state, ConfigState::ok);
        ASSERT_TRUE(served.snapshot);
        EXPECT_EQ(served.snapshot->normalized(), c.normalized);
        const LoadedConfig fresh = load_config();
        ASSERT_EQ(fresh.state, ConfigState::ok);
        EXPECT_EQ(served.snapshot->document().dump(), fresh.config.dump());
    }

    // Another writer stores a document of the same size and keeps the file's times: the
    // next read rebuilds from the file.
    const std::string alice = envelope_of(env_, listing("alice"));
    const std::string alicf = envelope_of(env_, listing("alicf"));
    ASSERT_EQ(alice.size(), alicf.size());
    rewrite_keeping_times(env_.config_path(), alice);
    SavedConfig saved;
    std::string error;
    const Json document = Json::parse(listing("alice"));
    ASSERT_TRUE(save_config(document, error, &saved)) << error;
    cache_.remember(saved.path, saved.file, saved.text, saved.reads_back, DocumentWithRows(document));
    rewrite_keeping_times(env_.config_path(), alicf);
    const CachedConfig changed = cache_.load(env_.config_path());
    ASSERT_TRUE(changed.snapshot);
    EXPECT_FALSE(changed.snapshot->normalized());
    EXPECT_TRUE(changed.snapshot->index().requires_2fa("alicf", {}, changed.snapshot->index().methods("alicf")));
    EXPECT_FALSE(changed.snapshot->index().requires_2fa("alice", {}, changed.snapshot->index().methods("alice")));
}

// A service that saved last reads its own document in place; one that has to decrypt and
// normalise the file must come to the same answer and the same file for every save.
TEST(ConfigCacheAdminSave, InPlaceSaveAgreesWithAFreshService) {
    PrivateEnvironment env;
    TestOnlyScopedGroupLookup groups{GroupLookup{}};
    const std::string totp = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    auto row = [&](int id, const std::string& login, const std::string& secret, bool verified) {
        return "\"" + std::to_string(id) + "\":{\"id\":" + std::to_string(id) + ",\"login\":\"" + login +
               "\",\"totp_secret\":\"" + secret + "\",\"verified\":" + (verified ? "true" : "false") +
               ",\"groups\":[\"RDP Users\"]}";
    };
    auto document = [&](const std::string& rows) { return R"({"global":{"enabled":true},"per_user":{)" + rows + "}}"; };
    // A hand-written file with verified users, as the command line or an older save leaves it.
    env.write_config(document(row(1, "alice", totp, true) + "," + row(2, "CORP\\\\Bob", totp, true) + "," +
                              row(3, "carol", totp, true)));
    struct Step {
        const char* name;
        std::string request;
    };
    const Step steps[] = {
        {"first save over the hand-written file",
         document(row(1, "alice", totp, true) + "," + row(2, "CORP\\\\Bob", totp, true) + "," +
                  row(3, "carol", totp, true))},
        {"unchanged again", document(row(1, "alice", totp, true) + "," + row(2, "CORP\\\\Bob", totp, true) + "," +
                                     row(3, "carol", totp, true))},
        {"a changed key loses verification",
         document(row(1, "alice", "JBSWY3DPEHPK3PXP", true) + "," + row(2, "CORP\\\\Bob", totp, true) + "," +
                  row(3, "carol", totp, true))},
        {"rows merged under another spelling and a new row",
         document(row(1, "ALICE", "JBSWY3DPEHPK3PXP", true) + "," + row(2, "bob", totp, true) + "," +
                  row(7, "dave", totp, true) + "," + row(9, "corp\\\\bob", totp, true))},
    };
    AuthCore warm;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Json request = Json::parse(step.request);
        const std::string before = test::read_file(env.config_path());

        AuthCore fresh;
        const Json expected = fresh.administration().admin_save(&request);
        ASSERT_TRUE(json_bool(expected, "ok", false)) << expected.dump();
        const LoadedConfig expected_file = load_config();
        test::write_file(env.config_path(), before);

        const Json answer = warm.administration().admin_save(&request);
        ASSERT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
        EXPECT_EQ(answer.dump(), expected.dump());
        const LoadedConfig file = load_config();
        ASSERT_EQ(file.state, ConfigState::ok);
        EXPECT_EQ(file.config.dump(), expected_file.config.dump());
        // What the in-place path skips must indeed change nothing.
        Json normalized = file.config;
        std::string error;
        ASSERT_TRUE(normalize_admin_config(normalized, error, false)) << error;
        EXPECT_EQ(normalized.dump(), file.config.dump());
        // The sign-in requests see the saved document at once.
        EXPECT_EQ(json_bool(warm.sign_in().get_policy(SignInSubject{"dave", {}}), "required", false),
                  json_bool(fresh.sign_in().get_policy(SignInSubject{"dave", {}}), "required", false));
        EXPECT_EQ(warm.administration().admin_get().dump(), fresh.administration().admin_get().dump());
    }
}

// A save that holds two rows for one account is refused with a sentence naming both (before
// normalising could fold two spellings into one row and drop a chat); rows of one bare name
// that name two accounts are saved. A stored file that already has such rows still loads,
// and the answer names them.
TEST(ConfigCacheAdminSave, RowsOfOneAccountAreRefusedAndReportedWhenStored) {
    PrivateEnvironment env;
    TestOnlyScopedGroupLookup groups{GroupLookup{}};
    const std::string computer = computer_name();
    const auto document = [](const std::string& first, const std::string& second) {
        Json d = Json::parse(R"({"global":{"enabled":false},"per_user":{"1":{"id":1,"user_id":"5"},)"
                             R"("2":{"id":2,"user_id":"6"}}})");
        d["per_user"]["1"]["login"] = first;
        d["per_user"]["2"]["login"] = second;
        return d;
    };
    struct Case {
        std::string first, second;
        bool refused;
    };
    const Case cases[] = {
        {"bob", "BOB", true},
        {"bob", "bob@corp.example", true},
        {".\\bob", computer + "\\Bob", true},
        {"CORP\\bob", "corp/BOB", true},
        {"S-1-5-21-1-2-3-1107", "s-1-5-21-1-2-3-1107", true},
        {"CORP\\bob", "bob", false},
        {"CORP\\bob", "OTHER\\bob", false},
        {".\\bob", "CORP\\bob", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        const Json request = document(c.first, c.second);
        const Json answer = AuthCore().administration().admin_save(&request);
        if (c.refused) {
            EXPECT_FALSE(json_bool(answer, "ok", true));
            EXPECT_EQ(json_string(answer, "error", ""),
                      "the users \"" + c.first + "\" and \"" + c.second + "\" are the same account; keep one of them")
                << answer.dump();
        } else {
            ASSERT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
            EXPECT_EQ(object_member_or_empty(*answer.find("config"), "per_user").object_value.size(), 2u);
        }
    }

    env.write_config(document(".\\bob", computer + "\\Bob").dump());
    const Json loaded = AuthCore().administration().admin_get();
    ASSERT_TRUE(json_bool(loaded, "ok", false)) << loaded.dump();
    EXPECT_NE(json_string(loaded, "message", "")
                  .find("The users \".\\bob\" and \"" + computer + "\\Bob\" are the same account"),
              std::string::npos)
        << loaded.dump();
}

// The service's own save hands what it wrote to the sign-in requests too: the next
// GetPolicy decides from the saved document without decrypting and parsing the file.
TEST(ConfigCacheAdminSave, TheNextSignInDecidesFromTheSavedDocumentWithoutParsingIt) {
    struct Case {
        const char* name;
        bool encrypted_before;
    };
    const Case cases[] = {{"over a plain file", false}, {"over an encrypted file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateEnvironment env;
        TestOnlyScopedGroupLookup groups{GroupLookup{}};
        env.write_config(c.encrypted_before ? envelope_of(env, listing("alice")) : listing("alice"));
        AuthCore core;
        EXPECT_TRUE(required(core, "alice"));
        EXPECT_FALSE(required(core, "alicf"));
        const std::uint64_t parses = core.sign_in().config_parses();

        // The same rows, now with alicf listed as well.
        Json request = Json::parse(listing("alice"));
        request["rules"]["enabled_users"].push_back("alicf");
        const Json answer = core.administration().admin_save(&request);
        ASSERT_TRUE(json_bool(answer, "ok", false)) << answer.dump();
        EXPECT_TRUE(required(core, "alicf"));
        EXPECT_TRUE(required(core, "alice"));
        EXPECT_EQ(core.sign_in().config_parses(), parses) << "the saved document, handed over; nothing parsed";
        // Setting the administrator login saves the document too: handed over as well.
        const Json setup = core.administration().admin_setup("Admin", "first-password-1");
        ASSERT_TRUE(json_bool(setup, "ok", false)) << setup.dump();
        EXPECT_TRUE(required(core, "alicf"));
        EXPECT_EQ(core.sign_in().config_parses(), parses) << "the login's save, handed over too";

        // Another writer's change afterwards is still read.
        env.write_config(listing("alicf"));
        EXPECT_FALSE(required(core, "alice"));
        EXPECT_EQ(core.sign_in().config_parses(), parses + 1);
    }
}

// The index must give exactly what the walks over the document give, row choice included.
TEST(PolicyIndexTest, AgreesWithTheDocumentWalks) {
    const Json document = Json::parse(R"({
      "global":{"enabled":true},
      "default_telegram":{"bot_token":"1:default","user_id":"42"},
      "per_user":{
        "1":{"id":1,"login":"CORP\\Alice","totp_secret":"gezd gnbv","verified":true},
        "2":{"id":2,"login":"alice@other","bot_token":"2:second","verified":true},
        "3":"not a row",
        "4":{"id":4,"verified":true,"user_id":"7"},
        "5":{"id":5,"login":"@corp","totp_secret":"AAAA","verified":true},
        "6":{"id":6,"login":"bob","group_id":"-9","verified":false},
        "7":{"id":7,"login":"carol","totp_secret":"BBBB","verified":true},
        "dave":{"login":"","totp_secret":"CCCC","verified":true},
        "CORP\\erin":{"totp_secret":"DDDD","verified":true},
        "frank/":{"login":"frank","totp_secret":"EEEE","verified":true}
      },
      "rules":{"enabled_users":["alice","@x",7,"OTHER\\dave","frank/"],
               "enabled_groups":["CORP\\RDP Users",null,"@corp","Admins@x"]}
    })");
    const std::vector<std::string> users = {"alice",
                                            "CORP\\ALICE",
                                            "alice@corp.example",
                                            " other/alice ",
                                            "bob",
                                            "carol",
                                            "dave",
                                            "corp\\dave",
                                            "erin",
                                            "ERIN@x",
                                            "frank",
                                            "frank/",
                                            "4",
                                            "1",
                                            "@corp",
                                            "",
                                            "   ",
                                            "\xff\xfe",
                                            "nobody",
                                            "7"};
    const PolicyIndex index(document);
    for (const std::string& user : users) {
        SCOPED_TRACE("user \"" + user + "\"");
        EXPECT_EQ(index.row_for(user), find_user_node(document, user));
        const Methods walked = resolve_methods(document, user);
        const Methods indexed = index.methods(user);
        EXPECT_EQ(indexed.bot_token, walked.bot_token);
        EXPECT_EQ(indexed.user_id, walked.user_id);
        EXPECT_EQ(indexed.group_id, walked.group_id);
        EXPECT_EQ(indexed.totp_secret, walked.totp_secret);
        EXPECT_EQ(indexed.verified, walked.verified);
    }
    // The rule lists as sets of bare names: every spelling of a listed user, every spelling
    // of a listed group, and nothing that has no bare name.
    struct Case {
        const char* user;
        std::vector<std::string> groups;
        bool required;
    };
    const Case cases[] = {
        {"alice", {}, true},
        {"CORP\\ALICE", {}, true},
        {"alice@corp.example", {}, true},
        {" other/alice ", {}, true},
        {"bob", {"rdp users"}, false},  // not verified
        {"carol", {}, false},
        {"carol", {"rdp users"}, true},
        {"carol", {"OTHER\\RDP USERS"}, true},
        {"carol", {"Users", "CORP/rdp users"}, true},
        {"carol", {"admins"}, true},
        {"carol", {"@corp"}, false},
        {"4", {}, false},
        {"4", {"rdp users"}, true},
        {"nobody", {"rdp users"}, false},  // no row, nothing verified
        {"", {"rdp users"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(index.requires_2fa(c.user, c.groups, index.methods(c.user)), c.required)
            << c.user << " " << (c.groups.empty() ? std::string("no groups") : c.groups[0]);
    }
}

}  // namespace
}  // namespace kiv
