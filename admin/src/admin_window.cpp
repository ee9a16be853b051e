#include "admin_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "admin_client.h"
#include "directory_view.h"
#include "kiv/secret.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace admin {
namespace {

constexpr int kWindowWidth = 1250;
constexpr int kWindowHeight = 720;
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_HSCROLL | WS_VSCROLL;
constexpr COLORREF kErrorColour = RGB(180, 30, 30);
constexpr COLORREF kOkColour = RGB(30, 90, 45);
constexpr wchar_t kPolicyMark[] = L" (policy)";
constexpr int kGroupsLabelId = -109;
constexpr int kDefaultTargetFrameId = kFirstFrameId + 1;
// WCAG's minimum for normal text.
constexpr double kReadableContrast = 4.5;
constexpr wchar_t kNeedsAdministrator[] =
    L"KIV-RDP settings require a local Administrator account. UAC elevation was cancelled or unavailable.";
constexpr wchar_t kQrHint[] =
    L"Generate key (or Show QR, for a stored key) shows a QR code here for the user's authenticator app.";
constexpr wchar_t kCloseQuestion[] = L"Save the changes before closing?";
constexpr wchar_t kReloadQuestion[] = L"Save the changes before reloading?";
constexpr wchar_t kNoLink[] = L"Generate a key first (or enter one), then press Copy link.";
constexpr wchar_t kLinkCopied[] =
    L"Link copied. It is kept out of clipboard history and cloud sync; paste it only on the user's phone.";
constexpr wchar_t kCopyFailed[] = L"Cannot put the link on the clipboard.";

constexpr DWORD kCheckBox = BS_AUTOCHECKBOX | WS_TABSTOP;
constexpr DWORD kNumberEdit = WS_BORDER | ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kTextEdit = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kSecretEdit = kTextEdit | ES_PASSWORD;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kLabel = SS_LEFT;
// A virtual list: it asks for the texts of the rows it shows, so thousands of users are
// counted in, not copied in, on every refill.
constexpr DWORD kList = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_OWNERDATA | WS_TABSTOP;

struct ControlSpec {
    const wchar_t* window_class;
    const wchar_t* text;
    int id;
    DWORD style;
    DWORD ex_style;
    HWND State::*member;
    Place (*place)(const Figures& figures);
};

// In creation order, which is the tab order and the order in which the dialog manager
// looks for the field after a label's access key: reading order, each label before its field.
// Each control with its place for a content size (layout_controls).
const ControlSpec
    kControls[kControlCount] =
        {
            // Sign-in policy
            {L"BUTTON", L"&2FA enabled", 100, kCheckBox | WS_GROUP, 0, &State::enabled_box,
             [](const Figures& f) {
                 return Place{22, 28, f.half, kRowHeight};
             }},
            {L"BUTTON", L"Ad&ministrators require 2FA", 101, kCheckBox, 0, &State::admin_2fa_box,
             [](const Figures& f) {
                 return Place{f.p2, 28, f.half, kRowHeight};
             }},
            {L"BUTTON", L"Re&quire for all users", 102, kCheckBox, 0, &State::require_all_box,
             [](const Figures& f) {
                 return Place{22, 52, f.half, kRowHeight};
             }},
            {L"BUTTON", L"Fa&il closed", 103, kCheckBox, 0, &State::fail_closed_box,
             [](const Figures& f) {
                 return Place{f.p2, 52, f.half, kRowHeight};
             }},
            {L"STATIC", L"Code le&ngth", -100, kLabel | WS_GROUP, 0, nullptr,
             [](const Figures&) {
                 return Place{22, 80 + kLabelDrop, 70, kLabelHeight};
             }},
            {L"EDIT", L"6", kLengthField, kNumberEdit, WS_EX_CLIENTEDGE, &State::length_edit,
             [](const Figures&) {
                 return Place{96, 80, 50, kRowHeight};
             }},
            {L"STATIC", L"digits", -114, kLabel, 0, nullptr,
             [](const Figures&) {
                 return Place{150, 80 + kLabelDrop, 50, kLabelHeight};
             }},
            {L"STATIC", L"Code lifetime (s)", -101, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.p2, 80 + kLabelDrop, kNumberLabel2, kLabelHeight};
             }},
            {L"EDIT", L"90", kTtlField, kNumberEdit, WS_EX_CLIENTEDGE, &State::ttl_edit,
             [](const Figures& f) {
                 return Place{f.p2 + kNumberLabel2 + 4, 80, 56, kRowHeight};
             }},
            {L"STATIC", L"Attempts", -102, kLabel, 0, nullptr,
             [](const Figures&) {
                 return Place{22, 106 + kLabelDrop, 70, kLabelHeight};
             }},
            {L"EDIT", L"5", kAttemptsField, kNumberEdit, WS_EX_CLIENTEDGE, &State::attempts_edit,
             [](const Figures&) {
                 return Place{96, 106, 50, kRowHeight};
             }},
            {L"STATIC", L"Wait between codes (s)", -103, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.p2, 106 + kLabelDrop, kNumberLabel2, kLabelHeight};
             }},
            {L"EDIT", L"30", kCooldownField, kNumberEdit, WS_EX_CLIENTEDGE, &State::cooldown_edit,
             [](const Figures& f) {
                 return Place{f.p2 + kNumberLabel2 + 4, 106, 56, kRowHeight};
             }},
            // Default Telegram target
            {L"STATIC", L"Default Telegram token", -104, kLabel | WS_GROUP, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.dl, 28 + kLabelDrop, kDefaultLabel, kLabelHeight};
             }},
            {L"EDIT", L"", 108, kSecretEdit, WS_EX_CLIENTEDGE, &State::default_token_edit,
             [](const Figures& f) {
                 return Place{f.de, 28, f.dw - kShowWidth - 6, kRowHeight};
             }},
            {L"BUTTON", L"Show", kDefaultTokenShowId, kCheckBox, 0, &State::default_token_show,
             [](const Figures& f) {
                 return Place{f.de + f.dw - kShowWidth, 28, kShowWidth, kRowHeight};
             }},
            {L"STATIC", L"Default chat id", -105, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.dl, 56 + kLabelDrop, kDefaultLabel, kLabelHeight};
             }},
            {L"EDIT", L"", 109, kTextEdit, WS_EX_CLIENTEDGE, &State::default_chat_id_edit,
             [](const Figures& f) {
                 return Place{f.de, 56, f.dw, kRowHeight};
             }},
            {L"STATIC", L"Default group chat id", -106, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.dl, 84 + kLabelDrop, kDefaultLabel, kLabelHeight};
             }},
            {L"EDIT", L"", 110, kTextEdit, WS_EX_CLIENTEDGE, &State::default_group_chat_id_edit,
             [](const Figures& f) {
                 return Place{f.de, 84, f.dw, kRowHeight};
             }},
            {L"STATIC", L"Bot API server", kBotApiLabelId, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.dl, 112 + kLabelDrop, kDefaultLabel, kLabelHeight};
             }},
            {L"EDIT", L"", kBotApiField, kTextEdit, WS_EX_CLIENTEDGE, &State::bot_api_edit,
             [](const Figures& f) {
                 return Place{f.de, 112, f.dw, kRowHeight};
             }},
            // Who is asked
            {L"BUTTON", L"Remote sessions only; the console &bypasses 2FA", kRemoteOnlyBoxId, kCheckBox | WS_GROUP, 0,
             &State::remote_only_box,
             [](const Figures& f) {
                 return Place{22, f.ay, kAskedBoxWidth, kRowHeight};
             }},
            {L"BUTTON", L"Authenticator codes still work while the service is down", kOfflineTotpBoxId, kCheckBox, 0,
             &State::offline_totp_box,
             [](const Figures& f) {
                 return Place{22 + kAskedBoxWidth + 8, f.ay, kOfflineBoxWidth, kRowHeight};
             }},
            {L"STATIC", L"E&xempt users", -118, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.ux, f.ey + kLabelDrop, kExemptLabel, kLabelHeight};
             }},
            {L"EDIT", L"", kExemptUsersField, kTextEdit, WS_EX_CLIENTEDGE, &State::exempt_users_edit,
             [](const Figures& f) {
                 return Place{f.ux + kExemptLabel + 4, f.ey, f.ew, kRowHeight};
             }},
            {L"STATIC", L"Exempt groups", -119, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.gx, f.ey + kLabelDrop, kExemptLabel, kLabelHeight};
             }},
            {L"EDIT", L"", kExemptGroupsField, kTextEdit, WS_EX_CLIENTEDGE, &State::exempt_groups_edit,
             [](const Figures& f) {
                 return Place{f.gx + kExemptLabel + 4, f.ey, f.ew, kRowHeight};
             }},
            // The users
            {WC_LISTVIEWW, L"", kListId, kList | WS_GROUP, WS_EX_CLIENTEDGE, &State::list,
             [](const Figures& f) {
                 return Place{10, kListTop, f.g.W - 20, f.g.list_h};
             }},
            // Narrows the list to the users whose login, groups or chat id hold the text.
            {L"STATIC", L"Filter", kFilterLabelId, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{10, f.bottom + kLabelDrop, 40, kLabelHeight};
             }},
            {L"EDIT", L"", kFilterField, kTextEdit, WS_EX_CLIENTEDGE, &State::filter_edit,
             [](const Figures& f) {
                 return Place{54, f.bottom, 240, kRowHeight};
             }},
            // Users from a spreadsheet's CSV file, as changes to save (no access key: letters are used up).
            {L"BUTTON", L"Import CSV...", kImportButton, kButton, 0, nullptr,
             [](const Figures& f) {
                 return Place{300, f.bottom, kButtonWidth, 25};
             }},
            // Selected user
            {L"STATIC", L"&Login", -108, kLabel | WS_GROUP, 0, nullptr,
             [](const Figures& f) {
                 return Place{22, f.r1 + kLabelDrop, kUserLabel1, kLabelHeight};
             }},
            {L"EDIT", L"", kLoginField, kTextEdit, WS_EX_CLIENTEDGE, &State::login_edit,
             [](const Figures& f) {
                 return Place{f.u1, f.r1, f.w1, kRowHeight};
             }},
            {L"STATIC", L"Gro&ups", kGroupsLabelId, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{22, f.r2 + kLabelDrop, kUserLabel1, kLabelHeight};
             }},
            {L"EDIT", L"", 113, kTextEdit, WS_EX_CLIENTEDGE, &State::groups_edit,
             [](const Figures& f) {
                 return Place{f.u1, f.r2, f.w1, kRowHeight};
             }},
            {L"STATIC", L"Telegram to&ken", -110, kLabel, 0, nullptr,
             [](const Figures& f) {
                 return Place{22, f.r3 + kLabelDrop, kUserLabel1, kLabelHeight};
             }},
            {L"EDIT", L"", 114, kSecretEdit, WS_EX_CLIENTEDGE, &State::token_edit,
             [](const Figures& f) {
                 return Place{f.u1, f.r3, f.w1 - kShowWidth - 6, kRowHeight};
             }},
            {L"BUTTON", L"Show", kTokenShowId, kCheckBox, 0, &State::token_show,
             [](const Figures& f) {
                 return Place{f.u1 + f.w1 - kShowWidth, f.r3, kShowWidth, kRowHeight};
             }},
            {L"STATIC", L"Telegram c&hat id", -111, kLabel, 0, nullptr,
             [](const Figures& f) { return Place{f.g.c2, f.r1 + kLabelDrop, kUserLabel2, kLabelHeight}; }},
            {L"EDIT", L"", 115, kTextEdit, WS_EX_CLIENTEDGE, &State::chat_id_edit,
             [](const Figures& f) { return Place{f.u2, f.r1, f.w2 - kFindWidth - 6, kRowHeight}; }},
            {L"BUTTON", L"&Find chat", kFindChatButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{f.u2 + f.w2 - kFindWidth, f.r1, kFindWidth, kRowHeight}; }},
            {L"STATIC", L"Gr&oup chat id", -112, kLabel, 0, nullptr,
             [](const Figures& f) { return Place{f.g.c2, f.r2 + kLabelDrop, kUserLabel2, kLabelHeight}; }},
            {L"EDIT", L"", 116, kTextEdit, WS_EX_CLIENTEDGE, &State::group_chat_id_edit,
             [](const Figures& f) { return Place{f.u2, f.r2, f.w2, kRowHeight}; }},
            {L"STATIC", L"Authenticator ke&y (TOTP)", -113, kLabel, 0, nullptr,
             [](const Figures& f) { return Place{f.g.c2, f.r3 + kLabelDrop, kUserLabel2, kLabelHeight}; }},
            {L"EDIT", L"", 117, kSecretEdit, WS_EX_CLIENTEDGE, &State::totp_edit,
             [](const Figures& f) { return Place{f.u2, f.r3, f.w2 - kShowWidth - 6, kRowHeight}; }},
            {L"BUTTON", L"Show", kTotpShowId, kCheckBox, 0, &State::totp_show,
             [](const Figures& f) { return Place{f.u2 + f.w2 - kShowWidth, f.r3, kShowWidth, kRowHeight}; }},
            {L"BUTTON", L"&Add user", kNewRowButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 0, f.r4, kButtonWidth, 25}; }},
            {L"BUTTON", L"A&pply", kApplyRowButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 1, f.r4, kButtonWidth, 25}; }},
            {L"BUTTON", L"&Delete row", kDeleteRowButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 2, f.r4, kButtonWidth, 25}; }},
            {L"BUTTON", L"&Generate key", kGenerateTotpButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 3, f.r4, kButtonWidth, 25}; }},
            {L"BUTTON", L"&Copy link", kCopyLinkButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 4, f.r4, kButtonWidth, 25}; }},
            {L"BUTTON", L"Sho&w QR", kShowQrButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{22 + 106 * 5, f.r4, kButtonWidth, 25}; }},
            {L"STATIC", L"Test cod&e", -117, kLabel, 0, nullptr,
             [](const Figures& f) { return Place{22, f.r5 + kLabelDrop, kUserLabel1, kLabelHeight}; }},
            {L"EDIT", L"", kTestCodeField, kNumberEdit, WS_EX_CLIENTEDGE, &State::test_code_edit,
             [](const Figures& f) { return Place{f.u1, f.r5, 90, kRowHeight}; }},
            {L"BUTTON", L"Send &test", kSendTestButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{f.u1 + 96, f.r5 - 1, kButtonWidth, 25}; }},
            {L"BUTTON", L"&Verify", kVerifyButton, kButton, 0, nullptr,
             [](const Figures& f) { return Place{f.u1 + 202, f.r5 - 1, kButtonWidth, 25}; }},
            {L"STATIC", L"", kQrViewId, SS_OWNERDRAW, 0, &State::qr_view,
             [](const Figures& f) { return Place{f.g.qx, f.g.ys + 20, kQrSide, kQrSide}; }},
            // Directory mode only: enrols this computer's own users once, as --directory import does.
            {L"BUTTON", L"Import this computer's users...", kImportHostButton, kButton, 0, nullptr,
             [](const Figures& f) {
                 return Place{406, f.bottom, 190, 25};
             }},
            // The whole document
            {L"BUTTON", L"&Reload", kReloadButton, kButton | WS_GROUP, 0, nullptr,
             [](const Figures& f) { return Place{f.g.W - 10 - 110 - 6 - kButtonWidth, f.bottom, kButtonWidth, 25}; }},
            {L"BUTTON", L"&Save settings", kSaveButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, nullptr,
             [](const Figures& f) {
                 return Place{f.g.W - 10 - 110, f.bottom, 110, 25};
             }},
            // Two lines, wrapped: a long message is read whole, not cut.
            {L"STATIC", L"Loading settings...", kStatusId, SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, &State::status_line,
             [](const Figures& f) {
                 return Place{10, f.g.H - 33, f.g.W - 20, 31};
             }},
};

