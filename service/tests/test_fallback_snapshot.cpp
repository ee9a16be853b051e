// The logon tile decides from the snapshot the service keeps beside the configuration when
// it is current, from the configuration itself otherwise; both must give the same decision
// for every subject, and a snapshot that is stale or damaged must never be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.h"
#include "kiv/config_document.h"
#include "kiv/fallback_snapshot.h"
#include "kiv/policy_decision.h"
#include "kiv/policy_index.h"
#include "config_store.h"
#include "core_test_support.h"
#include "fallback_writer.h"
#include "kiv/config_cache.h"

namespace kiv {
namespace {

// Three rows of mixed_document carry this same secret, so a TOTP value lost or altered on its way
// through the snapshot shows as unequal methods in expect_same.
constexpr char kTotp[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// One document with the shapes that decide: rows found by key (no login, or a blank one) or
// by login, two rows of one
// user in two spellings (the first in key order wins), a row relying on the default bot,
// unverified rows, list entries in other spellings, groups, exemptions.
Json mixed_document() {
    // The text is glued from raw pieces because kTotp goes in between; the first piece is made a
    // std::string so that + joins the rest. Member "7" is no object, and the 7 and "" in
    // enabled_users name nobody: malformed entries must not upset the building of the snapshot.
    return Json::parse(std::string(R"({
      "global":{"enabled":true,"fail_closed":false,"admin_2fa_enabled":true,"offline_totp":true},
      "default_telegram":{"bot_token":"1:default","user_id":"","group_id":""},
      "per_user":{
        "1":{"id":1,"login":"CORP\\Alice","totp_secret":")") +
                       kTotp + R"(","verified":true},
        "2":{"id":2,"login":"alice","user_id":"42","verified":false},
        "3":{"id":3,"login":"bob","user_id":"7","verified":true},
        "4":{"id":4,"login":"carol@corp.example","bot_token":"2:own","group_id":"-9","verified":true},
        "5":{"id":5,"login":"dave","verified":true},
        "erin":{"totp_secret":")" +
                       kTotp + R"(","verified":true},
        "6":{"id":6,"login":"S-1-5-21-1-2-3-1001","totp_secret":")" +
                       kTotp + R"(","verified":true},
        "gina":{"login":"  ","user_id":"5","verified":true},
        "7":"not a row"
      },
      "rules":{"enabled_users":["corp\\ALICE","bob@corp","CAROL","dave","erin","s-1-5-21-1-2-3-1001",7,""],
               "enabled_groups":["RDP Users"],
               "exempt_users":["CORP\\frank"],"exempt_groups":["CORP\\Break Glass"]}
    })");
}

// Replaces the whole "global" object and merges nothing: admin_2fa_enabled and offline_totp of the
// mixed document are gone unless the given text names them again. The rows and rules stay as they
// were.
Json switched_document(const char* global) {
    Json document = mixed_document();
    document["global"] = Json::parse(global);
    return document;
}

// Adds what the two-argument constructor does not take: the resolved account with its SID, and the
// account's own groups, kept apart from the groups passed for the session.
SignInSubject account_subject(const char* user, const wchar_t* domain, const wchar_t* name, const wchar_t* sid,
                              std::vector<std::string> groups, std::vector<std::string> account_groups = {}) {
    SignInSubject subject(user, std::move(groups));
    subject.account = ResolvedAccount{domain, name, sid};
    subject.account_groups = std::move(account_groups);
    return subject;
}

// The numbers are arbitrary. What counts is that building and looking up use the same identity,
// and that a test can alter one field to get a different file.
FallbackSource source_of(unsigned long long index) {
    FallbackSource source;
    source.identity.file_index = index;
    source.identity.size = 1234;
    source.identity.last_write = 5678;
    source.identity.change = 91011;
    source.hash.bytes[0] = 1;
    return source;
}

// EXPECT rather than ASSERT, so one differing field does not hide the others. A field added to
// PolicyDecision is compared only once it has a line here.
void expect_same(const PolicyDecision& whole, const PolicyDecision& snapshot) {
    EXPECT_EQ(whole.required, snapshot.required);
    EXPECT_EQ(whole.fail_closed, snapshot.fail_closed);
    EXPECT_EQ(whole.exempt, snapshot.exempt);
    EXPECT_EQ(whole.console_spared, snapshot.console_spared);
    EXPECT_EQ(whole.offline_totp, snapshot.offline_totp);
    EXPECT_EQ(whole.methods.bot_token, snapshot.methods.bot_token);
    EXPECT_EQ(whole.methods.chat_id, snapshot.methods.chat_id);
    EXPECT_EQ(whole.methods.group_chat_id, snapshot.methods.group_chat_id);
    EXPECT_EQ(whole.methods.totp_secret, snapshot.methods.totp_secret);
    EXPECT_EQ(whole.methods.verified, snapshot.methods.verified);
}

// Each document is packed into snapshot bytes once; each subject is then decided twice, from an
// index over the whole document and from one over the small document looked up for that subject.
// Five documents and fifteen subjects give 75 comparisons.
TEST(FallbackSnapshot, DecidesAsTheWholeDocumentForEverySubject) {
    struct Document {
        const char* name;
        Json document;
    };
    // The last four vary the global switches, and the very last has neither rows nor rules, so a
    // snapshot must also be buildable and found when there is nothing to carry but "global".
    const Document documents[] = {
        {"mixed rows and rules", mixed_document()},
        {"switched off", switched_document(R"({"enabled":false})")},
        {"everyone asked", switched_document(R"({"enabled":true,"require_for_all_users":true})")},
        {"remote sessions only", switched_document(R"({"enabled":true,"require_for":"remote"})")},
        {"no rows, no rules", Json::parse(R"({"global":{"enabled":true}})")},
    };
    // The subjects reach the rows by different ways: alice fits both row "1" and row "2", erin has
    // only a key, gina a blank login. frank is exempt by name and henry by an account group
    // although "RDP Users" is enabled; ivan has no row under his name, but his SID is the login of
    // row "6". Unknown and empty names must agree as well.
    std::vector<SignInSubject> subjects = {
        SignInSubject("CORP\\alice", {}),
        SignInSubject("Alice", {"Users"}),
        SignInSubject("bob", {}),
        SignInSubject("CORP\\Bob", {"Administrators"}),
        SignInSubject("carol", {}),
        SignInSubject("dave", {}),
        SignInSubject("erin", {}),
        SignInSubject("ERIN@corp.example", {}),
        SignInSubject("gina", {"RDP Users"}),
        SignInSubject("nobody", {}),
        SignInSubject("", {}),
        account_subject("CORP\\frank", L"CORP", L"frank", L"S-1-5-21-1-2-3-1002", {}),
        account_subject("CORP\\henry", L"CORP", L"henry", L"S-1-5-21-1-2-3-1003", {"RDP Users"}, {"CORP\\Break Glass"}),
        account_subject("CORP\\ivan", L"CORP", L"ivan", L"S-1-5-21-1-2-3-1001", {}),
    };
    // The same bob as above, but at the console, which gives the "remote sessions only" document a
    // session that is not remote.
    SignInSubject console("bob", {});
    console.console_session = true;
    subjects.push_back(console);

    for (const Document& d : documents) {
        SCOPED_TRACE(d.name);
        const FallbackSource source = source_of(77);
        std::string bytes;
        ASSERT_TRUE(build_fallback_snapshot(d.document, source, bytes));
        const PolicyIndex whole(d.document);
        for (const SignInSubject& subject : subjects) {
            SCOPED_TRACE(subject.user);
            Json small;
            // An ASSERT, because after any other answer small would hold no document worth
            // deciding from. The identity is the one the bytes were built with, so nothing but
            // found is right here, even for a user without a row.
            ASSERT_EQ(fallback_document_from_bytes(bytes, source.identity, fallback_names(subject), small),
                      FallbackLookup::found);
            const PolicyIndex looked_up(small);
            // Both sides run the same decide_policy with the same subject, so a difference can
            // come only from what the snapshot left out or changed.
            expect_same(decide_policy(whole, subject), decide_policy(looked_up, subject));
            // Only the subject's rows are in it, not the whole directory.
            EXPECT_LE(object_member_or_empty(small, "per_user").object_value.size(), 3u);
        }
    }
}

// A snapshot of another file, or one that does not open, is never decided from.
TEST(FallbackSnapshot, StaleOrDamagedSnapshotsAreRefused) {
    const FallbackSource source = source_of(77);
    std::string bytes;
    ASSERT_TRUE(build_fallback_snapshot(mixed_document(), source, bytes));
    // One fixed set of names serves all cases, so only the bytes and the current identity vary
    // between them.
    const std::vector<std::string> names = fallback_names(SignInSubject("bob", {}));

    struct Case {
        const char* name;
        std::string bytes;
        ConfigFileIdentity current;
        FallbackLookup expected;
    };
    // Same size and times, but index 78 instead of 77: a different file put at the same path.
    ConfigFileIdentity other_file = source.identity;
    other_file.file_index = 78;
    // Only the change value moves, from 91011 to 91012, while size and last write stay equal. A
    // rewrite that keeps both of those must still make the snapshot stale.
    ConfigFileIdentity rewritten = source.identity;
    rewritten.change += 1;
    // Exclusive-or with a nonzero mask is certain to change the byte, whatever it holds;
    // overwriting it with a constant might not. The cast is there because ^ yields an int.
    std::string flipped = bytes;
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x40);
    // The case holds only while the version lies at offset 8 and the current one is not 2. If the
    // layout or the version changes, this line has to change too, or the case no longer tests what
    // its label says.
    std::string other_version = bytes;
    other_version[8] = 2;
    // Intact bytes with a different identity are stale; bytes that cannot be opened are damaged
    // even though the identity is right. The 200 letters give a text of some length with the wrong
    // content, the empty string one with no content at all.
    const Case cases[] = {
        {"current", bytes, source.identity, FallbackLookup::found},
        {"another file at the path", bytes, other_file, FallbackLookup::stale},
        {"the file changed in place", bytes, rewritten, FallbackLookup::stale},
        {"cut short", bytes.substr(0, bytes.size() - 10), source.identity, FallbackLookup::damaged},
        {"a byte of a sealed part changed", flipped, source.identity, FallbackLookup::damaged},
        {"a later version", other_version, source.identity, FallbackLookup::damaged},
        {"not a snapshot", std::string(200, 'x'), source.identity, FallbackLookup::damaged},
        {"empty", std::string(), source.identity, FallbackLookup::damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new document for each case, so nothing found by the first case can linger into the
        // refused ones.
        Json document;
        EXPECT_EQ(fallback_document_from_bytes(c.bytes, c.current, names, document), c.expected);
    }
}

// The service keeps the snapshot of every new document the sign-in requests see, born with
// the configuration's access list, and takes away one it cannot carry.
TEST(FallbackSnapshotWriter, FollowsEachNewDocumentOfTheFile) {
    test::PrivateEnvironment env;
    // An empty GroupLookup holds no queries, so the accounts of the machine running the test
    // cannot influence it.
    TestOnlyScopedGroupLookup groups{GroupLookup{}};
    std::vector<std::wstring> protected_paths;
    ConfigFileSecurity security = windows_config_file_security();
    // Copied before the two hooks are put in: they pass each call on through this copy. Calling
    // through security instead would make a hook call itself without end.
    const ConfigFileSecurity real = security;
    // Notes the path and then really creates the file, so the test sees both which files were made
    // this way and their true content.
    security.create_new_file = [&](const std::wstring& path, SECURITY_ATTRIBUTES& attributes) {
        protected_paths.push_back(path);
        return real.create_new_file(path, attributes);
    };
    // Checks each descriptor as it is asked for: a snapshot holds the same secrets as the
    // configuration, so it needs the same access list.
    security.make_descriptor = [&](const wchar_t* sddl) {
        EXPECT_EQ(std::wstring(sddl), kConfigFileSddl);
        return real.make_descriptor(sddl);
    };
    const TestOnlyScopedConfigFileSecurity scoped_security(security);
    const std::wstring snapshot = fallback_snapshot_path(env.config_path());
    ConfigCache cache;
    // Has to come before the first load, or the first document would pass through the cache
    // without a snapshot being kept.
    keep_fallback_snapshots(cache);

    // Opens the file anew at each call, since each write or save may change its identity. EXPECT
    // is used because an ASSERT cannot stand in a lambda that returns a value.
    const auto current_identity = [&] {
        UniqueFile file;
        ConfigFileIdentity identity;
        unsigned long code = 0;
        EXPECT_EQ(open_config_file(env.config_path(), file, identity, code), ConfigState::ok);
        return identity;
    };
    const SignInSubject bob("bob", {});
    struct Step {
        const char* name;
        Json document;
        bool kept;
    };
    // The order matters: the third document, whose per_user is an array, comes after two that were
    // kept, so there is an old snapshot to take away. The fourth shows that keeping resumes
    // afterwards.
    const Step steps[] = {
        {"first document", mixed_document(), true},
        {"changed", switched_document(R"({"enabled":true,"require_for_all_users":true})"), true},
        {"rows the snapshot cannot carry", Json::parse(R"({"global":{"enabled":true},"per_user":[1]})"), false},
        {"carried again", mixed_document(), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        env.write_config(step.document);
        // Emptied after the configuration is written and before it is loaded, so the list holds
        // only what keeping the snapshot creates.
        protected_paths.clear();
        const CachedConfig loaded = cache.load();
        ASSERT_TRUE(loaded.snapshot);
        // The snapshot may not be finished when load returns; both the lookup and the reading of
        // protected_paths must come after this wait.
        wait_for_fallback_snapshots();
        Json small;
        const FallbackLookup lookup = fallback_document(snapshot, current_identity(), fallback_names(bob), small);
        if (!step.kept) {
            // Missing, not stale: the snapshot of the previous document must be gone from the
            // disk, not merely refused.
            EXPECT_EQ(lookup, FallbackLookup::missing);
            continue;
        }
        ASSERT_EQ(lookup, FallbackLookup::found);
        expect_same(decide_policy(loaded.snapshot->index(), bob), decide_policy(PolicyIndex(small), bob));
        // Comparing the whole list also proves that one document leads to one creation, under the
        // .fallback.new name.
        EXPECT_EQ(protected_paths, std::vector<std::wstring>{env.config_path() + L".fallback.new"});
        // Asked again for the same document, nothing is written.
        protected_paths.clear();
        // Read back from the snapshot just written, so the writer is handed a source that already
        // matches the one on disk and has no reason to write.
        FallbackSource source;
        ASSERT_TRUE(read_fallback_source(snapshot, source));
        write_fallback_snapshot(env.config_path(), source, step.document);
        EXPECT_TRUE(protected_paths.empty());
    }

    // A save hands its document over without hashing the file: the writer hashes what is on
    // disk, and the snapshot is of the saved file.
    const Json saved_document = switched_document(R"({"enabled":true,"require_for_all_users":true})");
    SavedConfig saved;
    std::string error;
    ASSERT_TRUE(save_config(saved_document, error, &saved)) << error;
    // The cache gets the document from the save itself and never loads it, so this path must lead
    // to a snapshot as well.
    cache.remember(saved.path, saved.file, saved.text, saved.reads_back, DocumentWithRows(saved_document));
    wait_for_fallback_snapshots();
    Json small;
    ASSERT_EQ(fallback_document(snapshot, current_identity(), fallback_names(bob), small), FallbackLookup::found);
    EXPECT_TRUE(decide_policy(PolicyIndex(small), bob).required);
    FallbackSource source;
    ASSERT_TRUE(read_fallback_source(snapshot, source));
    // The expected hash is taken from the bytes on disk, so a hash left unset or computed from
    // other text would fail here.
    EXPECT_EQ(source.hash, config_hash(test::read_file(env.config_path())));
}

}  // namespace
}  // namespace kiv
