#include "admin_client.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <wincred.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "kiv/config_limit.h"
#include "kiv/secret.h"
#include "kiv/text.h"

namespace kiv {
namespace admin {
namespace {

constexpr DWORD kCredentialFlags =
    CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_ALWAYS_SHOW_UI | CREDUI_FLAGS_DO_NOT_PERSIST;
constexpr DWORD kModulePathUnits = 32768;
constexpr int kFirstQuestionButton = 1000;

constexpr wchar_t kCannotSend[] = L"Cannot send request: ";
constexpr wchar_t kCannotRead[] = L"Cannot read response: ";
constexpr wchar_t kInvalidData[] = L"KivRdpAuthService returned invalid data.";
constexpr wchar_t kRejected[] = L"The service rejected this request.";
constexpr wchar_t kAccessCancelled[] = L"Administrator access was cancelled.";
constexpr wchar_t kCannotReadCredentials[] = L"Cannot read administrator credentials: ";
constexpr wchar_t kCredentialsRequired[] = L"Login and password are required.";
constexpr wchar_t kMismatch[] = L"The two login/password entries do not match. Try again.";
constexpr wchar_t kInvalidSession[] = L"The service returned an invalid administrator session.";
constexpr wchar_t kResetInvalidSession[] = L"The service reset access but returned an invalid session.";
constexpr wchar_t kNotRenewed[] = L"Administrator session could not be renewed.";
constexpr wchar_t kResetQuestion[] =
    L"The saved administrator credentials were rejected.\n\nReset administrator login/password now? This requires "
    L"local Administrator rights. Users, Telegram settings, authenticator keys and 2FA policy will be "
    L"preserved.";
constexpr wchar_t kConfirmCaption[] = L"KIV-RDP - confirm administrator access";
constexpr wchar_t kSetupRule[] =
    L"Choose the login and password that protect these settings. The password needs at least 8 characters; type "
    L"it twice, so that a typing slip cannot lock you out.";
// The service's limit, in bytes of UTF-8.
constexpr std::size_t kMinPasswordBytes = 8;

// The two ways in, chosen by whether administrator access is configured.
struct SignInKind {
    const wchar_t* caption;
    const wchar_t* message;
    const char* action;
};
constexpr SignInKind kSignIn = {L"KIV-RDP administrator access", L"Enter the administrator login and password.",
                                protocol::kAdminAuthenticate};
constexpr SignInKind kFirstLaunch = {L"KIV-RDP - create administrator access",
                                     L"First launch: enter the new administrator login and password.",
                                     protocol::kAdminSetup};
constexpr SignInKind kReset = {L"KIV-RDP - reset administrator access",
                               L"Enter the new administrator login and password.", protocol::kAdminReset};

std::shared_ptr<const AdminDialogs>& dialogs_slot() {
    static std::shared_ptr<const AdminDialogs> slot;
    return slot;
}
std::shared_ptr<const PipeClientOptions>& pipe_slot() {
    static std::shared_ptr<const PipeClientOptions> slot;
    return slot;
}

PipeClientOptions pipe_options() { return pipe_slot() ? *pipe_slot() : PipeClientOptions{}; }

// One login and password typed into the dialog; the password never outlives it.
struct Entry {
    std::wstring login;
    std::wstring password;
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { clear_secret(password); }
    bool same_as(const Entry& other) const { return login == other.login && password == other.password; }
};

bool prompt(HWND owner, const SignInKind& kind, Entry& entry, std::wstring& error) {
    return prompt_credentials(owner, kind.caption, kind.message, entry.login, entry.password, error);
}

// A first entry and its confirmation; false with the dialog's error when either was not
// given, true with `matched` telling whether the two agree (the warning already shown).
bool prompt_twice(HWND owner, const SignInKind& kind, const wchar_t* confirm_message, Entry& first, bool& matched,
                  std::wstring& error) {
    if (!prompt(owner, kind, first, error)) return false;
    Entry second;
    const SignInKind confirm = {kConfirmCaption, confirm_message, kind.action};
    if (!prompt(owner, confirm, second, error)) {
        clear_secret(first.password);
        return false;
    }
    matched = first.same_as(second);
    if (!matched) {
        clear_secret(first.password);
        show_message(owner, kMismatch, MB_ICONWARNING);
    }
    return true;
}

// --- first launch: one dialog for the login, the password and its confirmation ---

constexpr int kSetupRuleId = 200;
constexpr int kSetupLoginId = kSetupLoginField;
constexpr int kSetupPasswordId = kSetupPasswordField;
constexpr int kSetupConfirmId = kSetupConfirmField;
constexpr int kSetupProblemId = 204;

// An in-memory dialog template, items appended in tab order.
class DialogTemplate {
public:
    DialogTemplate(const std::wstring& caption, short width, short height) {
        DLGTEMPLATE head{};
        head.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        head.cx = width;
        head.cy = height;
        append(&head, sizeof head);
        word(0);  // no menu
        word(0);  // the standard class
        text(caption);
        word(8);
        text(L"MS Shell Dlg");
    }
    void item(const wchar_t* window_class, const std::wstring& caption, int id, DWORD style, short x, short y,
              short width, short height) {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
        DLGITEMTEMPLATE entry{};
        entry.style = style | WS_CHILD | WS_VISIBLE;
        entry.x = x;
        entry.y = y;
        entry.cx = width;
        entry.cy = height;
        entry.id = static_cast<WORD>(id);
        append(&entry, sizeof entry);
        text(window_class);
        text(caption);
        word(0);  // no creation data
        auto* head = reinterpret_cast<DLGTEMPLATE*>(bytes_.data());
        ++head->cdit;
    }
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

private:
    void append(const void* data, std::size_t size) {
        const auto* first = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), first, first + size);
    }
    void word(WORD value) { append(&value, sizeof value); }
    void text(const std::wstring& value) { append(value.c_str(), (value.size() + 1) * sizeof(wchar_t)); }
    std::vector<unsigned char> bytes_;
};

struct SetupDialog {
    std::wstring login;
    std::wstring password;
};

std::wstring item_text(HWND dialog, int id) {
    HWND item = ::GetDlgItem(dialog, id);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(item)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(item, &text[0], static_cast<int>(text.size()))));
    return text;
}