struct Column {
    const wchar_t* title;
    int width;
};
constexpr Column kColumns[] = {{L"Login", 180},
                               {L"State", 105},
                               {L"ID", 48},
                               {L"Groups", 165},
                               {L"Telegram token", 250},
                               {L"Chat id", 160},
                               {L"Authenticator key", 220}};
constexpr int kGroupsColumn = 3;

// The controls behind the editor's fields.
struct BoxField {
    HWND State::*control;
    bool FormFields::*field;
};
constexpr BoxField kBoxFields[] = {
    {&State::enabled_box, &FormFields::enabled},         {&State::admin_2fa_box, &FormFields::admin_2fa},
    {&State::require_all_box, &FormFields::require_all}, {&State::fail_closed_box, &FormFields::fail_closed},
    {&State::remote_only_box, &FormFields::remote_only}, {&State::offline_totp_box, &FormFields::offline_totp},
};
struct TextField {
    HWND State::*control;
    std::wstring FormFields::*field;
};
constexpr TextField kTextFields[] = {
    {&State::length_edit, &FormFields::length},
    {&State::ttl_edit, &FormFields::ttl},
    {&State::attempts_edit, &FormFields::attempts},
    {&State::cooldown_edit, &FormFields::cooldown},
    {&State::default_token_edit, &FormFields::default_token},
    {&State::default_chat_id_edit, &FormFields::default_chat_id},
    {&State::default_group_chat_id_edit, &FormFields::default_group_chat_id},
    {&State::bot_api_edit, &FormFields::bot_api},
    {&State::exempt_users_edit, &FormFields::exempt_users},
    {&State::exempt_groups_edit, &FormFields::exempt_groups},
    {&State::login_edit, &FormFields::login},
    {&State::groups_edit, &FormFields::groups},
    {&State::token_edit, &FormFields::token},
    {&State::chat_id_edit, &FormFields::chat_id},
    {&State::group_chat_id_edit, &FormFields::group_chat_id},
    {&State::totp_edit, &FormFields::totp},
    {&State::test_code_edit, &FormFields::test_code},
};
// Each secret field and the toggle that shows it.
struct SecretField {
    HWND State::*show;
    HWND State::*edit;
};
constexpr SecretField kSecretFields[] = {
    {&State::default_token_show, &State::default_token_edit},
    {&State::token_show, &State::token_edit},
    {&State::totp_show, &State::totp_edit},
};

