// Users brought into the list from a CSV file as a spreadsheet saves it: a header line that
// names the columns (login, chat id, and the authenticator key if there is one), then one
// user a line. A file is taken whole or not at all: the first bad line refuses it with its
// number and what is wrong, so a list is never left half-imported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "directory_store.h"
#include "settings_model.h"

namespace kiv {
namespace admin {

// A file larger than this is refused unread: it is not a list of users.
inline constexpr std::size_t kMaxImportBytes = 32u * 1024u * 1024u;

// One user of the file. An empty chat id or key was not given: a new user goes without, a
// user already in the list keeps the one it has.
struct ImportedUser {
    std::size_t line = 0;  // where the user's line starts, counted from 1
    std::wstring login;
    std::wstring chat_id;
    std::wstring totp_secret;  // blanks removed, upper case
};

struct UserCsv {
    std::vector<ImportedUser> users;
    std::size_t bad_line = 0;  // 0 when every line was read
    std::wstring problem;      // what is wrong with that line, as a sentence
};

// Reads the whole file (UTF-8 with or without its byte-order mark; fields separated by
// commas, or by semicolons or tabs when the header is; quotes as spreadsheets write them).
// `computer` is this computer's name, by which .\name is the same account as COMPUTER\name.
UserCsv read_user_csv(std::string_view bytes, std::string_view computer);

struct ImportCounts {
    std::size_t added = 0;
    std::size_t updated = 0;  // their chat id or key changed, so they are unverified now
    std::size_t unchanged = 0;
};

// The users into the rows as changes not saved yet. A user whose account already has a row
// (by the rule Save refuses two rows for one account with) updates that row; every other
// user is added as a new row. Rows the file does not name are left as they are.
ImportCounts merge_imported_users(EditorState& state, const std::vector<ImportedUser>& users,
                                  std::string_view computer);

// In directory mode: the users into the directory's records, under the administrator's own
// identity. Every login is first found as a domain account and its record read; a login the
// directory does not know (a local account among them), two lines for one account or a record
// that cannot be changed refuses the file at that line, and nothing is written. Then each
// user is written as Apply writes one: a new record, or the account's record with the chat id
// and key the file gives (unverified when they change). A write the directory refuses stops
// the import there; the records written before it stay (the directory has no transaction).
struct DirectoryImport {
    ImportCounts counts;
    std::size_t bad_line = 0;
    std::wstring problem;  // empty when every user was written (or was unchanged)
    std::size_t written = 0;
};
DirectoryImport import_into_directory(DirectoryEditor& editor, const std::vector<ImportedUser>& users);
// What the status line says of a directory import of `file_name`.
void show_directory_import(const DirectoryImport& result, const std::wstring& file_name, ViewUpdate& update);

// The import as the window runs it on a file's contents: refused whole, with the line and a
// sentence on the status line, or merged, with the counts; `file_name` names the file there.
void import_users(EditorState& state, std::string_view bytes, const std::wstring& file_name, ViewUpdate& update);

}  // namespace admin
}  // namespace kiv
