// The window's directory store against a real domain controller (Samba's, started by
// dc_fixture.py and prepared by prepared_domain.py with a few thousand records). Under Wine the
// Negotiate bind takes the explicit credentials of the user the case acts as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "directory_store.h"
#include "kiv/text.h"
#include "user_import.h"

namespace kiv {
namespace {

// Drives the directory editor against a live domain controller whose host, domain, accounts and
// passwords come from environment variables; an unset one reads as an empty string. The cases open
// an editor as a named domain user, write through it, and read records back through a new editor,
// so the checks see what the directory stores and not the caller's own copy. All cases share that
// one directory: those that enrol users take accounts of their own and remove the records at the
// end, because the listing case compares exact totals.
std::wstring env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? utf8_to_wide(value) : std::wstring();
}

// Read once during static initialisation, so the variable has to be set before the program starts;
// setting it inside a case would come too late.
const std::wstring kDomain = env("KIV_DC_DOMAIN");

// The scope object lives until the return expression has been evaluated, so the bind inside open
// runs while the credentials are in place, and the editor handed back outlives it. A refused open
// gives a null pointer and puts its reason in error.
std::unique_ptr<DirectoryEditor> open_as(const std::wstring& user, const char* password_variable, std::string& error) {
    TestOnlyScopedDirectoryCredentials scope(DirectoryTestCredentials{kDomain, user, env(password_variable)});
    return DirectoryEditor::open(DirectoryServerChoice{env("KIV_DC_HOST"), DcRole::any}, L"", error);
}

// A function that returns a value cannot use ASSERT, so a failed open is recorded here and the
// null pointer passed on; the cases that keep the editor assert it before using it.
std::unique_ptr<DirectoryEditor> enroller() {
    std::string error;
    auto editor = open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD", error);
    EXPECT_TRUE(editor) << error;
    return editor;
}

// Every record, page by page, as a fresh editor lists them.
std::vector<DirectoryEntry> all_records(DirectoryEditor& editor, std::vector<std::size_t>* page_sizes = nullptr) {
    std::vector<DirectoryEntry> all, page;
    std::string error;
    // first_page has to start the listing over on each call: the CSV case lists several times
    // through one editor and compares the totals.
    EXPECT_TRUE(editor.first_page(page, error)) << error;
    while (true) {
        if (page_sizes) page_sizes->push_back(page.size());
        // The page is added before has_more is asked, so the last page, which has no successor, is
        // still collected.
        all.insert(all.end(), page.begin(), page.end());
        if (!editor.has_more()) break;
        EXPECT_TRUE(editor.next_page(page, error)) << error;
    }
    return all;
}

// Finds the record by SID in a full listing made by a new editor, so each call walks the whole
// container. The empty optional means no such record, which is how the cases prove a removal or
// that nothing was written.
std::optional<DirectoryEntry> record_of(const std::string& sid) {
    auto editor = enroller();
    for (DirectoryEntry& entry : all_records(*editor)) {
        if (entry.sid == sid) return entry;
    }
    return std::nullopt;
}

// The bot token is the same in each row made here, so two rows differ in their chat and key alone.
// An empty key stands for a user without one.
Json row(const std::string& chat, const std::string& key = "") {
    Json r = Json::object();
    r["user_id"] = chat;
    r["group_id"] = "";
    r["bot_token"] = "1:own";
    r["totp_secret"] = key;
    return r;
}

// The login is resolved first because add takes the account, not the typed name. The entry
// returned is what later edits, verifications and removals are checked against, so callers keep
// it.
DirectoryEntry added_user(DirectoryEditor& editor, const std::wstring& login, const Json& methods) {
    DirectoryAccount account;
    std::string error;
    EXPECT_TRUE(editor.find_user(login, account, error)) << error;
    DirectoryEntry entry;
    EXPECT_TRUE(editor.add(account, methods, entry, error)) << error;
    return entry;
}

TEST(DirectoryStore, ListsTheRecordsAPageAtATime) {
    const std::size_t bulk = std::stoul(env("KIV_DC_BULK_RECORDS"));
    // More than two full pages guarantees at least three, so next_page is also exercised on a page
    // that is neither first nor last.
    ASSERT_GT(bulk, 2 * kDirectoryPageSize);
    auto editor = enroller();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->label(), L"Directory: " + env("KIV_DC_CONTAINER"));
    std::vector<std::size_t> sizes;
    const std::vector<DirectoryEntry> all = all_records(*editor, &sizes);
    ASSERT_GE(sizes.size(), 3u);
    for (std::size_t size : sizes) EXPECT_LE(size, kDirectoryPageSize);
    EXPECT_EQ(sizes[0], kDirectoryPageSize);
    std::set<std::string> sids;
    std::size_t named = 0;
    for (const DirectoryEntry& entry : all) {
        sids.insert(entry.sid);
        // rfind with position 0 looks at the start of the string only, which makes it a prefix
        // test. A record counts when its login, its display name and an empty problem all agree.
        if (entry.login.rfind(kDomain + L"\\page", 0) == 0 && entry.display_name.rfind(L"Page User ", 0) == 0 &&
            entry.problem.empty()) {
            ++named;
        }
    }
    EXPECT_EQ(sids.size(), all.size()) << "a record was listed twice";
    DirectoryEditor::Counts counts;
    std::string error;
    ASSERT_TRUE(editor->count(counts, error)) << error;
    EXPECT_EQ(counts.records, all.size());
    // The same total worked out from the listed rows: a record that is verified but revoked does
    // not count, and one without the field counts as unverified.
    const std::size_t verified = std::count_if(all.begin(), all.end(), [](const DirectoryEntry& e) {
        return json_bool(e.row, "verified", false) && !e.revoked;
    });
    EXPECT_EQ(counts.verified, verified);
    // Every third bulk record is verified and every tenth revoked (prepared_domain.py).
    std::size_t expected = 0;
    // Of records 0 to 29, ten are multiples of 3, and only number 0 is also a multiple of 10, so
    // nine count. The sum covers the bulk records alone; a verified record left behind by another
    // case would break the equality below.
    for (std::size_t i = 0; i < bulk; ++i) expected += i % 3 == 0 && i % 10 != 0;
    EXPECT_EQ(counts.verified, expected);
    EXPECT_EQ(named, bulk) << "every bulk record is listed once with its account's name";
    EXPECT_FALSE(sids.count("Settings"));
}

