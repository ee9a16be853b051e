/*
 * Turns the text of a CSV list into users and brings them into one of two places: the rows of the
 * settings editor or the records of the directory. Reading is all or nothing: the bytes are
 * checked as UTF-8, split into records, matched to the header's columns and validated, and the
 * first fault leaves one line number and one sentence instead of users. The merge into the editor
 * changes rows in memory only, so a save has to follow. The directory import looks up every user
 * before it writes the first record, and reports how far it came if a write fails. Both paths end
 * in a status text for the window.
 */
#include "user_import.h"

#include <algorithm>
#include <cwctype>
#include <unordered_map>
#include <utility>

#include "kiv/directory_record.h"
#include "kiv/identity.h"
#include "kiv/login_limit.h"
#include "kiv/policy_index.h"
#include "kiv/text.h"
#include "kiv/totp_key.h"

namespace kiv {
namespace admin {
namespace {

// A chat id is a number of at most this many digits (Telegram's ids fit in 52 bits).
constexpr std::size_t kMaxChatIdDigits = 20;
// A public channel's name after its "@": 5 to 32 letters, digits and underscores.
constexpr std::size_t kMinChannelName = 5;
constexpr std::size_t kMaxChannelName = 32;
// Characters Windows never allows in an account name.
constexpr char kForbiddenInLogin[] = "\"[]:;|=,+*?<>";

constexpr wchar_t kSaveAsUtf8[] = L"Save the file as \"CSV UTF-8\" and import it again.";

// The values serve as positions in the int index[3] arrays that read_header fills and read_user
// reads, so a further column needs those arrays enlarged too.
enum class Column { login, chat_id, key };
// The names a header may give each column, compared without letter case, blanks and
// punctuation: the window's own words and the document's.
struct ColumnName {
    const char* name;
    Column column;
};
// Each name has to be spelled the way column_key leaves a title, in lower case without blanks or
// punctuation, or it can't match: "Authenticator key (TOTP)" is looked up as
// "authenticatorkeytotp".
constexpr ColumnName kColumnNames[] = {
    {"login", Column::login},
    {"chatid", Column::chat_id},
    {"telegramchatid", Column::chat_id},
    {"userid", Column::chat_id},
    {"key", Column::key},
    {"authenticatorkey", Column::key},
    {"authenticatorkeytotp", Column::key},
    {"totp", Column::key},
    {"totpkey", Column::key},
    {"totpsecret", Column::key},
};
constexpr wchar_t kColumnsAre[] =
    L"The columns are login, chat id and, for users with an authenticator app, authenticator key.";

// One line of the list as read_record leaves it, quotes removed and values trimmed. The reader
// reuses a single Record for the whole file, so its content lasts until the next read.
struct Record {
    std::size_t line = 0;  // where it starts
    std::vector<std::string> fields;
};

struct Refusal {
    std::size_t line = 0;
    std::wstring text;
};

std::wstring line_text(std::size_t line) { return L"Line " + std::to_wstring(line); }

// One record from `at` on: its fields, with `at` and `line` moved past its end of line.
// Quotes as spreadsheets write them: a quoted field may hold separators, line breaks and
// quotes (written twice).
bool read_record(std::string_view text, char separator, std::size_t& at, std::size_t& line, Record& record,
                 Refusal& refusal) {
    // Taken before any field is read, because a quoted value with line breaks moves `line` on
    // while the record is still reported by its first line.
    record.line = line;
    record.fields.clear();
    // A tab counts as a blank only when it is not the separator. Otherwise the empty values of a
    // tab-separated line would be skipped as padding and the later values would move into the
    // wrong columns.
    const auto blank = [separator](char c) { return (c == ' ' || c == '\t') && c != separator; };
    const auto ends_field = [&](std::size_t i) {
        return i >= text.size() || text[i] == separator || text[i] == '\r' || text[i] == '\n';
    };
    // Each turn reads one field. A separator always leads to another turn, so "bob," gives two
    // fields, the second empty, even at the end of the text.
    for (;;) {
        std::string field;
        // Looks past leading blanks without moving `at`, so that a quote after them still opens a
        // quoted value. An unquoted value is read from `at`, and its blanks go with the trim
        // below.
        std::size_t first = at;
        while (first < text.size() && blank(text[first])) ++first;
        if (first < text.size() && text[first] == '"') {
            // The unclosed quote is reported where it opened. By the time the end of the text is
            // reached, `line` may have run through the rest of the file.
            const std::size_t opened = line;
            at = first + 1;
            for (;;) {
                if (at >= text.size()) {
                    refusal = {opened, line_text(opened) + L": A quoted value begins here and has no closing quote."};
                    return false;
                }
                const char c = text[at++];
                if (c == '"') {
                    // Two quotes in a row stand for one and the value goes on; a single one closes
                    // it. So "a ""b"" c" in quotes is read as a "b" c.
                    if (at < text.size() && text[at] == '"') {
                        field.push_back('"');
                        ++at;
                        continue;
                    }
                    break;
                }
                if (c == '\n') ++line;
                field.push_back(c);
            }
            while (at < text.size() && blank(text[at])) ++at;
            if (!ends_field(at)) {
                refusal = {line, line_text(line) +
                                     L": Text follows the closing quote of a value. A quote inside a quoted value is "
                                     L"written twice (\"\")."};
                return false;
            }
        } else {
            while (!ends_field(at)) field.push_back(text[at++]);
        }
        // Quoted values pass through the trim as well, so quotes don't preserve blanks at the ends
        // of a value.
        record.fields.push_back(trim_ascii(field));
        if (at < text.size() && text[at] == separator) {
            ++at;
            continue;
        }
        // CR, LF and the pair CRLF each end one record and count as one line. At the end of the
        // text neither is there, and the record is complete all the same.
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
        ++line;
        return true;
    }
}

// The header's separator: the first comma, semicolon or tab outside quotes on its line (a
// spreadsheet set to a language that writes decimal commas separates with semicolons).
char separator_of(std::string_view text) {
    // A quote written twice flips this twice and so changes nothing. Separators and line breaks
    // inside a quoted title are passed over.
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '\n' || c == '\r') break;
        if (c == ',' || c == ';' || c == '\t') return c;
    }
    return ',';
}

std::wstring separator_name(char separator) {
    return separator == ';' ? L"semicolon" : separator == '\t' ? L"tab" : L"comma";
}

// The first line whose bytes are not UTF-8 text (0 when every line is).
std::size_t first_line_not_utf8(std::string_view text) {
    std::size_t line = 1;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        // An empty conversion of a piece that is not empty is taken as the sign of invalid bytes.
        // Zero bytes are looked for separately, since they are valid UTF-8 but not text. Blank
        // lines pass.
        if (piece.find('\0') != std::string_view::npos || (!piece.empty() && utf8_to_wide(piece).empty())) return line;
        ++line;
        // After the last line this steps past text.size(), which ends the loop; a final line break
        // only adds one empty piece, and that passes.
        start = end + 1;
    }
    return 0;
}