INT_PTR CALLBACK setup_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        for (const int id : {kSetupPasswordId, kSetupConfirmId}) {
            ::SendDlgItemMessageW(dialog, id, EM_LIMITTEXT, kPasswordUnits - 1, 0);
        }
        ::SendDlgItemMessageW(dialog, kSetupLoginId, EM_LIMITTEXT, kLoginUnits - 1, 0);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    auto* entry = reinterpret_cast<SetupDialog*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    if (LOWORD(wparam) == IDCANCEL) {
        ::EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    if (LOWORD(wparam) != IDOK || entry == nullptr) return FALSE;
    std::wstring login = trim_wide(item_text(dialog, kSetupLoginId));
    std::wstring password = item_text(dialog, kSetupPasswordId);
    std::wstring confirmation = item_text(dialog, kSetupConfirmId);
    const SetupProblem problem = new_credentials_problem(login, password, confirmation);
    clear_secret(confirmation);
    if (!problem.text.empty()) {
        clear_secret(password);
        ::SetDlgItemTextW(dialog, kSetupProblemId, problem.text.c_str());
        HWND field = ::GetDlgItem(dialog, problem.field);
        ::SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(field), TRUE);
        return TRUE;
    }
    entry->login = std::move(login);
    entry->password = std::move(password);
    // The edit controls' own copies go before the dialog does.
    for (const int id : {kSetupPasswordId, kSetupConfirmId}) ::SetDlgItemTextW(dialog, id, L"");
    ::EndDialog(dialog, IDOK);
    return TRUE;
}

