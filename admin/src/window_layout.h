// Where the window's controls and group frames stand for a content size, and the code that
// follows the window's size, scroll position and DPI: every figure is in pixels at 96 DPI
// and scaled to the window's DPI only when a control is moved.
#pragma once

#include <windows.h>

#include <array>

namespace kiv {
namespace admin {

struct State;

inline constexpr int kBaseDpi = 96;
inline constexpr int kFrameCount = 4;
// The group boxes' control ids, in the order of layout_frames.
inline constexpr int kFirstFrameId = 140;

// The smallest content area that holds every control whole; a smaller window scrolls.
inline constexpr int kLayoutMinWidth = 960;
inline constexpr int kLayoutMinHeight = 544;
// The window itself may be made smaller still, down to this client area.
inline constexpr int kTrackMinWidth = 480;
inline constexpr int kTrackMinHeight = 320;
inline constexpr int kWheelStep = 60;

// The figures every place is made of, for one content size.
struct Grid {
    int W, H;
    int gw;      // width of each top group
    int rx;      // left edge of the right top group
    int rw;      // its width
    int ys;      // top of the selected-user group
    int qx;      // left edge of the QR code
    int cw;      // width of one column of the selected-user fields
    int c2;      // left edge of the second column
    int list_h;  // height of the list
};

inline constexpr int kTopGroupHeight = 128;
inline constexpr int kAskedGroupTop = 142;
inline constexpr int kAskedGroupHeight = 68;  // two rows: the boxes, then the exemptions
inline constexpr int kListTop = kAskedGroupTop + kAskedGroupHeight + 4;
inline constexpr int kAskedBoxWidth = 300;
inline constexpr int kOfflineBoxWidth = 340;
inline constexpr int kExemptLabel = 90;
inline constexpr int kUserGroupHeight = 176;
inline constexpr int kQrSide = 150;
inline constexpr int kRowHeight = 23;
inline constexpr int kLabelDrop = 4;  // a label's text sits level with its field's text
inline constexpr int kLabelHeight = 17;
inline constexpr int kDefaultLabel = 150;
inline constexpr int kUserLabel1 = 95;
inline constexpr int kUserLabel2 = 150;
// The labels of the second column of numbers ("Wait between codes (s)").
inline constexpr int kNumberLabel2 = 140;
inline constexpr int kShowWidth = 60;
inline constexpr int kFindWidth = 84;
inline constexpr int kButtonWidth = 100;

// The figures of the rows and columns inside the groups, for one content size.
struct Figures {
    Grid g;
    int half;                // one column of the policy group
    int p2;                  // its second column
    int dl;                  // default group: label
    int de;                  // and field
    int dw;                  // field width to the group's edge
    int u1, u2;              // selected user: the fields of the first and second column
    int w1, w2;              // and their widths
    int bottom;              // the row of the buttons below everything
    int ay;                  // who-is-asked group: the row of its boxes
    int ey;                  // and the row of the exemptions
    int ux;                  // exempt users: label
    int ew;                  // each exempt field
    int gx;                  // exempt groups: label
    int r1, r2, r3, r4, r5;  // the rows of the selected-user group
};

Figures figures_for(int width, int height);

// One control's place in pixels at 96 DPI.
struct Place {
    int x;
    int y;
    int width;
    int height;
};

// A captioned frame around one group of controls.
struct Frame {
    const wchar_t* caption;
    RECT place;  // pixels at 96 DPI
};
using Frames = std::array<Frame, kFrameCount>;

Frames layout_frames(int content_width, int content_height);

// The smallest content area (pixels at 96 DPI) that shows every control whole.
SIZE minimum_client_size();

// A 96-DPI figure at the given DPI, and back.
int scale(int value, UINT dpi);
int unscale(int value, UINT dpi);

// The DPI the window is shown at (the system's before it has one).
UINT dpi_of(HWND hwnd);

// The GUI font at the window's DPI, given to every control.
void apply_font(State& state);

// Places every control for the client area and sets the scroll bars.
void lay_out(State& state);
void scroll_to(State& state, int x, int y);

// Scrolls the control with the focus into view.
void reveal_focus(State& state);

// The position a scroll bar request asks for.
int scroll_position(HWND hwnd, int bar, WORD request, int current);

}  // namespace admin
}  // namespace kiv
