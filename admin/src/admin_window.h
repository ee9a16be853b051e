// The administrator window: start-up, the window class, the controls in their groups,
// their layout (reflowed, and scrolled below the smallest size that holds them), the
// keyboard interface and the window procedure, which only dispatches to the editor and
// the client.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "enrolment.h"
#include "settings_model.h"
#include "window_layout.h"

namespace kiv {
namespace admin {

inline constexpr wchar_t kClass[] = L"KivRdpNativeAdminWindow";
inline constexpr UINT kLoadSettingsMessage = WM_APP + 1;
// The list shows its last row and the directory has more records: list the next page.
inline constexpr UINT kMoreRecordsMessage = WM_APP + 2;
inline constexpr int kControlCount = 62;
inline constexpr int kListId = 111;
inline constexpr int kStatusId = 127;
inline constexpr int kDefaultTokenShowId = 128;
inline constexpr int kTokenShowId = 129;
inline constexpr int kTotpShowId = 130;
inline constexpr int kCopyLinkButton = 132;
inline constexpr int kQrViewId = 133;
inline constexpr int kRemoteOnlyBoxId = 134;
inline constexpr int kOfflineTotpBoxId = 137;
inline constexpr int kBotApiLabelId = -120;
inline constexpr int kFilterLabelId = -121;
inline constexpr int kFilterField = 144;
inline constexpr int kIdColumn = 2;

// The window record: the editor's state plus the window's handles.
struct State : EditorState {
    HINSTANCE hinstance = nullptr;
    HWND hwnd = nullptr;
    HWND list = nullptr;
    HWND status_line = nullptr;
    HWND enabled_box = nullptr;
    HWND admin_2fa_box = nullptr;
    HWND require_all_box = nullptr;
    HWND fail_closed_box = nullptr;
    HWND remote_only_box = nullptr;
    HWND offline_totp_box = nullptr;
    HWND exempt_users_edit = nullptr;
    HWND exempt_groups_edit = nullptr;
    HWND length_edit = nullptr;
    HWND ttl_edit = nullptr;
    HWND attempts_edit = nullptr;
    HWND cooldown_edit = nullptr;
    HWND default_token_edit = nullptr;
    HWND default_chat_id_edit = nullptr;
    HWND default_group_chat_id_edit = nullptr;
    HWND bot_api_edit = nullptr;
    HWND login_edit = nullptr;
    HWND groups_edit = nullptr;
    HWND token_edit = nullptr;
    HWND chat_id_edit = nullptr;
    HWND group_chat_id_edit = nullptr;
    HWND totp_edit = nullptr;
    HWND test_code_edit = nullptr;
    HWND default_token_show = nullptr;
    HWND token_show = nullptr;
    HWND totp_show = nullptr;
    HWND qr_view = nullptr;
    bool refreshing = false;
    HWND filter_edit = nullptr;
    // The rows the list shows (indexes into rows), filtered and sorted.
    std::vector<int> view;
    int sort_column = -1;  // none: the order of the document (by id)
    bool sort_descending = false;
    UINT dpi = kBaseDpi;
    HFONT font = nullptr;      // the GUI font at the window's DPI (owned)
    wchar_t mask_char = L'*';  // what a secret field shows for each character
    int scroll_x = 0;          // pixels the content is scrolled by
    int scroll_y = 0;
    bool laying_out = false;
    bool relayout = false;
    // A service call is under way on another thread; read by tests from any thread.
    std::atomic<bool> busy{false};
    bool close_requested = false;  // WM_CLOSE came while busy: close once the call is back
    std::wstring qr_text;          // what qr encodes
    QrMatrix qr;
    bool more_posted = false;  // kMoreRecordsMessage is on its way
};

// One control's place, in pixels at 96 DPI, in the content area (before scrolling).
struct ControlRect {
    int id;
    int x;
    int y;
    int width;
    int height;
};
using Layout = std::array<ControlRect, kControlCount>;

// The control ids in creation order, which is also the tab order.
const std::array<int, kControlCount>& control_ids();

// The places of all controls for a content area of the given size in pixels at 96 DPI
// (smaller areas are laid out at the minimum size and scrolled).
Layout layout_controls(int content_width, int content_height);

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The status colour when it is readable on the background (contrast 4.5:1 or more) and the
// scheme is not high contrast; otherwise the scheme's own text colour.
COLORREF readable_colour(COLORREF wanted, COLORREF background, COLORREF fallback, bool high_contrast);

enum class OpenResult { opened, sign_in_failed, window_failed };

// Start-up after the Administrators check: common controls, the sign-in, the window
// class and the shown window. On sign_in_failed, error holds the text to show.
OpenResult open_admin_window(State& state, HINSTANCE instance, int show, std::wstring& error);

// One message as the message loop handles it: the keyboard interface of a dialog (Tab,
// Enter, Escape, access keys) for the window's controls, else the usual dispatch.
void dispatch_message(MSG& message);

// The message loop; returns the exit code posted with WM_QUIT.
int run_message_loop();

// True when the command line carries the marker of the elevated relaunch.
bool started_elevated(const wchar_t* command_line);

// The whole program, as wWinMain runs it.
int admin_main(HINSTANCE instance, const wchar_t* command_line, int show);

}  // namespace admin
}  // namespace kiv
