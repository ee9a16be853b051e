// The settings editor without a window: documents in and out, the row editor, the
// buttons against a scripted service, and the layout figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "admin_client.h"
#include "kiv/text.h"
#include "admin_window.h"
#include "directory_view.h"
#include "settings_model.h"

namespace kiv {
namespace admin {
namespace {

// Hands the literal straight to Json::parse and checks nothing, so a mistyped document is not
// reported here but turns up later as an unexpected field, row or member in the test that used it.
Json parse(const char* text) { return Json::parse(text); }

// Starts from a default EditorState with no policy and no directory, and drops the ViewUpdate that
// load_config fills. A test that needs the status line, or a policy in force during the load, has
// to run the load itself, as BotApiServer does by setting state.managed first.
EditorState loaded(const Json& document) {
    EditorState state;
    ViewUpdate update;
    load_config(state, document, update);
    return state;
}

// Gives a reference into the document passed in, so that document must stay in a variable while
// the result is used. A missing entry yields the static kMissing, which is what lets a reference
// be returned at all when there is nothing to point at.
const Json& entry(const Json& document, const char* key) {
    static const Json kMissing;
    const Json* per_user = document.find("per_user");
    const Json* found = per_user != nullptr ? per_user->find(key) : nullptr;
    return found != nullptr ? *found : kMissing;
}

// A null pointer and an empty array both give an empty vector, so a caller that cares whether the
// member was written has to check that separately, as the groups test does with is_array. The
// element's type is not checked: string_value is taken as it is.
std::vector<std::string> strings_of(const Json* array) {
    std::vector<std::string> out;
    if (array == nullptr) return out;
    for (const Json& element : array->array_or_empty()) out.push_back(element.string_value);
    return out;
}

// --- loading and building documents ---

TEST(LoadConfig, GlobalControlsReadOnlyTheirOwnTypes) {
    // The four numbers are expected as text because the form holds what its edit boxes show. They
    // are compared after loading, so they include both the conversion to a whole number and the
    // move to the nearest bound.
    struct Case {
        const char* document;
        bool enabled, admin_2fa, require_all, fail_closed;
        const wchar_t *length, *ttl, *attempts, *cooldown;
    };
    // Fractions are cut off before the range applies: 120.9 is shown as 120, and -3.7 becomes -3
    // and is then raised to the lowest number of attempts, 1. Values such as 1e300 do not fit an
    // int, so they have to reach the bound, here 3600, without passing through a plain conversion.
    const Case cases[] = {
        {R"({})", false, false, false, true, L"6", L"90", L"5", L"30"},
        {R"({"global":[]})", false, false, false, true, L"6", L"90", L"5", L"30"},
        {R"({"global":{"enabled":true,"admin_2fa_enabled":true,"require_for_all_users":true,"fail_closed":false,
             "otp_length":8,"otp_ttl_sec":120.9,"max_attempts":-3.7,"resend_cooldown_sec":0}})",
         true, true, true, false, L"8", L"120", L"1", L"0"},
        // Strings and numbers as text: shown as their defaults.
        {R"({"global":{"enabled":"true","fail_closed":0,"otp_length":"8","otp_ttl_sec":"600","max_attempts":null}})",
         false, false, false, true, L"6", L"90", L"5", L"30"},
        // Stored outside the range (an older command line wrote such values): shown at the
        // nearest bound, so that the next save is not refused for a value nobody typed.
        {R"({"global":{"otp_length":13,"otp_ttl_sec":5,"max_attempts":999,"resend_cooldown_sec":-1}})", false, false,
         false, true, L"12", L"15", L"20", L"0"},
        {R"({"global":{"otp_length":3.9,"otp_ttl_sec":1e300,"max_attempts":-1e300,"resend_cooldown_sec":3600.5}})",
         false, false, false, true, L"4", L"3600", L"1", L"3600"},
    };
    for (const Case& c : cases) {
        const FormFields fields = loaded(parse(c.document)).fields;
        EXPECT_EQ(fields.enabled, c.enabled) << c.document;
        EXPECT_EQ(fields.admin_2fa, c.admin_2fa) << c.document;
        EXPECT_EQ(fields.require_all, c.require_all) << c.document;
        EXPECT_EQ(fields.fail_closed, c.fail_closed) << c.document;
        EXPECT_EQ(fields.length, c.length) << c.document;
        EXPECT_EQ(fields.ttl, c.ttl) << c.document;
        EXPECT_EQ(fields.attempts, c.attempts) << c.document;
        EXPECT_EQ(fields.cooldown, c.cooldown) << c.document;
    }
}

// The id comes from the entry's own number, then from a numeric key, otherwise it is 0. Entry "5"
// has id 3 and is therefore 3, "12" has no id and is 12, "abc" is 0, and "x" is not an object and
// gives no row. Sorting by id leaves 0, 3, 12, which is the order the indices below rely on.
TEST(LoadConfig, RowsFromPerUserSortedByIdWithKeyFallbacks) {
    const EditorState state = loaded(parse(R"({
        "default_telegram":{"bot_token":"111:def","user_id":"42"},
        "per_user":{
          "12":{"login":"bob","groups":["Admins",7,"","Users"],"verified":true},
          "abc":{"bot_token":"222:x","group_id":"-100"},
          "5":{"id":3,"login":"carol","user_id":"9","totp_secret":"JBSWY3DP","verified":"yes"},
          "x":"not an object"}})"));
    // The first two come from default_telegram as stored. The document has no group_id there, and
    // a missing member has to arrive as empty text.
    EXPECT_EQ(state.fields.default_token, L"111:def");
    EXPECT_EQ(state.fields.default_chat_id, L"42");
    EXPECT_EQ(state.fields.default_group_chat_id, L"");
    ASSERT_EQ(state.rows.size(), 3u);
    // "abc" has no id and no numeric key: 0, so it sorts first and takes its key as login.
    EXPECT_EQ(state.rows[0].id, 0);
    EXPECT_EQ(state.rows[0].login, L"abc");
    EXPECT_EQ(row_columns(state.rows[0])[5], L"-100");  // the group when there is no user chat
    EXPECT_EQ(state.rows[1].id, 3);
    EXPECT_EQ(state.rows[1].login, L"carol");
    EXPECT_FALSE(state.rows[1].verified);  // a string is not a boolean
    // Fixes the column order the list depends on: login, state, id, groups, bot token, chat, key.
    // The key JBSWY3DP has only eight characters, so its column shows four dots and nothing of the
    // key.
    EXPECT_EQ(row_columns(state.rows[1]), (std::vector<std::wstring>{L"carol", L"Not verified", L"3", L"", L"", L"9",
                                                                     L"\u2022\u2022\u2022\u2022"}));
    EXPECT_EQ(state.rows[2].id, 12);
    // A non-string group is skipped; an empty first-but-one piece adds no separator of its own.
    EXPECT_EQ(state.rows[2].groups, L"Admins, , Users");
    EXPECT_EQ(row_columns(state.rows[2])[1], L"Verified");
    // -1 stands for "no row selected", and apply_row takes it as "append a new row". A load that
    // left an old index here would send the next Apply to a row of the new document that nobody
    // picked.
    EXPECT_EQ(state.selected, -1);
}

// A bot token is split at its colon: the part before it stays readable, and the part after it is
// masked like a key. With "7000000001:short" the second part is too short to show an ending, so
// only the dots follow the colon.
TEST(RowColumns, SecretsAreMaskedButRowsStayDistinguishable) {
    // Four dots whatever the length of the secret: the 8-character key and the 32-character key
    // both get exactly these, so the list does not give the length away.
    const std::wstring dots = L"\u2022\u2022\u2022\u2022";
    struct Case {
        const wchar_t* secret;
        std::wstring shown;
    } cases[] = {
        {L"", L""},
        {L"JBSWY3DP", dots},                                    // short: nothing of it
        {L"JBFHX9CSUMMI2IFVJBFHX9CSUMMI2IFV", dots + L"3PXP"},  // a key: the last four
        {L"7000000001:AAE-kivtest-secret-part-9Fz2", L"7000000001:" + dots + L"9Fz2"},
        {L"7000000001:short", L"7000000001:" + dots},
        {L"no-colon-but-a-long-token-value", dots + L"alue"},
    };
    for (const Case& c : cases) {
        // The message prints the length of the secret and not the secret itself, which keeps even
        // the made-up tokens out of the test log while still telling the cases apart.
        EXPECT_EQ(masked_secret(c.secret), c.shown) << "secret: " << std::wstring(c.secret).size() << " chars";
        // The same text goes into both secret members, because columns 4 and 6 must both show what
        // masked_secret gives; a column filled directly from the row would fail here.
        UserRow row;
        row.bot_token = c.secret;
        row.totp_secret = c.secret;
        const std::vector<std::wstring> columns = row_columns(row);
        EXPECT_EQ(columns[4], c.shown);
        EXPECT_EQ(columns[6], c.shown);
    }
}

// Three kinds of member are told apart. Top-level members the window does not edit are copied as
// they were; global and default_telegram are rebuilt from the form, so "mystery" and "extra"
// disappear; a per_user entry keeps its unknown "note" while its known members are written from
// the row.
TEST(BuildConfig, RoundTripKeepsUnknownMembersAndRebuildsGlobalAndDefaults) {
    EditorState state = loaded(parse(R"({
        "version":2,"rules":{"users":["a"]},"admin_auth":{"username":"adm"},"telegram_api":{"host":"h","port":1},
        "global":{"enabled":true,"otp_length":8,"mystery":1},
        "default_telegram":{"bot_token":" 1:t ","extra":"gone"},
        "per_user":{"1":{"id":1,"login":"alice","note":"kept","groups":["Admins"]}},
        "next_user_id":2})"));
    // build_config also writes the ids it assigns back into state.rows, so it changes the state it
    // is given. A caller that must not alter the rows has to pass a copy, as the directory test
    // does for its baseline.
    const Json built = build_config(state);
    EXPECT_EQ(built.find("version")->number_value, 2);
    EXPECT_EQ(built.find("rules")->dump(), R"({"users":["a"]})");
    EXPECT_EQ(built.find("admin_auth")->dump(), R"({"username":"adm"})");
    EXPECT_EQ(built.find("telegram_api")->dump(), R"({"host":"h","port":1})");
    // The whole object is compared as text, with its members in alphabetical order, so a member
    // newly added to global has to be added here at its sorted place. offline_totp and require_for
    // are missing because the document had neither and the form left them at their defaults.
    EXPECT_EQ(built.find("global")->dump(),
              R"({"admin_2fa_enabled":false,"enabled":true,"fail_closed":true,"max_attempts":5,)"
              R"("otp_length":8,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30})");
    EXPECT_EQ(built.find("default_telegram")->dump(), R"({"bot_token":"1:t","group_id":"","user_id":""})");
    // The entry had four members and comes back with nine: what the row holds is written even when
    // it is empty, "Admins" is saved in lower case, and "note" comes through although UserRow
    // knows nothing of it.
    EXPECT_EQ(entry(built, "1").dump(),
              R"({"bot_token":"","group_id":"","groups":["admins"],"id":1,"login":"alice","note":"kept",)"
              R"("totp_secret":"","user_id":"","verified":false})");
    EXPECT_EQ(json_int(built, "next_user_id", 0), 2);
}

