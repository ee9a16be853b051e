// The settings editor behind the window: the rows and field texts the controls show, the
// document they are loaded from and built into (settings_model.cpp), and the actions of
// the buttons (editor_actions.cpp). No window code here; the window copies its controls
// into EditorState before an action and shows what the ViewUpdate says afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "question.h"

namespace kiv {
namespace admin {

struct DirectoryView;

struct UserRow {
    int id = 0;
    std::wstring login;
    std::wstring groups;  // group names separated by commas
    std::wstring bot_token;
    std::wstring chat_id;
    std::wstring group_chat_id;
    std::wstring totp_secret;
    bool verified = false;
    // The "per_user" key the row was loaded from (empty for a new row): a row whose id
    // has to change on saving still keeps the other members of its own entry.
    std::string source_key;
    // What the State column says instead of verified or not (a directory record revoked or
    // unusable); empty for a row of the file.
    std::wstring state_note;
};

// What the controls hold: check states and texts as typed.
struct FormFields {
    bool enabled = false;
    bool admin_2fa = false;
    bool require_all = false;
    bool fail_closed = true;
    // global.require_for is "remote": the console session is not asked.
    bool remote_only = false;
    // global.offline_totp: the logon tile checks authenticator codes itself while the service
    // is stopped (on unless the document says false).
    bool offline_totp = true;
    // rules.exempt_users and rules.exempt_groups, separated by commas.
    std::wstring exempt_users;
    std::wstring exempt_groups;
    std::wstring length = L"6";
    std::wstring ttl = L"90";
    std::wstring attempts = L"5";
    std::wstring cooldown = L"30";
    std::wstring default_token;
    std::wstring default_chat_id;
    std::wstring default_group_chat_id;
    // telegram_api as "host:port"; blank for the public Bot API.
    std::wstring bot_api;
    // The row editor, in UserRow order, and the test-code field.
    std::wstring login;
    std::wstring groups;
    std::wstring token;
    std::wstring chat_id;
    std::wstring group_chat_id;
    std::wstring totp;
    std::wstring test_code;
};

struct EditorState {
    FormFields fields;
    std::vector<UserRow> rows;     // in display order
    Json config = Json::object();  // the last document loaded from the service
    // The settings Group Policy sets ("managed" of the service's answer, shaped like the
    // document): shown with the policy's value, read-only, and saved with the file's own.
    Json managed = Json::object();
    std::string session;  // the administrator session token
    int selected = -1;    // the row being edited, -1 for none
    // The document the controls and rows built into right after the last load: what
    // "unsaved changes" are measured against.
    std::string baseline;
    // The key whose QR code is shown (generated, or asked for with Show QR): it stays on
    // screen through Apply and Save for as long as the editor holds that key, so the
    // phone can still scan it after the row is saved for Send test.
    std::wstring qr_key;
    // The enrolment link of that key for the user being edited, for the QR code and
    // "Copy link"; empty when no QR code is to be shown.
    std::wstring enrolment_uri;
    // Set while the window edits the directory's records (directory_view.h): the rows are
    // then the records listed so far, and the file's own rows stay as loaded.
    std::shared_ptr<DirectoryView> directory;
};

// What the window has to show after an action.
struct ViewUpdate {
    bool rows_changed = false;    // refill the list from rows
    bool editor_cleared = false;  // no list item selected, focus to the login field
    int select_item = -1;         // select and focus this list item
    bool has_status = false;
    std::wstring status;
    bool status_error = false;
    int focus_id = 0;  // give the keyboard focus to this control (0: leave it)