State* state_of(HWND hwnd) { return reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

std::wstring text_of(HWND control) {
    const int length = ::GetWindowTextLengthW(control);
    if (length <= 0) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(control, &text[0], length + 1);
    text.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return text;
}

void set_text(HWND control, const std::wstring& text) {
    if (text_of(control) != text) ::SetWindowTextW(control, text.c_str());
}

void read_controls(State& state) {
    for (const BoxField& box : kBoxFields) {
        state.fields.*box.field = ::SendMessageW(state.*box.control, BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    for (const TextField& text : kTextFields) state.fields.*text.field = text_of(state.*text.control);
}

// The text a control was created with.
std::wstring created_text(int id) {
    for (const ControlSpec& spec : kControls) {
        if (spec.id == id) return spec.text;
    }
    return {};
}

void write_controls(State& state) {
    for (const BoxField& box : kBoxFields) {
        HWND control = state.*box.control;
        ::SendMessageW(control, BM_SETCHECK, state.fields.*box.field ? BST_CHECKED : BST_UNCHECKED, 0);
        // Group Policy decides these: shown, not editable, and marked so for as long as it does.
        const bool managed = is_managed(state, box.field);
        ::EnableWindow(control, managed ? FALSE : TRUE);
        set_text(control, created_text(::GetDlgCtrlID(control)) + (managed ? kPolicyMark : L""));
    }
    for (const TextField& text : kTextFields) set_text(state.*text.control, state.fields.*text.field);
    const bool server_managed = bot_api_managed(state);
    ::SendMessageW(state.bot_api_edit, EM_SETREADONLY, server_managed ? TRUE : FALSE, 0);
    set_text(::GetDlgItem(state.hwnd, kBotApiLabelId),
             created_text(kBotApiLabelId) + (server_managed ? kPolicyMark : L""));
}

void show_secret(State& state, const SecretField& secret, bool shown) {
    ::SendMessageW(state.*secret.show, BM_SETCHECK, shown ? BST_CHECKED : BST_UNCHECKED, 0);
    ::SendMessageW(state.*secret.edit, EM_SETPASSWORDCHAR, shown ? 0 : state.mask_char, 0);
    ::InvalidateRect(state.*secret.edit, nullptr, TRUE);
}

// Another user, or none: whatever was shown goes back under its mask.
void mask_secrets(State& state) {
    for (const SecretField& secret : kSecretFields) show_secret(state, secret, false);
}

void update_qr(State& state) {
    if (state.qr_text == state.enrolment_uri) return;
    state.qr_text = state.enrolment_uri;
    state.qr = qr_matrix(state.qr_text);
    ::InvalidateRect(state.qr_view, nullptr, TRUE);
}

void set_item_state(HWND list, int index, UINT state_bits, UINT mask) {
    LVITEMW item{};
    item.stateMask = mask;
    item.state = state_bits;
    ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

// The rows the list shows, in the order it shows them: those the filter lets through, sorted
// by the column last clicked.
void rebuild_view(State& state) {
    std::wstring filter = trim_wide(text_of(state.filter_edit));
    std::transform(filter.begin(), filter.end(), filter.begin(), [](wchar_t c) { return std::towlower(c); });
    const auto holds = [&](const std::wstring& text) {
        std::wstring lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
        return lower.find(filter) != std::wstring::npos;
    };
    state.view.clear();
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        const UserRow& row = state.rows[i];
        if (filter.empty() || holds(row.login) || holds(row.groups) || holds(row.chat_id) || holds(row.group_chat_id)) {
            state.view.push_back(static_cast<int>(i));
        }
    }
    if (state.sort_column < 0) return;
    const int column = state.sort_column;
    const bool descending = state.sort_descending;
    std::stable_sort(state.view.begin(), state.view.end(), [&](int a, int b) {
        const UserRow& left = state.rows[static_cast<std::size_t>(descending ? b : a)];
        const UserRow& right = state.rows[static_cast<std::size_t>(descending ? a : b)];
        if (column == kIdColumn) return left.id < right.id;
        const std::wstring x = row_columns(left)[static_cast<std::size_t>(column)];
        const std::wstring y = row_columns(right)[static_cast<std::size_t>(column)];
        return ::CompareStringEx(LOCALE_NAME_USER_DEFAULT, LINGUISTIC_IGNORECASE | SORT_DIGITSASNUMBERS, x.c_str(),
                                 static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), nullptr, nullptr,
                                 0) == CSTR_LESS_THAN;
    });
}

// The row behind a list item, and the item of a row (-1 when the filter hides it).
int row_of_item(const State& state, int item) {
    return item >= 0 && static_cast<std::size_t>(item) < state.view.size() ? state.view[static_cast<std::size_t>(item)]
                                                                           : -1;
}
int item_of_row(const State& state, int row) {
    const auto found = std::find(state.view.begin(), state.view.end(), row);
    return found != state.view.end() ? static_cast<int>(found - state.view.begin()) : -1;
}

void refresh_rows(State& state) {
    state.refreshing = true;
    rebuild_view(state);
    ::SendMessageW(state.list, LVM_SETITEMCOUNT, state.view.size(), 0);
    set_item_state(state.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    const int item = item_of_row(state, state.selected);
    if (item >= 0) set_item_state(state.list, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ::InvalidateRect(state.list, nullptr, FALSE);
    state.refreshing = false;
}

void status(State& state, const std::wstring& text, bool error) {
    ::SetWindowTextW(state.status_line, text.c_str());
    ::SetWindowLongPtrW(state.status_line, GWLP_USERDATA, error ? 1 : 0);
    ::InvalidateRect(state.status_line, nullptr, TRUE);
}

// Which store the window edits, in its title; in directory mode the Groups column and field
// hold the account's display name, which the directory keeps, not the window.
void show_store(State& state) {
    const std::wstring title = std::wstring(kTitle) + L" - " + edited_store(state);
    if (text_of(state.hwnd) != title) ::SetWindowTextW(state.hwnd, title.c_str());
    const bool directory = state.directory != nullptr;
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = const_cast<wchar_t*>(directory ? L"Display name" : kColumns[kGroupsColumn].title);
    ::SendMessageW(state.list, LVM_SETCOLUMNW, kGroupsColumn, reinterpret_cast<LPARAM>(&column));
    ::SendMessageW(state.groups_edit, EM_SETREADONLY, directory ? TRUE : FALSE, 0);
    ::ShowWindow(::GetDlgItem(state.hwnd, kImportHostButton), directory ? SW_SHOWNA : SW_HIDE);
    // The records leave their chat blank for the fleet's default, kept in the directory.
    const Frames frames = layout_frames(kLayoutMinWidth, kLayoutMinHeight);
    set_text(::GetDlgItem(state.hwnd, kDefaultTargetFrameId),
             directory ? L"Fleet default Telegram target (in the directory, for records that leave theirs blank)"
                       : frames[kDefaultTargetFrameId - kFirstFrameId].caption);
    set_text(::GetDlgItem(state.hwnd, kGroupsLabelId), directory ? L"Display name" : created_text(kGroupsLabelId));
}

// Shows what an editor action changed.
void show(State& state, const ViewUpdate& update) {
    write_controls(state);
    if (update.rows_changed) refresh_rows(state);
    if (update.editor_cleared) {
        mask_secrets(state);
        state.refreshing = true;
        set_item_state(state.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
        state.refreshing = false;
        ::SetFocus(state.login_edit);
    }
    const int item = update.select_item >= 0 ? item_of_row(state, update.select_item) : -1;
    if (item >= 0) {
        set_item_state(state.list, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        ::SendMessageW(state.list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), FALSE);
    }
    update_qr(state);
    show_store(state);
    if (update.has_status) status(state, update.status, update.status_error);
    if (update.focus_id != 0) {
        HWND field = ::GetDlgItem(state.hwnd, update.focus_id);
        ::SetFocus(field);
        ::SendMessageW(field, EM_SETSEL, 0, -1);
    }
}

bool is_input(UINT message) {
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
}

// The result of one exchange and whether it has ended, shared with the worker thread.
struct Exchange {
    std::function<bool()> run;
    bool result = false;
};

DWORD WINAPI exchange_thread(void* parameter) {
    auto* exchange = static_cast<Exchange*>(parameter);
    exchange->result = exchange->run();
    return 0;
}

// Runs the pipe exchange on its own thread while this thread keeps the window painted and
// closable: input to the controls is held back meanwhile (so no second action starts on
// top of this one), the cursor shows that the window is busy, and a close waits until the
// exchange is back. The exchange keeps the pipe client's own time limits.
bool run_off_thread(State& state, const std::function<bool()>& run) {
    Exchange exchange{run, false};
    UniqueHandle thread(::CreateThread(nullptr, 0, exchange_thread, &exchange, 0, nullptr));
    if (!thread) return run();
    state.busy = true;
    HCURSOR previous = ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    bool quit = false;
    WPARAM quit_code = 0;
    HANDLE handle = thread.get();
    while (::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quit_code = message.wParam;
                continue;
            }
            if (is_input(message.message) && message.hwnd != state.hwnd && ::IsChild(state.hwnd, message.hwnd)) {
                continue;
            }
            dispatch_message(message);
        }
    }
    state.busy = false;
    ::SetCursor(previous);
    if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
    return exchange.result;
}

EditorServices services_of(State& state) {
    EditorServices services;
    services.call = [&state](const char* action, const Json* config, const std::wstring& login,
                             const std::wstring& code, Json& response, std::wstring& error) {
        return active_admin_call(
            state.session, state.hwnd, action, config, login, code, response, error,
            [&state](const std::function<bool()>& exchange) { return run_off_thread(state, exchange); });
    };
    services.confirm_pairing = [&state](const std::wstring& phrase, const std::wstring& bot) {
        const std::wstring to = bot.empty() ? std::wstring(L"the bot") : L"@" + bot;
        const std::wstring text =
            L"From the Telegram account (or the group) that is to receive the codes, send this "
            L"text to " +
            to + L":\n\n        " + phrase + L"\n\nThen press OK. Only the chat that sent exactly this text is taken.";
        return show_message(state.hwnd, text, MB_OKCANCEL | MB_ICONINFORMATION) == IDOK;
    };
    services.ask = [&state](const Question& question) { return ask(state.hwnd, question); };
    services.off_thread = [&state](const std::function<bool()>& call) { return run_off_thread(state, call); };
    services.choose_import_file = [&state](std::wstring& path) { return choose_import_file(state.hwnd, path); };
    return services;
}

void run_action(State& state, int id) {
    read_controls(state);
    ViewUpdate update;
    if (press_button(state, id, services_of(state), update)) show(state, update);
}

// Asks before unsaved changes would be lost; true when the caller may go on (saved, or
// the administrator chose to discard them).
// The question before unsaved changes would be lost: it lists them, and its buttons say
// what they do. kCancelled, 0 for Save, 1 for Don't save.
int ask_to_save(State& state, const std::wstring& instruction) {
    Question question;
    question.instruction = instruction;
    question.content = L"Not saved yet:" + bullet_list(unsaved_changes(state));
    question.buttons = {L"&Save", L"Do&n't save"};
    return ask(state.hwnd, question);
}

// Asks before unsaved changes would be lost; true when the caller may go on (saved, or
// the administrator chose to discard them).
bool settle_unsaved(State& state, const wchar_t* instruction) {
    read_controls(state);
    if (!has_unsaved_changes(state)) return true;
    switch (ask_to_save(state, instruction)) {
        case 0:
            run_action(state, kSaveButton);
            return !has_unsaved_changes(state);
        case 1:
            return true;
        default:
            return false;
    }
}

void copy_link(State& state) {
    read_controls(state);
    std::wstring uri = state.enrolment_uri;
    const std::wstring key = trim_wide(state.fields.totp);
    if (uri.empty() && !key.empty()) uri = otpauth_uri(trim_wide(state.fields.login), key);
    if (uri.empty()) {
        status(state, kNoLink, true);
        return;
    }
    const bool copied = copy_private_text(state.hwnd, uri);
    clear_secret(uri);
    status(state, copied ? kLinkCopied : kCopyFailed, !copied);
}

void size_columns(State& state) {
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column) {
        ::SendMessageW(state.list, LVM_SETCOLUMNWIDTH, column, scale(kColumns[column].width, state.dpi));
    }
}

HWND child(State& state, const ControlSpec& spec) {
    HWND control = ::CreateWindowExW(spec.ex_style, spec.window_class, spec.text,
                                     spec.style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 1, 1, state.hwnd,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), state.hinstance, nullptr);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    return control;
}

void set_up_list(State& state) {
    const DWORD extended = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
    ::SendMessageW(state.list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column) {
        LVCOLUMNW entry{};
        entry.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM | LVCF_FMT;
        entry.fmt = LVCFMT_LEFT;
        entry.cx = scale(kColumns[column].width, state.dpi);
        entry.pszText = const_cast<wchar_t*>(kColumns[column].title);
        entry.iSubItem = column;
        ::SendMessageW(state.list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&entry));
    }
    // Shown also while the field has the focus.
    ::SendMessageW(state.test_code_edit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"test code"));
    ::SendMessageW(state.bot_api_edit, EM_SETCUEBANNER, FALSE,
                   reinterpret_cast<LPARAM>(L"blank: api.telegram.org:443, the public Bot API"));
    const LRESULT mask = ::SendMessageW(state.default_token_edit, EM_GETPASSWORDCHAR, 0, 0);
    if (mask != 0) state.mask_char = static_cast<wchar_t>(mask);
}

