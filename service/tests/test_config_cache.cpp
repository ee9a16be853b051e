#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_core.h"
#include "config_cache.h"
#include "config_document.h"
#include "config_store.h"
#include "core_test_support.h"
#include "identity.h"
#include "policy_index.h"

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
    return json_bool(core.get_policy(user, {}), "required", false);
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
        ScopedGroupLookup groups{GroupLookup{}};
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
            UniqueFile held(::CreateFileW(env.config_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                          nullptr));
            ASSERT_TRUE(held);
            EXPECT_EQ(json_string(core.get_policy("alice", {}), "error", ""), "policy_error");
        }
        EXPECT_TRUE(required(core, "alice"));
        env.remove_config();
        EXPECT_FALSE(required(core, "alice"));
    }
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
    EXPECT_TRUE(c->index().find_user("alicf"));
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
    const std::vector<std::string> users = {
        "alice", "CORP\\ALICE", "alice@corp.example", " other/alice ", "bob", "carol", "dave", "corp\\dave",
        "erin", "ERIN@x", "frank", "frank/", "4", "1", "@corp", "", "   ", "\xff\xfe", "nobody", "7"};
    const std::vector<std::vector<std::string>> group_sets = {
        {}, {"rdp users"}, {"OTHER\\RDP USERS"}, {"admins"}, {"@corp"}, {"Users", "CORP/rdp users"}};
    const PolicyIndex index(document);
    for (const std::string& user : users) {
        SCOPED_TRACE("user \"" + user + "\"");
        EXPECT_EQ(index.find_user(user), find_user_node(document, user));
        const Methods walked = resolve_methods(document, user);
        const Methods indexed = index.methods(user);
        EXPECT_EQ(indexed.bot_token, walked.bot_token);
        EXPECT_EQ(indexed.user_id, walked.user_id);
        EXPECT_EQ(indexed.group_id, walked.group_id);
        EXPECT_EQ(indexed.totp_secret, walked.totp_secret);
        EXPECT_EQ(indexed.verified, walked.verified);
        for (const std::vector<std::string>& groups : group_sets) {
            EXPECT_EQ(index.requires_2fa(user, groups, indexed), policy_requires_2fa(document, user, groups, walked))
                << (groups.empty() ? std::string("no groups") : groups[0]);
        }
    }
    // The fixture reaches both outcomes, so agreement says something.
    EXPECT_TRUE(index.requires_2fa("carol", {"rdp users"}, index.methods("carol")));
    EXPECT_FALSE(index.requires_2fa("carol", {}, index.methods("carol")));
}

}  // namespace
}  // namespace kiv