// Reduces a title to what kColumnNames is compared with: "Chat ID" becomes "chatid". Bytes from
// 0x80 up are kept, so a title with letters outside ASCII can't shrink to a known name by losing
// them.
std::string column_key(std::string_view title) {
    std::string key;
    for (char c : title) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80) key.push_back(c);
    }
    return key;
}

// Where each column is, from the header; false with the refusal when the header is not one.
bool read_header(const Record& header, int (&index)[3], Refusal& refusal) {
    for (int& i : index) i = -1;
    const std::wstring line = line_text(header.line);
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        const std::string& title = header.fields[i];
        // A column without a title is allowed and ignored, but it still counts towards the number
        // of values a line may have.
        if (title.empty()) continue;
        const std::string key = column_key(title);
        const ColumnName* known = nullptr;
        for (const ColumnName& name : kColumnNames) {
            if (key == name.name) known = &name;
        }
        if (known == nullptr) {
            refusal = {header.line, line + L" names the column \"" + utf8_to_wide(title) +
                                        L"\", which the import does not know. " + kColumnsAre};
            return false;
        }
        // A reference into `index`: -1 means the column has not been seen. A second title for the
        // same column is refused even if worded differently, as with "key" and "totp", and the
        // message quotes the first as the file writes it.
        int& slot = index[static_cast<int>(known->column)];
        if (slot >= 0) {
            refusal = {header.line, line + L" names the " +
                                        utf8_to_wide(header.fields[static_cast<std::size_t>(slot)]) +
                                        L" column twice."};
            return false;
        }
        slot = static_cast<int>(i);
    }
    // Only login and chat id have to be in the header. Without a key column its index stays -1,
    // and read_user then takes every key as blank.
    for (const auto& [column, name] : {std::pair<Column, const wchar_t*>{Column::login, L"login"},
                                       std::pair<Column, const wchar_t*>{Column::chat_id, L"chat id"}}) {
        if (index[static_cast<int>(column)] >= 0) continue;
        refusal = {header.line, line + L" is to be the header that names the columns, and it has no " + name +
                                    L" column. " + kColumnsAre};
        return false;
    }
    return true;
}