void draw_qr(State& state, const DRAWITEMSTRUCT& item) {
    ::FillRect(item.hDC, &item.rcItem, ::GetSysColorBrush(COLOR_WINDOW));
    if (state.qr.size > 0) {
        paint_qr(item.hDC, item.rcItem, state.qr);
        return;
    }
    RECT text = item.rcItem;
    ::InflateRect(&text, -scale(8, state.dpi), -scale(8, state.dpi));
    ::FrameRect(item.hDC, &item.rcItem, ::GetSysColorBrush(COLOR_BTNSHADOW));
    HGDIOBJ old_font =
        ::SelectObject(item.hDC, state.font != nullptr ? state.font : ::GetStockObject(DEFAULT_GUI_FONT));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, ::GetSysColor(COLOR_GRAYTEXT));
    ::DrawTextW(item.hDC, kQrHint, -1, &text, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(item.hDC, old_font);
}

int default_button(const State& state) { return ::GetFocus() == state.test_code_edit ? kVerifyButton : kSaveButton; }

// The default button drawn as such: the one Enter presses from where the focus is.
void mark_default_button(State& state, int chosen) {
    for (const int id : {kSaveButton, kVerifyButton}) {
        ::SendMessageW(::GetDlgItem(state.hwnd, id), BM_SETSTYLE, id == chosen ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON,
                       TRUE);
    }
}