// The remote-only box and the exemption fields: shown as loaded, written back as edited, and
// a document without them keeps without them until they are set.
TEST(BuildConfig, RemoteOnlyAndExemptionsRoundTrip) {
    // The shown_ members are compared directly after loading, before edit runs; require_for and
    // rules are compared in the document built after it. A case can therefore expect one value on
    // screen and another in the file.
    struct Case {
        const char* what;
        const char* document;
        std::function<void(FormFields&)> edit;
        bool shown_remote;
        const wchar_t* shown_users;
        const wchar_t* shown_groups;
        const char* require_for;  // as built; "absent" for none
        const char* rules;
    };
    // An edit that changes nothing lets the plain load-and-save cases go through the same loop as
    // the edited ones, and spares the loop a check for an empty std::function.
    const auto none = [](FormFields&) {};
    // require_for is written when the file already had it or when the box is ticked. From {} with
    // the box clear it stays absent, but unticking a stored "remote" writes "all" instead of
    // removing the member. The typed list " CORP\\Svc ,, S-1-5-21-1-500 " splits into three
    // pieces, of which the empty middle one is dropped; unlike a row's groups, the names keep
    // their capitals.
    const std::vector<Case> cases = {
        {"absent stays absent", R"({})", none, false, L"", L"", "absent", R"({})"},
        {"remote shown and kept", R"({"global":{"require_for":"remote"}})", none, true, L"", L"", R"("remote")",
         R"({})"},
        {"another spelling shows unticked and saves as all", R"({"global":{"require_for":"Remote"}})", none, false, L"",
         L"", R"("all")", R"({})"},
        {"ticked", R"({})", [](FormFields& f) { f.remote_only = true; }, false, L"", L"", R"("remote")", R"({})"},
        {"unticked", R"({"global":{"require_for":"remote"}})", [](FormFields& f) { f.remote_only = false; }, true, L"",
         L"", R"("all")", R"({})"},
        {"lists shown joined",
         R"({"rules":{"exempt_users":["CORP\\svc",".\\Administrator"],"exempt_groups":["Break Glass"]}})", none, false,
         L"CORP\\svc, .\\Administrator", L"Break Glass", "absent",
         R"({"exempt_groups":["Break Glass"],"exempt_users":["CORP\\svc",".\\Administrator"]})"},
        {"typed lists trimmed, spelling kept, empty pieces dropped", R"({"rules":{"enabled_users":["x"]}})",
         [](FormFields& f) {
             f.exempt_users = L" CORP\\Svc ,, S-1-5-21-1-500 ";
             f.exempt_groups = L"Break Glass,";
         },
         false, L"", L"", "absent",
         R"({"enabled_users":["x"],"exempt_groups":["Break Glass"],"exempt_users":["CORP\\Svc","S-1-5-21-1-500"]})"},
        {"a list emptied is written empty", R"({"rules":{"exempt_users":["CORP\\svc"]}})",
         [](FormFields& f) { f.exempt_users.clear(); }, false, L"CORP\\svc", L"", "absent", R"({"exempt_users":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditorState state = loaded(parse(c.document));
        EXPECT_EQ(state.fields.remote_only, c.shown_remote);
        EXPECT_EQ(state.fields.exempt_users, c.shown_users);
        EXPECT_EQ(state.fields.exempt_groups, c.shown_groups);
        c.edit(state.fields);
        const Json built = build_config(state);
        // Used without a null check because the built document has global even when the loaded one
        // was {}. The same holds for rules further down, which is expected as {} when there is
        // nothing in it.
        const Json* require_for = built.find("global")->find("require_for");
        // dump() puts quotes around a string, so the bare word absent cannot be confused with a
        // stored string of that text. The expected values carry their own quotes for the same
        // reason.
        EXPECT_EQ(require_for == nullptr ? std::string("absent") : require_for->dump(), c.require_for);
        EXPECT_EQ(built.find("rules")->dump(), c.rules);
    }
}

// The window rebuilds global from its fields: offline_totp must come through every save.
TEST(BuildConfig, OfflineTotpComesThroughTheWindow) {
    // The value shown is compared before the edit and the built one after it. The built value is
    // text rather than a bool because there are three outcomes: true, false and no member at all.
    struct Case {
        const char* what;
        const char* document;
        std::function<void(FormFields&)> edit;
        bool shown;
        const char* built;  // "absent" for none
    };
    const auto none = [](FormFields&) {};
    // A missing member means on, so the box shows on for {} and an untouched save must not add the
    // member. Once the file holds a value it stays written: switching back on gives "true" and
    // does not return to absent.
    const std::vector<Case> cases = {
        {"absent stays absent and shows on", R"({})", none, true, "absent"},
        {"off shown and kept", R"({"global":{"offline_totp":false}})", none, false, "false"},
        {"on kept", R"({"global":{"offline_totp":true}})", none, true, "true"},
        {"switched off", R"({})", [](FormFields& f) { f.offline_totp = false; }, true, "false"},
        {"switched back on", R"({"global":{"offline_totp":false}})", [](FormFields& f) { f.offline_totp = true; },
         false, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditorState state = loaded(parse(c.document));
        EXPECT_EQ(state.fields.offline_totp, c.shown);
        c.edit(state.fields);
        const Json built = build_config(state);
        const Json* member = built.find("global")->find("offline_totp");
        EXPECT_EQ(member == nullptr ? std::string("absent") : member->dump(), c.built);
    }
}

// The text is read as a leading whole number: blanks before it and a plus sign are accepted and
// whatever follows is ignored, so "+7x" gives 7. Text without ASCII digits, or a number too large
// for an int, gives the default 6. No range is applied, which is why -4 is saved as it is; the
// range is enforced by the buttons, before this point.
TEST(BuildConfig, UnreadableNumbersSaveTheirDefaults) {
    struct Case {
        const wchar_t* text;
        // The smallest case is written with an LL suffix and narrowed to this int. Brace
        // initialisation accepts that only because the value is a constant that fits.
        int saved;
    };
    const Case cases[] = {{L"abc", 6},
                          {L"", 6},
                          {L"  12", 12},
                          {L"-4", -4},
                          {L"+7x", 7},
                          {L"99999999999", 6},
                          {L"2147483647", 2147483647},
                          {L"-2147483648", -2147483648LL},
                          {L"\x0663", 6}};
    for (const Case& c : cases) {
        // Nothing is loaded first, so this also requires build_config to work on an EditorState
        // that has never seen a document.
        EditorState state;
        state.fields.length = c.text;
        EXPECT_EQ(json_int(*build_config(state).find("global"), "otp_length", 0), c.saved) << c.text;
    }
}

// New ids start at the larger of the stored next_user_id and the highest id in use plus one. With
// rows 0 and 12 that is 13, so the row without an id gets 13 and the next one is 14. With a stored
// 50 and highest id 3, a new row gets 50 and 51 is saved. A next_user_id stored as the text "50"
// is not a number and is ignored, which leads to 4 and 5.
TEST(BuildConfig, IdsAreKeptUniqueAndNextIdFollows) {
    struct Case {
        const char* document;
        // These are appended after the loaded rows, so they get their ids last and in this order:
        // "first" becomes 1 and "second" becomes 2 when the document is empty.
        std::vector<std::wstring> new_logins;  // rows appended before saving
        std::vector<int> ids;                  // of the rows after saving, in row order
        int next_user_id;
    };
    const Case cases[] = {
        // Key "12" without id is 12; key "abc" gets the next free id on saving.
        {R"({"per_user":{"12":{"login":"a"},"abc":{"login":"b"}}})", {}, {13, 12}, 14},
        // Two rows with the same id: the first in row order keeps it.
        {R"({"per_user":{"1":{"id":4,"login":"a"},"2":{"id":4,"login":"b"}}})", {}, {4, 5}, 6},
        // A stored next id above the rows is used by a new row and moves on.
        {R"({"next_user_id":50,"per_user":{"3":{"id":3,"login":"a"}}})", {L"new"}, {3, 50}, 51},
        {R"({"next_user_id":50,"per_user":{"3":{"id":3,"login":"a"}}})", {}, {3}, 50},
        {R"({"next_user_id":"50","per_user":{"3":{"id":3,"login":"a"}}})", {L"new"}, {3, 4}, 5},
        {R"({})", {L"first", L"second"}, {1, 2}, 3},
    };
    for (const Case& c : cases) {
        EditorState state = loaded(parse(c.document));
        for (const std::wstring& login : c.new_logins) {
            // Only the login is set. The id is left for build_config to assign, just as it is for
            // a row the administrator has newly applied.
            UserRow row;
            row.login = login;
            state.rows.push_back(row);
        }
        const Json built = build_config(state);
        std::vector<int> ids;
        // Read after build_config on purpose: the ids assigned there are written into state.rows,
        // and before the call the row "abc" would still say 0.
        for (const UserRow& row : state.rows) ids.push_back(row.id);
        EXPECT_EQ(ids, c.ids) << c.document;
        EXPECT_EQ(json_int(built, "next_user_id", 0), c.next_user_id) << c.document;
        for (const UserRow& row : state.rows) {
            // The id is stored twice, as the key of the entry and as its id member. Looking the
            // entry up by the row's id and then reading the member shows that both agree with the
            // row.
            EXPECT_EQ(json_int(entry(built, std::to_string(row.id).c_str()), "id", 0), row.id) << c.document;
        }
    }
}

// "legacy" is not a number, so its row loads with id 0, sorts first and gets id 2 on saving. Its
// old members have to be found through the key it was loaded from; a lookup by the new id would
// find nothing and lose the note. The last check makes sure that the note did not land on entry
// "1" instead.
TEST(BuildConfig, RowWhoseIdChangesKeepsTheMembersOfItsOwnEntry) {
    EditorState state =
        loaded(parse(R"({"per_user":{"1":{"id":1,"login":"a"},"legacy":{"login":"b","note":"mine"}}})"));
    const Json built = build_config(state);
    ASSERT_EQ(state.rows[0].login, L"b");
    EXPECT_EQ(json_string(entry(built, std::to_string(state.rows[0].id).c_str()), "note", ""), "mine");
    EXPECT_EQ(json_string(entry(built, "1"), "note", "none"), "none");
}

// Pieces are trimmed and lower-cased before duplicates are dropped, so "Admins" and " admins "
// become one entry. Only ASCII letters are lowered: the capital and the small a-umlaut stay
// different and both names are kept. The blank inside "RDP Users" is part of the name.
TEST(BuildConfig, GroupsAreTrimmedLowerCasedAndDeduplicated) {
    struct Case {
        const wchar_t* text;
        std::vector<std::string> saved;
    };
    // A \x escape takes in as many hexadecimal digits as follow it. These end correctly only
    // because the next letter is r; a name going on with a letter from a to f would need the
    // literal to be split there.
    const Case cases[] = {
        {L"Admins,  admins , ,Users", {"admins", "users"}},
        {L"", {}},
        {L" , ,", {}},
        {L"\x00C4rzte,\x00E4rzte,RDP Users", {"\xC3\x84rzte", "\xC3\xA4rzte", "rdp users"}},
    };
    for (const Case& c : cases) {
        EditorState state;
        UserRow row;
        row.login = L"alice";
        row.groups = c.text;
        state.rows.push_back(row);
        const Json built = build_config(state);
        EXPECT_EQ(strings_of(entry(built, "1").find("groups")), c.saved) << c.text;
        // strings_of gives the same empty vector for a missing member and for an empty array, so
        // this line is what shows that a row without groups is saved with an empty array.
        EXPECT_TRUE(entry(built, "1").find("groups")->is_array());
    }
}

// Row 0 has no login and is skipped without using up an id, so "bob" is saved as entry "1"
// although it is the second row.
TEST(BuildConfig, RowsWithoutLoginAreLeftOut) {
    EditorState state;
    state.rows.resize(2);
    state.rows[1].login = L"bob";
    const Json built = build_config(state);
    EXPECT_EQ(built.find("per_user")->object_value.size(), 1u);
    EXPECT_EQ(json_string(entry(built, "1"), "login", ""), "bob");
}

// --- the row editor ---

TEST(ApplyRow, MessagesAndLossOfVerification) {
    const char* document = R"({"per_user":{"1":{"id":1,"login":"alice","groups":["admins"],"bot_token":"1:t",
        "user_id":"5","verified":true}}})";
    // Each case selects a row, overwrites one editor field through the member pointer and applies.
    // verified_after speaks of row 0 and is compared only when an existing row was selected.
    struct Case {
        const char* what;
        int select;  // -1: a new row
        std::wstring FormFields::*field;
        const wchar_t* text;
        bool result;
        const wchar_t* status;
        bool error;
        bool verified_after;
        std::size_t rows_after;
    };
    const wchar_t* kUpdated = L"Row updated. Save settings to apply it.";
    const wchar_t* kChanged =
        L"Changed authentication data requires verification before it becomes active. Until it is verified again "
        L"(Send test, then Verify), this user will not be asked for a second factor.";
    // A field counts as changed only after trimming, so "  admins  " keeps the verification while
    // an added group or a new key takes it away. Positions in a key count from 1: the hyphen in
    // "JBSW-Y3DP" is character 5. Logins are compared without regard to case, but "CORP\\alice"
    // and "alice" are different accounts. A new row never was verified, so it gets the plain
    // message.
    const Case cases[] = {
        {"unchanged", 0, &FormFields::login, L"alice", true, kUpdated, false, true, 1},
        {"blanks only", 0, &FormFields::groups, L"  admins  ", true, kUpdated, false, true, 1},
        {"groups changed", 0, &FormFields::groups, L"admins, users", true, kChanged, false, false, 1},
        {"key changed", 0, &FormFields::totp, L"JBFHX9CSUMMI2IFV", true, kChanged, false, false, 1},
        {"key of 15 characters", 0, &FormFields::totp, L"JBSWY3DPEHPK3PX", false,
         L"Authenticator key (TOTP): the key has 15 base32 characters; at least 16 are needed.", true, true, 1},
        {"key with a hyphen", 0, &FormFields::totp, L"JBSW-Y3DP-EHPK-3PXP", false,
         L"Authenticator key (TOTP): the character at position 5 is not base32 (letters A-Z and digits 2-7).", true,
         true, 1},
        {"login emptied", 0, &FormFields::login, L"   ", false, L"Login is required for every row.", true, true, 1},
        {"new row", -1, &FormFields::login, L" dave ", true, kUpdated, false, false, 2},
        {"new row of the same account", -1, &FormFields::login, L" ALICE ", false,
         L"the users \"alice\" and \"ALICE\" are the same account; keep one of them.", true, true, 1},
        {"new row, the same bare name in a domain", -1, &FormFields::login, L"CORP\\alice", true, kUpdated, false,
         false, 2},
    };
    for (const Case& c : cases) {
        EditorState state = loaded(parse(document));
        // Has to come before the field is set, because it refills the editor from the chosen row.
        // With -1 it leaves the editor empty, so the new-row cases hold nothing but the login
        // assigned next.
        select_row(state, c.select);
        state.fields.*c.field = c.text;
        ViewUpdate update;
        EXPECT_EQ(apply_row(state, update), c.result) << c.what;
        EXPECT_EQ(update.status, c.status) << c.what;
        EXPECT_EQ(update.status_error, c.error) << c.what;
        ASSERT_EQ(state.rows.size(), c.rows_after) << c.what;
        if (c.select >= 0) {
            EXPECT_EQ(state.rows[0].verified, c.verified_after) << c.what;
        }
        if (c.result) {
            // The applied row is the last one in both kinds of case: the only existing row has
            // index 0, and a new row is appended, giving index 1 of 2.
            EXPECT_EQ(state.selected, static_cast<int>(c.rows_after) - 1) << c.what;
            EXPECT_EQ(update.select_item, state.selected) << c.what;
            // After a successful Apply the editor is filled again from the row, so " dave " is
            // shown trimmed as "dave". Otherwise the editor and the row would still differ and
            // look like an unsaved edit.
            EXPECT_EQ(state.fields.login, state.rows[static_cast<std::size_t>(state.selected)].login) << c.what;
        }
    }
}