DWORD run_setup_dialog(HWND owner, const std::wstring& caption, std::wstring& login, std::wstring& password) {
    DialogTemplate dialog(caption, 260, 150);
    dialog.item(L"STATIC", kSetupRule, kSetupRuleId, SS_LEFT, 7, 7, 246, 34);
    dialog.item(L"STATIC", L"&Login", -1, SS_LEFT, 7, 46, 80, 8);
    dialog.item(L"EDIT", L"", kSetupLoginId, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 90, 44, 163, 12);
    dialog.item(L"STATIC", L"&Password", -1, SS_LEFT, 7, 64, 80, 8);
    dialog.item(L"EDIT", L"", kSetupPasswordId, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, 90, 62, 163, 12);
    dialog.item(L"STATIC", L"&Confirm password", -1, SS_LEFT, 7, 82, 80, 8);
    dialog.item(L"EDIT", L"", kSetupConfirmId, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, 90, 80, 163, 12);
    dialog.item(L"STATIC", L"", kSetupProblemId, SS_LEFT | SS_NOPREFIX, 7, 98, 246, 24);
    dialog.item(L"BUTTON", L"Create", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 146, 128, 50, 14);
    dialog.item(L"BUTTON", L"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 128, 50, 14);
    SetupDialog entry;
    const INT_PTR result = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), dialog.get(), owner,
                                                     setup_dialog_proc, reinterpret_cast<LPARAM>(&entry));
    if (result == -1) return ::GetLastError();
    if (result != IDOK) return ERROR_CANCELLED;
    login = std::move(entry.login);
    clear_secret(password);
    password = std::move(entry.password);
    return ERROR_SUCCESS;
}

// The first-launch entry, from the dialog (or its stand-in); false with the error when it
// was not given.
bool prompt_new(HWND owner, const SignInKind& kind, Entry& entry, std::wstring& error) {
    const std::shared_ptr<const AdminDialogs> dialogs = dialogs_slot();
    const DWORD result = dialogs && dialogs->new_credentials
                             ? dialogs->new_credentials(owner, kind.caption, kSetupRule, entry.login, entry.password)
                             : run_setup_dialog(owner, kind.caption, entry.login, entry.password);
    if (result == ERROR_SUCCESS) {
        entry.login = trim_wide(entry.login);
        return true;
    }
    clear_secret(entry.password);
    error = result == ERROR_CANCELLED ? std::wstring(kAccessCancelled) : kCannotReadCredentials + windows_error(result);
    return false;
}

bool take_session(const Json& response, std::string& session) {
    std::string token = json_string(response, "admin_session", "");
    if (token.size() != kSessionTokenBytes) return false;
    session = std::move(token);
    return true;
}

bool configured(const Json& status) {
    const Json* member = status.find("configured");
    return member != nullptr && member->is_bool() && member->bool_value;
}

// Sends the entry's credentials with the action and wipes the password after the call.
bool send_credentials(const char* action, Entry& entry, Json& response, std::wstring& error) {
    const bool ok = admin_call(action, nullptr, entry.login, L"", entry.password, "", response, error);
    clear_secret(entry.password);
    return ok;
}

void wipe_member(Json& request, const char* key) {
    auto found = request.object_value.find(key);
    if (found != request.object_value.end()) clear_secret(found->second.string_value);
}

