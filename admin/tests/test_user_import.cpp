// Users from CSV files as spreadsheets write them: which files are read and how, which are
// refused at which line and why, and how the users land among the rows of the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/login_limit.h"
#include "kiv/text.h"
#include "settings_model.h"
#include "user_import.h"

namespace kiv {
namespace admin {
namespace {

constexpr char kComputer[] = "PC01";
constexpr char kKey[] = "JBSWY3DPEHPK3PXP";

// Each user as "login|chat id|key".
std::vector<std::string> users_of(const UserCsv& csv) {
    std::vector<std::string> out;
    for (const ImportedUser& user : csv.users) {
        out.push_back(wide_to_utf8(user.login) + "|" + wide_to_utf8(user.chat_id) + "|" +
                      wide_to_utf8(user.totp_secret));
    }
    return out;
}

TEST(ReadUserCsv, FilesAsSpreadsheetsWriteThem) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> users;
        std::vector<std::size_t> lines;  // where each user's line starts
    };
    const Case cases[] = {
        {"UTF-8 with its byte-order mark, CRLF, the window's column names",
         "\xef\xbb\xbfLogin,Chat id,Authenticator key (TOTP)\r\nalice,100200,\r\nbob,,jbsw y3dp EHPK 3PXP\r\n",
         {"alice|100200|", "bob||JBSWY3DPEHPK3PXP"},
         {2, 3}},
        {"no mark, LF, no key column, no line end at the end",
         "login,chat id\ncarol,-1001234567890\ndave,@kiv_channel",
         {"carol|-1001234567890|", "dave|@kiv_channel|"},
         {2, 3}},
        {"semicolons, as a spreadsheet in a language with decimal commas saves",
         "login;chat_id;key\r\nCORP\\erin;42;" + std::string(kKey) + "\r\n",
         {"CORP\\erin|42|" + std::string(kKey)},
         {2}},
        {"tabs, columns in another order", "key\tuser_id\tlogin\n\t7\tfrank\n", {"frank|7|"}, {2}},
        {"every value quoted, blanks around the quotes",
         "\"login\",\"chat id\",\"key\"\r\n \"o'brien\" , \"100\" ,\"\"\r\n\"eve\",\"5\",\r\n",
         {"o'brien|100|", "eve|5|"},
         {2, 3}},
        {"an empty key, and a line that stops before the key column",
         "login,chat id,key\nalice,1,\nbob,2\n",
         {"alice|1|", "bob|2|"},
         {2, 3}},
        {"blank lines and lines of separators only are skipped",
         "\r\nlogin,chat id,key\r\n,,\r\n\r\nalice,1,\r\n , ,\r\n",
         {"alice|1|"},
         {5}},
        {"a line break inside a quoted key counts as a line of the file",
         "login,chat id,key\nalice,1,\"JBSWY3DP\nEHPK3PXP\"\nbob,2,\n",
         {"alice|1|JBSWY3DPEHPK3PXP", "bob|2|"},
         {2, 4}},
        {"odd characters in names",
         "login,chat id\n\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd.\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2,1\n"
         "Jos\xc3\xa9 N\xc3\xba\xc3\xb1\x65z,2\nann-marie_1@corp.example,3\n.\\localadmin,4\nCORP/Q&A team,5\n"
         "S-1-5-21-1004336348-1177238915-682003330-1001,6\n",
         {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd.\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2|1|",
          "Jos\xc3\xa9 N\xc3\xba\xc3\xb1\x65z|2|", "ann-marie_1@corp.example|3|", ".\\localadmin|4|",
          "CORP/Q&A team|5|", "S-1-5-21-1004336348-1177238915-682003330-1001|6|"},
         {2, 3, 4, 5, 6, 7}},
        {"a login as long as the service takes",
         "login,chat id\n" + std::string(kMaxLoginBytes, 'a') + ",1\n",
         {std::string(kMaxLoginBytes, 'a') + "|1|"},
         {2}},
        {"a bare name and a domain account of that name are two accounts, as Save has them",
         "login,chat id\ndave,1\nCORP\\dave,2\n",
         {"dave|1|", "CORP\\dave|2|"},
         {2, 3}},
    };
    for (const Case& c : cases) {
        const UserCsv csv = read_user_csv(c.file, kComputer);
        EXPECT_EQ(csv.problem, L"") << c.what;
        EXPECT_EQ(csv.bad_line, 0u) << c.what;
        EXPECT_EQ(users_of(csv), c.users) << c.what;
        std::vector<std::size_t> lines;
        for (const ImportedUser& user : csv.users) lines.push_back(user.line);
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

// 300 users, one of them on line 57 with a chat id that is not one.
std::string three_hundred_with_bad_line_57() {
    std::string file = "login,chat id,key\r\n";
    for (int i = 1; i <= 300; ++i) {
        const int line = i + 1;
        file += "user-" + std::to_string(i) + "," + (line == 57 ? std::string("12a4") : std::to_string(1000 + i)) +
                "," + (i % 2 == 0 ? kKey : "") + "\r\n";
    }
    return file;
}

TEST(ReadUserCsv, TheWholeFileIsRefusedAtItsFirstBadLine) {
    struct Case {
        const char* what;
        std::string file;
        std::size_t line;
        std::wstring says;  // part of the sentence
    };
    const std::string header = "login,chat id,key\n";
    const Case cases[] = {
        {"a bad chat id on line 57 of 300", three_hundred_with_bad_line_57(), 57,
         L"Line 57 (user-56): The chat id \"12a4\" is not a Telegram chat id"},
        {"a duplicate pair, by letter case", header + "alice,1,\nbob,2,\nALICE,3,\n", 4,
         L"Line 4: The users \"alice\" and \"ALICE\" are the same account; keep one of them (the first of them is on "
         L"line 2)."},
        {"a duplicate pair, by separator", header + "CORP\\bob,1,\ncorp/BOB,2,\n", 3, L"the same account"},
        {"a duplicate pair, by this computer's own name", header + ".\\carol,1,\npc01\\Carol,2,\n", 3,
         L"the same account"},
        {"a comma inside quotes is part of the login", header + "\"o'brien, pat\",100,\n", 2,
         L"The login \"o'brien, pat\" holds \",\", which Windows does not allow in an account name."},
        {"a character Windows refuses", header + "bob;x,1,\n", 2, L"holds \";\""},
        {"a quote written twice inside quotes is one quote", header + "\"Q\"\"uote\",5,\n", 2,
         L"The login \"Q\"uote\" holds a quote"},
        {"an empty login", header + ",100,\n", 2, L"Line 2: The login is empty."},
        // The service would refuse the save of such a row after the window took the file.
        {"a login one byte longer than the service takes", header + std::string(kMaxLoginBytes + 1, 'a') + ",1,\n", 2,
         L"The login is longer than 512 bytes."},
        {"a line break inside a quoted login", header + "\"bo\nb\",1,\n", 2, L"control character"},
        {"two domain separators", header + "a\\b\\c,1,\n", 2, L"more than one"},
        {"no account after the domain", header + "CORP\\,1,\n", 2, L"does not name an account"},
        {"no name before the @", header + "@corp,1,\n", 2, L"does not name an account"},
        {"a long chat id the spreadsheet shortened", header + "alice,-1.00123E+12,\n", 2,
         L"was shortened by the spreadsheet"},
        {"a channel name too short", header + "alice,@abc,\n", 2, L"is not a Telegram chat id"},
        {"a chat id of zeros", header + "alice,000,\n", 2, L"is not a Telegram chat id"},
        {"a key with a character outside base32", header + "alice,1,JBSWY3DP1HPK3PXP\n", 2,
         L"Line 2 (alice): Authenticator key (TOTP): the character at position 9 is not base32"},
        {"a key too short", header + "alice,1,JBSWY3DP\n", 2, L"at least 16 are needed"},
        {"neither a chat id nor a key", header + "alice,1,\nerin,,\n", 3,
         L"Line 3 (erin): There is neither a chat id nor an authenticator key."},
        {"more values than columns", header + "alice,1,,extra\n", 2, L"has 4 values, and the header 3 columns"},
        {"more values than columns, semicolons", "login;chat id\nalice;1;x\n", 2, L"A value with a semicolon in it"},
        {"a first line that is not a header", "alice,100200\n", 1, L"names the column \"alice\", which the import"},
        {"a header without a chat id column", "login,key\nalice," + std::string(kKey) + "\n", 1,
         L"has no chat id column"},
        {"a column named twice", "login,Login,chat id\n", 1, L"names the login column twice"},
        {"a line that is not UTF-8 (a spreadsheet's ANSI save)", header + "alice,1,\nbob,2,\n\xc8\xe2\xe0\xed,3,\n", 4,
         L"Line 4 is not UTF-8 text. Save the file as \"CSV UTF-8\""},
        {"UTF-16, as Unicode text is saved", std::string("\xff\xfel\0o\0g\0", 8), 0, L"The file is UTF-16 text."},
        {"a quote never closed", header + "alice,1,\n\"bob,2,\nerin,3,\n", 3, L"Line 3: A quoted value begins here"},
        {"text after a closing quote", header + "\"alice\"x,1,\n", 2, L"Text follows the closing quote"},
        {"an empty file", "", 0, L"The file is empty."},
        {"blank lines only", "\r\n , \r\n", 0, L"The file is empty."},
        {"a header alone", header, 0, L"The file holds no users, only its header."},
    };
    for (const Case& c : cases) {
        const UserCsv csv = read_user_csv(c.file, kComputer);
        EXPECT_EQ(csv.bad_line, c.line) << c.what;
        EXPECT_NE(csv.problem.find(c.says), std::wstring::npos) << c.what << ": " << wide_to_utf8(csv.problem);
        EXPECT_TRUE(csv.users.empty()) << c.what;
    }
}

TEST(ReadUserCsv, ARefusedKeyIsNeverEchoed) {
    const UserCsv csv = read_user_csv("login,chat id,key\nalice,1,JBSWY3DP1HPK3PXPQ\n", kComputer);
    ASSERT_EQ(csv.bad_line, 2u);
    EXPECT_EQ(csv.problem.find(L"JBSW"), std::wstring::npos) << wide_to_utf8(csv.problem);
    EXPECT_EQ(csv.problem.find(L"'1'"), std::wstring::npos) << wide_to_utf8(csv.problem);
}

TEST(ReadUserCsv, AFileTooLargeIsRefusedUnread) {
    const UserCsv csv = read_user_csv(std::string(kMaxImportBytes + 1, 'a'), kComputer);
    EXPECT_NE(csv.problem.find(L"larger than 32 MiB"), std::wstring::npos) << wide_to_utf8(csv.problem);
}

EditorState loaded(const char* document) {
    EditorState state;
    ViewUpdate update;
    load_config(state, Json::parse(document), update);
    return state;
}

constexpr char kTwoVerified[] =
    R"({"per_user":{"1":{"id":1,"login":"alice","user_id":"5","totp_secret":"JBSWY3DPEHPK3PXP","verified":true},
                    "2":{"id":2,"login":"CORP\\bob","user_id":"6","verified":true,"groups":["admins"]}},
        "next_user_id":3})";