// The stored key has 8 characters, below the 16 that Apply demands of a newly typed one. The
// demand is made only when the key field was changed; applying it to an untouched key would block
// an edit of the groups until somebody enrolled the user again.
TEST(ApplyRow, AStoredKeyThatCanNeverVerifyDoesNotHoldUpOtherChangesOfItsRow) {
    EditorState state = loaded(parse(R"({"per_user":{"1":{"id":1,"login":"alice","totp_secret":"JBSWY3DP"}}})"));
    select_row(state, 0);
    state.fields.groups = L"users";
    ViewUpdate update;
    EXPECT_TRUE(apply_row(state, update)) << update.status;
    EXPECT_EQ(state.rows[0].groups, L"users");
    EXPECT_EQ(state.rows[0].totp_secret, L"JBSWY3DP");
}

// With nothing loaded and nothing selected, Apply appends. The row has no id until build_config
// assigns one on saving, so its id column reads "new". rows_changed tells the window to fill its
// list again. Trimming takes off tabs as well as blanks.
TEST(ApplyRow, NewRowIsShownWithIdZeroAndTrimmed) {
    EditorState state;
    state.fields.login = L"  eve ";
    state.fields.token = L" 9:abc\t";
    ViewUpdate update;
    ASSERT_TRUE(apply_row(state, update));
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(row_columns(state.rows[0])[2], L"new");
    EXPECT_EQ(state.rows[0].login, L"eve");
    EXPECT_EQ(state.rows[0].bot_token, L"9:abc");
    EXPECT_TRUE(update.rows_changed);
}

// An index past the end is treated like -1: the selection is dropped and the editor emptied, so a
// stale list index cannot reach a row that does not exist. Selecting the same row again also
// clears the test code, so a code typed earlier does not carry over.
TEST(SelectRow, OutsideTheRowsClearsTheEditor) {
    EditorState state = loaded(parse(R"({"per_user":{"1":{"id":1,"login":"alice","user_id":"5"}}})"));
    select_row(state, 0);
    state.fields.test_code = L"123";
    EXPECT_EQ(state.fields.chat_id, L"5");
    select_row(state, 0);
    EXPECT_EQ(state.fields.test_code, L"");
    select_row(state, 3);
    EXPECT_EQ(state.selected, -1);
    EXPECT_EQ(state.fields.login, L"");
}

// --- the buttons against a scripted service ---

struct Call {
    std::string action;
    std::string config;  // dumped, empty when none
    std::wstring login;
    std::wstring code;
};

// Answers the editor's requests from a queue, in the order they were added, and records each
// request and question for the test to compare. The callbacks from services() hold a pointer to
// this object, so it has to outlive them and must not be moved or copied while they are in use.
class ScriptedService {
public:
    // ok is what the callback returns, and it is separate from any "ok" inside the response text.
    // Nothing compares the two, so a test that scripts a failure sets both.
    struct Answer {
        bool ok;
        std::string response;
        std::wstring error;
    };
    void answer(bool ok, const std::string& response, const std::wstring& error = L"") {
        answers_.push_back({ok, response, error});
    }

    // Fills in only call and ask. The other callbacks, such as random and confirm_pairing, keep
    // what EditorServices gives them, and a test that depends on one replaces it in the returned
    // object.
    EditorServices services() {
        EditorServices services;
        services.call = [this](const char* action, const Json* config, const std::wstring& login,
                               const std::wstring& code, Json& response, std::wstring& error) {
            // Recorded before the queue is looked at, so a request nobody scripted still shows up
            // in calls and in its size.
            calls.push_back({action, config != nullptr ? config->dump() : "", login, code});
            // An unscripted request fails like an unanswered service instead of reading from an
            // empty deque, so the test reports a wrong status and a wrong number of calls rather
            // than crashing.
            if (answers_.empty()) {
                error = L"unexpected call";
                return false;
            }
            const Answer next = answers_.front();
            answers_.pop_front();
            // A save answered as the service does: with the document it was sent.
            response = next.response == kEcho && config != nullptr ? Json::object() : Json::parse(next.response);
            // The echo needs a request that carries a document. For a request without one the word
            // itself goes to Json::parse above, so kEcho should be queued only where an AdminSave
            // is due.
            if (next.response == kEcho && config != nullptr) {
                response["ok"] = true;
                response["config"] = *config;
            }
            error = next.error;
            return next.ok;
        };
        // A question nobody scripted is answered with kCancelled, so it cannot lead to a save. It
        // is recorded first, which lets a test check both its wording and whether it was asked.
        services.ask = [this](const Question& question) {
            questions.push_back(question);
            if (question_answers.empty()) return kCancelled;
            const int answer = question_answers.front();
            question_answers.pop_front();
            return answer;
        };
        return services;
    }

    // A marker compared by its text, not a JSON response. It makes the service return exactly the
    // document it was sent, so the expected document need not be written out.
    static constexpr char kEcho[] = "echo";
    std::vector<Call> calls;
    // Each answer is the index of a button in the question, counted from 0, or kCancelled. They
    // are used up in the order the questions are asked.
    std::deque<int> question_answers;
    std::vector<Question> questions;

private:
    std::deque<Answer> answers_;
};

// One unverified user with chat "5", no global and no default target. Most button tests load this
// and type "6" as the chat when they need a changed row. As global is missing, the switches show
// their defaults, with Fail closed on.
constexpr char kOneUser[] = R"({"per_user":{"1":{"id":1,"login":"alice","user_id":"5","verified":false}}})";
// The service's answer to a save of that document.
const std::string kSavedOneUser = std::string(R"({"ok":true,"config":)") + kOneUser + "}";

// The status joins the service's message, or "Settings loaded." when it sent none, with the count
// of verified users. A key that can never verify makes the status an error although the load
// succeeded and the rows are there: alice's key has 15 characters and carl's is not base32, while
// bob's 16 are enough. Without a config in the answer nothing is loaded.
TEST(Buttons, ReloadLoadsTheDocumentOrReportsWhyNot) {
    struct Case {
        bool ok;
        const char* response;
        const wchar_t* error;
        const wchar_t* status;
        bool status_error;
        std::size_t rows;
    };
    // Built as named strings because the cases keep only the pointer from c_str(). They have to
    // live until the loop has finished, so they cannot be temporaries inside the table.
    const std::string with_message = std::string(R"({"ok":true,"message":"Loaded 1.","config":)") + kOneUser + "}";
    const std::string without_message = std::string(R"({"ok":true,"config":)") + kOneUser + "}";
    const std::string unusable_keys =
        R"({"ok":true,"message":"Settings loaded.","config":{"per_user":{"1":{"id":1,"login":"alice",)"
        R"("totp_secret":"JBSWY3DPEHPK3PX"},"2":{"id":2,"login":"bob","totp_secret":"JBSWY3DPEHPK3PXP"},)"
        R"("3":{"id":3,"login":"carl","totp_secret":"not base32"}}}})";
    const Case cases[] = {
        {true, unusable_keys.c_str(), L"",
         L"Settings loaded. 0 of 3 users verified. The authenticator key (TOTP) of alice, carl can never verify; enter "
         L"a "
         L"new one.",
         true, 3},
        {true, with_message.c_str(), L"", L"Loaded 1. 0 of 1 user verified.", false, 1},
        {true, without_message.c_str(), L"", L"Settings loaded. 0 of 1 user verified.", false, 1},
        {true, R"({"ok":true})", L"", L"KivRdpAuthService did not return configuration.", true, 0},
        {false, R"({"ok":false})", L"Cannot reach KivRdpAuthService: x",
         L"The KivRdp service is not answering. Start \"KivRdpAuthService\" in Services (services.msc), or run \"sc "
         L"start KivRdpAuthService\" in an administrator command prompt, then press Reload. Details: Cannot reach "
         L"KivRdpAuthService: x.",
         true, 0},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        service.answer(c.ok, c.response, c.error);
        EditorState state;
        ViewUpdate update;
        // The return value says whether the id was handled as a button, not whether the action
        // worked: it is true for the failing cases as well, and the outcome is in update.
        ASSERT_TRUE(press_button(state, kReloadButton, service.services(), update));
        EXPECT_EQ(update.status, c.status);
        EXPECT_EQ(update.status_error, c.status_error) << update.status;
        EXPECT_EQ(state.rows.size(), c.rows) << update.status;
        ASSERT_EQ(service.calls.size(), 1u);
        EXPECT_EQ(service.calls[0].action, "AdminGet");
    }
}

// In directory mode the list holds the directory's records: saving this computer's switches
// must write the file's own rows and default target back as they were, never the records.
TEST(Buttons, DirectoryModeSavesTheFilesOwnRowsAndDefaultTarget) {
    ScriptedService service;
    const char* file = R"({"global":{"enabled":false},"default_telegram":{"bot_token":"","user_id":"5","group_id":""},)"
                       R"("per_user":{"1":{"id":1,"login":".\\localadmin","user_id":"7","verified":true}},)"
                       R"("next_user_id":2})";
    EditorState state = loaded(Json::parse(file));
    // Copied before the rows are swapped for the directory's. state.config goes on holding the
    // file's document, and this copy is what the saved one is compared with.
    const Json stored = state.config;
    state.directory = std::make_shared<DirectoryView>();
    DirectoryEntry record;
    record.sid = "S-1-5-21-1-2-3-1104";
    record.login = L"KIVTEST\\alice";
    record.row = Json::parse(R"({"user_id":"99","group_id":"","bot_token":"","totp_secret":"","verified":false})");
    state.directory->entries = {record};
    state.directory->fleet_defaults = Json::parse(R"({"bot_token":"","user_id":"-100","group_id":""})");
    // From here on the screen shows the directory: its record instead of .\localadmin, and the
    // fleet's chat -100 instead of the file's 5. A save that took these for the file's own would
    // write alice into this computer's settings.
    state.rows.clear();
    state.rows.push_back(UserRow{1, record.login, L"", L"", L"99", L"", L"", false, ""});
    state.fields.default_chat_id = L"-100";
    // The baseline describes the screen before the switch is changed, so that only the switch
    // counts as unsaved. It is built from a copy because build_config may write new ids into the
    // rows it is given.
    EditorState copy = state;
    state.baseline = build_config(copy).dump();
    state.fields.enabled = true;
    service.answer(true, ScriptedService::kEcho);

    ViewUpdate update;
    ASSERT_TRUE(press_button(state, kSaveButton, service.services(), update));
    ASSERT_EQ(service.calls.size(), 1u) << update.status;
    EXPECT_EQ(service.calls[0].action, "AdminSave");
    Json sent = Json::parse(service.calls[0].config);
    EXPECT_TRUE(json_bool(sent["global"], "enabled", false));
    // The file's user 1 and its default target have to come back word for word, while enabled, the
    // one value changed on screen, is the new one. Comparing dumps also catches a member that was
    // added or left out.
    EXPECT_EQ(sent["per_user"].dump(), stored.find("per_user")->dump());
    EXPECT_EQ(sent["default_telegram"].dump(), stored.find("default_telegram")->dump());
    EXPECT_EQ(json_int(sent, "next_user_id", 0), 2);
    // Back on screen: the records and the fleet's default, not the file's.
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.rows[0].login, record.login);
    EXPECT_EQ(state.fields.default_chat_id, L"-100");
    EXPECT_FALSE(has_unsaved_changes(state)) << wide_to_utf8(bullet_list(unsaved_changes(state)));
    EXPECT_FALSE(update.status_error) << wide_to_utf8(update.status);

    // A change of the fleet's default is unsaved work, and without a bound directory it is
    // refused in words rather than dropped or written into the file.
    state.fields.default_chat_id = L"-200";
    EXPECT_TRUE(has_unsaved_changes(state));
    ViewUpdate refused;
    ASSERT_TRUE(press_button(state, kSaveButton, service.services(), refused));
    EXPECT_TRUE(refused.status_error);
    EXPECT_EQ(refused.status, L"The directory is not open: press Reload to bind to it again.");
    // Still the one call of the first save: the refusal comes before the service is asked for
    // anything.
    EXPECT_EQ(service.calls.size(), 1u);
}

