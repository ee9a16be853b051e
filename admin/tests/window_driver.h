// Driving the real window as a person would: the service program in console mode beside it
// (console_service.h), and key presses that go through the message loop's own dispatch. The window test and the
// window's benchmark share it.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin_client.h"
#include "admin_window.h"
#include "console_service.h"
#include "kiv/win_handle.h"
#include "test_basics.h"

namespace kiv {
namespace admin {
namespace test {

inline void pump() {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) dispatch_message(message);
}

inline std::wstring window_text(HWND hwnd) {
    wchar_t buffer[4096] = {};
    ::GetWindowTextW(hwnd, buffer, 4096);
    return buffer;
}

inline int item_count(HWND list) { return static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// What the list shows in a cell, as a screen reader asks for it.
inline std::wstring item_text(HWND list, int index, int column) {
    wchar_t buffer[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 512;
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

// Key presses as the keyboard makes them, with the modifiers held around the key.
inline void keys(std::initializer_list<WORD> held, WORD key) {
    std::vector<INPUT> inputs;
    const auto add = [&](WORD vk, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    for (WORD vk : held) add(vk, false);
    add(key, false);
    add(key, true);
    for (auto it = std::rbegin(held); it != std::rend(held); ++it) add(*it, true);
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    pump();
}
inline void key(WORD vk) { keys({}, vk); }
inline void alt(wchar_t letter) { keys({VK_MENU}, static_cast<WORD>(::VkKeyScanW(letter) & 0xFF)); }

// The key presses that type these characters.
inline std::vector<INPUT> typing(const std::wstring& text) {
    std::vector<INPUT> inputs;
    for (wchar_t c : text) {
        for (const DWORD flags : {DWORD{KEYEVENTF_UNICODE}, DWORD{KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = c;
            input.ki.dwFlags = flags;
            inputs.push_back(input);
        }
    }
    return inputs;
}

// Characters typed into whatever has the focus.
inline void type_keys(const std::wstring& text) {
    std::vector<INPUT> inputs = typing(text);
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    pump();
}

}  // namespace test
}  // namespace admin
}  // namespace kiv