// A group box paints only its edge and caption, and the window does not paint under its
// children: the inside of the frame is filled here (the controls above it are clipped out).
LRESULT CALLBACK erase_frame(HWND frame, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    if (message != WM_ERASEBKGND) return ::DefSubclassProc(frame, message, wparam, lparam);
    RECT inside{};
    ::GetClientRect(frame, &inside);
    ::FillRect(reinterpret_cast<HDC>(wparam), &inside, ::GetSysColorBrush(COLOR_WINDOW));
    return TRUE;
}

// --- message handlers ---

LRESULT on_create(State& state, HWND, WPARAM, LPARAM) {
    state.dpi = dpi_of(state.hwnd);
    for (const ControlSpec& spec : kControls) {
        HWND control = child(state, spec);
        if (spec.member != nullptr) state.*spec.member = control;
    }
    // Real group boxes rather than painted frames, so that screen readers name each group;
    // below every other control, which they would otherwise cover.
    const Frames frames = layout_frames(kLayoutMinWidth, kLayoutMinHeight);
    for (int i = 0; i < kFrameCount; ++i) {
        HWND frame = ::CreateWindowExW(0, L"BUTTON", frames[static_cast<std::size_t>(i)].caption,
                                       BS_GROUPBOX | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 1, 1, state.hwnd,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstFrameId + i)),
                                       state.hinstance, nullptr);
        ::SetWindowPos(frame, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        ::SetWindowSubclass(frame, erase_frame, 0, 0);
    }
    set_up_list(state);
    apply_font(state);
    ::PostMessageW(state.hwnd, kLoadSettingsMessage, 0, 0);
    return 0;
}