// Directory mode comes from the file or, over it, from Group Policy, which the store label
// marks as it marks the switches policy sets.
TEST(DirectoryMode, FromTheFileOrGroupPolicyAndNamedInTheLabel) {
    // Policy overrides the file member by member. In the third case the policy gives only a
    // container, so mode still comes from the file and the label has no "(policy)"; in the fourth
    // the mode itself is the policy's and the label says so. A mode of false from policy switches
    // off what the file switched on. A container named by neither falls back to the default one.
    struct Case {
        const char* config;
        const char* managed;
        bool mode;
        const wchar_t* label;
    } const cases[] = {
        {R"({})", R"({})", false, L"This computer"},
        {R"({"directory":{"mode":true}})", R"({})", true, L"Directory: CN=KivRdp,CN=Program Data"},
        {R"({"directory":{"mode":true,"container":"CN=File,DC=x"}})", R"({"directory":{"container":"CN=Gpo,DC=x"}})",
         true, L"Directory: CN=Gpo,DC=x"},
        {R"({"directory":{"mode":false}})", R"({"directory":{"mode":true}})", true,
         L"Directory: CN=KivRdp,CN=Program Data (policy)"},
        {R"({"directory":{"mode":true}})", R"({"directory":{"mode":false}})", false, L"This computer"},
    };
    for (const Case& c : cases) {
        EditorState state;
        auto view = std::make_shared<DirectoryView>();
        const bool mode = directory_mode_of(Json::parse(c.config), Json::parse(c.managed), *view);
        EXPECT_EQ(mode, c.mode) << c.config << " " << c.managed;
        // A directory in the state is what marks directory mode, and edited_store reads it from
        // there. The view is passed to directory_mode_of in any case, so it must be attached only
        // when the answer was yes, or the label would name a directory that is not in use.
        if (mode) state.directory = view;
        EXPECT_EQ(edited_store(state), c.label) << c.config << " " << c.managed;
    }
}

// Find chat for a directory record asks the service with the record's account (the service
// reads the record's bot) and never saves this computer's file on the way.
TEST(Buttons, DirectoryRecordFindsItsChatWithoutTouchingTheFile) {
    // The three cases follow the choice of bot: the record's own, else the fleet's default, else
    // none. Without a bot the button stops before calling the service, so calls is 0 and the
    // scripted answer stays unused.
    struct Case {
        const wchar_t* token;     // the record's own bot
        const char* fleet_token;  // the fleet's default bot
        std::size_t calls;
        const wchar_t* status_end;
        bool error;
    } const cases[] = {
        {L"1:own", "", 1, L"chat 4242. Press Apply to keep it.", false},
        {L"", "2:fleet", 1, L"chat 4242. Press Apply to keep it.", false},
        {L"", "", 0, L"then press Find chat again.", true},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        // The chat is found at the first request, so there is no pairing phrase to confirm and a
        // single call is enough. Had the first answer been "no chat yet", a second request would
        // follow the confirmation.
        service.answer(true, R"({"ok":true,"chat_id":"4242","chat_type":"private","name":"Alice"})");
        EditorState state = loaded(Json::parse(R"({"per_user":{}})"));
        state.directory = std::make_shared<DirectoryView>();
        DirectoryEntry record;
        record.sid = "S-1-5-21-1-2-3-1104";
        record.login = L"KIVTEST\\alice";
        record.row = Json::object();
        // The same token is put into the record here and into the row on screen below, so that the
        // two agree and the row itself has no edit waiting to be saved.
        record.row["bot_token"] = wide_to_utf8(c.token);
        state.directory->entries = {record};
        state.directory->fleet_defaults["bot_token"] = c.fleet_token;
        state.rows = {UserRow{1, record.login, L"", c.token, L"", L"", L"", false, ""}};
        select_row(state, 0);
        ViewUpdate update;
        ASSERT_TRUE(press_button(state, kFindChatButton, service.services(), update));
        ASSERT_EQ(service.calls.size(), c.calls) << wide_to_utf8(update.status);
        EXPECT_EQ(update.status_error, c.error) << wide_to_utf8(update.status);
        // Compares only the end of the status. The min keeps the subtraction from wrapping round
        // when the status is shorter than the expected ending: substr then starts at 0, and the
        // comparison fails normally instead of throwing out_of_range.
        EXPECT_EQ(
            update.status.substr(update.status.size() - std::min(update.status.size(), std::wcslen(c.status_end))),
            c.status_end);
        // No request was made in this case, so calls[0] below would be outside the vector.
        if (c.calls == 0) continue;
        EXPECT_EQ(service.calls[0].action, "AdminFindChat");
        EXPECT_EQ(service.calls[0].login, record.login);
        // The chat goes into the editor only. The row keeps its old value until Apply, as the
        // status tells the administrator.
        EXPECT_EQ(state.fields.chat_id, L"4242");
    }
}

TEST(Buttons, ValuesSetByGroupPolicyShowThePolicyAndSaveTheFilesOwn) {
    // The file has fail_closed on and 2FA off; the policy turns fail_closed off.
    const std::string loaded = std::string(R"({"ok":true,"message":"Settings loaded.","config":)") +
                               R"({"global":{"enabled":false,"fail_closed":true}},)" +
                               R"("managed":{"global":{"fail_closed":false},"telegram_api":{"host":"bot.corp"}}})";
    // Both the reload and the save are answered with the same text, policy part included, because
    // a save loads the returned document again and needs the policy along with it.
    ScriptedService service;
    service.answer(true, loaded);
    service.answer(true, loaded);
    EditorState state;
    ViewUpdate update;
    ASSERT_TRUE(press_button(state, kReloadButton, service.services(), update));
    EXPECT_FALSE(state.fields.fail_closed);  // what decides
    EXPECT_TRUE(is_managed(state, "fail_closed"));
    EXPECT_FALSE(is_managed(state, "enabled"));
    // Only the switch is named in the note, although the policy also sets a Telegram host. There
    // is no count of verified users either, because this document has no rows.
    EXPECT_EQ(update.status, L"Settings loaded. Set by Group Policy (read-only): Fail closed.");

    // The administrator changes a box of their own and saves: the managed one keeps the
    // file's value, whatever the box shows.
    state.fields.enabled = true;
    state.fields.fail_closed = false;
    ViewUpdate saved;
    ASSERT_TRUE(press_button(state, kSaveButton, service.services(), saved));
    ASSERT_EQ(service.calls.size(), 2u);
    const Json sent = Json::parse(service.calls[1].config);
    const Json& global = *sent.find("global");
    EXPECT_TRUE(json_bool(global, "enabled", false));
    EXPECT_TRUE(json_bool(global, "fail_closed", false));
    // The policy is reported next to the settings and is not part of them. Writing it back would
    // leave its values in the file after the policy itself is gone.
    EXPECT_EQ(sent.find("managed"), nullptr);

    // Without a policy nothing is managed and no note is added.
    ScriptedService plain;
    plain.answer(true, R"({"ok":true,"message":"Settings loaded.","config":{"global":{"fail_closed":true}}})");
    ViewUpdate again;
    // The same state is used again on purpose: a load without a policy has to clear the one
    // remembered from the load before, or the box would stay read-only.
    ASSERT_TRUE(press_button(state, kReloadButton, plain.services(), again));
    EXPECT_FALSE(is_managed(state, "fail_closed"));
    EXPECT_EQ(again.status, L"Settings loaded.");
    EXPECT_EQ(managed_note(state), L"");
}

// The two switches whose member a file may lack: the box shows what Group Policy decides,
// and a save leaves the file's own member as it was (or absent), whatever the box holds.
TEST(Buttons, SwitchesSetByGroupPolicyShowThePolicyAndLeaveTheFileAsItWas) {
    // shown is what the policy decides, and saved is the file's own member after a save. The two
    // differ whenever policy and file disagree, and "absent" stands for a file that never had the
    // member.
    struct Case {
        const char* what;
        const char* file_global;
        const char* policy;  // managed.global
        bool FormFields::*field;
        bool shown;
        const char* key;
        const char* saved;  // the member as saved, "absent" when none
        const wchar_t* note;
    };
    const wchar_t* kRemote = L"Settings loaded. Set by Group Policy (read-only): Remote sessions only.";
    const wchar_t* kOffline =
        L"Settings loaded. Set by Group Policy (read-only): Authenticator codes while the service is down.";
    // In the first case the file has no require_for and the policy says "remote": the box shows
    // ticked, yet the saved document still has no require_for. In the last one the policy switches
    // offline codes on over a stored false, and false is what is saved.
    const Case cases[] = {
        {"policy remote over a file without it", R"({"enabled":true})", R"({"require_for":"remote"})",
         &FormFields::remote_only, true, "require_for", "absent", kRemote},
        {"policy all over a file with remote", R"({"enabled":true,"require_for":"remote"})", R"({"require_for":"all"})",
         &FormFields::remote_only, false, "require_for", R"("remote")", kRemote},
        {"policy off over a file without it", R"({"enabled":true})", R"({"offline_totp":false})",
         &FormFields::offline_totp, false, "offline_totp", "absent", kOffline},
        {"policy on over a file with off", R"({"offline_totp":false})", R"({"offline_totp":true})",
         &FormFields::offline_totp, true, "offline_totp", "false", kOffline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string loaded = std::string(R"({"ok":true,"message":"Settings loaded.","config":{"global":)") +
                                   c.file_global + R"(},"managed":{"global":)" + c.policy + "}}";
        ScriptedService service;
        service.answer(true, loaded);
        service.answer(true, loaded);
        EditorState state;
        ViewUpdate update;
        ASSERT_TRUE(press_button(state, kReloadButton, service.services(), update));
        EXPECT_EQ(state.fields.*c.field, c.shown);
        EXPECT_TRUE(is_managed(state, c.key));
        EXPECT_EQ(update.status, c.note);
        // The box is turned to the opposite of what the policy shows before saving, so that its
        // value is on screen when the document is built and must still be left out of it for a
        // managed member.
        state.fields.*c.field = !c.shown;
        ViewUpdate saved;
        ASSERT_TRUE(press_button(state, kSaveButton, service.services(), saved));
        ASSERT_EQ(service.calls.size(), 2u);
        const Json sent = Json::parse(service.calls[1].config);
        const Json* member = sent.find("global")->find(c.key);
        EXPECT_EQ(member == nullptr ? std::string("absent") : member->dump(), c.saved);
    }
}

// A refused save must not cost the administrator their typing: the editor keeps the 8, the rows
// stay, and the state still counts as unsaved because the baseline moves only when a document has
// been stored. The service's short reason is shown as a sentence that says what a key must look
// like.
TEST(Buttons, FailedSaveLeavesRowsAndControlsAsTheyWere) {
    ScriptedService service;
    service.answer(false, R"({"ok":false})", L"invalid Google Authenticator secret");
    EditorState state = loaded(parse(kOneUser));
    state.fields.length = L"8";
    ViewUpdate update;
    press_button(state, kSaveButton, service.services(), update);
    EXPECT_EQ(update.status,
              L"The authenticator key (TOTP) is not one that can verify: it must be at least 16 base32 characters.");
    EXPECT_TRUE(update.status_error);
    EXPECT_EQ(state.fields.length, L"8");
    EXPECT_EQ(state.rows.size(), 1u);
    EXPECT_TRUE(has_unsaved_changes(state));
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].action, "AdminSave");
    // The refused document did carry the typed 8, saved as a number, so the refusal came from the
    // service and not from a check in the editor.
    EXPECT_EQ(json_int(*Json::parse(service.calls[0].config).find("global"), "otp_length", 0), 8);
}