TEST(DirectoryStore, FindsDomainAccountsAndRefusesOthers) {
    auto editor = enroller();
    ASSERT_TRUE(editor);
    DirectoryAccount alice;
    std::string error;
    ASSERT_TRUE(editor->find_user(L"alice", alice, error)) << error;
    EXPECT_EQ(alice.login, kDomain + L"\\alice");
    EXPECT_EQ(alice.display_name, L"Alice Example");
    // Domain accounts have SIDs that begin with S-1-5-21-, unlike built-in ones. The bare name
    // typed above has also come back with its domain in front.
    EXPECT_EQ(alice.sid.rfind("S-1-5-21-", 0), 0u);
    struct Case {
        const wchar_t* typed;
        const char* why;
    } const cases[] = {
        {L".\\alice", "a local account"},     {L"OTHERDOM\\alice", "not an account of the domain"},
        {L"KIVTEST\\nobody", "no such user"}, {L"HOST1$", "no such user"},  // a computer account enrols nobody
        {L"KIVTEST\\a*", "no such user"},
    };
    // Each reason is compared as well as the refusal, so a name turned down for the wrong cause
    // fails. The asterisk is a wildcard in LDAP filters: unless it is taken literally, a* would
    // match alice.
    for (const Case& c : cases) {
        DirectoryAccount account;
        std::string why;
        EXPECT_FALSE(editor->find_user(c.typed, account, why)) << wide_to_utf8(c.typed);
        EXPECT_NE(why.find(c.why), std::string::npos) << wide_to_utf8(c.typed) << ": " << why;
    }
}