LRESULT on_load_settings(State& state, HWND, WPARAM, LPARAM) {
    run_action(state, kReloadButton);
    return 0;
}

LRESULT on_more_records(State& state, HWND, WPARAM, LPARAM) {
    state.more_posted = false;
    // During another call the list asks again once it repaints after it.
    if (!state.busy) run_action(state, kMoreRecordsAction);
    return 0;
}

LRESULT on_size(State& state, HWND, WPARAM, LPARAM) {
    lay_out(state);
    return 0;
}

LRESULT on_command(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    const int id = LOWORD(wparam);
    const UINT code = HIWORD(wparam);
    if ((code == EN_SETFOCUS || code == EN_KILLFOCUS) && reinterpret_cast<HWND>(lparam) == state.test_code_edit) {
        mark_default_button(state, code == EN_SETFOCUS ? kVerifyButton : kSaveButton);
        return 0;
    }
    if (code == EN_CHANGE && reinterpret_cast<HWND>(lparam) == state.filter_edit) {
        refresh_rows(state);
        return 0;
    }
    if (code == EN_CHANGE && reinterpret_cast<HWND>(lparam) == state.totp_edit && !state.enrolment_uri.empty() &&
        text_of(state.totp_edit) != state.fields.totp) {
        // The key was typed over: the QR code no longer shows it.
        state.qr_key.clear();
        state.enrolment_uri.clear();
        update_qr(state);
        return 0;
    }
    if (code != 0 || state.busy) return 0;
    for (const SecretField& secret : kSecretFields) {
        if (reinterpret_cast<HWND>(lparam) == state.*secret.show && lparam != 0) {
            show_secret(state, secret, ::SendMessageW(state.*secret.show, BM_GETCHECK, 0, 0) == BST_CHECKED);
            return 0;
        }
    }
    if (id == kCopyLinkButton) {
        copy_link(state);
    } else if (id == kReloadButton) {
        if (settle_unsaved(state, kReloadQuestion)) run_action(state, kReloadButton);
    } else if (id != IDOK && id != IDCANCEL) {
        run_action(state, id);
    }
    if (state.close_requested) {
        state.close_requested = false;
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    return 0;
}

// The list's selection moved to another row. Edits of the row being left are not dropped
// without asking.
void on_row_selected(State& state, int index) {
    // The row already in the editor (selected again after a save): what the editor holds
    // beyond the row, such as a chat just found, stays.
    if (index == state.selected) return;
    read_controls(state);
    if (editor_pending(state)) {
        const std::wstring target =
            index >= 0 && static_cast<std::size_t>(index) < state.rows.size() ? state.rows[index].login : L"";
        const std::wstring editing =
            trim_wide(state.fields.login).empty() ? L"the new user" : trim_wide(state.fields.login);
        const int answer = ask_to_save(state, L"Save the changes to " + editing + L" before selecting " +
                                                  (target.empty() ? L"another user" : target) + L"?");
        if (answer == kCancelled) {
            state.refreshing = true;
            set_item_state(state.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
            if (state.selected >= 0) {
                set_item_state(state.list, item_of_row(state, state.selected), LVIS_SELECTED | LVIS_FOCUSED,
                               LVIS_SELECTED | LVIS_FOCUSED);
            }
            state.refreshing = false;
            return;
        }
        if (answer == 0) {
            ViewUpdate update;
            press_button(state, kSaveButton, services_of(state), update);
            if (!update.status_error) reselect(state, target, update);
            show(state, update);
            mask_secrets(state);
            return;
        }
    }
    select_row(state, index);
    write_controls(state);
    mask_secrets(state);
    update_qr(state);
}

// The list asks for the text of one cell.
void give_cell_text(const State& state, NMLVDISPINFOW& info) {
    if ((info.item.mask & LVIF_TEXT) == 0 || info.item.pszText == nullptr || info.item.cchTextMax <= 0) return;
    info.item.pszText[0] = L'\0';
    const int row = row_of_item(state, info.item.iItem);
    if (row < 0) return;
    const std::vector<std::wstring> columns = row_columns(state.rows[static_cast<std::size_t>(row)]);
    if (info.item.iSubItem < 0 || static_cast<std::size_t>(info.item.iSubItem) >= columns.size()) return;
    const std::wstring& text = columns[static_cast<std::size_t>(info.item.iSubItem)];
    const std::size_t count = std::min(text.size(), static_cast<std::size_t>(info.item.cchTextMax - 1));
    text.copy(info.item.pszText, count);
    info.item.pszText[count] = L'\0';
}

// Type-ahead in the list: the first login after the start that begins with what was typed
// (letter case aside), around the end when the list asks so; -1 when none does.
LRESULT find_login(const State& state, const NMLVFINDITEMW& find) {
    if ((find.lvfi.flags & (LVFI_STRING | LVFI_PARTIAL)) == 0 || find.lvfi.psz == nullptr) return -1;
    const std::wstring typed = find.lvfi.psz;
    const std::size_t count = state.view.size();
    const std::size_t start = find.iStart >= 0 ? static_cast<std::size_t>(find.iStart) : 0;
    const bool wrap = (find.lvfi.flags & LVFI_WRAP) != 0;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = start + step;
        if (index >= count && !wrap) break;
        const std::wstring& login = state.rows[static_cast<std::size_t>(state.view[index % count])].login;
        if (login.size() >= typed.size() &&
            ::CompareStringOrdinal(login.c_str(), static_cast<int>(typed.size()), typed.c_str(),
                                   static_cast<int>(typed.size()), TRUE) == CSTR_EQUAL) {
            return static_cast<LRESULT>(index % count);
        }
    }
    return -1;
}

LRESULT on_notify(State& state, HWND, WPARAM, LPARAM lparam) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header->idFrom != static_cast<UINT_PTR>(kListId)) return 0;
    if (header->code == LVN_GETDISPINFOW) {
        const auto& info = *reinterpret_cast<NMLVDISPINFOW*>(lparam);
        give_cell_text(state, *reinterpret_cast<NMLVDISPINFOW*>(lparam));
        // Records are listed a page at a time: the next page once the last row is in view.
        // Not while a call is under way: the listing's place is the worker's until it is back.
        if (!state.more_posted && !state.busy && info.item.iItem + 1 == static_cast<int>(state.view.size()) &&
            has_more_records(state)) {
            state.more_posted = ::PostMessageW(state.hwnd, kMoreRecordsMessage, 0, 0) != FALSE;
        }
        return 0;
    }
    if (header->code == LVN_ODFINDITEMW) return find_login(state, *reinterpret_cast<const NMLVFINDITEMW*>(lparam));
    if (header->code == LVN_COLUMNCLICK) {
        // The same column again turns the order round.
        const int column = reinterpret_cast<const NMLISTVIEW*>(lparam)->iSubItem;
        state.sort_descending = column == state.sort_column && !state.sort_descending;
        state.sort_column = column;
        refresh_rows(state);
        return 0;
    }
    if (header->code != LVN_ITEMCHANGED || state.refreshing) return 0;
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
    if ((change->uChanged & LVIF_STATE) == 0 || (change->uNewState & LVIS_SELECTED) == 0) return 0;
    if ((change->uOldState & LVIS_SELECTED) != 0) return 0;
    on_row_selected(state, row_of_item(state, change->iItem));
    return 0;
}