// build_config alone would save the default 6 for "abc" or for an empty box, and -6 as it stands.
// The buttons therefore check the text first and refuse. focus_id has to name the box at fault so
// that the window can put the caret there.
TEST(Buttons, OutOfRangeNumbersAreRefusedWhereTheyWereTyped) {
    struct Case {
        std::wstring FormFields::*field;
        const wchar_t* text;
        int focus;
        const wchar_t* status;
    };
    const wchar_t* kLength = L"Code length must be a whole number from 4 to 12 digits. Nothing was saved.";
    const wchar_t* kTtl = L"Code lifetime must be a whole number from 15 to 3600 seconds. Nothing was saved.";
    const wchar_t* kAttempts = L"Attempts must be a whole number from 1 to 20. Nothing was saved.";
    const wchar_t* kCooldown = L"Wait between codes must be a whole number from 0 to 3600 seconds. Nothing was saved.";
    const Case cases[] = {
        {&FormFields::length, L"3", kLengthField, kLength},
        {&FormFields::length, L"13", kLengthField, kLength},
        {&FormFields::length, L"abc", kLengthField, kLength},
        {&FormFields::length, L"", kLengthField, kLength},
        {&FormFields::length, L"-6", kLengthField, kLength},
        {&FormFields::ttl, L"14", kTtlField, kTtl},
        {&FormFields::ttl, L"3601", kTtlField, kTtl},
        {&FormFields::attempts, L"0", kAttemptsField, kAttempts},
        {&FormFields::attempts, L"21", kAttemptsField, kAttempts},
        {&FormFields::cooldown, L"99999999999", kCooldownField, kCooldown},
    };
    // Save, and Send test told to save every change (its row changed too).
    for (const int button : {kSaveButton, kSendTestButton}) {
        for (const Case& c : cases) {
            ScriptedService service;
            // 1 is the button that saves every change. Saving only the row would leave the number
            // out, so the range would not come into play.
            service.question_answers = {1};
            EditorState state = loaded(parse(kOneUser));
            select_row(state, 0);
            state.fields.*c.field = c.text;
            // Send test saves nothing for an unchanged row, so the row gets a new chat. The switch
            // adds a further change outside the row, which is what makes the question appear.
            if (button == kSendTestButton) {
                state.fields.chat_id = L"6";
                state.fields.fail_closed = false;
            }
            ViewUpdate update;
            press_button(state, button, service.services(), update);
            EXPECT_EQ(update.status, c.status) << c.text;
            EXPECT_TRUE(update.status_error) << c.text;
            EXPECT_EQ(update.focus_id, c.focus) << c.text;
            // The text stays as typed, out of range or not, so that the administrator can correct
            // it instead of finding it replaced by a default.
            EXPECT_EQ(state.fields.*c.field, c.text);
            EXPECT_TRUE(service.calls.empty()) << c.text;
        }
    }
    // The edges themselves are accepted.
    ScriptedService service;
    // The answer has no config, so the status after the save is not compared; that the request was
    // sent at all shows that 12, 15, 20 and 0 passed the check.
    service.answer(true, R"({"ok":true})");
    EditorState state = loaded(parse(kOneUser));
    state.fields.length = L"12";
    state.fields.ttl = L"15";
    state.fields.attempts = L"20";
    state.fields.cooldown = L"0";
    ViewUpdate update;
    press_button(state, kSaveButton, service.services(), update);
    ASSERT_EQ(service.calls.size(), 1u) << wide_to_utf8(update.status);
}

// No row is selected, so the typed login is applied as a new row first, gets id 2 and goes out
// with the save. Without that step the administrator would read "Settings saved" while the user in
// the editor was missing from the file.
TEST(Buttons, SaveTakesTheRowBeingEditedAlong) {
    ScriptedService service;
    service.answer(true,
                   R"({"ok":true,"config":{"per_user":{"1":{"id":1,"login":"alice"},"2":{"id":2,"login":"dave"}}}})");
    EditorState state = loaded(parse(kOneUser));
    state.fields.login = L"dave";
    ViewUpdate update;
    press_button(state, kSaveButton, service.services(), update);
    ASSERT_EQ(service.calls.size(), 1u);
    Json sent = Json::parse(service.calls[0].config);
    EXPECT_EQ(json_string(entry(sent, "2"), "login", ""), "dave") << service.calls[0].config;
    EXPECT_EQ(update.status, L"Settings saved. 0 of 2 users verified.");
    // And it stays selected in the stored document.
    ASSERT_EQ(state.selected, 1);
    EXPECT_EQ(update.select_item, 1);
    EXPECT_EQ(state.fields.login, L"dave");
}

// The service has the last word: whatever it returns replaces the rows, even a user the editor has
// never seen. With no row selected and nothing typed there is no row to go back to, so the editor
// is cleared.
TEST(Buttons, SaveReplacesTheRowsWithTheStoredDocument) {
    ScriptedService service;
    service.answer(true, R"({"ok":true,"config":{"per_user":{"7":{"id":7,"login":"stored"}}}})");
    EditorState state = loaded(parse(kOneUser));
    ViewUpdate update;
    press_button(state, kSaveButton, service.services(), update);
    EXPECT_EQ(update.status, L"Settings saved. 0 of 1 user verified.");
    EXPECT_FALSE(update.status_error);
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.rows[0].login, L"stored");
    EXPECT_TRUE(update.editor_cleared);
}

TEST(Buttons, SendTestAppliesSavesThenSendsForTheRowsLogin) {
    ScriptedService service;
    // The first answer belongs to AdminGet. It equals the document the editor loaded, which is the
    // condition for saving the single row; a differing one would stop the action there.
    service.answer(true, kSavedOneUser);
    service.answer(true, ScriptedService::kEcho);
    service.answer(true, R"({"ok":true,"message":"Test code sent."})");
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    // The new chat is what makes a save necessary. With the row left as loaded, Send test would be
    // a single request, as in the next test.
    state.fields.chat_id = L"6";
    ViewUpdate update;
    press_button(state, kSendTestButton, service.services(), update);
    ASSERT_EQ(service.calls.size(), 3u);
    EXPECT_EQ(service.calls[0].action, "AdminGet");
    EXPECT_EQ(service.calls[1].action, "AdminSave");
    EXPECT_EQ(service.calls[2].action, "AdminSendTestOtp");
    EXPECT_EQ(service.calls[2].login, L"alice");
    EXPECT_EQ(update.status, L"Saved alice only; nothing else was saved. Test code sent.");
    // The stored document came back and the row is selected again, ready for Verify.
    EXPECT_EQ(state.selected, 0);
    EXPECT_EQ(update.select_item, 0);
    EXPECT_EQ(state.fields.login, L"alice");
    // The caret goes to the code field, since typing the code is the next step.
    EXPECT_EQ(update.focus_id, kTestCodeField);
}

// The row is unchanged, so neither button saves anything: two presses make exactly two requests.
// The code is typed only after sending, and the row stays selected between the presses, which
// Verify needs to know the login.
TEST(Buttons, SendTestThenVerifyWorksInThatOrder) {
    ScriptedService service;
    service.answer(true,
                   R"({"ok":true,"status":"sent","message":"Verification code sent. Enter it and press Verify."})");
    service.answer(
        true,
        R"({"ok":true,"method":"telegram","config":{"per_user":{"1":{"id":1,"login":"alice","verified":true}}}})");
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    ViewUpdate sent;
    press_button(state, kSendTestButton, service.services(), sent);
    state.fields.test_code = L"123456";
    ViewUpdate verified;
    press_button(state, kVerifyButton, service.services(), verified);
    ASSERT_EQ(service.calls.size(), 2u) << wide_to_utf8(verified.status);
    EXPECT_EQ(service.calls[1].action, "AdminVerifyTestOtp");
    EXPECT_EQ(service.calls[1].login, L"alice");
    EXPECT_FALSE(verified.status_error) << wide_to_utf8(verified.status);
}

// Send test, Verify and Find chat act on the row being edited: a row without changes is
// not saved at all; a changed row is saved on its own when nothing else changed; with
// other changes pending the administrator chooses, and a global switch is never saved
// behind their back.
TEST(Buttons, RowActionsSaveOnlyTheirRowUnlessTold) {
    // Describes the same user as kOneUser, so it passes as "not changed since the load". The
    // variant after it differs only in the chat, 99 instead of 5, which is enough to make the
    // row's save stop.
    constexpr char kStored[] = R"({"ok":true,"config":{"per_user":{"1":{"id":1,"login":"alice","user_id":"5",)"
                               R"("verified":false}}}})";
    constexpr char kChangedMeanwhile[] =
        R"({"ok":true,"config":{"per_user":{"1":{"id":1,"login":"alice","user_id":"99","verified":false}}}})";
    constexpr char kSent[] = R"({"ok":true,"status":"sent","message":"Verification code sent."})";
    constexpr char kVerified[] = R"({"ok":true,"config":{"per_user":{"1":{"id":1,"login":"alice","user_id":"6",)"
                                 R"("verified":true}}}})";
    constexpr char kNoChat[] = R"({"ok":false,"error":"no chat has sent the pairing phrase to the bot yet"})";
    constexpr char kChat[] = R"({"ok":true,"chat_id":"77","chat_type":"private","name":"Alice"})";
    struct Case {
        const char* what;
        int button;
        bool row_changed;                  // alice's chat id typed over
        bool fail_closed;                  // the Fail closed box as left (the document has it on)
        int answer;                        // to the question, when one is asked
        std::vector<std::string> answers;  // the service's, in order ("echo": a save)
        std::vector<std::string> actions;  // the calls made
        bool asked;
        const char* saved_fail_closed;  // in the saved document; "" when nothing was saved
        const wchar_t* status_start;
        bool status_error;
    };
    const std::string echo = ScriptedService::kEcho;
    // The document has no global, so Fail closed loads as on, and fail_closed = false means a
    // switch is waiting to be saved. Only a changed row together with such a switch leads to the
    // question: answer 0 saves alice with the switch still on, answer 1 saves both, and cancelling
    // makes no request at all.
    const Case cases[] = {
        {"unchanged row, a global switch pending",
         kSendTestButton,
         false,
         false,
         0,
         {kSent},
         {"AdminSendTestOtp"},
         false,
         "",
         L"Verification code sent.",
         false},
        {"changed row, nothing else",
         kSendTestButton,
         true,
         true,
         0,
         {kStored, echo, kSent},
         {"AdminGet", "AdminSave", "AdminSendTestOtp"},
         false,
         "true",
         L"Saved alice only; nothing else was saved. Verification code sent.",
         false},
        {"changed row and a switch: only the row",
         kSendTestButton,
         true,
         false,
         0,
         {kStored, echo, kSent},
         {"AdminGet", "AdminSave", "AdminSendTestOtp"},
         true,
         "true",
         L"Saved alice only;",
         false},
        {"changed row and a switch: every change",
         kSendTestButton,
         true,
         false,
         1,
         {echo, kSent},
         {"AdminSave", "AdminSendTestOtp"},
         true,
         "false",
         L"Every change was saved. Verification code sent.",
         false},
        {"changed row and a switch: cancelled",
         kSendTestButton,
         true,
         false,
         kCancelled,
         {},
         {},
         true,
         "",
         L"Nothing was saved, and Send test was not started.",
         false},
        {"stored document changed since the load",
         kSendTestButton,
         true,
         true,
         0,
         {kChangedMeanwhile},
         {"AdminGet"},
         false,
         "",
         L"The stored settings have changed since this window loaded them",
         true},
        {"verify a changed row",
         kVerifyButton,
         true,
         false,
         0,
         {kStored, echo, kVerified},
         {"AdminGet", "AdminSave", "AdminVerifyTestOtp"},
         true,
         "true",
         L"Saved alice only;",
         false},
        {"find chat for an unchanged row",
         kFindChatButton,
         false,
         false,
         0,
         {kNoChat, kChat},
         {"AdminFindChat", "AdminFindChat"},
         false,
         "",
         L"Found Alice, chat 77.",
         false},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        for (const std::string& answer : c.answers) {
            // "echo" is not JSON and must not be parsed. The empty object used instead has no
            // "ok", so json_bool falls back to true and the save counts as answered; for kNoChat
            // the same line gives false, and its error text is passed on as the service's reason.
            const Json parsed = answer == echo ? Json::object() : Json::parse(answer);
            service.answer(json_bool(parsed, "ok", true), answer, utf8_to_wide(json_string(parsed, "error", "")));
        }
        // Queued in each case, also where no question is expected. There the size of questions has
        // to be 0, so the queued answer cannot hide a question that should not have been asked.
        service.question_answers = {c.answer};
        EditorState state = loaded(parse(kOneUser));
        select_row(state, 0);
        // Find chat refuses to start without a bot token. This default token is itself an unsaved
        // edit, yet the expected actions for an unchanged row contain no save.
        if (c.button == kFindChatButton) state.fields.default_token = L"1:default";
        // Set after select_row, which empties this field. Only Verify needs it; it does not count
        // as a change for the other buttons.
        state.fields.test_code = L"123456";
        if (c.row_changed) state.fields.chat_id = L"6";
        state.fields.fail_closed = c.fail_closed;
        EditorServices services = service.services();
        services.confirm_pairing = [](const std::wstring&, const std::wstring&) { return true; };
        ViewUpdate update;
        press_button(state, c.button, services, update);
        std::vector<std::string> actions;
        std::string saved;
        for (const Call& call : service.calls) {
            actions.push_back(call.action);
            // Keeps the document of the last save, and stays empty when there was none, which the
            // checks below take as "nothing was saved".
            if (call.action == "AdminSave") saved = call.config;
        }
        EXPECT_EQ(actions, c.actions) << c.what << ": " << wide_to_utf8(update.status);
        EXPECT_EQ(service.questions.size(), c.asked ? 1u : 0u) << c.what;
        if (c.asked && !service.questions.empty()) {
            // The question has to name the changes outside the row, so that the choice is an
            // informed one, and the user whose row is to be saved.
            EXPECT_NE(service.questions[0].content.find(L"Fail closed"), std::wstring::npos) << c.what;
            EXPECT_NE(service.questions[0].instruction.find(L"alice"), std::wstring::npos) << c.what;
        }
        if (*c.saved_fail_closed == '\0') {
            EXPECT_EQ(saved, "") << c.what;
        } else {
            ASSERT_FALSE(saved.empty()) << c.what;
            const Json document = Json::parse(saved);
            // In the row-only cases this must be "true" although the box on screen is off: the
            // administrator's pending switch may not slip into the document saved for alice. Her
            // new chat has to be in it either way.
            EXPECT_EQ(document.find("global")->find("fail_closed")->dump(), c.saved_fail_closed) << c.what;
            EXPECT_EQ(json_string(entry(document, "1"), "user_id", ""), "6") << c.what;
        }
        // rfind with position 0 can match only at the start, so this asks whether the status
        // begins with the expected words.
        EXPECT_EQ(update.status.rfind(c.status_start, 0), 0u) << c.what << ": " << wide_to_utf8(update.status);
        EXPECT_EQ(update.status_error, c.status_error) << c.what;
        // A switch that was not saved is still there, still to be saved.
        EXPECT_EQ(state.fields.fail_closed, c.fail_closed) << c.what;
        // Left out when every change was saved, because the switch is then off in the file as well
        // and is no longer pending. Otherwise work remains if the switch is off, or if the row was
        // changed and never saved: the case where the stored document had changed has the switch
        // on, a changed row and no save, so it must still count as unsaved.
        if (std::string(c.saved_fail_closed) != "false") {
            EXPECT_EQ(has_unsaved_changes(state), !c.fail_closed || (c.row_changed && saved.empty())) << c.what;
        }
    }
}