TEST(DirectoryStore, AddEditVerifyAndDeleteWriteTheRecord) {
    auto editor = enroller();
    ASSERT_TRUE(editor);
    DirectoryEntry bob = added_user(*editor, kDomain + L"\\bob", row("100"));
    ASSERT_FALSE(bob.sid.empty());
    std::optional<DirectoryEntry> stored = record_of(bob.sid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->login, kDomain + L"\\bob");
    EXPECT_EQ(json_string(stored->row, "user_id", ""), "100");
    // The fallback is the opposite of the expected value, so a record that lacks the field fails
    // the check instead of passing by default. The other checks of verified follow the same
    // pattern.
    EXPECT_FALSE(json_bool(stored->row, "verified", true));
    EXPECT_EQ(utf8_to_wide(stored->enrolled_by), kDomain + L"\\enroller");
    EXPECT_TRUE(stored->problem.empty()) << stored->problem;

    std::string error;
    // A second add of the same user is refused, not a silent overwrite.
    DirectoryEntry twice;
    DirectoryAccount account;
    ASSERT_TRUE(editor->find_user(L"bob", account, error));
    EXPECT_FALSE(editor->add(account, row("999"), twice, error));

    ASSERT_TRUE(editor->mark_verified(bob, row("100"), error)) << error;
    EXPECT_TRUE(json_bool(record_of(bob.sid)->row, "verified", false));

    // Changing nothing that reaches the user keeps verified; any change of target, key or
    // token drops it.
    Json other_token = row("200", "JBFHX9CSUMMI2IFV");
    other_token["bot_token"] = "2:other";
    // Each row starts from what the one before it stored, so one thing changes at a time: the chat
    // goes from 100 to 200, then a key is added, then only its spelling differs, then the token.
    // Reordering the rows would mix the changes.
    struct Change {
        const char* what;
        Json methods;
        bool verified_after;
    } const changes[] = {
        {"nothing", row("100"), true},
        {"the chat", row("200"), false},
        {"the key", row("200", "JBFHX9CSUMMI2IFV"), false},
        {"the key's spelling only", row("200", "jbsw y3dp ehpk 3pxp"), true},
        {"the bot token", other_token, false},
    };
    for (const Change& change : changes) {
        // Verified is set again before each edit, since the previous row may have dropped it and
        // an edit that wrongly kept the old state would go unseen. The same entry goes through
        // every call, so each write must leave it matching the stored record.
        ASSERT_TRUE(editor->mark_verified(bob, bob.row, error)) << change.what << ": " << error;
        ASSERT_TRUE(editor->edit(bob, change.methods, false, error)) << change.what << ": " << error;
        EXPECT_EQ(json_bool(record_of(bob.sid)->row, "verified", !change.verified_after), change.verified_after)
            << change.what;
    }

    ASSERT_TRUE(editor->remove(bob, error)) << error;
    EXPECT_FALSE(record_of(bob.sid));
}

TEST(DirectoryStore, AStaleWindowNeitherOverwritesNorVerifiesAnotherAdministratorsChange) {
    auto first = enroller();
    auto second = enroller();
    ASSERT_TRUE(first && second);
    DirectoryEntry mine = added_user(*first, kDomain + L"\\carol", row("300"));
    DirectoryEntry theirs = *record_of(mine.sid);
    std::string error;
    ASSERT_TRUE(second->edit(theirs, row("301"), false, error)) << error;

    // The first window still holds the old record: its edit is refused, nothing lost.
    DirectoryEntry stale = mine;
    // The edit is given a copy, so the first window's own entry still holds chat 300 for the
    // verification below.
    EXPECT_FALSE(first->edit(stale, row("302"), false, error));
    EXPECT_NE(error.find("another administrator changed"), std::string::npos) << error;
    EXPECT_EQ(json_string(record_of(mine.sid)->row, "user_id", ""), "301");

    // A code tested for the old chat proves nothing about the new one.
    error.clear();
    EXPECT_FALSE(first->mark_verified(mine, row("300"), error));
    EXPECT_NE(error.find("changed since the code was sent"), std::string::npos) << error;
    EXPECT_FALSE(json_bool(record_of(mine.sid)->row, "verified", true));

    // Deleted in the other window: an edit says so, and brings nothing back.
    ASSERT_TRUE(second->remove(theirs, error)) << error;
    // This entry was current until the removal, so the refusal can only come from the record being
    // gone, not from an outdated row.
    EXPECT_FALSE(first->edit(theirs, row("303"), false, error));
    EXPECT_NE(error.find("not there any more"), std::string::npos) << error;
    EXPECT_FALSE(record_of(mine.sid));
}