    void set_status(std::wstring text, bool error) {
        has_status = true;
        status = std::move(text);
        status_error = error;
    }
};

using ServiceCall = std::function<bool(const char* action, const Json* config, const std::wstring& login,
                                       const std::wstring& code, Json& response, std::wstring& error)>;

struct EditorServices {
    ServiceCall call;                                         // a call with the session
    std::function<bool(unsigned char*, std::size_t)> random;  // empty: the system's generator
    // Shows the pairing phrase (and the bot's username when the service named it) and
    // waits until the person has sent it to the bot; false when the administrator gave up.
    std::function<bool(const std::wstring& phrase, const std::wstring& bot)> confirm_pairing;
    // A question with buttons of its own; the index of the button, or kCancelled.
    std::function<int(const Question& question)> ask;
    // Runs a directory call (which blocks) on a worker while the window stays responsive;
    // empty: on the caller's thread.
    std::function<bool(const std::function<bool()>& call)> off_thread;
    // Asks for the CSV file of users to import; false when the administrator cancelled.
    std::function<bool(std::wstring& path)> choose_import_file;
};

// Button identifiers (the window's control ids).
enum ButtonId : int {
    kNewRowButton = 119,
    kApplyRowButton = 120,
    kDeleteRowButton = 121,
    kGenerateTotpButton = 122,
    kSaveButton = 123,
    kReloadButton = 124,
    kSendTestButton = 125,
    kVerifyButton = 126,
    kFindChatButton = 131,
    kShowQrButton = 138,
    kImportHostButton = 147,  // directory mode: this computer's own rows into records
    kImportButton = 145,
};

// Control ids of the fields an action may send the focus to.
enum FieldId : int {
    kLengthField = 104,
    kTtlField = 105,
    kAttemptsField = 106,
    kCooldownField = 107,
    kExemptUsersField = 135,
    kExemptGroupsField = 136,
    kBotApiField = 139,
    kLoginField = 112,
    kTestCodeField = 118,
};

// Authenticator codes always have this many digits, whatever the Telegram code length.
inline constexpr int kAuthenticatorDigits = 6;
inline constexpr int kAuthenticatorPeriodSec = 30;
inline constexpr wchar_t kEnrolmentIssuer[] = L"KivRdp";

// The otpauth:// link an authenticator app enrols from (issuer KivRdp, label
// "KivRdp:<login>", SHA1, 6 digits, 30 s); login and secret percent-encoded.
std::wstring otpauth_uri(const std::wstring& login, const std::wstring& secret);

// A one-time phrase for pairing a Telegram chat: "KIV-" and two groups of four letters
// and digits that are hard to mistake for one another; empty when the random source failed.
std::wstring pairing_phrase(const std::function<bool(unsigned char*, std::size_t)>& random = {});

// A failure text of the service or the pipe as a sentence for the status line. The
// answer, when given, may carry Telegram's own reason for a refused test message.
std::wstring describe_failure(const std::wstring& error, const Json* answer = nullptr);

// The editor's fields differ from the selected row (or, with no row selected, hold a
// login for a new one).
bool editor_pending(const EditorState& state);

// What Save would change, in the window's words: the global settings by their labels,
// users by login ("bob (new)", "carol (deleted)"). The part named by `except` (a user's
// "per_user" key, or kDefaultTarget) is left out.
inline constexpr char kDefaultTarget[] = "default_telegram";
std::vector<std::wstring> unsaved_changes(const EditorState& state, const std::string& except = "");

// The texts as the lines of a list, one bullet each: at most kListedChanges of them, then
// "and N more".
inline constexpr std::size_t kListedChanges = 12;
std::wstring bullet_list(const std::vector<std::wstring>& items);

// The window holds changes that Save would write: the global fields, the rows or the
// row editor differ from what was loaded.
bool has_unsaved_changes(const EditorState& state);

// The text as std::stoi reads it in base 10 (leading blanks and a sign accepted, stops at
// the first non-digit), or the fallback when there are no digits or it does not fit.
int int_value(const std::wstring& text, int fallback);

// A secret as the list shows it: a bot token's public bot id, then bullets and, for a long
// secret, its last four characters, so rows can be told apart without disclosing it.
std::wstring masked_secret(const std::wstring& secret);

// " 2 of 3 users verified.", for the end of a status message; empty without users.
std::wstring verified_count(const EditorState& state);

// Texts of one row for the list's seven columns (secrets masked): Login, State, ID,
// Groups, Telegram token, Chat id, Authenticator key.
std::vector<std::wstring> row_columns(const UserRow& row);

// The index names one of the rows.
bool valid_row(const EditorState& state, int index);

// The row of this login, or -1.
int row_of(const EditorState& state, const std::wstring& login);

// The object member of that name, or an empty object.
const Json& object_or_empty(const Json& object, const char* name);

// What is wrong with a key typed into the form; empty when it can verify or is blank.
std::wstring totp_key_fault(const std::wstring& key);

void load_config(EditorState& state, const Json& document, ViewUpdate& update);
Json build_config(EditorState& state);
// Whether Group Policy sets global.<key>.
bool is_managed(const EditorState& state, const char* key);
// Whether Group Policy names the Bot API server (host or port).
bool bot_api_managed(const EditorState& state);
// The server the field names ("host:port"), or the reason it is refused, with the service's
// own rule; blank text names the public Bot API.
bool read_bot_api(const std::wstring& text, Json& server, std::wstring& problem);
// Whether Group Policy sets the global switch behind this box.
bool is_managed(const EditorState& state, bool FormFields::*field);
// "Set by Group Policy (read-only): Fail closed, ..." or empty when policy sets none.
std::wstring managed_note(const EditorState& state);
bool apply_row(EditorState& state, ViewUpdate& update);
void clear_editor(EditorState& state, ViewUpdate& update);
// The QR code follows the editor: shown while it holds qr_key, dropped once the key differs.
void show_enrolment(EditorState& state);
// The list reported the item as selected.
void select_row(EditorState& state, int index);
// After the stored document came back: the row of this login is selected again (none when
// the login is empty or gone), so that the next step (Verify after Send test) finds it.
void reselect(EditorState& state, const std::wstring& login, ViewUpdate& update);
void reload(EditorState& state, const EditorServices& services, ViewUpdate& update);
bool save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update);

// 32 base32 characters from 20 random bytes; empty when the random source failed.
std::wstring new_totp(const std::function<bool(unsigned char*, std::size_t)>& random = {});
std::wstring base32(const unsigned char* bytes, std::size_t size);

// Send test's answer as the status line says it, Telegram's own reason for a refusal included.
std::wstring test_sent_message(const Json& response);
// The code typed into the test-code field; false, with the status asking for it, when blank.
bool typed_test_code(const EditorState& state, std::wstring& code, ViewUpdate& update);

// Finds the chat that sends a pairing phrase to the bot the service names for `login` (empty:
// the default target) and puts it into the matching chat field; the status begins with
// `saved` and says which button (`keep`) keeps the chat.
void pair_chat(EditorState& state, const EditorServices& services, const std::wstring& login, const std::wstring& saved,
               const wchar_t* keep, ViewUpdate& update);

// The CSV file the administrator chose, read whole; false (with the reason on the status line,
// or nothing when the choice was cancelled) when the list cannot take an import now.
bool chosen_import_file(EditorState& state, const EditorServices& services, std::string& bytes, std::wstring& file_name,
                        ViewUpdate& update);

// The action of a button; false when the id is not a button's.
bool press_button(EditorState& state, int id, const EditorServices& services, ViewUpdate& update);

// A button's action, as the file list's and the directory's tables name them.
struct ButtonAction {
    int id;
    void (*run)(EditorState&, const EditorServices&, ViewUpdate&);
};
// Runs the row of `actions` that names `id`; false when no row does.
template <std::size_t N>
bool run_button(const ButtonAction (&actions)[N], int id, EditorState& state, const EditorServices& services,
                ViewUpdate& update) {
    for (const ButtonAction& action : actions) {
        if (action.id != id) continue;
        action.run(state, services, update);
        return true;
    }
    return false;
}

}  // namespace admin
}  // namespace kiv
