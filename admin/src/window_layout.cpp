#include "window_layout.h"

#include <algorithm>

#include "admin_window.h"

namespace kiv {
namespace admin {
namespace {

Grid grid_for(int width, int height) {
    Grid g{};
    g.W = std::max(width, kLayoutMinWidth);
    g.H = std::max(height, kLayoutMinHeight);
    g.gw = (g.W - 30) / 2;
    g.rx = 20 + g.gw;
    g.rw = g.W - 30 - g.gw;
    g.ys = g.H - 67 - kUserGroupHeight;
    g.list_h = g.ys - 8 - kListTop;
    g.qx = g.W - 22 - kQrSide;
    const int fields = g.qx - 12 - 22;
    g.cw = (fields - 16) / 2;
    g.c2 = 22 + g.cw + 16;
    return g;
}

void set_scroll(HWND hwnd, int bar, int content, int page, int position) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = content - 1;
    info.nPage = static_cast<UINT>(std::max(page, 0));
    info.nPos = position;
    ::SetScrollInfo(hwnd, bar, &info, TRUE);
}

// Places every control for the client area: the content reflows to the client size and,
// below the smallest size that holds it, keeps that size and scrolls. All controls move in
// one deferred batch and the window repaints whole once, so nothing is left behind.
}  // namespace

Figures figures_for(int width, int height) {
    Figures f{};
    f.g = grid_for(width, height);
    const Grid& g = f.g;
    f.half = (g.gw - 36) / 2;
    f.p2 = 22 + f.half + 12;
    f.dl = g.rx + 12;
    f.de = f.dl + kDefaultLabel + 4;
    f.dw = g.rx + g.rw - 12 - f.de;
    f.u1 = 22 + kUserLabel1 + 4;
    f.u2 = g.c2 + kUserLabel2 + 4;
    f.w1 = g.cw - kUserLabel1 - 4;
    f.w2 = g.cw - kUserLabel2 - 4;
    f.bottom = g.H - 59;
    f.ay = kAskedGroupTop + 16;
    f.ey = f.ay + 26;
    f.ux = 22;
    f.ew = (g.W - 22 - f.ux - 2 * (kExemptLabel + 4) - 12) / 2;
    f.gx = f.ux + kExemptLabel + 4 + f.ew + 12;
    f.r1 = g.ys + 24;
    f.r2 = g.ys + 52;
    f.r3 = g.ys + 80;
    f.r4 = g.ys + 112;
    f.r5 = g.ys + 144;
    return f;
}

UINT dpi_of(HWND hwnd) {
    const UINT dpi = hwnd != nullptr ? ::GetDpiForWindow(hwnd) : 0;
    return dpi != 0 ? dpi : ::GetDpiForSystem();
}

int unscale(int value, UINT dpi) { return ::MulDiv(value, kBaseDpi, static_cast<int>(dpi)); }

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
    for (int i = 0; i < kFrameCount; ++i) {
        ::SendMessageW(::GetDlgItem(state.hwnd, kFirstFrameId + i), WM_SETFONT, reinterpret_cast<WPARAM>(scaled), TRUE);
    }
    if (state.font != nullptr) ::DeleteObject(state.font);
    state.font = scaled;
}