TEST(DirectoryStore, TheHostsOwnFileIsImportedOnce) {
    auto editor = enroller();
    ASSERT_TRUE(editor);
    // No fleet default: a row's own targets and key are all its record reaches, as on the host.
    std::string error;
    ASSERT_TRUE(editor->set_fleet_defaults(Json::object(), error)) << error;
    Json config =
        Json::parse(R"({"per_user":{"1":{"login":"KIVTEST\\dave","user_id":"11","bot_token":"1:own","verified":true},)"
                    R"("2":{"login":"erin","totp_secret":"JBSWY3DPEHPK3PXP","verified":true},)"
                    R"("3":{"login":".\\helpdesk","user_id":"12","bot_token":"1:own"}}})");
    ImportReport dry;
    // Two rows name domain accounts, one with the domain and one without; the third is a local
    // account and is left out, which does not make the import fail.
    ASSERT_TRUE(editor->import_host_rows(config, true, dry));
    EXPECT_EQ(dry.summary(true), "would add 2, unchanged 0, kept as enrolled 0, left out 1, failed 0");
    ImportReport first;
    // This run also proves that the dry run wrote nothing: had it done so, the two users would be
    // reported here as unchanged instead of added.
    ASSERT_TRUE(editor->import_host_rows(config, false, first));
    EXPECT_EQ(first.summary(false), "added 2, unchanged 0, kept as enrolled 0, left out 1, failed 0");
    ImportReport second;
    ASSERT_TRUE(editor->import_host_rows(config, false, second));
    EXPECT_EQ(second.summary(false), "added 0, unchanged 2, kept as enrolled 0, left out 1, failed 0");
    for (const wchar_t* login : {L"dave", L"erin"}) {
        DirectoryAccount account;
        ASSERT_TRUE(editor->find_user(login, account, error)) << error;
        std::optional<DirectoryEntry> entry = record_of(account.sid);
        ASSERT_TRUE(entry) << wide_to_utf8(login);
        EXPECT_TRUE(json_bool(entry->row, "verified", false)) << wide_to_utf8(login);
        EXPECT_TRUE(editor->remove(*entry, error)) << error;
    }
}