TEST(MergeImportedUsers, ExistingAccountsAreUpdatedOthersAdded) {
    EditorState state = loaded(kTwoVerified);
    // alice as she is (her key in other spelling, no key given again: kept); bob's account
    // spelt otherwise, with a new chat; carol new; a bare "bob" is another account than CORP\bob.
    const UserCsv csv = read_user_csv(
        "login,chat id,key\nALICE,5,\nalice2,,jbswy3dpehpk3pxp\ncorp/BOB,60,\ncarol,7,\nbob,8,\n", kComputer);
    ASSERT_EQ(csv.problem, L"");
    const ImportCounts counts = merge_imported_users(state, csv.users, kComputer);
    EXPECT_EQ(counts.added, 3u);
    EXPECT_EQ(counts.updated, 1u);
    EXPECT_EQ(counts.unchanged, 1u);
    ASSERT_EQ(state.rows.size(), 5u);
    EXPECT_EQ(state.rows[0].login, L"alice");
    EXPECT_TRUE(state.rows[0].verified) << "nothing of hers changed";
    EXPECT_EQ(state.rows[0].totp_secret, L"JBSWY3DPEHPK3PXP");
    EXPECT_EQ(state.rows[1].login, L"CORP\\bob") << "the row keeps its own spelling";
    EXPECT_EQ(state.rows[1].chat_id, L"60");
    EXPECT_FALSE(state.rows[1].verified) << "a changed target counts once it is verified again";
    EXPECT_EQ(state.rows[1].groups, L"admins");
    EXPECT_EQ(state.rows[2].login, L"alice2");
    EXPECT_EQ(state.rows[2].totp_secret, L"JBSWY3DPEHPK3PXP");
    EXPECT_EQ(state.rows[4].login, L"bob");
    EXPECT_EQ(state.rows[4].id, 0) << "new rows get their ids when saved";

    // Saved, as any row applied by hand would be: new ids from next_user_id on.
    const Json saved = build_config(state);
    const Json& per_user = *saved.find("per_user");
    EXPECT_EQ(json_string(*per_user.find("3"), "login", ""), "alice2");
    EXPECT_EQ(json_string(*per_user.find("5"), "user_id", ""), "8");
    EXPECT_FALSE(json_bool(*per_user.find("2"), "verified", true));
    EXPECT_EQ(unsaved_changes(state),
              (std::vector<std::wstring>{L"CORP\\bob", L"alice2 (new)", L"carol (new)", L"bob (new)"}));
}