LRESULT on_draw_item(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    if (item->CtlID != static_cast<UINT>(kQrViewId)) return ::DefWindowProcW(hwnd, WM_DRAWITEM, wparam, lparam);
    draw_qr(state, *item);
    return TRUE;
}

LRESULT on_ctl_color_static(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    HDC dc = reinterpret_cast<HDC>(wparam);
    // Labels, check boxes and the status line sit on the window's own background.
    ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
    if (reinterpret_cast<HWND>(lparam) != state.status_line) {
        ::DefWindowProcW(hwnd, WM_CTLCOLORSTATIC, wparam, lparam);
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    const bool error = ::GetWindowLongPtrW(state.status_line, GWLP_USERDATA) != 0;
    HIGHCONTRASTW contrast{sizeof contrast};
    const bool high_contrast = ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
                               (contrast.dwFlags & HCF_HIGHCONTRASTON);
    ::SetTextColor(dc, readable_colour(error ? kErrorColour : kOkColour, ::GetSysColor(COLOR_WINDOW),
                                       ::GetSysColor(COLOR_WINDOWTEXT), high_contrast));
    ::SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
}

LRESULT on_ctl_color_button(State&, HWND, WPARAM, LPARAM) {
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
}

LRESULT on_get_min_max_info(State& state, HWND hwnd, WPARAM, LPARAM lparam) {
    RECT frame = {0, 0, scale(kTrackMinWidth, state.dpi), scale(kTrackMinHeight, state.dpi)};
    ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), state.dpi);
    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
    info->ptMinTrackSize.x = frame.right - frame.left;
    info->ptMinTrackSize.y = frame.bottom - frame.top;
    return 0;
}

LRESULT on_dpi_changed(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    state.dpi = LOWORD(wparam);
    apply_font(state);
    size_columns(state);
    const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
    ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    lay_out(state);
    return 0;
}

LRESULT on_scroll(State& state, HWND hwnd, UINT message, WPARAM wparam) {
    const bool vertical = message == WM_VSCROLL;
    const int bar = vertical ? SB_VERT : SB_HORZ;
    const int current = vertical ? state.scroll_y : state.scroll_x;
    const int next = scroll_position(hwnd, bar, LOWORD(wparam), current);
    if (vertical) {
        scroll_to(state, state.scroll_x, next);
    } else {
        scroll_to(state, next, state.scroll_y);
    }
    return 0;
}
LRESULT on_vscroll(State& state, HWND hwnd, WPARAM wparam, LPARAM) {
    return on_scroll(state, hwnd, WM_VSCROLL, wparam);
}
LRESULT on_hscroll(State& state, HWND hwnd, WPARAM wparam, LPARAM) {
    return on_scroll(state, hwnd, WM_HSCROLL, wparam);
}

LRESULT on_mouse_wheel(State& state, HWND, WPARAM wparam, LPARAM) {
    const int delta = GET_WHEEL_DELTA_WPARAM(wparam);
    scroll_to(state, state.scroll_x, state.scroll_y - delta / WHEEL_DELTA * scale(kWheelStep, state.dpi));
    return 0;
}

LRESULT on_set_cursor(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    if (state.busy) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
    }
    return ::DefWindowProcW(hwnd, WM_SETCURSOR, wparam, lparam);
}