// One run of the sign-in from the status check. `restart` is set when a first launch
// finds that access has meanwhile been configured.
bool sign_in_once(HWND owner, std::string& session, std::wstring& error, bool& restart) {
    restart = false;
    Json status;
    if (!admin_call(protocol::kAdminAuthStatus, nullptr, L"", L"", L"", "", status, error)) return false;
    const bool is_configured = configured(status);
    const SignInKind& kind = is_configured ? kSignIn : kFirstLaunch;

    for (;;) {
        Entry entry;
        if (is_configured) {
            if (!prompt(owner, kind, entry, error)) return false;
        } else if (!prompt_new(owner, kind, entry, error)) {
            return false;
        }

        Json response;
        std::wstring failure;
        if (send_credentials(kind.action, entry, response, failure)) {
            if (take_session(response, session)) return true;
            failure = kInvalidSession;
        }

        if (!is_configured) {
            show_message(owner, failure, MB_ICONERROR);
            Json again;
            if (!admin_call(protocol::kAdminAuthStatus, nullptr, L"", L"", L"", "", again, error)) return false;
            if (configured(again)) {
                restart = true;
                return false;
            }
            continue;
        }

        if (failure == utf8_to_wide(kWrongCredentials) &&
            show_message(owner, kResetQuestion, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES) {
            Entry fresh;
            bool matched = false;
            if (!prompt_twice(owner, kReset, L"Enter the same new login and password again.", fresh, matched, error)) {
                return false;
            }
            if (!matched) continue;
            Json reset;
            if (send_credentials(kReset.action, fresh, reset, failure)) {
                if (take_session(reset, session)) return true;
                failure = kResetInvalidSession;
            }
        }
        show_message(owner, failure, MB_ICONERROR);
    }
}

}  // namespace

std::wstring error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    UniqueLocal owned(buffer);
    if (length > 0 && buffer != nullptr) {
        std::wstring text = trim_wide(std::wstring_view(buffer, length));
        if (!text.empty()) return text;
    }
    return L"Windows error " + std::to_wstring(code);
}

SetupProblem new_credentials_problem(const std::wstring& login, const std::wstring& password,
                                     const std::wstring& confirmation) {
    if (trim_wide(login).empty()) return {L"Type the administrator login.", kSetupLoginField};
    std::string bytes = wide_to_utf8(password);
    const std::size_t size = bytes.size();
    clear_secret(bytes);
    if (size < kMinPasswordBytes) {
        return {L"The password is too short: it needs at least 8 characters.", kSetupPasswordField};
    }
    if (password != confirmation) {
        return {L"The two passwords differ. Type the same password in both fields.", kSetupConfirmField};
    }
    return {};
}

std::wstring windows_error(DWORD code) {
    const std::wstring text = error_text(code);
    const std::wstring number = std::to_wstring(code);
    if (text == L"Windows error " + number) return text;
    return text + L" (Windows error " + number + L")";
}

bool admin_call(const char* action, const Json* config, const std::wstring& login, const std::wstring& code,
                const std::wstring& password, const std::string& session, Json& response, std::wstring& error) {
    protocol::AdminFields fields;
    fields.username = wide_to_utf8(login);
    fields.code = wide_to_utf8(code);
    fields.password = wide_to_utf8(password);
    fields.admin_session = session;
    fields.config = config;
    Json request = protocol::admin_request(action, fields);
    clear_secret(fields.password);

    // Room for the whole text up front, so that growing it leaves no copies of the
    // password behind in freed memory.
    std::string text;
    text.reserve(4096 + 6 * (password.size() * 3 + login.size() * 3 + code.size() * 3 + session.size()));
    request.dump_into(text);
    wipe_member(request, "password");
    if (text.size() > kMaxConfigBytes) {
        // The service drops a request it cannot hold, and a document this large could never
        // be stored: the administrator is told how many users fit instead of a broken pipe.
        const std::size_t request_bytes = text.size();
        clear_secret(text);
        const Json* rows = config != nullptr ? config->find("per_user") : nullptr;
        const std::size_t users = rows != nullptr && rows->is_object() ? rows->object_value.size() : 0;
        error = L"Cannot save configuration: " +
                utf8_to_wide(config_too_large_text(sealed_config_estimate(request_bytes), users));
        return false;
    }
    const PipeExchangeResult answer = pipe_exchange(text, pipe_options());
    clear_secret(text);

    switch (answer.failure) {
        case PipeFailure::none:
            break;
        case PipeFailure::connect:
        case PipeFailure::server_check:
            error = kCannotReach + windows_error(answer.error);
            return false;
        case PipeFailure::write:
            error = kCannotSend + windows_error(answer.error);
            return false;
        case PipeFailure::read:
        case PipeFailure::time_limit:
            error = kCannotRead + windows_error(answer.error);
            return false;
        case PipeFailure::too_long:
            error = kInvalidData;
            return false;
    }

    try {
        response = Json::parse(answer.line);
    } catch (const std::exception&) {
        error = kInvalidData;
        return false;
    }
    const Json* ok = response.find("ok");
    if (ok != nullptr && ok->is_bool() && ok->bool_value) return true;
    error = utf8_to_wide(json_string(response, "error", ""));
    if (error.empty()) error = kRejected;
    return false;
}