// What is wrong with a login as an account name; empty when nothing is.
std::wstring login_problem(const std::string& login) {
    // The checks run from the plainest fault to the least specific, so the message names the exact
    // cause where there is one. The length is measured in UTF-8 bytes, not characters.
    if (login.empty()) return L"The login is empty.";
    if (login.size() > kMaxLoginBytes) {
        return L"The login is longer than " + std::to_wstring(kMaxLoginBytes) + L" bytes.";
    }
    const std::wstring shown = L"The login \"" + utf8_to_wide(login) + L"\"";
    for (char c : login) {
        // The cast matters where char is signed: without it, the bytes of letters outside ASCII
        // would be negative and pass for control characters. This message leaves out the login,
        // whose line break would split the status text.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return L"The login holds a control character (a line break or a tab, for example).";
        }
        if (std::string_view(kForbiddenInLogin).find(c) != std::string_view::npos) {
            return shown + L" holds " +
                   (c == '"' ? L"a quote" : L"\"" + std::wstring(1, static_cast<wchar_t>(c)) + L"\"") +
                   L", which Windows does not allow in an account name.";
        }
    }
    std::size_t separators = 0;
    std::size_t separator = std::string::npos;
    for (std::size_t i = 0; i < login.size(); ++i) {
        if (login[i] != '\\' && login[i] != '/') continue;
        ++separators;
        separator = i;
    }
    // Both slashes count, so "A\B/bob" is refused as well as "A\B\bob".
    if (separators > 1) return shown + L" has more than one \"\\\". Write it as DOMAIN\\name.";
    const std::string name = separator == std::string::npos ? login : login.substr(separator + 1);
    const std::size_t at = name.find('@');
    // The account part may hold one "@" with text on both sides. This turns away "\bob", "KIV\",
    // "@kiv", "bob@" and "a@b@c". Without an "@", `at` is npos and at + 1 wraps to 0, which
    // differs from the size of a name that is not empty.
    const bool named = separator != 0 && !name.empty() && at != 0 && at + 1 != name.size() &&
                       (at == std::string::npos || name.find('@', at + 1) == std::string::npos);
    if (!named || normalize_identity(login).empty()) {
        return shown + L" does not name an account. Write it as DOMAIN\\name, name@domain or name.";
    }
    return {};
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// What is wrong with a chat id (not empty); empty when nothing is.
std::wstring chat_id_problem(const std::string& chat) {
    // Reading chat[0] relies on the caller passing a text that is not empty. The minus sign of a
    // group is set aside and does not count towards the digit limit; a number of zeros only is
    // refused.
    const std::string_view digits = chat[0] == '-' ? std::string_view(chat).substr(1) : std::string_view(chat);
    if (all_digits(digits) && digits.size() <= kMaxChatIdDigits && digits.find_first_not_of('0') != std::string::npos) {
        return {};
    }
    // The limits apply to the name without its "@": "@kiv_ops" is 8 characters long and counts as
    // 7.
    if (chat[0] == '@' && chat.size() - 1 >= kMinChannelName && chat.size() - 1 <= kMaxChannelName) {
        bool word = true;
        for (char c : chat.substr(1)) {
            word = word && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        }
        if (word) return {};
    }
    const std::wstring shown = L"The chat id \"" + utf8_to_wide(chat) + L"\"";
    // A spreadsheet shows a long number in its general format as 1.00123E+12 and saves it so.
    if (chat.find_first_of("Ee") != std::string::npos && chat.find_first_of(".,") != std::string::npos &&
        chat.find_first_of("0123456789") != std::string::npos) {
        // The condition takes a comma as well as a point, since a spreadsheet with decimal commas
        // writes 1,00123E+12. The lost digits can't be recovered from the file, so the line is
        // refused rather than converted.
        return shown +
               L" was shortened by the spreadsheet. Format the chat id column as text, type the ids again and save "
               L"the file again.";
    }
    return shown +
           L" is not a Telegram chat id: a chat id is a number (a group's begins with \"-\"), or @name for a public "
           L"channel.";
}