void lay_out(State& state) {
    if (state.laying_out) {
        state.relayout = true;  // a scroll bar came or went while placing; place again after
        return;
    }
    state.laying_out = true;
    do {
        state.relayout = false;
        RECT client{};
        ::GetClientRect(state.hwnd, &client);
        const int content_width = std::max<int>(client.right, scale(kLayoutMinWidth, state.dpi));
        const int content_height = std::max<int>(client.bottom, scale(kLayoutMinHeight, state.dpi));
        state.scroll_x = std::clamp(state.scroll_x, 0, std::max(0, content_width - static_cast<int>(client.right)));
        state.scroll_y = std::clamp(state.scroll_y, 0, std::max(0, content_height - static_cast<int>(client.bottom)));
        set_scroll(state.hwnd, SB_HORZ, content_width, client.right, state.scroll_x);
        set_scroll(state.hwnd, SB_VERT, content_height, client.bottom, state.scroll_y);
        if (state.relayout) continue;

        const Layout places = layout_controls(unscale(content_width, state.dpi), unscale(content_height, state.dpi));
        HDWP batch = ::BeginDeferWindowPos(kControlCount + kFrameCount);
        for (const ControlRect& place : places) {
            HWND control = ::GetDlgItem(state.hwnd, place.id);
            const int x = scale(place.x, state.dpi) - state.scroll_x;
            const int y = scale(place.y, state.dpi) - state.scroll_y;
            const int width = scale(place.width, state.dpi);
            const int height = scale(place.height, state.dpi);
            if (batch != nullptr) {
                batch = ::DeferWindowPos(batch, control, nullptr, x, y, width, height,
                                         SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
            }
            if (batch == nullptr) {
                ::SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
            }
        }
        const Frames frames = layout_frames(unscale(content_width, state.dpi), unscale(content_height, state.dpi));
        for (int i = 0; i < kFrameCount; ++i) {
            const RECT& place = frames[static_cast<std::size_t>(i)].place;
            HWND frame = ::GetDlgItem(state.hwnd, kFirstFrameId + i);
            const int x = scale(place.left, state.dpi) - state.scroll_x;
            const int y = scale(place.top, state.dpi) - state.scroll_y;
            const int width = scale(place.right - place.left, state.dpi);
            const int height = scale(place.bottom - place.top, state.dpi);
            if (batch != nullptr) {
                batch = ::DeferWindowPos(batch, frame, nullptr, x, y, width, height,
                                         SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
            }
            if (batch == nullptr) {
                ::SetWindowPos(frame, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
            }
        }
        if (batch != nullptr) ::EndDeferWindowPos(batch);
    } while (state.relayout);
    state.laying_out = false;
    ::RedrawWindow(state.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void scroll_to(State& state, int x, int y) {
    state.scroll_x = x;
    state.scroll_y = y;
    lay_out(state);
}

// Below the smallest layout the keyboard can move the focus out of sight: scroll it back.
void reveal_focus(State& state) {
    HWND focus = ::GetFocus();
    if (focus == nullptr || !::IsChild(state.hwnd, focus)) return;
    while (::GetParent(focus) != state.hwnd) focus = ::GetParent(focus);  // an edit inside a control
    RECT place{};
    ::GetWindowRect(focus, &place);
    ::MapWindowPoints(HWND_DESKTOP, state.hwnd, reinterpret_cast<POINT*>(&place), 2);
    RECT client{};
    ::GetClientRect(state.hwnd, &client);
    const int margin = scale(8, state.dpi);
    const auto shift = [margin](LONG low, LONG high, LONG limit) {
        if (low < 0) return static_cast<int>(low) - margin;
        if (high > limit) return std::min(static_cast<int>(high - limit) + margin, static_cast<int>(low) - margin);
        return 0;
    };
    const int dx = shift(place.left, place.right, client.right);
    const int dy = shift(place.top, place.bottom, client.bottom);
    if (dx != 0 || dy != 0) scroll_to(state, state.scroll_x + dx, state.scroll_y + dy);
}

int scroll_position(HWND hwnd, int bar, WORD request, int current) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    ::GetScrollInfo(hwnd, bar, &info);
    const int page = static_cast<int>(info.nPage);
    switch (request) {
        case SB_LINEUP:
            return current - 20;
        case SB_LINEDOWN:
            return current + 20;
        case SB_PAGEUP:
            return current - page;
        case SB_PAGEDOWN:
            return current + page;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            return info.nTrackPos;
        case SB_TOP:
            return 0;
        case SB_BOTTOM:
            return info.nMax;
        default:
            return current;
    }
}

Frames layout_frames(int content_width, int content_height) {
    const Grid g = grid_for(content_width, content_height);
    return Frames{{
        {L"Sign-in policy", RECT{10, 6, 10 + g.gw, 8 + kTopGroupHeight}},
        {L"Default Telegram target (for users who leave theirs blank)",
         RECT{g.rx, 6, g.rx + g.rw, 8 + kTopGroupHeight}},
        {L"Who is asked", RECT{10, kAskedGroupTop, g.W - 10, kAskedGroupTop + kAskedGroupHeight}},
        {L"Selected user", RECT{10, g.ys, g.W - 10, g.ys + kUserGroupHeight}},
    }};
}

SIZE minimum_client_size() { return SIZE{kLayoutMinWidth, kLayoutMinHeight}; }

int scale(int value, UINT dpi) { return ::MulDiv(value, static_cast<int>(dpi), kBaseDpi); }

}  // namespace admin
}  // namespace kiv