// Telegram's own description is quoted after the failure. A waiting time is added only when it is
// above zero: 35 gives the sentence about 35 seconds, 0 or a missing member gives none. With
// "totp_ready" the request succeeded, so the same description comes first and the status is not an
// error, because the user can go on with the app's code.
TEST(Buttons, TelegramsOwnReasonIsShownInWords) {
    struct Case {
        bool ok;
        const char* response;
        const wchar_t* error;
        const wchar_t* status;
        bool status_error;
    };
    const Case cases[] = {
        {false,
         R"({"ok":false,"error":"Telegram did not accept the message","telegram_description":"Forbidden: bot was blocked by the user","telegram_retry_after":0})",
         L"Telegram did not accept the message",
         L"Telegram did not accept the test message. Telegram said: \"Forbidden: bot was blocked by the user\".", true},
        {false,
         R"({"ok":false,"error":"Telegram did not accept the message","telegram_description":"Too Many Requests: retry after 35","telegram_retry_after":35})",
         L"Telegram did not accept the message",
         L"Telegram did not accept the test message. Telegram said: \"Too Many Requests: retry after 35\". Telegram "
         L"asks "
         L"to wait 35 seconds before the next message.",
         true},
        {false, R"({"ok":false,"error":"Telegram did not accept the message"})", L"Telegram did not accept the message",
         L"Telegram did not accept the test message.", true},
        {true,
         R"({"ok":true,"status":"totp_ready","message":"Telegram delivery failed; enter the current Google Authenticator code, then press Verify.","telegram_description":"Bad Request: chat not found"})",
         L"",
         L"Telegram said: \"Bad Request: chat not found\". Telegram did not deliver the code; type the code the "
         L"user's authenticator app shows now, then press Verify.",
         false},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        service.answer(c.ok, c.response, c.error);
        EditorState state = loaded(parse(kOneUser));
        select_row(state, 0);
        ViewUpdate update;
        press_button(state, kSendTestButton, service.services(), update);
        EXPECT_EQ(update.status, c.status) << c.response;
        EXPECT_EQ(update.status_error, c.status_error) << c.response;
    }
}

// Known reasons are exchanged for a sentence that names the next step. Unknown ones are kept and
// get a capital letter and a full stop, as the one about enabling 2FA does; text that already has
// both is left alone, and empty text stays empty.
TEST(DescribeFailure, ServiceReasonsBecomeSentences) {
    struct Case {
        const wchar_t* error;
        const wchar_t* sentence;
    };
    const Case cases[] = {
        {L"invalid_code", L"The code is not correct. Check it and press Verify again."},
        {L"no_session", L"No test code is waiting for this user. Press Send test first."},
        {L"expired", L"The test code has expired. Press Send test for a new one."},
        {L"no_attempts", L"Too many wrong codes were typed. Press Send test for a new code."},
        {L"invalid_format", L"The code has the wrong form: type only its digits."},
        {L"user was not found; save its settings first", L"This user is not saved yet. Press Save settings first."},
        {L"enable 2FA only after verifying at least one user, or configure a default Telegram target",
         L"Enable 2FA only after verifying at least one user, or configure a default Telegram target."},
        {L"Administrator access was cancelled.", L"Administrator access was cancelled."},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_failure(c.error), c.sentence) << c.error;
}

TEST(Buttons, SendTestStopsAtARefusedRowOrAFailedSave) {
    // With nothing loaded, selected or typed, Send test has no login to work with. The row is
    // refused before any request, so the empty script is never used.
    ScriptedService refused;
    EditorState empty;
    ViewUpdate update;
    press_button(empty, kSendTestButton, refused.services(), update);
    EXPECT_EQ(update.status, L"Login is required for every row.");
    EXPECT_TRUE(refused.calls.empty());

    ScriptedService failing;
    failing.answer(true, kSavedOneUser);
    failing.answer(false, R"({"ok":false})", L"save failed");
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    state.fields.chat_id = L"6";
    ViewUpdate failed;
    press_button(state, kSendTestButton, failing.services(), failed);
    EXPECT_EQ(failed.status, L"Save failed.");
    EXPECT_TRUE(failed.status_error);
    // AdminGet and the refused AdminSave, and no third request: a code must not be sent for
    // settings the service did not store.
    EXPECT_EQ(failing.calls.size(), 2u);
}

TEST(Buttons, VerifyNeedsARowAndACode) {
    struct Case {
        int select;
        const wchar_t* code;
        const wchar_t* status;
    };
    // Each case lacks exactly one thing, so each message can be tied to its cause. A code made of
    // blanks only counts as none.
    const Case cases[] = {{-1, L"123456", L"Select and save a row first."},
                          {0, L"  ", L"Enter the verification code."}};
    for (const Case& c : cases) {
        ScriptedService service;
        EditorState state = loaded(parse(kOneUser));
        // The order matters: select_row clears the test code, so typing it first would make the
        // second case pass without its blanks ever being looked at.
        select_row(state, c.select);
        state.fields.test_code = c.code;
        ViewUpdate update;
        press_button(state, kVerifyButton, service.services(), update);
        EXPECT_EQ(update.status, c.status);
        EXPECT_TRUE(update.status_error);
        EXPECT_TRUE(service.calls.empty());
    }
}

// The blanks around a pasted code are taken off before it is sent. The answer names no method, so
// the status speaks of "the code" in general, and as the returned document does not have 2FA
// enabled, it adds that the verification will apply later.
TEST(Buttons, VerifySendsTheTrimmedCodeAndLoadsTheVerifiedDocument) {
    ScriptedService service;
    service.answer(true, R"({"ok":true,"config":{"per_user":{"1":{"id":1,"login":"alice","verified":true}}}})");
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    state.fields.test_code = L" 123456 ";
    ViewUpdate update;
    press_button(state, kVerifyButton, service.services(), update);
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].action, "AdminVerifyTestOtp");
    EXPECT_EQ(service.calls[0].login, L"alice");
    EXPECT_EQ(service.calls[0].code, L"123456");
    EXPECT_EQ(update.status,
              L"The code of alice was accepted and the user is now verified. It will apply once "
              L"\"2FA enabled\" is switched on and saved.");
    EXPECT_TRUE(state.rows[0].verified);
    // The verified document replaced the rows, and the user is selected again in the new ones.
    EXPECT_EQ(state.selected, 0);
}

// "telegram" and "totp" choose the wording for the code. Whether the sign-in is already active is
// taken from the document returned by the service, since the state was loaded from kOneUser, which
// has no enabled switch at all.
TEST(Buttons, VerifiedMessageNamesTheMethodAndSaysWhetherItApplies) {
    struct Case {
        const char* method;
        bool enabled;
        const wchar_t* status;
    };
    const Case cases[] = {
        {"telegram", true,
         L"The Telegram code of alice was accepted and the user is now verified. Two-factor sign-in is enabled for "
         L"this user."},
        {"totp", true,
         L"The authenticator code of alice was accepted and the user is now verified. Two-factor sign-in is "
         L"enabled for this user."},
        {"totp", false,
         L"The authenticator code of alice was accepted and the user is now verified. It will apply once "
         L"\"2FA enabled\" is switched on and saved."},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        // The answer is put together from the two values of the case; the booleans are written out
        // as words because JSON has no other form for them.
        service.answer(true, std::string(R"({"ok":true,"method":")") + c.method +
                                 R"(","config":{"global":{"enabled":)" + (c.enabled ? "true" : "false") +
                                 R"(},"per_user":{"1":{"id":1,"login":"alice","verified":true}}}})");
        EditorState state = loaded(parse(kOneUser));
        select_row(state, 0);
        state.fields.test_code = L"123456";
        ViewUpdate update;
        press_button(state, kVerifyButton, service.services(), update);
        EXPECT_EQ(update.status, c.status) << c.method;
    }
}

TEST(Buttons, DeleteNamesTheUserAndChangesNothingUnlessConfirmed) {
    // 0 is the first and only button of the question, the one that deletes. kCancelled has to
    // leave the rows and the status line untouched, which is why has_status is compared with the
    // answer.
    for (const int answer : {kCancelled, 0}) {
        ScriptedService service;
        service.question_answers = {answer};
        EditorState state = loaded(parse(kOneUser));
        select_row(state, 0);
        ViewUpdate update;
        press_button(state, kDeleteRowButton, service.services(), update);
        ASSERT_EQ(service.questions.size(), 1u);
        EXPECT_EQ(service.questions[0].instruction, L"Delete alice from the list?");
        // The ampersand marks the access key of a Windows button and is not shown as part of the
        // label. Naming the user on the button itself makes a wrong selection visible before the
        // click.
        EXPECT_EQ(service.questions[0].buttons, std::vector<std::wstring>{L"&Delete alice"});
        EXPECT_EQ(state.rows.size(), answer == 0 ? 0u : 1u);
        EXPECT_EQ(update.has_status, answer == 0);
        if (answer == 0) {
            EXPECT_EQ(update.status, L"Row deleted locally. Press Save settings to apply it.");
        }
        // Deleting changes only the list in the window. The service learns of it with the next
        // save, so no request is made even after the confirmation.
        EXPECT_TRUE(service.calls.empty());
    }
    ScriptedService none;
    EditorState state = loaded(parse(kOneUser));
    ViewUpdate update;
    press_button(state, kDeleteRowButton, none.services(), update);
    EXPECT_EQ(update.status, L"Select a row first.");
    EXPECT_TRUE(none.questions.empty());
}

// New row only drops the selection and empties the editor; no row is added to the list until
// Apply. The last line shows the other side of press_button's result: an id it does not handle
// gives false, so the caller knows that nothing was done.
TEST(Buttons, NewRowClearsTheEditor) {
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    ViewUpdate update;
    ScriptedService service;
    press_button(state, kNewRowButton, service.services(), update);
    EXPECT_EQ(state.selected, -1);
    EXPECT_EQ(state.fields.login, L"");
    EXPECT_EQ(update.status, L"Enter the user's settings, then press Apply.");
    EXPECT_FALSE(press_button(state, 118, service.services(), update));
}

TEST(Buttons, GenerateTotpFillsOnlyTheKeyField) {
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    ScriptedService service;
    ViewUpdate update;
    // The script sets no random source, so the key really is random here, and only its length and
    // the link made from it can be compared.
    press_button(state, kGenerateTotpButton, service.services(), update);
    EXPECT_EQ(state.fields.totp.size(), 32u);
    // The key sits in the editor only. The row keeps its old one until Apply, so a key generated
    // by mistake can still be dropped by selecting the row again.
    EXPECT_EQ(state.rows[0].totp_secret, L"");
    EXPECT_EQ(update.status,
              L"Key generated. Scan the QR code with the authenticator app on the user's phone, then press Send test, "
              L"type the app's current code and press Verify.");
    // The link holds the row's login and the new key, and the QR code is drawn from it. It is
    // cleared on the next selection, even of the same row, so that the code of one user is never
    // shown beside another.
    EXPECT_EQ(state.enrolment_uri, otpauth_uri(L"alice", state.fields.totp));
    select_row(state, 0);
    EXPECT_EQ(state.enrolment_uri, L"");  // another row: no QR code of this key any more

    EditorServices failing = service.services();
    // A random source that fails must not lead to a weak or empty key: the button reports an error
    // and leaves the text that was in the field.
    failing.random = [](unsigned char*, std::size_t) { return false; };
    ViewUpdate failed;
    state.fields.totp = L"kept";
    press_button(state, kGenerateTotpButton, failing, failed);
    EXPECT_EQ(failed.status, L"Cannot generate a TOTP secret.");
    EXPECT_TRUE(failed.status_error);
    EXPECT_EQ(state.fields.totp, L"kept");
}

// 32 characters of 5 bits each are 160 bits, or 20 random bytes, which divide evenly and need no
// padding. Two such keys being equal by chance is out of the question in practice, so the last
// check points to a source that repeats itself.
TEST(NewTotp, ThirtyTwoBase32CharactersThatDiffer) {
    const std::wstring first = new_totp();
    const std::wstring second = new_totp();
    for (const std::wstring& key : {first, second}) {
        ASSERT_EQ(key.size(), 32u);
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](wchar_t c) {
            return (c >= L'A' && c <= L'Z') || (c >= L'2' && c <= L'7');
        })) << std::string(key.begin(), key.end());
    }
    EXPECT_NE(first, second);
}