// The dialog manager moves the focus with this message (a label's access key: first to
// the label, then on to the field after it), as a dialog box's own procedure would.
LRESULT on_next_dialog_control(State&, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    HWND target =
        LOWORD(lparam) != 0 ? reinterpret_cast<HWND>(wparam) : ::GetNextDlgTabItem(hwnd, ::GetFocus(), wparam != 0);
    if (target == nullptr) return 0;
    ::SetFocus(target);
    if ((::SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) ::SendMessageW(target, EM_SETSEL, 0, -1);
    return 0;
}

// The dialog manager asks which button Enter presses.
// Enter in the test-code field verifies the code typed there; anywhere else it saves.
LRESULT on_get_def_id(State& state, HWND, WPARAM, LPARAM) { return MAKELRESULT(default_button(state), DC_HASDEFID); }

LRESULT on_close(State& state, HWND hwnd, WPARAM, LPARAM) {
    if (state.busy) {
        state.close_requested = true;
        return 0;
    }
    if (settle_unsaved(state, kCloseQuestion)) ::DestroyWindow(hwnd);
    return 0;
}

LRESULT on_destroy(State& state, HWND, WPARAM, LPARAM) {
    clear_secret(state.session);
    ::PostQuitMessage(0);
    return 0;
}

LRESULT on_nc_destroy(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    if (state.font != nullptr) ::DeleteObject(state.font);
    state.font = nullptr;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return ::DefWindowProcW(hwnd, WM_NCDESTROY, wparam, lparam);
}

struct Handler {
    UINT message;
    LRESULT (*handle)(State&, HWND, WPARAM, LPARAM);
};
constexpr Handler kHandlers[] = {
    {WM_CREATE, on_create},
    {kLoadSettingsMessage, on_load_settings},
    {kMoreRecordsMessage, on_more_records},
    {WM_SIZE, on_size},
    {WM_COMMAND, on_command},
    {WM_NOTIFY, on_notify},
    {WM_DRAWITEM, on_draw_item},
    {WM_CTLCOLORSTATIC, on_ctl_color_static},
    {WM_CTLCOLORBTN, on_ctl_color_button},
    {WM_GETMINMAXINFO, on_get_min_max_info},
    {WM_DPICHANGED, on_dpi_changed},
    {WM_VSCROLL, on_vscroll},
    {WM_HSCROLL, on_hscroll},
    {WM_MOUSEWHEEL, on_mouse_wheel},
    {WM_SETCURSOR, on_set_cursor},
    {DM_GETDEFID, on_get_def_id},
    {WM_NEXTDLGCTL, on_next_dialog_control},
    {WM_CLOSE, on_close},
    {WM_DESTROY, on_destroy},
    {WM_NCDESTROY, on_nc_destroy},
};

// Shrinks a window that would not fit the work area of its monitor (a small remote session).
void fit_to_work_area(HWND hwnd) {
    RECT window{};
    ::GetWindowRect(hwnd, &window);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    const RECT& work = monitor.rcWork;
    const int width = std::min<int>(window.right - window.left, work.right - work.left);
    const int height = std::min<int>(window.bottom - window.top, work.bottom - work.top);
    const int left = std::clamp<int>(window.left, work.left, work.right - width);
    const int top = std::clamp<int>(window.top, work.top, work.bottom - height);
    ::SetWindowPos(hwnd, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

const std::array<int, kControlCount>& control_ids() {
    static const std::array<int, kControlCount> ids = [] {
        std::array<int, kControlCount> all{};
        for (int i = 0; i < kControlCount; ++i) all[static_cast<std::size_t>(i)] = kControls[i].id;
        return all;
    }();
    return ids;
}

Layout layout_controls(int content_width, int content_height) {
    const Figures figures = figures_for(content_width, content_height);
    Layout layout{};
    for (int i = 0; i < kControlCount; ++i) {
        const Place at = kControls[i].place(figures);
        layout[static_cast<std::size_t>(i)] = {kControls[i].id, at.x, at.y, at.width, at.height};
    }
    return layout;
}

COLORREF readable_colour(COLORREF wanted, COLORREF background, COLORREF fallback, bool high_contrast) {
    if (high_contrast) return fallback;
    const auto luminance = [](COLORREF colour) {
        const auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(GetRValue(colour)) + 0.7152 * channel(GetGValue(colour)) +
               0.0722 * channel(GetBValue(colour));
    };
    const double a = luminance(wanted);
    const double b = luminance(background);
    const double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    return ratio >= kReadableContrast ? wanted : fallback;
}

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* state = static_cast<State*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
        state->hwnd = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    State* state = state_of(hwnd);
    if (state != nullptr) {
        for (const Handler& handler : kHandlers) {
            if (handler.message == message) return handler.handle(*state, hwnd, wparam, lparam);
        }
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

OpenResult open_admin_window(State& state, HINSTANCE instance, int show_command, std::wstring& error) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);

    std::string session;
    if (!start_admin_session(nullptr, session, error)) {
        error = describe_failure(error);
        return OpenResult::sign_in_failed;
    }

    state.hinstance = instance;
    state.session = std::move(session);
    state.selected = -1;
    state.refreshing = false;
    state.rows.clear();
    state.config = Json::object();

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = proc;
    window_class.hInstance = instance;
    window_class.hIcon = ::LoadIconW(nullptr, IDI_SHIELD);
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = ::GetSysColorBrush(COLOR_WINDOW);
    window_class.lpszClassName = kClass;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return OpenResult::window_failed;
    }
    const UINT dpi = ::GetDpiForSystem();
    HWND hwnd =
        ::CreateWindowExW(WS_EX_CONTROLPARENT, kClass, kTitle, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                          scale(kWindowWidth, dpi), scale(kWindowHeight, dpi), nullptr, nullptr, instance, &state);
    if (hwnd == nullptr) return OpenResult::window_failed;
    fit_to_work_area(hwnd);
    ::ShowWindow(hwnd, show_command != 0 ? show_command : SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
    return OpenResult::opened;
}

void dispatch_message(MSG& message) {
    HWND root = message.hwnd != nullptr ? ::GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (root != nullptr && state_of(root) != nullptr) {
        wchar_t name[64] = {};
        ::GetClassNameW(root, name, 64);
        const HWND focus_before = ::GetFocus();
        if (std::wstring_view(name) == kClass && ::IsDialogMessageW(root, &message)) {
            State* state = state_of(root);
            if (state != nullptr && ::GetFocus() != focus_before) reveal_focus(*state);
            return;
        }
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
}

int run_message_loop() {
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) dispatch_message(message);
    return static_cast<int>(message.wParam);
}

bool started_elevated(const wchar_t* command_line) {
    if (command_line == nullptr || *command_line == L'\0') return false;
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(command_line, &count);
    if (arguments == nullptr) return false;
    bool marked = false;
    for (int i = 0; i < count; ++i) marked = marked || std::wstring(arguments[i]) == kElevatedMarker;
    ::LocalFree(arguments);
    return marked;
}

int admin_main(HINSTANCE instance, const wchar_t* command_line, int show_command) {
    switch (elevation_step(is_administrator(), started_elevated(command_line))) {
        case ElevationStep::proceed:
            break;
        case ElevationStep::relaunch:
            if (!elevate()) show_message(nullptr, kNeedsAdministrator, MB_ICONERROR);
            return 0;
        case ElevationStep::refuse:
            show_message(nullptr, kNeedsAdministrator, MB_ICONERROR);
            return 0;
    }
    State state;
    std::wstring error;
    switch (open_admin_window(state, instance, show_command, error)) {
        case OpenResult::opened:
            break;
        case OpenResult::sign_in_failed:
            show_message(nullptr, error, MB_ICONERROR);
            return 1;
        case OpenResult::window_failed:
            return 1;
    }
    return run_message_loop();
}

}  // namespace admin
}  // namespace kiv