bool prompt_credentials(HWND owner, const std::wstring& caption, const std::wstring& message, std::wstring& login,
                        std::wstring& password, std::wstring& error) {
    wchar_t login_buffer[kLoginUnits] = {};
    wchar_t password_buffer[kPasswordUnits] = {};
    DWORD result = ERROR_SUCCESS;
    const std::shared_ptr<const AdminDialogs> dialogs = dialogs_slot();
    if (dialogs && dialogs->credentials) {
        result =
            dialogs->credentials(owner, caption, message, login_buffer, kLoginUnits, password_buffer, kPasswordUnits);
    } else {
        CREDUI_INFOW info{};
        info.cbSize = sizeof(info);
        info.hwndParent = owner;
        info.pszMessageText = message.c_str();
        info.pszCaptionText = caption.c_str();
        info.hbmBanner = nullptr;
        BOOL save = FALSE;
        result = ::CredUIPromptForCredentialsW(&info, kCredentialTarget, nullptr, 0, login_buffer, kLoginUnits,
                                               password_buffer, kPasswordUnits, &save, kCredentialFlags);
    }
    login_buffer[kLoginUnits - 1] = L'\0';
    password_buffer[kPasswordUnits - 1] = L'\0';

    if (result != ERROR_SUCCESS) {
        wipe(password_buffer, sizeof(password_buffer));
        error =
            result == ERROR_CANCELLED ? std::wstring(kAccessCancelled) : kCannotReadCredentials + windows_error(result);
        return false;
    }
    login = trim_wide(login_buffer);
    clear_secret(password);
    password.assign(password_buffer);
    wipe(password_buffer, sizeof(password_buffer));
    if (login.empty() || password.empty()) {
        clear_secret(password);
        error = kCredentialsRequired;
        return false;
    }
    return true;
}

bool start_admin_session(HWND owner, std::string& session, std::wstring& error) {
    bool restart = true;
    while (restart) {
        if (sign_in_once(owner, session, error, restart)) return true;
    }
    return false;
}

bool active_admin_call(std::string& session, HWND owner, const char* action, const Json* config,
                       const std::wstring& login, const std::wstring& code, Json& response, std::wstring& error,
                       const PipeCallRunner& runner) {
    for (int round = 0; round < 2; ++round) {
        // The runner returns only once the exchange has ended, so the references stay valid.
        const std::function<bool()> exchange = [&] {
            return admin_call(action, config, login, code, L"", session, response, error);
        };
        if (runner ? runner(exchange) : exchange()) return true;
        if (error != utf8_to_wide(kSessionRequired)) return false;
        if (!start_admin_session(owner, session, error)) return false;
    }
    error = kNotRenewed;
    return false;
}

bool is_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &admins)) {
        return false;
    }
    BOOL member = FALSE;
    const bool checked = ::CheckTokenMembership(nullptr, admins, &member) != FALSE;
    ::FreeSid(admins);
    return checked && member != FALSE;
}

bool elevate() {
    std::vector<wchar_t> path(kModulePathUnits);
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), kModulePathUnits);
    if (length == 0 || length >= kModulePathUnits) return false;
    const HINSTANCE started = ::ShellExecuteW(nullptr, L"runas", path.data(), kElevatedMarker, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(started) > 32;
}

ElevationStep elevation_step(bool administrator, bool started_elevated) {
    if (administrator) return ElevationStep::proceed;
    return started_elevated ? ElevationStep::refuse : ElevationStep::relaunch;
}