TEST(MergeImportedUsers, ANewKeyForAnAccountMakesItUnverified) {
    EditorState state = loaded(kTwoVerified);
    const UserCsv csv = read_user_csv("login,key,chat id\nalice,GEZDGNBVGY3TQOJQ,\n", kComputer);
    ASSERT_EQ(csv.problem, L"");
    const ImportCounts counts = merge_imported_users(state, csv.users, kComputer);
    EXPECT_EQ(counts.updated, 1u);
    EXPECT_EQ(state.rows[0].totp_secret, L"GEZDGNBVGY3TQOJQ");
    EXPECT_EQ(state.rows[0].chat_id, L"5") << "a chat id not given stays";
    EXPECT_FALSE(state.rows[0].verified);
}

TEST(ImportUsers, ARefusedFileChangesNothingAndSaysWhere) {
    EditorState state = loaded(kTwoVerified);
    select_row(state, 1);
    const std::string before = build_config(state).dump();
    ViewUpdate update;
    import_users(state, three_hundred_with_bad_line_57(), L"people.csv", update);
    EXPECT_TRUE(update.status_error);
    EXPECT_EQ(update.status.rfind(L"Nothing was imported from people.csv. Line 57 (user-56): ", 0), 0u)
        << wide_to_utf8(update.status);
    EXPECT_FALSE(update.rows_changed);
    EXPECT_EQ(build_config(state).dump(), before);
    EXPECT_FALSE(has_unsaved_changes(state));
}