// A CSV file in directory mode: every line is checked against the directory before anything
// is written (an unknown or local account, or one account under two spellings that only its
// SID tells apart, writes nothing), then users are added or their records updated.
TEST(DirectoryStore, ACsvFileIsImportedWholeOrNotAtAll) {
    auto editor = enroller();
    ASSERT_TRUE(editor);
    // The file must parse without a problem, so a refusal seen later comes from the check against
    // the directory and not from reading the CSV.
    const auto users_of = [](const std::string& file) {
        const admin::UserCsv csv = admin::read_user_csv(file, "HOST1");
        EXPECT_EQ(csv.problem, L"") << file;
        return csv.users;
    };
    const auto record_for = [&](const wchar_t* login) {
        DirectoryAccount account;
        std::string error;
        EXPECT_TRUE(editor->find_user(login, account, error)) << error;
        return record_of(account.sid);
    };
    // Two users enrolled and verified before the import, with chat 1.
    std::string error;
    for (const wchar_t* login : {L"heidi", L"judy"}) {
        DirectoryEntry entry = added_user(*editor, login, row("1"));
        ASSERT_TRUE(editor->mark_verified(entry, entry.row, error)) << error;
    }
    // Taken after heidi and judy are enrolled, so the total already includes them.
    const std::size_t before = all_records(*editor).size();

    struct Refused {
        const char* what;
        std::string file;
        std::size_t line;
        const wchar_t* says;
    } const refused[] = {
        {"an account the directory does not know", "login,chat id\nfrank,1\nKIVTEST\\nobody,2\n", 3,
         L"Line 3 (KIVTEST\\nobody): No such user"},
        {"a local account", "login,chat id\nfrank,1\n.\\grace,2\n", 3, L"A local account"},
        {"one account under two spellings", "login,chat id\nKIVTEST\\heidi,5\nfrank,1\nheidi,6\n", 4,
         L"are the same account; keep one of them (the first of them is on line 2)"},
    };
    for (const Refused& c : refused) {
        const admin::DirectoryImport result = admin::import_into_directory(*editor, users_of(c.file));
        EXPECT_EQ(result.bad_line, c.line) << c.what;
        EXPECT_NE(result.problem.find(c.says), std::wstring::npos) << c.what << ": " << wide_to_utf8(result.problem);
        EXPECT_EQ(result.written, 0u) << c.what;
    }
    EXPECT_FALSE(record_for(L"frank")) << "a refused file wrote its first line";
    EXPECT_EQ(json_string(record_for(L"heidi")->row, "user_id", ""), "1");
    EXPECT_EQ(all_records(*editor).size(), before);

    // One line for each outcome: frank and grace are new, judy already has chat 1, and heidi's
    // chat goes from 1 to 77 under yet another spelling of her account. That makes two added, one
    // unchanged and one updated, so three records written.
    const std::string file =
        "login,chat id,key\nfrank,501,\nKIVTEST\\grace,,jbsw y3dp ehpk 3pxp\njudy,1,\nkivtest/heidi,77,\n";
    admin::DirectoryImport result = admin::import_into_directory(*editor, users_of(file));
    EXPECT_EQ(result.problem, L"");
    EXPECT_EQ(result.counts.added, 2u);
    EXPECT_EQ(result.counts.updated, 1u);
    EXPECT_EQ(result.counts.unchanged, 1u);
    EXPECT_EQ(result.written, 3u);
    std::optional<DirectoryEntry> frank = record_for(L"frank");
    std::optional<DirectoryEntry> grace = record_for(L"grace");
    std::optional<DirectoryEntry> heidi = record_for(L"heidi");
    std::optional<DirectoryEntry> judy = record_for(L"judy");
    ASSERT_TRUE(frank && grace && heidi && judy);
    EXPECT_EQ(json_string(frank->row, "user_id", ""), "501");
    EXPECT_FALSE(json_bool(frank->row, "verified", true));
    EXPECT_EQ(json_string(grace->row, "totp_secret", ""), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(json_string(heidi->row, "user_id", ""), "77");
    EXPECT_EQ(json_string(heidi->row, "bot_token", ""), "1:own") << "what the file does not give stays";
    EXPECT_FALSE(json_bool(heidi->row, "verified", true)) << "a new chat counts once it is verified again";
    EXPECT_TRUE(json_bool(judy->row, "verified", false)) << "an unchanged record stays verified";
    EXPECT_EQ(all_records(*editor).size(), before + 2);

    // The same file again writes nothing.
    result = admin::import_into_directory(*editor, users_of(file));
    EXPECT_EQ(result.problem, L"");
    // The file still spells grace's key in small letters with spaces while her record holds it in
    // capitals without them, so four unchanged requires comparing keys in one common form.
    EXPECT_EQ(result.counts.unchanged, 4u);
    EXPECT_EQ(result.written, 0u);

    // The entries read after the first import are still current here, because the second import
    // wrote nothing.
    for (const std::optional<DirectoryEntry>& entry : {frank, grace, heidi, judy}) {
        EXPECT_TRUE(editor->remove(*entry, error)) << error;
    }
}

TEST(DirectoryStore, FleetDefaultsAreReadAndWritten) {
    auto editor = enroller();
    ASSERT_TRUE(editor);
    Json defaults = Json::object();
    defaults["bot_token"] = "3:fleet";
    defaults["user_id"] = "4242";
    defaults["group_id"] = "-100";
    std::string error;
    // These values stay in the directory after the case, so a case whose result depends on the
    // defaults has to set its own first, as the host file import does.
    ASSERT_TRUE(editor->set_fleet_defaults(defaults, error)) << error;
    Json read;
    ASSERT_TRUE(enroller()->fleet_defaults(read, error)) << error;
    // Comparing the whole text also catches a member that was added or lost on the way, not just a
    // changed value.
    EXPECT_EQ(read.dump(), defaults.dump());
}

TEST(DirectoryStore, RefusalsAreSentencesAndWriteNothing) {
    struct Case {
        const wchar_t* user;
        const char* password;
        const char* sentence;
    } const cases[] = {
        {L"plainuser", "KIV_DC_USER_PLAINUSER_PASSWORD", "is not in \"KivRdp Enrolment\""},
        {L"HOST1$", "KIV_DC_HOST1_PASSWORD", "This session has no network credentials of its own"},
    };
    // Counted by the enroller before and after, since neither refused user ever gets an editor to
    // list with.
    const std::size_t before = all_records(*enroller()).size();
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(open_as(c.user, c.password, error)) << wide_to_utf8(c.user);
        EXPECT_NE(error.find(c.sentence), std::string::npos) << error;
    }
    EXPECT_EQ(all_records(*enroller()).size(), before);
}

}  // namespace
}  // namespace kiv