int show_message(HWND owner, const std::wstring& text, UINT type) {
    const std::shared_ptr<const AdminDialogs> dialogs = dialogs_slot();
    if (dialogs && dialogs->message_box) return dialogs->message_box(owner, text, type);
    return ::MessageBoxW(owner, text.c_str(), kTitle, type);
}

bool choose_import_file(HWND owner, std::wstring& path) {
    const std::shared_ptr<const AdminDialogs> dialogs = dialogs_slot();
    if (dialogs && dialogs->import_file) return dialogs->import_file(owner, path);
    std::vector<wchar_t> chosen(kModulePathUnits, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = L"CSV files (*.csv)\0*.csv\0Text files (*.txt)\0*.txt\0All files\0*.*\0";
    dialog.lpstrFile = chosen.data();
    dialog.nMaxFile = static_cast<DWORD>(chosen.size());
    dialog.lpstrTitle = L"Import users from a CSV file";
    dialog.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
    if (!::GetOpenFileNameW(&dialog)) return false;
    path = chosen.data();
    return !path.empty();
}

int ask(HWND owner, const Question& question) {
    const std::shared_ptr<const AdminDialogs> dialogs = dialogs_slot();
    if (dialogs && dialogs->question) return dialogs->question(owner, question);
    // Looked up rather than imported: only common controls 6 (the program's manifest) has
    // task dialogs, and a program without it must still start.
    using TaskDialogIndirectProc = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    static const auto task_dialog = [] {
        HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
        return controls != nullptr ? reinterpret_cast<TaskDialogIndirectProc>(
                                         reinterpret_cast<void*>(::GetProcAddress(controls, "TaskDialogIndirect")))
                                   : nullptr;
    }();
    const int count = static_cast<int>(question.buttons.size());
    if (task_dialog != nullptr) {
        std::vector<TASKDIALOG_BUTTON> buttons;
        for (int i = 0; i < count; ++i) buttons.push_back({kFirstQuestionButton + i, question.buttons[i].c_str()});
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
        config.pszWindowTitle = kTitle;
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszMainInstruction = question.instruction.c_str();
        config.pszContent = question.content.empty() ? nullptr : question.content.c_str();
        config.cButtons = static_cast<UINT>(buttons.size());
        config.pButtons = buttons.data();
        config.nDefaultButton = count > 0 ? kFirstQuestionButton : IDCANCEL;
        int pressed = 0;
        if (SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr))) {
            return pressed >= kFirstQuestionButton && pressed < kFirstQuestionButton + count
                       ? pressed - kFirstQuestionButton
                       : kCancelled;
        }
    }
    // No task dialog: Yes and No stand for the first two buttons, and the text says so.
    std::wstring text = question.instruction;
    if (!question.content.empty()) text += L"\n\n" + question.content;
    const wchar_t* kChoices[] = {L"Yes", L"No"};
    for (int i = 0; i < count && i < 2; ++i) {
        std::wstring name = question.buttons[static_cast<std::size_t>(i)];
        name.erase(std::remove(name.begin(), name.end(), L'&'), name.end());
        text += std::wstring(i == 0 ? L"\n\n" : L"\n") + kChoices[i] + L": " + name + L".";
    }
    const int answer = show_message(owner, text, (count > 1 ? MB_YESNOCANCEL : MB_OKCANCEL) | MB_ICONWARNING);
    if (answer == IDYES || answer == IDOK) return count > 0 ? 0 : kCancelled;
    if (answer == IDNO) return 1;
    return kCancelled;
}

TestOnlyScopedAdminDialogs::TestOnlyScopedAdminDialogs(AdminDialogs dialogs)
    : ScopedOverride(dialogs_slot(), std::make_shared<const AdminDialogs>(std::move(dialogs))) {}

TestOnlyScopedAdminPipe::TestOnlyScopedAdminPipe(PipeClientOptions options)
    : ScopedOverride(pipe_slot(), std::make_shared<const PipeClientOptions>(std::move(options))) {}

}  // namespace admin
}  // namespace kiv