// Drops white space and raises ASCII letters to upper case, so that two spellings of one key
// compare equal: "abcd efgh" and "ABCDEFGH". Other characters stay as they are; validity is
// checked by totp_key_fault.
std::wstring canonical_key(const std::wstring& key) {
    std::wstring canonical;
    for (wchar_t c : key) {
        if (std::iswspace(c)) continue;
        canonical.push_back(c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c);
    }
    return canonical;
}

// The account a login names, as a key two rows of one account share; empty for none.
std::string account_key(std::string_view login, std::string_view computer) {
    // The leading "=" or "~" keeps exact and bare names apart in a map, so an exact name can't
    // match a bare one that happens to have the same text.
    const RowAccount account = row_account(login, computer);
    if (!account.exact.empty()) return "=" + account.exact;
    if (!account.bare.empty()) return "~" + account.bare;
    return {};
}

std::wstring capitalised(std::wstring text) {
    if (!text.empty()) text[0] = static_cast<wchar_t>(std::towupper(text[0]));
    return text;
}

// One user from a record; false with the refusal when the line is not one.
bool read_user(const Record& record, const int (&index)[3], std::size_t columns, char separator, ImportedUser& user,
               Refusal& refusal) {
    const auto field = [&](Column column) {
        // A column missing from the header and a line that ends before the column both give an
        // empty text, so trailing values may be left out.
        const int i = index[static_cast<int>(column)];
        return i >= 0 && static_cast<std::size_t>(i) < record.fields.size() ? record.fields[static_cast<std::size_t>(i)]
                                                                            : std::string();
    };
    const std::wstring line = line_text(record.line);
    // Surplus values are refused only when one holds something; spreadsheets may pad lines with
    // empty ones. Under a header of 3 columns, a line of 4 values usually has an unquoted
    // separator inside a value, and taking it would shift the columns after it.
    for (std::size_t i = columns; i < record.fields.size(); ++i) {
        if (record.fields[i].empty()) continue;
        refusal = {record.line, line + L" has " + std::to_wstring(record.fields.size()) + L" values, and the header " +
                                    std::to_wstring(columns) + L" columns. A value with a " +
                                    separator_name(separator) + L" in it needs quotes around it."};
        return false;
    }
    const std::string login = field(Column::login);
    if (const std::wstring problem = login_problem(login); !problem.empty()) {
        refusal = {record.line, line + L": " + problem};
        return false;
    }
    user.line = record.line;
    user.login = utf8_to_wide(login);
    // The login goes into messages only from here on, after login_problem has accepted it.
    const std::wstring about = line + L" (" + user.login + L"): ";
    const std::string chat = field(Column::chat_id);
    if (!chat.empty()) {
        if (const std::wstring problem = chat_id_problem(chat); !problem.empty()) {
            refusal = {record.line, about + problem};
            return false;
        }
    }
    user.chat_id = utf8_to_wide(chat);
    const std::wstring key = utf8_to_wide(field(Column::key));
    if (!key.empty()) {
        // Never the key's characters: the position of a wrong one only.
        if (const std::wstring problem = totp_key_fault(key); !problem.empty()) {
            refusal = {record.line, about + problem};
            return false;
        }
    }
    // The key is stored in the same form that merge_imported_users compares with, so importing a
    // list twice does not count as a change.
    user.totp_secret = canonical_key(key);
    // At least one of the two is needed: a user with neither would add nothing to a row or record.
    if (user.chat_id.empty() && user.totp_secret.empty()) {
        refusal = {record.line, about + L"There is neither a chat id nor an authenticator key."};
        return false;
    }
    return true;
}

}  // namespace

