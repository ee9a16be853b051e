// The administrator window's side of the service pipe: one call, the interactive
// sign-in that yields a session token, the call that renews it, and elevation.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "json.h"
#include "kiv/pipe_client.h"
#include "kiv/protocol.h"
#include "kiv/scoped_override.h"
#include "question.h"

namespace kiv {
namespace admin {

inline constexpr wchar_t kTitle[] = L"KIV-RDP - 2FA settings";
inline constexpr wchar_t kCredentialTarget[] = L"KIV-RDP administrator";
// The relaunched elevated copy carries this argument, so that it never relaunches again.
inline constexpr wchar_t kElevatedMarker[] = L"--elevated";
inline constexpr std::size_t kSessionTokenBytes = 64;
inline constexpr ULONG kLoginUnits = 514;
inline constexpr ULONG kPasswordUnits = 257;

// The service's own answers that steer the sign-in flows.
inline constexpr const char* kWrongCredentials = protocol::kWrongAdminCredentials;
inline constexpr const char* kSessionRequired = protocol::kSessionRequired;
// How every failure to reach the service begins (the Windows error follows).
inline constexpr wchar_t kCannotReach[] = L"Cannot reach KivRdpAuthService: ";

// The text of a Windows error code.
std::wstring error_text(DWORD code);

// That text with the code's number, for a message's details: "Access is denied. (Windows error 5)".
std::wstring windows_error(DWORD code);

// One request and one answer line. True only when the answer is an object whose "ok"
// is true; the parsed answer is handed back whatever it says. Empty login, code,
// password and session are left out of the request.
bool admin_call(const char* action, const Json* config, const std::wstring& login, const std::wstring& code,
                const std::wstring& password, const std::string& session, Json& response, std::wstring& error);

// The Windows credential dialog. True when a non-empty login (trimmed) and a non-empty
// password (as typed) were entered; the dialog's buffers are wiped before return.
bool prompt_credentials(HWND owner, const std::wstring& caption, const std::wstring& message, std::wstring& login,
                        std::wstring& password, std::wstring& error);

// The first-launch dialog's fields, by control id.
inline constexpr int kSetupLoginField = 201;
inline constexpr int kSetupPasswordField = 202;
inline constexpr int kSetupConfirmField = 203;

// What keeps a first-launch entry from being sent, as a sentence, and the field to mend;
// an empty text when there is nothing.
struct SetupProblem {
    std::wstring text;
    int field = 0;
};
SetupProblem new_credentials_problem(const std::wstring& login, const std::wstring& password,
                                     const std::wstring& confirmation);

// The sign-in: first-launch setup with confirmation, or authentication with the offer to
// reset forgotten credentials. On failure the token is left as it was.
bool start_admin_session(HWND owner, std::string& session, std::wstring& error);

// Runs one exchange on the pipe and returns its result: the window runs it on another
// thread and keeps its messages flowing meanwhile. Empty: on the calling thread.
using PipeCallRunner = std::function<bool(const std::function<bool()>& exchange)>;

// A call with the held session token; signs in again (owner as the dialogs' owner) when
// the service no longer accepts the token, at most once. The exchanges go through the
// runner; the sign-in dialogs stay on the calling thread.
bool active_admin_call(std::string& session, HWND owner, const char* action, const Json* config,
                       const std::wstring& login, const std::wstring& code, Json& response, std::wstring& error,
                       const PipeCallRunner& runner = {});

// The running token is an enabled member of the local Administrators group.
bool is_administrator();

// Starts an elevated copy of this program with kElevatedMarker; true when it was started.
bool elevate();

// What start-up does about elevation.
enum class ElevationStep { proceed, relaunch, refuse };
ElevationStep elevation_step(bool administrator, bool started_elevated);

// The dialogs of the sign-in, replaceable by tests.
struct AdminDialogs {
    // Stands in for CredUIPromptForCredentialsW: fills the login and password buffers
    // (their sizes in UTF-16 units) and returns its result code.
    std::function<DWORD(HWND owner, const std::wstring& caption, const std::wstring& message, wchar_t* login,
                        ULONG login_units, wchar_t* password, ULONG password_units)>
        credentials;
    // Stands in for MessageBoxW with the caption kTitle.
    std::function<int(HWND owner, const std::wstring& text, UINT type)> message_box;
    // Stands in for the first-launch dialog: returns only with an entry that
    // new_credentials_problem accepts (ERROR_SUCCESS), or with the reason it ended.
    std::function<DWORD(HWND owner, const std::wstring& caption, const std::wstring& rule, std::wstring& login,
                        std::wstring& password)>
        new_credentials;
    // Stands in for the task dialog of ask().
    std::function<int(HWND owner, const Question& question)> question;
    // Stands in for the file dialog of choose_import_file(): the path chosen, or false.
    std::function<bool(HWND owner, std::wstring& path)> import_file;
};

class TestOnlyScopedAdminDialogs : public ScopedOverride<std::shared_ptr<const AdminDialogs>> {
public:
    explicit TestOnlyScopedAdminDialogs(AdminDialogs dialogs);
};

// The pipe and its limits, replaceable by tests (another pipe name, a shorter time limit).
class TestOnlyScopedAdminPipe : public ScopedOverride<std::shared_ptr<const PipeClientOptions>> {
public:
    explicit TestOnlyScopedAdminPipe(PipeClientOptions options);
};

// The message boxes of the program, through the dialogs above.
int show_message(HWND owner, const std::wstring& text, UINT type);

// The file dialog that picks a CSV file of users to import; false when it was cancelled.
bool choose_import_file(HWND owner, std::wstring& path);

// A task dialog with the question's buttons and Cancel (Escape cancels too); the index of
// the button pressed, or kCancelled.
int ask(HWND owner, const Question& question);

}  // namespace admin
}  // namespace kiv
