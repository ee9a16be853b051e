// The administrator window: start-up, the window class, the 42 controls, their layout
// and the window procedure, which only dispatches to the editor and the client.
#pragma once

#include <windows.h>

#include <array>
#include <string>

#include "settings_model.h"

namespace kiv {
namespace admin {

inline constexpr wchar_t kClass[] = L"KivRdpNativeAdminWindow";
inline constexpr UINT kLoadSettingsMessage = WM_APP + 1;
inline constexpr int kControlCount = 42;
inline constexpr int kListId = 111;
inline constexpr int kStatusId = 127;
inline constexpr int kBaseDpi = 96;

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
    HWND length_edit = nullptr;
    HWND ttl_edit = nullptr;
    HWND attempts_edit = nullptr;
    HWND cooldown_edit = nullptr;
    HWND default_token_edit = nullptr;
    HWND default_user_edit = nullptr;
    HWND default_group_edit = nullptr;
    HWND login_edit = nullptr;
    HWND groups_edit = nullptr;
    HWND token_edit = nullptr;
    HWND user_id_edit = nullptr;
    HWND group_id_edit = nullptr;
    HWND totp_edit = nullptr;
    HWND test_code_edit = nullptr;
    bool refreshing = false;
    UINT dpi = kBaseDpi;
    HFONT font = nullptr;  // the GUI font at the window's DPI (owned)
};

// One control's place, in pixels at 96 DPI.
struct ControlRect {
    int id;
    int x;
    int y;
    int width;
    int height;
};
using Layout = std::array<ControlRect, kControlCount>;

// The control ids in creation order.
const std::array<int, kControlCount>& control_ids();

// The places of all controls, in creation order, for a client area of the given size in
// pixels at 96 DPI (smaller areas are laid out as 860 x 630).
Layout layout_controls(int client_width, int client_height);

// The smallest client area (pixels at 96 DPI) that shows every control whole.
SIZE minimum_client_size();

// A 96-DPI figure at the given DPI.
int scale(int value, UINT dpi);

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

enum class OpenResult { opened, sign_in_failed, window_failed };

// Start-up after the Administrators check: common controls, the sign-in, the window
// class and the shown window. On sign_in_failed, error holds the text to show.
OpenResult open_admin_window(State& state, HINSTANCE instance, int show, std::wstring& error);

// The message loop; returns the exit code posted with WM_QUIT.
int run_message_loop();

// True when the command line carries the marker of the elevated relaunch.
bool started_elevated(const wchar_t* command_line);

// The whole program, as wWinMain runs it.
int admin_main(HINSTANCE instance, const wchar_t* command_line, int show);

}  // namespace admin
}  // namespace kiv