UserCsv read_user_csv(std::string_view bytes, std::string_view computer) {
    UserCsv csv;
    // Empties the users gathered so far, so a result with a problem holds none, and callers need
    // to test `problem` only.
    const auto refuse = [&csv](const Refusal& refusal) {
        csv.users.clear();
        csv.bad_line = refusal.line;
        csv.problem = refusal.text;
        return csv;
    };
    if (bytes.size() > kMaxImportBytes) {
        return refuse({0, L"The file is larger than " + std::to_wstring(kMaxImportBytes / (1024 * 1024)) +
                              L" MiB; it is not a list of users."});
    }
    if (bytes.size() >= 2 &&
        ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff'))) {
        return refuse({0, std::wstring(L"The file is UTF-16 text. ") + kSaveAsUtf8});
    }
    std::string_view text = bytes;
    // If the UTF-8 byte order mark stayed, column_key would keep its bytes as part of the first
    // title, and "login" would not be recognised.
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    if (const std::size_t line = first_line_not_utf8(text); line != 0) {
        return refuse({line, line_text(line) + L" is not UTF-8 text. " + kSaveAsUtf8});
    }
    const char separator = separator_of(text);
    std::size_t at = 0;
    std::size_t line = 1;
    Record record;
    Refusal refusal;
    const auto blank_record = [&record] {
        for (const std::string& field : record.fields) {
            if (!field.empty()) return false;
        }
        return true;
    };
    // The header is the first line that is not blank.
    bool have_header = false;
    while (at < text.size() && !have_header) {
        if (!read_record(text, separator, at, line, record, refusal)) return refuse(refusal);
        have_header = !blank_record();
    }
    if (!have_header) return refuse({0, L"The file is empty."});
    int index[3];
    if (!read_header(record, index, refusal)) return refuse(refusal);
    // Kept now because `record` is overwritten by the next read.
    const std::size_t columns = record.fields.size();

    std::unordered_map<std::string, std::pair<std::size_t, std::wstring>> accounts;  // first line, login
    while (at < text.size()) {
        if (!read_record(text, separator, at, line, record, refusal)) return refuse(refusal);
        if (blank_record()) continue;
        ImportedUser user;
        if (!read_user(record, index, columns, separator, user, refusal)) return refuse(refusal);
        const std::string key = account_key(wide_to_utf8(user.login), computer);
        // emplace leaves an earlier entry in place, so on a repeat `earlier` still holds the first
        // line and login for the message. The file is refused rather than letting one of the two
        // lines win.
        const auto [earlier, fresh] = accounts.emplace(key, std::make_pair(user.line, user.login));
        if (!fresh) {
            const std::string refused =
                same_account_refusal(wide_to_utf8(earlier->second.second), wide_to_utf8(user.login));
            return refuse({user.line, line_text(user.line) + L": " + capitalised(utf8_to_wide(refused)) +
                                          L" (the first of them is on line " + std::to_wstring(earlier->second.first) +
                                          L")."});
        }
        csv.users.push_back(std::move(user));
    }
    if (csv.users.empty()) return refuse({0, L"The file holds no users, only its header."});
    return csv;
}