TEST(ImportUsers, AnImportedFileIsPendingWithTheEditedUserShownAnew) {
    EditorState state = loaded(kTwoVerified);
    select_row(state, 1);
    ViewUpdate update;
    import_users(state, "login,chat id\nCORP\\bob,61\ncarol,7\n", L"people.csv", update);
    EXPECT_FALSE(update.status_error) << wide_to_utf8(update.status);
    EXPECT_EQ(update.status,
              L"Imported from people.csv: 1 added, 1 updated (unverified until verified again), 0 unchanged. Press "
              L"Save settings to keep them, or Reload to drop them. 1 of 3 users verified.");
    EXPECT_TRUE(update.rows_changed);
    EXPECT_EQ(update.select_item, 1);
    EXPECT_EQ(state.fields.chat_id, L"61") << "the editor shows the row as the file left it";
    EXPECT_TRUE(has_unsaved_changes(state));
}

// In directory mode the records are written at once: the status says so, or how far it came.
TEST(ImportUsers, DirectoryImportsSayWhatWasWritten) {
    struct Case {
        DirectoryImport result;
        bool error;
        std::wstring status;
    };
    DirectoryImport written;
    written.counts = {2, 1, 4};
    written.written = 3;
    DirectoryImport refused;
    refused.bad_line = 3;
    refused.problem = L"Line 3 (bob): A local account: it keeps its row in this computer's file.";
    DirectoryImport stopped = refused;
    stopped.written = 1;
    stopped.problem = L"Line 3 (bob): Denied. 1 of the 2 users were written before it; the rest were not.";
    const Case cases[] = {
        {written, false,
         L"Imported into the directory from people.csv: 2 added, 1 updated (unverified until verified again), 4 "
         L"unchanged. The records are written."},
        {refused, true,
         L"Nothing was imported into the directory from people.csv. Line 3 (bob): A local account: it keeps its row "
         L"in this computer's file."},
        {stopped, true,
         L"The import from people.csv stopped. Line 3 (bob): Denied. 1 of the 2 users were written before it; the "
         L"rest were not."},
    };
    for (const Case& c : cases) {
        ViewUpdate update;
        show_directory_import(c.result, L"people.csv", update);
        EXPECT_EQ(update.status_error, c.error);
        EXPECT_EQ(update.status, c.status);
    }
}

// The button: nothing is imported before the settings are loaded or over a row being
// edited, and a cancelled file dialog changes nothing.
TEST(ImportUsers, TheButtonWaitsForLoadedSettingsAnAppliedEditorAndAChosenFile) {
    int asked = 0;
    EditorServices services;
    services.choose_import_file = [&asked](std::wstring&) {
        ++asked;
        return false;
    };
    EditorState nothing_loaded;
    ViewUpdate refused;
    ASSERT_TRUE(press_button(nothing_loaded, kImportButton, services, refused));
    EXPECT_TRUE(refused.status_error);
    EXPECT_EQ(refused.status, L"The settings are not loaded yet. Press Reload, then import.");
    EXPECT_EQ(asked, 0);

    EditorState state = loaded(kTwoVerified);
    select_row(state, 0);
    state.fields.chat_id = L"99";
    ViewUpdate update;
    ASSERT_TRUE(press_button(state, kImportButton, services, update));
    EXPECT_TRUE(update.status_error);
    EXPECT_EQ(update.status, L"Press Apply for the changes to alice first, or Add user to drop them; then import.");
    EXPECT_EQ(asked, 0);

    select_row(state, 0);
    update = ViewUpdate{};
    ASSERT_TRUE(press_button(state, kImportButton, services, update));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(update.has_status);
    EXPECT_FALSE(update.rows_changed);
    EXPECT_EQ(state.rows.size(), 2u);
}

}  // namespace
}  // namespace admin
}  // namespace kiv
