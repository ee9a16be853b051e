#include "admin_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "admin_client.h"
#include "admin_text.h"

namespace kiv {
namespace admin {
namespace {

constexpr int kWindowWidth = 1250;
constexpr int kWindowHeight = 720;
constexpr int kLayoutMinWidth = 860;
constexpr int kLayoutMinHeight = 630;
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr COLORREF kErrorColour = RGB(180, 30, 30);
constexpr COLORREF kOkColour = RGB(30, 90, 45);
constexpr wchar_t kNeedsAdministrator[] =
    L"KIV-RDP settings require a local Administrator account. UAC elevation was cancelled or unavailable.";

constexpr DWORD kCheckBox = BS_AUTOCHECKBOX | WS_TABSTOP;
constexpr DWORD kNumberEdit = WS_BORDER | ES_NUMBER | ES_AUTOHSCROLL;
constexpr DWORD kTextEdit = WS_BORDER | ES_AUTOHSCROLL;
constexpr DWORD kList = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP;

struct ControlSpec {
    const wchar_t* window_class;
    const wchar_t* text;
    int id;
    DWORD style;
    DWORD ex_style;
    HWND State::*member;
};

// In creation order (which is also the tab order).
const ControlSpec kControls[kControlCount] = {
    {L"BUTTON", L"2FA enabled", 100, kCheckBox, 0, &State::enabled_box},
    {L"BUTTON", L"Administrators require 2FA", 101, kCheckBox, 0, &State::admin_2fa_box},
    {L"BUTTON", L"Require for all users", 102, kCheckBox, 0, &State::require_all_box},
    {L"BUTTON", L"Fail closed", 103, kCheckBox, 0, &State::fail_closed_box},
    {L"STATIC", L"Length", -100, 0, 0, nullptr},
    {L"EDIT", L"6", 104, kNumberEdit, WS_EX_CLIENTEDGE, &State::length_edit},
    {L"STATIC", L"TTL", -101, 0, 0, nullptr},
    {L"EDIT", L"90", 105, kNumberEdit, WS_EX_CLIENTEDGE, &State::ttl_edit},
    {L"STATIC", L"Attempts", -102, 0, 0, nullptr},
    {L"EDIT", L"5", 106, kNumberEdit, WS_EX_CLIENTEDGE, &State::attempts_edit},
    {L"STATIC", L"Cooldown", -103, 0, 0, nullptr},
    {L"EDIT", L"30", 107, kNumberEdit, WS_EX_CLIENTEDGE, &State::cooldown_edit},
    {L"STATIC", L"Default Telegram token", -104, 0, 0, nullptr},
    {L"EDIT", L"", 108, kTextEdit, WS_EX_CLIENTEDGE, &State::default_token_edit},
    {L"STATIC", L"Default Telegram ID", -105, 0, 0, nullptr},
    {L"EDIT", L"", 109, kTextEdit, WS_EX_CLIENTEDGE, &State::default_user_edit},
    {L"STATIC", L"Default group ID", -106, 0, 0, nullptr},
    {L"EDIT", L"", 110, kTextEdit, WS_EX_CLIENTEDGE, &State::default_group_edit},
    {L"STATIC", L"Defaults apply only where a user row leaves Telegram fields blank.", -107, 0, 0, nullptr},
    {WC_LISTVIEWW, L"", kListId, kList, WS_EX_CLIENTEDGE, &State::list},
    {L"STATIC", L"Login", -108, 0, 0, nullptr},
    {L"EDIT", L"", 112, kTextEdit, WS_EX_CLIENTEDGE, &State::login_edit},
    {L"STATIC", L"Groups", -109, 0, 0, nullptr},
    {L"EDIT", L"", 113, kTextEdit, WS_EX_CLIENTEDGE, &State::groups_edit},
    {L"STATIC", L"Telegram token", -110, 0, 0, nullptr},
    {L"EDIT", L"", 114, kTextEdit, WS_EX_CLIENTEDGE, &State::token_edit},
    {L"STATIC", L"Telegram ID", -111, 0, 0, nullptr},
    {L"EDIT", L"", 115, kTextEdit, WS_EX_CLIENTEDGE, &State::user_id_edit},
    {L"STATIC", L"Telegram group", -112, 0, 0, nullptr},
    {L"EDIT", L"", 116, kTextEdit, WS_EX_CLIENTEDGE, &State::group_id_edit},
    {L"STATIC", L"Google Authenticator key", -113, 0, 0, nullptr},
    {L"EDIT", L"", 117, kTextEdit, WS_EX_CLIENTEDGE, &State::totp_edit},
    {L"BUTTON", L"New row", kNewRowButton, BS_PUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Apply row", kApplyRowButton, BS_PUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Delete row", kDeleteRowButton, BS_PUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Generate TOTP", kGenerateTotpButton, BS_PUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Save settings", kSaveButton, BS_DEFPUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Reload", kReloadButton, BS_PUSHBUTTON, 0, nullptr},
    {L"EDIT", L"", 118, kNumberEdit, WS_EX_CLIENTEDGE, &State::test_code_edit},
    {L"BUTTON", L"Send test", kSendTestButton, BS_PUSHBUTTON, 0, nullptr},
    {L"BUTTON", L"Verify", kVerifyButton, BS_PUSHBUTTON, 0, nullptr},
    {L"STATIC", L"Loading settings...", kStatusId, SS_ENDELLIPSIS, 0, &State::status_line},
};

struct Column {
    const wchar_t* title;
    int width;
};
constexpr Column kColumns[] = {{L"ID", 48},           {L"Login", 180},           {L"Groups", 165},
                               {L"Telegram token", 250}, {L"Telegram target", 160}, {L"Google key", 220},
                               {L"State", 105}};

// The controls behind the editor's fields.
struct BoxField {
    HWND State::*control;
    bool FormFields::*field;
    const char* key;  // in the document's global section
};
constexpr BoxField kBoxFields[] = {
    {&State::enabled_box, &FormFields::enabled, "enabled"},
    {&State::admin_2fa_box, &FormFields::admin_2fa, "admin_2fa_enabled"},
    {&State::require_all_box, &FormFields::require_all, "require_for_all_users"},
    {&State::fail_closed_box, &FormFields::fail_closed, "fail_closed"},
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
    {&State::default_user_edit, &FormFields::default_user},
    {&State::default_group_edit, &FormFields::default_group},
    {&State::login_edit, &FormFields::login},
    {&State::groups_edit, &FormFields::groups},
    {&State::token_edit, &FormFields::token},
    {&State::user_id_edit, &FormFields::user_id},
    {&State::group_id_edit, &FormFields::group_id},
    {&State::totp_edit, &FormFields::totp},
    {&State::test_code_edit, &FormFields::test_code},
};

State* state_of(HWND hwnd) { return reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

UINT dpi_of(HWND hwnd) {
    const UINT dpi = hwnd != nullptr ? ::GetDpiForWindow(hwnd) : 0;
    return dpi != 0 ? dpi : ::GetDpiForSystem();
}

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

void write_controls(State& state) {
    for (const BoxField& box : kBoxFields) {
        ::SendMessageW(state.*box.control, BM_SETCHECK, state.fields.*box.field ? BST_CHECKED : BST_UNCHECKED, 0);
        // Group Policy decides these: shown, not editable (the status line says why).
        ::EnableWindow(state.*box.control, is_managed(state, box.key) ? FALSE : TRUE);
    }
    for (const TextField& text : kTextFields) set_text(state.*text.control, state.fields.*text.field);
}

void set_item_state(HWND list, int index, UINT state_bits, UINT mask) {
    LVITEMW item{};
    item.stateMask = mask;
    item.state = state_bits;
    ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

void refresh_rows(State& state) {
    state.refreshing = true;
    ::SendMessageW(state.list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        std::vector<std::wstring> columns = row_columns(state.rows[i]);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = static_cast<int>(i);
        item.pszText = &columns[0][0];
        item.lParam = static_cast<LPARAM>(i);
        ::SendMessageW(state.list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        for (int column = 1; column < static_cast<int>(columns.size()); ++column) {
            LVITEMW sub{};
            sub.iSubItem = column;
            sub.pszText = &columns[static_cast<std::size_t>(column)][0];
            ::SendMessageW(state.list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&sub));
        }
    }
    state.refreshing = false;
}

void status(State& state, const std::wstring& text, bool error) {
    ::SetWindowTextW(state.status_line, text.c_str());
    ::SetWindowLongPtrW(state.status_line, GWLP_USERDATA, error ? 1 : 0);
    ::InvalidateRect(state.status_line, nullptr, TRUE);
}

// Shows what an editor action changed.
void show(State& state, const ViewUpdate& update) {
    write_controls(state);
    if (update.rows_changed) refresh_rows(state);
    if (update.editor_cleared) {
        set_item_state(state.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
        ::SetFocus(state.login_edit);
    }
    if (update.select_item >= 0) {
        set_item_state(state.list, update.select_item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    if (update.has_status) status(state, update.status, update.status_error);
}

EditorServices services_of(State& state) {
    EditorServices services;
    services.call = [&state](const char* action, const Json* config, const std::wstring& login,
                             const std::wstring& code, Json& response, std::wstring& error) {
        return active_admin_call(state.session, state.hwnd, action, config, login, code, response, error);
    };
    services.confirm_delete = [&state] {
        return show_message(state.hwnd, kDeleteQuestion, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    };
    return services;
}

void apply_font(State& state) {
    NONCLIENTMETRICSW metrics{};
    LOGFONTW font{};
    if (::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font) == 0) {
        metrics.cbSize = sizeof metrics;
        ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        font = metrics.lfMessageFont;
    }
    // The stock font is made for the system DPI; the window may be on another monitor.
    font.lfHeight = ::MulDiv(font.lfHeight, static_cast<int>(state.dpi), static_cast<int>(::GetDpiForSystem()));
    HFONT scaled = ::CreateFontIndirectW(&font);
    if (scaled == nullptr) scaled = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    for (int id : control_ids()) {
        ::SendMessageW(::GetDlgItem(state.hwnd, id), WM_SETFONT, reinterpret_cast<WPARAM>(scaled), TRUE);
    }
    if (state.font != nullptr) ::DeleteObject(state.font);
    state.font = scaled;
}

void size_columns(State& state) {
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column) {
        ::SendMessageW(state.list, LVM_SETCOLUMNWIDTH, column, scale(kColumns[column].width, state.dpi));
    }
}

void lay_out(State& state) {
    RECT client{};
    ::GetClientRect(state.hwnd, &client);
    const int base = kBaseDpi;
    const Layout places = layout_controls(::MulDiv(client.right, base, static_cast<int>(state.dpi)),
                                          ::MulDiv(client.bottom, base, static_cast<int>(state.dpi)));
    for (const ControlRect& place : places) {
        ::MoveWindow(::GetDlgItem(state.hwnd, place.id), scale(place.x, state.dpi), scale(place.y, state.dpi),
                     scale(place.width, state.dpi), scale(place.height, state.dpi), TRUE);
    }
}

HWND child(State& state, const ControlSpec& spec) {
    HWND control = ::CreateWindowExW(spec.ex_style, spec.window_class, spec.text, spec.style | WS_CHILD | WS_VISIBLE,
                                     0, 0, 1, 1, state.hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)),
                                     state.hinstance, nullptr);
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
}

// --- message handlers ---

LRESULT on_create(State& state, HWND, WPARAM, LPARAM) {
    state.dpi = dpi_of(state.hwnd);
    for (const ControlSpec& spec : kControls) {
        HWND control = child(state, spec);
        if (spec.member != nullptr) state.*spec.member = control;
    }
    set_up_list(state);
    apply_font(state);
    ::PostMessageW(state.hwnd, kLoadSettingsMessage, 0, 0);
    return 0;
}

LRESULT on_load_settings(State& state, HWND, WPARAM, LPARAM) {
    read_controls(state);
    ViewUpdate update;
    reload(state, services_of(state), update);
    show(state, update);
    return 0;
}

LRESULT on_size(State& state, HWND, WPARAM, LPARAM) {
    lay_out(state);
    return 0;
}

LRESULT on_command(State& state, HWND, WPARAM wparam, LPARAM) {
    if (HIWORD(wparam) != 0) return 0;
    read_controls(state);
    ViewUpdate update;
    if (press_button(state, LOWORD(wparam), services_of(state), update)) show(state, update);
    return 0;
}

LRESULT on_notify(State& state, HWND, WPARAM, LPARAM lparam) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header->idFrom != static_cast<UINT_PTR>(kListId) || header->code != LVN_ITEMCHANGED || state.refreshing) {
        return 0;
    }
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
    if ((change->uChanged & LVIF_STATE) == 0 || (change->uNewState & LVIS_SELECTED) == 0) return 0;
    read_controls(state);
    select_row(state, change->iItem);
    write_controls(state);
    return 0;
}

LRESULT on_ctl_color_static(State& state, HWND hwnd, WPARAM wparam, LPARAM lparam) {
    if (reinterpret_cast<HWND>(lparam) != state.status_line) {
        return ::DefWindowProcW(hwnd, WM_CTLCOLORSTATIC, wparam, lparam);
    }
    HDC dc = reinterpret_cast<HDC>(wparam);
    const bool error = ::GetWindowLongPtrW(state.status_line, GWLP_USERDATA) != 0;
    ::SetTextColor(dc, error ? kErrorColour : kOkColour);
    ::SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
}

LRESULT on_get_min_max_info(State& state, HWND hwnd, WPARAM, LPARAM lparam) {
    const SIZE minimum = minimum_client_size();
    RECT frame = {0, 0, scale(minimum.cx, state.dpi), scale(minimum.cy, state.dpi)};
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

LRESULT on_close(State&, HWND hwnd, WPARAM, LPARAM) {
    ::DestroyWindow(hwnd);
    return 0;
}

LRESULT on_destroy(State& state, HWND, WPARAM, LPARAM) {
    wipe(state.session);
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
    {WM_SIZE, on_size},
    {WM_COMMAND, on_command},
    {WM_NOTIFY, on_notify},
    {WM_CTLCOLORSTATIC, on_ctl_color_static},
    {WM_GETMINMAXINFO, on_get_min_max_info},
    {WM_DPICHANGED, on_dpi_changed},
    {WM_CLOSE, on_close},
    {WM_DESTROY, on_destroy},
    {WM_NCDESTROY, on_nc_destroy},
};

}  // namespace

const std::array<int, kControlCount>& control_ids() {
    static const std::array<int, kControlCount> ids = [] {
        std::array<int, kControlCount> all{};
        for (int i = 0; i < kControlCount; ++i) all[static_cast<std::size_t>(i)] = kControls[i].id;
        return all;
    }();
    return ids;
}

Layout layout_controls(int client_width, int client_height) {
    const int W = std::max(client_width, kLayoutMinWidth);
    const int H = std::max(client_height, kLayoutMinHeight);
    const int L = std::max(W - 390, 700);
    const int half = (W - 30) / 2;
    const int LH = H / 3;
    const int B = LH + 207;
    const int T = std::max(W - 305, 728);
    const int place[kControlCount][4] = {
        {10, 8, 115, 25},
        {130, 8, 180, 25},
        {315, 8, 150, 25},
        {470, 8, 100, 25},
        {L, 8, 45, 25},
        {L + 48, 7, 40, 25},
        {L + 92, 8, 25, 25},
        {L + 120, 7, 46, 25},
        {L + 170, 8, 50, 25},
        {L + 222, 7, 40, 25},
        {L + 267, 8, 58, 25},
        {L + 327, 7, 46, 25},
        {10, 40, 138, 25},
        {150, 39, half - 140, 25},
        {half + 20, 40, 105, 25},
        {half + 127, 39, half - 107, 25},
        {10, 68, 138, 25},
        {150, 67, half - 140, 25},
        {half + 20, 68, half, 22},
        {10, 97, W - 20, LH},
        {10, LH + 109, 45, 22},
        {58, LH + 108, half - 48, 25},
        {half + 20, LH + 109, 50, 22},
        {half + 72, LH + 108, half - 52, 25},
        {10, LH + 141, 92, 22},
        {104, LH + 140, half - 94, 25},
        {half + 20, LH + 141, 72, 22},
        {half + 94, LH + 140, half - 74, 25},
        {10, LH + 173, 92, 22},
        {104, LH + 172, half - 94, 25},
        {half + 20, LH + 173, 72, 22},
        {half + 94, LH + 172, half - 74, 25},
        {10 + 119 * 0, B, 112, 25},
        {10 + 119 * 1, B, 112, 25},
        {10 + 119 * 2, B, 112, 25},
        {10 + 119 * 3, B, 112, 25},
        {10 + 119 * 4, B, 112, 25},
        {10 + 119 * 5, B, 112, 25},
        {T, B, 92, 25},
        {T + 98, B, 96, 25},
        {T + 200, B, 96, 25},
        {10, H - 30, W - 20, 23},
    };
    Layout layout{};
    for (int i = 0; i < kControlCount; ++i) {
        layout[static_cast<std::size_t>(i)] = {kControls[i].id, place[i][0], place[i][1], place[i][2], place[i][3]};
    }
    return layout;
}

SIZE minimum_client_size() {
    // The margins the layout keeps on the left (10) and below the status line (7).
    int right = 0;
    int bottom = 0;
    for (const ControlRect& place : layout_controls(0, 0)) {
        right = std::max(right, place.x + place.width);
        bottom = std::max(bottom, place.y + place.height);
    }
    return SIZE{std::max(kLayoutMinWidth, right + 10), std::max(kLayoutMinHeight, bottom + 7)};
}

int scale(int value, UINT dpi) { return ::MulDiv(value, static_cast<int>(dpi), kBaseDpi); }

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
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
    ::InitCommonControlsEx(&controls);

    std::string session;
    if (!start_admin_session(nullptr, session, error)) return OpenResult::sign_in_failed;

    state.hinstance = instance;
    state.session = std::move(session);
    state.selected = -1;
    state.refreshing = false;
    state.rows.clear();
    state.config = Json::object();

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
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
    HWND hwnd = ::CreateWindowExW(0, kClass, kTitle, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                  scale(kWindowWidth, dpi), scale(kWindowHeight, dpi), nullptr, nullptr, instance,
                                  &state);
    if (hwnd == nullptr) return OpenResult::window_failed;
    ::ShowWindow(hwnd, show_command != 0 ? show_command : SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
    return OpenResult::opened;
}

int run_message_loop() {
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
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