// Pairs users with rows by account rather than by the text of the login. A matched row keeps its
// login, groups and other members, and rows the file doesn't mention are left alone.
ImportCounts merge_imported_users(EditorState& state, const std::vector<ImportedUser>& users,
                                  std::string_view computer) {
    ImportCounts counts;
    std::unordered_map<std::string, std::size_t> rows;
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        const std::string key = account_key(wide_to_utf8(state.rows[i].login), computer);
        // Rows whose login names no account are left out, so no imported user can match them.
        if (!key.empty()) rows.emplace(key, i);  // the first row of an account, as a save pairs them
    }
    for (const ImportedUser& user : users) {
        const std::string key = account_key(wide_to_utf8(user.login), computer);
        const auto found = rows.find(key);
        if (found == rows.end()) {
            UserRow row;
            row.login = user.login;
            row.chat_id = user.chat_id;
            row.totp_secret = user.totp_secret;
            // The size before push_back is the index the new row gets. Indexes are stored rather
            // than pointers because push_back may move the rows.
            rows.emplace(key, state.rows.size());
            state.rows.push_back(std::move(row));
            ++counts.added;
            continue;
        }
        UserRow& row = state.rows[found->second];
        bool changed = false;
        // A blank value in the file means "leave as it is", not "clear". The row's own text is
        // trimmed first, so stray blanks in it don't count as a change and cost the user the
        // verification.
        if (!user.chat_id.empty() && user.chat_id != trim_wide(row.chat_id)) {
            row.chat_id = user.chat_id;
            changed = true;
        }
        if (!user.totp_secret.empty() && user.totp_secret != canonical_key(row.totp_secret)) {
            row.totp_secret = user.totp_secret;
            changed = true;
        }
        // As any change of a user's target or key: it counts only once it is verified again.
        if (changed) row.verified = false;
        ++(changed ? counts.updated : counts.unchanged);
    }
    return counts;
}

// Works in two passes: the first resolves and checks every user and builds the new rows, the
// second writes. A fault in the first pass leaves the directory untouched; a failure in the second
// leaves the records already written in place.
DirectoryImport import_into_directory(DirectoryEditor& editor, const std::vector<ImportedUser>& users) {
    DirectoryImport result;
    struct Planned {
        const ImportedUser* user = nullptr;
        DirectoryAccount account;
        bool exists = false;
        DirectoryEntry entry;
        Json row;
    };
    // Fills the shared result and returns a copy of it. The first pass returns that copy at once,
    // while the write loop ignores it and extends `result` itself.
    const auto refuse = [&result](const ImportedUser& user, const std::wstring& text) {
        result.bad_line = user.line;
        result.problem = line_text(user.line) + L" (" + user.login + L"): " + text;
        return result;
    };
    // The directory's sentences name the account first ("KIVTEST\\bob: ..."); the line does here.
    const auto reason = [](const std::wstring& name, const std::string& error) {
        std::string why = error;
        const std::string named = wide_to_utf8(name) + ": ";
        if (why.rfind(named, 0) == 0) why.erase(0, named.size());
        std::wstring text = capitalised(utf8_to_wide(why));
        if (!text.empty() && text.back() != L'.') text.push_back(L'.');
        return text;
    };
    std::vector<Planned> plan;
    plan.reserve(users.size());
    // Keyed by the account's SID, so two spellings that resolve to one account are caught here
    // even where their texts gave no sign of it.
    std::unordered_map<std::string, std::size_t> by_sid;
    for (const ImportedUser& user : users) {
        Planned planned;
        planned.user = &user;
        std::string error;
        // DOMAIN/name is DOMAIN\name to every reader of a row; the directory's search knows only "\".
        std::wstring typed = user.login;
        std::replace(typed.begin(), typed.end(), L'/', L'\\');
        if (!editor.find_user(typed, planned.account, error)) return refuse(user, reason(typed, error));
        // plan.size() is the index this user will have: each path from here to the push_back
        // either reaches it or returns.
        const auto [earlier, fresh] = by_sid.emplace(planned.account.sid, plan.size());
        if (!fresh) {
            const Planned& first = plan[earlier->second];
            const std::string refused = same_account_refusal(wide_to_utf8(first.user->login), wide_to_utf8(user.login));
            return refuse(user, capitalised(utf8_to_wide(refused)) + L" (the first of them is on line " +
                                    std::to_wstring(first.user->line) + L").");
        }
        if (!editor.entry_of(planned.account, planned.entry, planned.exists, error)) {
            return refuse(user, reason(planned.account.login, error));
        }
        if (planned.exists && !planned.entry.problem.empty()) {
            return refuse(user, L"The directory's record of this account cannot be used (" +
                                    utf8_to_wide(planned.entry.problem) +
                                    L"); delete it in the list or mend it, then import again.");
        }
        // Starts from the methods already in the record, so a blank value in the file keeps what
        // is stored there. A new account starts from an empty object.
        Json row = planned.exists ? record_methods(planned.entry.row) : record_methods(Json::object());
        if (!user.chat_id.empty()) row["user_id"] = wide_to_utf8(user.chat_id);
        if (!user.totp_secret.empty()) row["totp_secret"] = wide_to_utf8(user.totp_secret);
        planned.row = std::move(row);
        plan.push_back(std::move(planned));
    }
    // Every line is good: only now is anything written.
    for (Planned& planned : plan) {
        const ImportedUser& user = *planned.user;
        std::string error;
        bool written = false;
        if (!planned.exists) {
            DirectoryEntry added;
            written = editor.add(planned.account, planned.row, added, error);
            if (written) ++result.counts.added;
        } else if (record_methods(planned.entry.row).dump() == record_methods(planned.row).dump()) {
            // An equal record is not written at all, and it counts as unchanged but not in
            // `written`.
            ++result.counts.unchanged;
            continue;
        } else {
            // Hands the entry's revoked flag on as it stands, so the import itself asks for no
            // change to it.
            written = editor.edit(planned.entry, planned.row, planned.entry.revoked, error);
            if (written) ++result.counts.updated;
        }
        if (!written) {
            refuse(user, reason(planned.account.login, error));
            // Added to the sentence refuse has just stored. If the third of five writes fails, it
            // says that 2 of the 5 users were written. Unchanged users before the failure are not
            // in the first number.
            result.problem += L" " + std::to_wstring(result.written) + L" of the " + std::to_wstring(plan.size()) +
                              L" users were written before it; the rest were not.";
            return result;
        }
        ++result.written;
    }
    return result;
}