// Each character carries 5 bits, and the last group is filled up with zero bits. "f" is 01100110,
// which splits into 01100 and 11000, that is 12 and 24, or "M" and "Y". The usual "=" signs at the
// end are left out.
TEST(NewTotp, Base32OfKnownBytes) {
    struct Case {
        const char* bytes;
        const wchar_t* text;
    };
    // RFC 4648's vectors without padding.
    const Case cases[] = {{"", L""},
                          {"f", L"MY"},
                          {"fo", L"MZXQ"},
                          {"foo", L"MZXW6"},
                          {"foob", L"MZXW6YQ"},
                          {"fooba", L"MZXW6YTB"},
                          {"foobar", L"MZXW6YTBOI"}};
    for (const Case& c : cases) {
        // Goes through std::string for the length, so that the empty vector is passed as zero
        // bytes with a valid pointer.
        const std::string bytes = c.bytes;
        EXPECT_EQ(base32(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), c.text) << c.bytes;
    }
    unsigned char all_ones[20];
    std::fill(std::begin(all_ones), std::end(all_ones), 0xFF);
    EXPECT_EQ(new_totp([&](unsigned char* out, std::size_t size) {
                  // Copies as many bytes as it is asked for out of an array of 20, so new_totp may
                  // ask for no more than that. All bits are one, so each group of five is 31, the
                  // last character of the alphabet, which gives 32 times "7".
                  std::copy(all_ones, all_ones + size, out);
                  return true;
              }),
              std::wstring(32, L'7'));
}

// --- enrolment, pairing, unsaved changes ---

TEST(Enrolment, OtpauthLinkOfAKnownKey) {
    struct Case {
        const wchar_t* login;
        const wchar_t* uri;
    };
    // The login is turned into UTF-8 and percent-encoded byte by byte, so the accented e becomes
    // two escapes, %C3%A9. The characters &, ? and = have to be encoded, because a plain one would
    // end the label early and let the rest be read as parameters of the link.
    const Case cases[] = {
        {L"alice",
         L"otpauth://totp/KivRdp:alice?secret=JBFHX9CSUMMI2IFV&issuer=KivRdp&algorithm=SHA1&digits=6&period=30"},
        {L"CORP\\Jos\u00e9 M",
         L"otpauth://totp/KivRdp:CORP%5CJos%C3%A9%20M?secret=JBFHX9CSUMMI2IFV&issuer=KivRdp"
         L"&algorithm=SHA1&digits=6&period=30"},
        {L"a&b?c=d",
         L"otpauth://totp/KivRdp:a%26b%3Fc%3Dd?secret=JBFHX9CSUMMI2IFV&issuer=KivRdp&algorithm=SHA1"
         L"&digits=6&period=30"},
    };
    for (const Case& c : cases) EXPECT_EQ(otpauth_uri(c.login, L"JBFHX9CSUMMI2IFV"), c.uri);
    // Six digits whatever the Telegram code length.
    EditorState state = loaded(parse(R"({"global":{"otp_length":8},"per_user":{"1":{"id":1,"login":"alice"}}})"));
    select_row(state, 0);
    ViewUpdate update;
    // An EditorServices with nothing set is enough: generating a key asks the service for nothing
    // and brings its own random source.
    press_button(state, kGenerateTotpButton, EditorServices{}, update);
    EXPECT_NE(state.enrolment_uri.find(L"&digits=6&"), std::wstring::npos) << wide_to_utf8(state.enrolment_uri);
}

// Each of the eight characters uses the low five bits of one byte as an index into an alphabet
// that begins with A and ends with 9. Bytes 0 to 3 give ABCD and 31 down to 28 give 9876. With 32,
// 33 and 255 repeated, the indices are 0, 1, 31, 0, 1, 31, 0, 1, hence AB9A-B9AB.
TEST(Pairing, PhraseFromTheRandomBytes) {
    const auto bytes_of = [](std::vector<unsigned char> given) {
        // given is captured by value because the returned function is called after bytes_of has
        // ended. It starts again from the front when more bytes are wanted than were given, so
        // three bytes can fill all eight places.
        return [given](unsigned char* out, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) out[i] = given[i % given.size()];
            return true;
        };
    };
    EXPECT_EQ(pairing_phrase(bytes_of({0, 1, 2, 3, 31, 30, 29, 28})), L"KIV-ABCD-9876");
    EXPECT_EQ(pairing_phrase(bytes_of({32, 33, 255})), L"KIV-AB9A-B9AB");  // only the low five bits count
    // When the random source fails the phrase is empty, so the caller can stop instead of showing
    // a phrase that could be predicted.
    EXPECT_EQ(pairing_phrase([](unsigned char*, std::size_t) { return false; }), L"");
    const std::wstring first = pairing_phrase();
    EXPECT_EQ(first.size(), 13u);
    EXPECT_NE(first, pairing_phrase());
}

// The service is asked twice. The first request shows that the bot can be reached and may name it;
// then the person is shown the phrase and sends it; the second request finds the chat that sent
// it. The scripts below stop this sequence at each of its steps.
TEST(Pairing, FindChatSavesWhatItNeedsAsksAndFillsTheRightField) {
    constexpr char kNoChat[] = R"({"ok":false,"error":"no chat has sent the pairing phrase to the bot yet"})";
    constexpr char kNoChatNamed[] =
        R"({"ok":false,"error":"no chat has sent the pairing phrase to the bot yet","bot_username":"kiv_bot"})";
    const std::string stored = std::string(R"({"ok":true,"config":)") + kOneUser + "}";
    // The login decides the target: with one, the chat is for the row, and without one it is for
    // the default target. filled points at the field that must receive the chat; a supergroup goes
    // into the group field and a private chat into the user's.
    struct Case {
        const char* what;
        const wchar_t* login;  // the editor's login; empty: the default target
        const char* not_yet;   // the answer before the phrase is sent
        const char* answer;
        std::wstring FormFields::*filled;
        const wchar_t* bot;  // the bot the phrase is to go to, as the person is told
        const wchar_t* status;
    };
    const Case cases[] = {
        {"a private chat for the row", L"alice", kNoChat,
         R"({"ok":true,"chat_id":"100200300","chat_type":"private","name":"Alice Smith","username":"asmith"})",
         &FormFields::chat_id, L"",
         L"Found Alice Smith (@asmith), chat 100200300. Press Apply, then Save settings to keep it."},
        {"a group for the row, the bot named", L"alice", kNoChatNamed,
         R"({"ok":true,"chat_id":"-1001","chat_type":"supergroup","name":"Ops","bot_username":"kiv_bot"})",
         &FormFields::group_chat_id, L"kiv_bot",
         L"Found Ops through @kiv_bot, chat -1001. Press Apply, then Save settings to keep it."},
        // The default token was typed: the default target is saved, nothing else.
        {"the default target", L"", kNoChat, R"({"ok":true,"chat_id":"42","chat_type":"private","username":"bob"})",
         &FormFields::default_chat_id, L"",
         L"Saved the default Telegram target only; nothing else was saved. Found @bob, chat 42. Press Save "
         L"settings to keep it."},
    };
    for (const Case& c : cases) {
        const bool for_row = *c.login != L'\0';
        ScriptedService service;
        // For the default target the typed token has to be stored before the service can use it,
        // so a get and a save come before the two requests for the chat, and their answers have to
        // be queued first.
        if (!for_row) {
            service.answer(true, stored);
            service.answer(true, ScriptedService::kEcho);
        }
        service.answer(false, c.not_yet, L"no chat has sent the pairing phrase to the bot yet");
        service.answer(true, c.answer);
        EditorState state = loaded(parse(kOneUser));
        if (for_row) select_row(state, 0);
        state.fields.default_token = L"1:default";
        std::vector<std::wstring> shown;
        std::vector<std::wstring> bots;
        EditorServices services = service.services();
        // Keeps what the person is shown, so that it can be compared with what the service is
        // asked for. Returning true means that the phrase has been sent.
        services.confirm_pairing = [&](const std::wstring& phrase, const std::wstring& bot) {
            shown.push_back(phrase);
            bots.push_back(bot);
            return true;
        };
        ViewUpdate update;
        press_button(state, kFindChatButton, services, update);
        std::vector<std::string> actions;
        for (const Call& call : service.calls) actions.push_back(call.action);
        std::vector<std::string> expected = {"AdminFindChat", "AdminFindChat"};
        if (!for_row) expected.insert(expected.begin(), {"AdminGet", "AdminSave"});
        ASSERT_EQ(actions, expected) << c.what << ": " << wide_to_utf8(update.status);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(bots[0], c.bot) << c.what;
        // Looks at the last two calls, which are 0 and 1 for a row and 2 and 3 for the default
        // target. Both must carry the phrase the person saw; a new phrase for the second request
        // would never be found in the chat.
        for (std::size_t i = expected.size() - 2; i < expected.size(); ++i) {
            EXPECT_EQ(service.calls[i].login, c.login) << c.what;
            EXPECT_EQ(service.calls[i].code, shown[0]) << c.what;
        }
        if (!for_row) {
            const Json saved = Json::parse(service.calls[1].config);
            EXPECT_EQ(json_string(*saved.find("default_telegram"), "bot_token", ""), "1:default");
        }
        // The expected chat is read from the scripted answer, so the table does not have to repeat
        // it.
        EXPECT_EQ(state.fields.*c.filled, utf8_to_wide(json_string(Json::parse(c.answer), "chat_id", ""))) << c.what;
        EXPECT_EQ(update.status, c.status) << c.what;
    }

    // A bot the service cannot reach is reported before anyone is asked to send anything.
    ScriptedService unreachable;
    unreachable.answer(false, R"({"ok":false})", L"configure a Telegram bot token first");
    EditorState state = loaded(parse(kOneUser));
    select_row(state, 0);
    EditorServices services = unreachable.services();
    int asked = 0;
    // Counts how often it is asked and then agrees, so a question that comes too early shows up in
    // asked instead of quietly ending the action.
    services.confirm_pairing = [&](const std::wstring&, const std::wstring&) { return ++asked > 0; };
    state.fields.default_token = L"1:default";
    ViewUpdate update;
    press_button(state, kFindChatButton, services, update);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(update.status_error);
    EXPECT_EQ(update.status, L"Configure a Telegram bot token first.");

    // Cancelled at the phrase: Telegram is asked no further.
    ScriptedService cancelled;
    cancelled.answer(false, kNoChat, L"no chat has sent the pairing phrase to the bot yet");
    EditorState unchanged = loaded(parse(kOneUser));
    select_row(unchanged, 0);
    unchanged.fields.default_token = L"1:default";
    // The callbacks have to be taken again from the new script; the old ones would go on recording
    // into unreachable.
    services = cancelled.services();
    services.confirm_pairing = [](const std::wstring&, const std::wstring&) { return false; };
    ViewUpdate stopped;
    press_button(unchanged, kFindChatButton, services, stopped);
    // Only the first request was made. Cancelling ends the action there, and it is reported as an
    // ordinary message instead of being searched for in vain.
    EXPECT_EQ(cancelled.calls.size(), 1u);
    EXPECT_EQ(stopped.status, L"Finding the chat was cancelled.");

    // No bot token anywhere: nothing is saved or asked.
    ScriptedService none;
    EditorState bare = loaded(parse(kOneUser));
    select_row(bare, 0);
    ViewUpdate refused;
    // Neither the row nor the default target has a token here, which the editor can see for
    // itself, so it refuses without a request.
    press_button(bare, kFindChatButton, none.services(), refused);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_TRUE(refused.status_error);
}

// The comparison is between the document a save would write now and the one recorded at the load,
// so " 90" for 90 is no change, while text typed into the editor counts even before Apply. The
// test code is not part of the document and never counts.
TEST(UnsavedChanges, AnyEditSinceTheLoadCounts) {
    struct Case {
        const char* what;
        // A plain function pointer, so the edits must be lambdas that capture nothing; they work
        // only on the state they are given.
        void (*edit)(EditorState&);
        bool unsaved;
    };
    const Case cases[] = {
        {"nothing", [](EditorState&) {}, false},
        {"a row selected", [](EditorState& s) { select_row(s, 0); }, false},
        {"a switch", [](EditorState& s) { s.fields.enabled = true; }, true},
        {"a number", [](EditorState& s) { s.fields.ttl = L"120"; }, true},
        {"the same number with blanks", [](EditorState& s) { s.fields.ttl = L" 90"; }, false},
        {"the default token", [](EditorState& s) { s.fields.default_token = L"1:x"; }, true},
        {"the editor of a row",
         [](EditorState& s) {
             select_row(s, 0);
             s.fields.groups = L"admins";
         },
         true},
        {"a new row typed, not applied", [](EditorState& s) { s.fields.login = L"dave"; }, true},
        {"a row applied",
         [](EditorState& s) {
             select_row(s, 0);
             s.fields.chat_id = L"6";
             ViewUpdate u;
             apply_row(s, u);
         },
         true},
        {"a row deleted", [](EditorState& s) { s.rows.clear(); }, true},
        {"only a test code",
         [](EditorState& s) {
             select_row(s, 0);
             s.fields.test_code = L"123456";
         },
         false},
    };
    for (const Case& c : cases) {
        EditorState state = loaded(parse(kOneUser));
        c.edit(state);
        EXPECT_EQ(has_unsaved_changes(state), c.unsaved) << c.what;
    }
    // Without a loaded document there is nothing to compare with, and closing the window must not
    // raise a question about changes nobody made.
    EXPECT_FALSE(has_unsaved_changes(EditorState{}));  // nothing loaded yet
}