void show_directory_import(const DirectoryImport& result, const std::wstring& file_name, ViewUpdate& update) {
    // A problem with nothing written reads "Nothing was imported", while one after some writes
    // reads "stopped", so the administrator knows whether records have changed.
    if (!result.problem.empty()) {
        const std::wstring lead =
            result.written == 0 ? L"Nothing was imported into the directory from " : L"The import from ";
        update.set_status(lead + file_name + (result.written == 0 ? L". " : L" stopped. ") + result.problem, true);
        return;
    }
    std::wstring text = L"Imported into the directory from " + file_name + L": " +
                        std::to_wstring(result.counts.added) + L" added, " + std::to_wstring(result.counts.updated) +
                        L" updated";
    if (result.counts.updated > 0) text += L" (unverified until verified again)";
    text += L", " + std::to_wstring(result.counts.unchanged) + L" unchanged. The records are written.";
    update.set_status(text, false);
}

void import_users(EditorState& state, std::string_view bytes, const std::wstring& file_name, ViewUpdate& update) {
    // The same computer name goes to the reading and to the merge, so both judge by the same rule
    // whether two logins are one account.
    const std::string computer = computer_name();
    const UserCsv csv = read_user_csv(bytes, computer);
    if (!csv.problem.empty()) {
        update.set_status(L"Nothing was imported from " + file_name + L". " + csv.problem, true);
        return;
    }
    const ImportCounts counts = merge_imported_users(state, csv.users, computer);
    // Set even when each user turned out unchanged; the list is simply filled again.
    update.rows_changed = true;
    if (valid_row(state, state.selected)) {
        // The user being edited may be one the file changed: the editor shows its new values.
        select_row(state, state.selected);
        // The merge only appends rows and doesn't reorder them, so `selected` still names the same
        // user. The list is refilled, which is why the item has to be selected again.
        update.editor_cleared = false;
        update.select_item = state.selected;
    }
    std::wstring text = L"Imported from " + file_name + L": " + std::to_wstring(counts.added) + L" added, " +
                        std::to_wstring(counts.updated) + L" updated";
    if (counts.updated > 0) text += L" (unverified until verified again)";
    // Nothing has been saved at this point, and the text says so. verified_count brings its own
    // leading blank, so none is added here.
    text += L", " + std::to_wstring(counts.unchanged) +
            L" unchanged. Press Save settings to keep them, or Reload to drop them." + verified_count(state);
    update.set_status(text, false);
}

}  // namespace admin
}  // namespace kiv