// Hundreds of imported users do not make a question taller than the screen.
TEST(UnsavedChanges, AQuestionNamesAFewAndCountsTheRest) {
    struct Case {
        std::size_t items;
        std::size_t bullets;
        const wchar_t* ends;
    };
    // kListedChanges is 12. Thirteen items are listed in full, because "and 1 more" would take up
    // the same line as the item itself. With 300 the first 12 are named and 300 - 12 = 288 are
    // counted, which makes 13 bullets again.
    const Case cases[] = {
        {0, 0, L""},
        {1, 1, L"\n\u2022 user-1"},
        {kListedChanges + 1, kListedChanges + 1, L"\u2022 user-13"},  // one more line is no saving
        {300, kListedChanges + 1, L"\n\u2022 user-12\n\u2022 and 288 more"},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> items;
        for (std::size_t i = 1; i <= c.items; ++i) items.push_back(L"user-" + std::to_wstring(i));
        const std::wstring text = bullet_list(items);
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), L'\u2022')), c.bullets) << c.items;
        const std::wstring ends = c.ends;
        // The size is compared first, because the subtraction would wrap round for a text shorter
        // than the expected ending.
        EXPECT_TRUE(text.size() >= ends.size() && text.compare(text.size() - ends.size(), ends.size(), ends) == 0)
            << c.items;
    }
}

// --- layout, start-up decisions ---

ControlRect place_of(const Layout& layout, int id) {
    for (const ControlRect& place : layout) {
        if (place.id == id) return place;
    }
    // An id that is not in the layout gives -1 throughout, which none of the comparisons below
    // accepts, so a missing control fails the check instead of reading past the end.
    return ControlRect{0, -1, -1, -1, -1};
}

// Edges that only touch do not count: a control from 0 to 10 and one that starts at 10 are
// neighbours, since 10 < 10 is false.
bool overlap(const ControlRect& a, const ControlRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(Layout, FitsWithoutOverlapAtTheCommonRemoteSizes) {
    const SIZE minimum = minimum_client_size();
    // 1024 x 768 at 100 % and 1366 x 768 at 125 % (in 96-DPI pixels), less frame and taskbar.
    EXPECT_LE(minimum.cx, 1008);
    EXPECT_LE(minimum.cy, 544);
    // The sizes are client areas in 96-DPI pixels. 1366 at 125 % is about 1093, and less the
    // window frame that leaves the 1085 used here. The minimum itself is included because it is
    // where the controls are closest together.
    for (const SIZE size : {minimum, SIZE{1008, 690}, SIZE{1085, 544}, SIZE{1600, 900}}) {
        const Layout layout = layout_controls(size.cx, size.cy);
        for (const ControlRect& place : layout) {
            EXPECT_GE(place.x, 0) << "id " << place.id;
            EXPECT_GE(place.y, 0) << "id " << place.id;
            EXPECT_GT(place.width, 0) << "id " << place.id;
            EXPECT_LE(place.x + place.width, size.cx) << "id " << place.id << " at width " << size.cx;
            EXPECT_LE(place.y + place.height, size.cy) << "id " << place.id << " at height " << size.cy;
            for (const ControlRect& other : layout) {
                // Compared by id, so that a control is not held against itself. Two places with
                // the same id would slip through here; EveryControlHasOnePlace catches those.
                if (other.id != place.id) EXPECT_FALSE(overlap(place, other)) << place.id << " and " << other.id;
            }
        }
        // Every control of a group lies inside its frame, below the caption.
        for (const Frame& frame : layout_frames(size.cx, size.cy)) {
            int inside = 0;
            for (const ControlRect& place : layout) {
                const bool in = place.x >= frame.place.left && place.x + place.width <= frame.place.right &&
                                place.y >= frame.place.top && place.y + place.height <= frame.place.bottom;
                // Only controls lying wholly within the frame belong to it. The count afterwards
                // makes sure that a frame around nothing is noticed, since the caption check would
                // otherwise pass without having compared anything.
                if (!in) continue;
                ++inside;
                EXPECT_GE(place.y, frame.place.top + 16)
                    << "id " << place.id << " under " << wide_to_utf8(frame.caption);
            }
            EXPECT_GT(inside, 0) << wide_to_utf8(frame.caption);
        }
    }
}

TEST(Layout, ReflowsAboveTheMinimumAndKeepsItBelow) {
    const SIZE minimum = minimum_client_size();
    const ControlRect list_small = place_of(layout_controls(minimum.cx, minimum.cy), kListId);
    const ControlRect list_large = place_of(layout_controls(1600, 900), kListId);
    // The list takes the whole of the extra space in both directions, pixel for pixel. If another
    // control grew in height as well, the two differences would no longer match.
    EXPECT_EQ(list_large.height - list_small.height, 900 - minimum.cy);
    EXPECT_EQ(list_large.width - list_small.width, 1600 - minimum.cx);
    // Control 108 only has to become wider; by how much is left to the layout.
    const ControlRect token_small = place_of(layout_controls(minimum.cx, minimum.cy), 108);
    const ControlRect token_large = place_of(layout_controls(1600, 900), 108);
    EXPECT_GT(token_large.width, token_small.width);
    // The status line keeps its distance from the bottom edge: at a height of 900 it starts at
    // 867.
    EXPECT_EQ(place_of(layout_controls(1600, 900), kStatusId).y, 900 - 33);
    // Smaller than the minimum: the minimum's layout, which the window scrolls.
    const Layout below = layout_controls(500, 300);
    const Layout at_minimum = layout_controls(minimum_client_size().cx, minimum_client_size().cy);
    // Compared place by place, which works because the layout lists its controls in the same order
    // at each size.
    for (std::size_t i = 0; i < below.size(); ++i) {
        EXPECT_EQ(below[i].x, at_minimum[i].x);
        EXPECT_EQ(below[i].y, at_minimum[i].y);
        EXPECT_EQ(below[i].width, at_minimum[i].width);
        EXPECT_EQ(below[i].height, at_minimum[i].height);
    }
}

// The places must follow the order of control_ids(), so the comparison comes before the sort. The
// sort is then needed because adjacent_find sees only equal neighbours.
TEST(Layout, EveryControlHasOnePlace) {
    const Layout layout = layout_controls(1250, 720);
    std::vector<int> ids;
    for (const ControlRect& place : layout) ids.push_back(place.id);
    EXPECT_EQ(ids, std::vector<int>(control_ids().begin(), control_ids().end()));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The result is value * dpi / 96, rounded to the nearest whole pixel with halves going up: 25 at
// 120 DPI is 31.25 and gives 31, 7 at 144 DPI is 10.5 and gives 11.
TEST(Layout, ScalesWithDpi) {
    struct Case {
        int value;
        UINT dpi;
        int scaled;
    };
    const Case cases[] = {{10, 96, 10}, {10, 144, 15}, {25, 120, 31}, {960, 192, 1920}, {7, 144, 11}};
    for (const Case& c : cases) EXPECT_EQ(scale(c.value, c.dpi), c.scaled) << c.value << "@" << c.dpi;
}

// An emptied field removes the server from the document, and a missing host or port is shown with
// its default. Text that cannot be read as host and port leaves the stored server as it was, so a
// typing mistake does not wipe it. Under policy the field shows the policy's server, and what is
// typed there is not saved.
TEST(BotApiServer, ReadWrittenAndLeftToGroupPolicy) {
    struct Case {
        const char* document;
        const char* managed;
        const wchar_t* shown;  // the field after loading
        const wchar_t* typed;  // then typed into it
        const char* saved;     // telegram_api of the built document; "" when absent
        bool refused;
    };
    const Case cases[] = {
        {R"({})", R"({})", L"", L"", "", false},
        {R"({})", R"({})", L"", L" bot-api.example.org:8081 ", R"({"host":"bot-api.example.org","port":8081})", false},
        {R"({"telegram_api":{"host":"old.example","port":443}})", R"({})", L"old.example:443", L"", "", false},
        {R"({"telegram_api":{"port":8443}})", R"({})", L"api.telegram.org:8443", L"api.telegram.org:8443",
         R"({"host":"api.telegram.org","port":8443})", false},
        {R"({"telegram_api":{"host":"old.example","port":443}})", R"({})", L"old.example:443", L"http://x:1",
         R"({"host":"old.example","port":443})", true},
        {R"({})", R"({})", L"", L"bot-api.example.org", "", true},
        {R"({})", R"({})", L"", L"bot-api.example.org:0", "", true},
        // Group Policy decides: its server is shown, the file keeps its own.
        {R"({"telegram_api":{"host":"file.example","port":443}})", R"({"telegram_api":{"host":"gpo.example"}})",
         L"gpo.example:443", L"typed.example:1", R"({"host":"file.example","port":443})", false},
    };
    for (const Case& c : cases) {
        EditorState state;
        // Has to be set before the load, because load_config decides at that moment whether the
        // field shows the policy's server or the file's.
        state.managed = parse(c.managed);
        ViewUpdate update;
        load_config(state, parse(c.document), update);
        EXPECT_EQ(state.fields.bot_api, c.shown) << c.document;
        state.fields.bot_api = c.typed;
        const Json built = build_config(state);
        const Json* server = built.find("telegram_api");
        EXPECT_EQ(server != nullptr ? server->dump() : "", c.saved) << c.document << " " << wide_to_utf8(c.typed);
        Json read;
        std::wstring problem;
        // read_bot_api returns true for text it accepts, hence the negation. An empty field is
        // accepted, as it means the default server. The problem text is looked at only after a
        // refusal.
        EXPECT_EQ(!read_bot_api(c.typed, read, problem), c.refused) << wide_to_utf8(c.typed);
        if (c.refused) EXPECT_NE(problem.find(L"a port from 1 to 65535"), std::wstring::npos);
    }
}

// A wanted colour is kept only if it stands out enough from the background. Both colours are dark,
// so they are kept on white and given up on black or dark grey. In high contrast mode the scheme's
// text colour is used even on white, where the green would be readable.
TEST(StatusColour, ReadableOnTheSchemeOrTheSchemesOwn) {
    struct Case {
        COLORREF wanted, background;
        bool high_contrast;
        bool kept;
    };
    const COLORREF kGreen = RGB(30, 90, 45);
    const COLORREF kRed = RGB(180, 30, 30);
    const Case cases[] = {
        {kGreen, RGB(255, 255, 255), false, true}, {kRed, RGB(255, 255, 255), false, true},
        {kGreen, RGB(0, 0, 0), false, false},  // 2.5:1 on black
        {kRed, RGB(32, 32, 32), false, false},     {kGreen, RGB(255, 255, 255), true, false},
    };
    // A colour that appears in none of the cases, so the result shows clearly whether the wanted
    // colour or the scheme's was chosen.
    const COLORREF kSchemeText = RGB(1, 2, 3);
    for (const Case& c : cases) {
        // The message prints COLORREF values in hexadecimal, where blue comes first and red last:
        // RGB(180, 30, 30) reads as 1e1eb4.
        EXPECT_EQ(readable_colour(c.wanted, c.background, kSchemeText, c.high_contrast),
                  c.kept ? c.wanted : kSchemeText)
            << std::hex << c.wanted << " on " << c.background;
    }
}

// The first argument says whether the process is elevated, the second whether it was started with
// the marker. A marked process that still lacks the rights refuses instead of starting itself
// again; without that, it would go on relaunching for as long as elevation fails to take effect.
TEST(StartUp, ElevationNeverLoops) {
    EXPECT_EQ(elevation_step(true, false), ElevationStep::proceed);
    EXPECT_EQ(elevation_step(true, true), ElevationStep::proceed);
    EXPECT_EQ(elevation_step(false, false), ElevationStep::relaunch);
    EXPECT_EQ(elevation_step(false, true), ElevationStep::refuse);
}

TEST(StartUp, MarkerArgumentIsFoundAsAWholeArgument) {
    struct Case {
        const wchar_t* command_line;
        bool marked;
    };
    // The marker has to be an argument of its own. "--elevatedx" is a different word, and the
    // quoted "--elevated " includes a blank and so is not equal either; a plain search for the
    // text would accept both. The quoted program path shows that blanks inside quotes do not split
    // an argument.
    const Case cases[] = {{L"", false},
                          {L"--elevated", true},
                          {L"\"C:\\Program Files\\KivRdp\\KivRdpAdmin.exe\" --elevated", true},
                          {L"\"C:\\Program Files\\KivRdp\\KivRdpAdmin.exe\"", false},
                          {L"x --elevatedx", false},
                          {L"x \"--elevated \"", false}};
    for (const Case& c : cases) EXPECT_EQ(started_elevated(c.command_line), c.marked) << c.command_line;
}

}  // namespace
}  // namespace admin
}  // namespace kiv
