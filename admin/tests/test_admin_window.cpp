// The real window under a display (Xvfb under Wine), against the real service program in
// console mode. Only the credential dialog and the message boxes are scripted; the window
// is driven by keyboard input (SendInput) through the message loop's own dispatch, and
// every result is read back from the service with AdminGet.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cctype>
#include <cstdint>
#include <cwctype>
#include <initializer_list>
#include <map>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin_client.h"
#include "kiv/text.h"
#include "admin_window.h"
#include "fake_bot.h"
#include "json.h"
#include "kiv/win_handle.h"
#include "bitmap_file.h"
#include "console_service.h"
#include "scripted_dialogs.h"
#include "scripted_server.h"
#include "settings_model.h"
#include "test_basics.h"
#include "window_driver.h"

namespace kiv {
namespace admin {
namespace {

using kiv::test::EnvironmentOverride;
using kiv::test::kHangGuardMs;

using admin::test::alt;
using admin::test::ConsoleService;
using admin::test::DialogAnswer;
using admin::test::key;
using admin::test::keys;
using admin::test::pump;
using admin::test::save_client_bitmap;
using admin::test::ScriptedDialogs;
using admin::test::type_keys;
using admin::test::typing;
using admin::test::window_text;
using admin::test::write_text_file;

const Json& user_entry(const Json& document, const std::string& login) {
    static const Json kMissing;
    const Json* per_user = document.find("per_user");
    if (per_user == nullptr) return kMissing;
    for (const auto& member : per_user->object_value) {
        if (json_string(member.second, "login", "") == login) return member.second;
    }
    return kMissing;
}

// Client rectangle of a child in its parent's client coordinates.
RECT child_rect(HWND parent, HWND child) {
    RECT rect{};
    ::GetWindowRect(child, &rect);
    ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

class AdminWindowTest : public ::testing::Test {
protected:
    static constexpr wchar_t kAdmin[] = L"admin";
    static constexpr wchar_t kPassword[] = L"Admin-Passw0rd-1";

    void SetUp() override {
        ASSERT_FALSE(environment(L"DISPLAY").empty()) << "the window needs a display: run scripts/test, or start Xvfb "
                                                         "and set DISPLAY before the Wine prefix boots";
        dir_ = kiv::test::unique_temp_path(L"kivadmin-");
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Json config = Json::parse(R"({"global":{"enabled":false},"per_user":{}})");
        fakebot::use_fake_bot(config);
        write_config(config);
        service_ = std::make_unique<ConsoleService>(dir_ + L"\\config.json");
        ASSERT_TRUE(service_->wait_until_serving()) << "the service program did not come up";
    }
    void TearDown() override {
        if (state_ && state_->hwnd != nullptr && ::IsWindow(state_->hwnd)) {
            ::DestroyWindow(state_->hwnd);
            pump();
        }
        service_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }

    void write_config(const Json& config) const {
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen((dir_ + L"\\config.json").c_str(), L"wb"), &std::fclose);
        ASSERT_TRUE(file);
        const std::string text = config.dump();
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
    }

    // Opens the window (the dialogs answered by `dialogs`) and lets it load the settings.
    OpenResult open(std::wstring& error) {
        state_ = std::make_unique<State>();
        const OpenResult result = open_admin_window(*state_, ::GetModuleHandleW(nullptr), SW_SHOWNORMAL, error);
        if (result == OpenResult::opened) {
            // Keyboard input goes to the active window.
            ::SetForegroundWindow(state_->hwnd);
            ::SetActiveWindow(state_->hwnd);
        }
        pump();
        return result;
    }
    State& state() { return *state_; }
    HWND control(int id) { return ::GetDlgItem(state_->hwnd, id); }
    void click(int id) {
        ::SendMessageW(control(id), BM_CLICK, 0, 0);
        pump();
    }
    void type(HWND field, const std::wstring& text) {
        ::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    void select_item(int index) {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        ::SendMessageW(state_->list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
        pump();
    }
    int item_count() { return test::item_count(state_->list); }
    std::wstring item_text(int index, int column) { return test::item_text(state_->list, index, column); }
    std::wstring status_text() { return window_text(state_->status_line); }
    bool status_is_error() { return ::GetWindowLongPtrW(state_->status_line, GWLP_USERDATA) != 0; }

    // The stored document, as the service hands it to a signed-in administrator.
    Json stored(const std::wstring& login = kAdmin, const std::wstring& password = kPassword) {
        Json response;
        std::wstring error;
        EXPECT_TRUE(admin_call("AdminAuthenticate", nullptr, login, L"", password, "", response, error))
            << wide_to_utf8(error);
        const std::string session = json_string(response, "admin_session", "");
        Json got;
        EXPECT_TRUE(admin_call("AdminGet", nullptr, L"", L"", L"", session, got, error)) << wide_to_utf8(error);
        const Json* config = got.find("config");
        return config != nullptr ? *config : Json();
    }

    // Sets up administrator access and stores the document as `edit` leaves it.
    void store_edited(const std::function<void(Json&)>& edit) {
        ScriptedDialogs first({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
        std::string session;
        std::wstring error;
        ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
        Json document = stored();
        edit(document);
        Json saved;
        ASSERT_TRUE(admin_call("AdminSave", &document, L"", L"", L"", session, saved, error)) << wide_to_utf8(error);
    }

    // Sets up administrator access and stores one user, alice, with a Telegram chat of this bot.
    void store_alice(const std::string& token) {
        store_edited([&token](Json& document) {
            Json row = Json::object();
            row["login"] = "alice";
            row["bot_token"] = token;
            row["user_id"] = "100200";
            document["per_user"]["1"] = row;
        });
    }

    // Moves and sizes the window so that its client area has the given size in pixels.
    void set_client_size(int width, int height) {
        RECT frame = {0, 0, width, height};
        ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongPtrW(state_->hwnd, GWL_STYLE)), FALSE,
                                   static_cast<DWORD>(::GetWindowLongPtrW(state_->hwnd, GWL_EXSTYLE)), state_->dpi);
        ::SetWindowPos(state_->hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                       SWP_NOZORDER | SWP_NOMOVE);
        pump();
    }

    // Every control stands where the layout puts it for the current client size.
    void expect_layout() {
        RECT client{};
        ::GetClientRect(state_->hwnd, &client);
        const UINT dpi = state_->dpi;
        const Layout layout = layout_controls(::MulDiv(client.right, kBaseDpi, static_cast<int>(dpi)),
                                              ::MulDiv(client.bottom, kBaseDpi, static_cast<int>(dpi)));
        for (const ControlRect& place : layout) {
            const RECT got = child_rect(state_->hwnd, control(place.id));
            EXPECT_EQ(got.left, scale(place.x, dpi)) << "id " << place.id << " at " << client.right;
            EXPECT_EQ(got.top, scale(place.y, dpi)) << "id " << place.id << " at " << client.right;
            EXPECT_EQ(got.right - got.left, scale(place.width, dpi)) << "id " << place.id << " at " << client.right;
            EXPECT_EQ(got.bottom - got.top, scale(place.height, dpi)) << "id " << place.id << " at " << client.right;
        }
    }

    std::wstring dir_;
    std::unique_ptr<ConsoleService> service_;
    std::unique_ptr<State> state_;
};

// The digits of the code in the fake Bot API's last message for this token.
std::string sent_code(const std::string& bot_token) {
    const std::vector<Json> messages = fakebot::messages_for_token(bot_token);
    if (messages.empty()) return "";
    const std::string text = json_string(messages.back(), "text", "");
    std::string digits;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        } else if (digits.size() >= 6) {
            break;
        } else {
            digits.clear();
        }
    }
    return digits;
}

std::wstring class_of(HWND hwnd) {
    wchar_t name[64] = {};
    ::GetClassNameW(hwnd, name, 64);
    return name;
}

// The letter after the single '&' of a control's text (0 when there is none).
wchar_t access_key(const std::wstring& text) {
    const std::size_t amp = text.find(L'&');
    if (amp == std::wstring::npos || amp + 1 >= text.size() || text.find(L'&', amp + 1) != std::wstring::npos) return 0;
    return static_cast<wchar_t>(std::towupper(text[amp + 1]));
}

bool is_label(HWND control) {
    return class_of(control) == L"Static" && (::GetWindowLongPtrW(control, GWL_STYLE) & SS_TYPEMASK) != SS_OWNERDRAW &&
           ::GetDlgCtrlID(control) < 0;
}

// The controls Tab visits, in the order the window created them.
std::vector<HWND> tab_stops(HWND window) {
    std::vector<HWND> stops;
    for (int id : control_ids()) {
        HWND control = ::GetDlgItem(window, id);
        // A control hidden in this mode (directory mode's import) is no stop.
        if ((::GetWindowLongPtrW(control, GWL_STYLE) & WS_TABSTOP) != 0 && ::IsWindowVisible(control)) {
            stops.push_back(control);
        }
    }
    return stops;
}

std::wstring clipboard_text() {
    std::wstring text;
    if (!::OpenClipboard(nullptr)) return text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
            text = chars;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

// The DWORD behind a registered clipboard format; -1 when the format is not there.
long long clipboard_dword(const wchar_t* format) {
    long long value = -1;
    if (!::OpenClipboard(nullptr)) return value;
    if (HANDLE data = ::GetClipboardData(::RegisterClipboardFormatW(format))) {
        if (::GlobalSize(data) >= sizeof(DWORD)) {
            if (const auto* word = static_cast<const DWORD*>(::GlobalLock(data))) {
                value = *word;
                ::GlobalUnlock(data);
            }
        } else {
            value = 0;
        }
    }
    ::CloseClipboard();
    return value;
}

// Every pixel of the window's client area, top row first.
std::vector<std::uint32_t> client_pixels(HWND hwnd) {
    RECT client{};
    ::GetClientRect(hwnd, &client);
    HDC window_dc = ::GetDC(hwnd);
    HDC memory_dc = ::CreateCompatibleDC(window_dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::vector<std::uint32_t> pixels;
    if (bitmap != nullptr) {
        HGDIOBJ old = ::SelectObject(memory_dc, bitmap);
        ::BitBlt(memory_dc, 0, 0, client.right, client.bottom, window_dc, 0, 0, SRCCOPY);
        ::GdiFlush();
        const auto* first = static_cast<const std::uint32_t*>(bits);
        pixels.assign(first, first + static_cast<std::size_t>(client.right) * client.bottom);
        ::SelectObject(memory_dc, old);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(memory_dc);
    ::ReleaseDC(hwnd, window_dc);
    return pixels;
}

void save_picture(HWND hwnd, const wchar_t* variable) {
    const std::wstring path = environment(variable);
    if (path.empty()) return;
    ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump();
    EXPECT_TRUE(save_client_bitmap(hwnd, path)) << wide_to_utf8(path);
}

TEST_F(AdminWindowTest, FirstLaunchThenEveryStepByKeyboard) {
    ScriptedDialogs dialogs;
    dialogs.answers = {
        {0, kAdmin, kPassword}, {0, kAdmin, L"Another-Passw0rd"}, {0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    EXPECT_TRUE(dialogs.box_texts().empty());
    EXPECT_EQ(dialogs.setup_problems,
              std::vector<std::wstring>{L"The two passwords differ. Type the same password in both fields."});
    EXPECT_EQ(state().session.size(), 64u);
    EXPECT_EQ(window_text(state().hwnd), L"KIV-RDP - 2FA settings - This computer");
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(::SendMessageW(state().fail_closed_box, BM_GETCHECK, 0, 0), BST_CHECKED);
    wchar_t cue[64] = {};
    ASSERT_TRUE(::SendMessageW(state().test_code_edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
    EXPECT_EQ(std::wstring(cue), L"test code");
    ASSERT_EQ(::GetFocus(), state().login_edit) << "the editor is ready for typing once the settings are in";

    // Tab visits every control in reading order and wraps; Shift+Tab goes back the same way.
    const std::vector<HWND> stops = tab_stops(state().hwnd);
    ASSERT_GT(stops.size(), 30u);
    ::SetFocus(stops.front());
    for (std::size_t i = 1; i <= stops.size(); ++i) {
        key(VK_TAB);
        ASSERT_EQ(::GetFocus(), stops[i % stops.size()]) << "Tab " << i << " from the first control";
    }
    for (std::size_t i = stops.size(); i-- > 0;) {
        keys({VK_SHIFT}, VK_TAB);
        ASSERT_EQ(::GetFocus(), stops[i]) << "Shift+Tab to control " << i;
    }

    // The words an administrator knows, whatever the document calls them.
    const std::pair<int, const wchar_t*> words[] = {
        {-113, L"Authenticator key (TOTP)"}, {-111, L"Telegram chat id"},  {-101, L"Code lifetime (s)"},
        {-103, L"Wait between codes (s)"},   {kNewRowButton, L"Add user"}, {kApplyRowButton, L"Apply"},
    };
    for (const auto& [id, word] : words) {
        std::wstring text = window_text(control(id));
        text.erase(std::remove(text.begin(), text.end(), L'&'), text.end());
        EXPECT_EQ(text, word) << id;
    }

    // No two controls share an access key, so a key always leads to the same place: a
    // label's to its own field (pressed again, it stays), a box's or button's to itself.
    std::map<wchar_t, HWND> owners;
    for (int id : control_ids()) {
        HWND item = control(id);
        const bool labelled = is_label(item) || class_of(item) == L"Button";
        const wchar_t letter = labelled ? access_key(window_text(item)) : 0;
        if (letter == 0) continue;
        const auto [place, fresh] = owners.emplace(letter, item);
        EXPECT_TRUE(fresh) << "Alt+" << static_cast<char>(letter) << " of \"" << wide_to_utf8(window_text(item))
                           << "\" is also \"" << wide_to_utf8(window_text(place->second)) << "\"";
    }
    struct KeyField {
        wchar_t letter;
        HWND State::*field;
    };
    const KeyField key_fields[] = {
        {L'L', &State::login_edit},     {L'U', &State::groups_edit},        {L'K', &State::token_edit},
        {L'H', &State::chat_id_edit},   {L'O', &State::group_chat_id_edit}, {L'Y', &State::totp_edit},
        {L'E', &State::test_code_edit}, {L'N', &State::length_edit},        {L'X', &State::exempt_users_edit},
    };
    for (const KeyField& entry : key_fields) {
        ::SetFocus(stops.front());
        for (int press = 0; press < 2; ++press) {
            alt(entry.letter);
            EXPECT_EQ(::GetFocus(), state().*entry.field) << "Alt+" << static_cast<char>(entry.letter) << " " << press;
        }
    }
    for (const auto& [letter, item] : owners) {
        if (!is_label(item)) continue;
        ::SetFocus(stops.front());
        alt(letter);
        EXPECT_EQ(::GetFocus(), ::GetNextDlgTabItem(state().hwnd, item, FALSE)) << "Alt+" << static_cast<char>(letter);
    }

    // A row typed, applied to the list (Alt+A), saved with Enter.
    const std::string token = fakebot::token("ok");
    alt(L'A');
    EXPECT_EQ(status_text(), L"Enter the user's settings, then press Apply.");
    ASSERT_EQ(::GetFocus(), state().login_edit);
    type_keys(L"  DOMAIN\\Alice ");
    key(VK_TAB);
    type_keys(L"RDP Users, rdp users,Admins");
    key(VK_TAB);
    type_keys(utf8_to_wide(token));
    key(VK_TAB);  // the Show toggle
    key(VK_TAB);
    ASSERT_EQ(::GetFocus(), state().chat_id_edit);
    type_keys(L"100200");
    alt(L'P');
    EXPECT_EQ(status_text(), L"Row updated. Save settings to apply it.");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 0), L"DOMAIN\\Alice");
    EXPECT_EQ(item_text(0, 2), L"new") << "a row not saved yet has no id to show";
    EXPECT_EQ(stored().find("per_user")->object_value.size(), 0u);  // nothing saved yet
    alt(L'E');  // the test code, and only the test code: the code is never typed into a setting
    ASSERT_EQ(::GetFocus(), state().test_code_edit);
    alt(L'E');
    ASSERT_EQ(::GetFocus(), state().test_code_edit);
    alt(L'N');
    ASSERT_EQ(::GetFocus(), state().length_edit);
    keys({VK_CONTROL}, 'A');
    type_keys(L"8");
    key(VK_RETURN);
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    Json document = stored();
    const Json& alice = user_entry(document, "DOMAIN\\Alice");
    ASSERT_TRUE(alice.is_object()) << document.dump();
    EXPECT_EQ(json_string(alice, "user_id", ""), "100200");
    EXPECT_EQ(json_string(alice, "bot_token", ""), token);
    EXPECT_EQ(alice.find("groups")->dump(), R"(["rdp users","admins"])");
    EXPECT_EQ(json_int(*document.find("global"), "otp_length", 0), 8);

    // Send test (Alt+T) leaves the row selected and the focus in the code field; the code
    // typed there is verified with Alt+V.
    select_item(0);
    alt(L'T');
    EXPECT_EQ(status_text(), L"Verification code sent. Enter it and press Verify.");
    EXPECT_EQ(state().selected, 0);
    ASSERT_EQ(::GetFocus(), state().test_code_edit);
    const std::string code = sent_code(token);
    ASSERT_EQ(code.size(), 8u) << "messages: " << fakebot::messages_for_token(token).size();
    type_keys(utf8_to_wide(code));
    alt(L'V');
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(status_text(),
              L"The Telegram code of DOMAIN\\Alice was accepted and the user is now verified. It will "
              L"apply once \"2FA enabled\" is switched on and saved.");
    EXPECT_TRUE(json_bool(user_entry(stored(), "DOMAIN\\Alice"), "verified", false));
    EXPECT_EQ(item_text(0, 1), L"Verified");

    // A second row enrolled by QR code; the link goes to the clipboard kept out of history.
    alt(L'A');
    type_keys(L"DOMAIN\\Bob");
    alt(L'G');
    const std::wstring key_text = window_text(state().totp_edit);
    ASSERT_EQ(key_text.size(), 32u);
    const std::wstring uri = otpauth_uri(L"DOMAIN\\Bob", key_text);
    EXPECT_EQ(state().enrolment_uri, uri);
    EXPECT_GT(state().qr.size, 0);
    alt(L'C');
    EXPECT_EQ(status_text(),
              L"Link copied. It is kept out of clipboard history and cloud sync; paste it only on the user's phone.");
    EXPECT_EQ(clipboard_text(), uri);
    EXPECT_EQ(clipboard_dword(L"CanIncludeInClipboardHistory"), 0);
    EXPECT_EQ(clipboard_dword(L"CanUploadToCloudClipboard"), 0);
    EXPECT_GE(clipboard_dword(L"ExcludeClipboardContentFromMonitorProcessing"), 0);
    // The QR code as the window shows it, for the run to decode.
    const std::wstring qr_picture = environment(L"KIV_ADMIN_QR");
    if (!qr_picture.empty()) {
        ::RedrawWindow(state().qr_view, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        ASSERT_TRUE(save_client_bitmap(state().qr_view, qr_picture));
        ASSERT_TRUE(write_text_file(qr_picture + L".txt", wide_to_utf8(uri)));
    }
    set_client_size(scale(1234, state().dpi), scale(700, state().dpi));
    save_picture(state().hwnd, L"KIV_ADMIN_SCREENSHOT");
    key(VK_RETURN);  // Save takes the row being edited along
    EXPECT_EQ(json_string(user_entry(stored(), "DOMAIN\\Bob"), "totp_secret", ""), wide_to_utf8(key_text));
    ASSERT_EQ(item_count(), 2);

    // Escape in the window changes nothing.
    const std::wstring before = status_text();
    key(VK_ESCAPE);
    EXPECT_TRUE(::IsWindow(state().hwnd));
    EXPECT_EQ(status_text(), before);

    // Deleted after a Yes (Alt+D), saved.
    select_item(0);
    dialogs.question_answers = {0};
    const std::size_t questions_before = dialogs.questions.size();
    alt(L'D');
    ASSERT_EQ(dialogs.questions.size(), questions_before + 1);
    EXPECT_EQ(dialogs.questions.back().instruction, L"Delete DOMAIN\\Alice from the list?");
    EXPECT_EQ(status_text(), L"Row deleted locally. Press Save settings to apply it.");
    alt(L'S');
    document = stored();
    EXPECT_FALSE(user_entry(document, "DOMAIN\\Alice").is_object()) << document.dump();
    EXPECT_TRUE(user_entry(document, "DOMAIN\\Bob").is_object()) << document.dump();

    // Closing with nothing unsaved asks nothing, ends the loop and forgets the session.
    const std::size_t boxes_at_close = dialogs.boxes.size() + dialogs.questions.size();
    ::PostMessageW(state().hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(run_message_loop(), 0);
    EXPECT_EQ(dialogs.boxes.size() + dialogs.questions.size(), boxes_at_close);
    EXPECT_FALSE(::IsWindow(state().hwnd));
    EXPECT_TRUE(state().session.empty());
}

TEST_F(AdminWindowTest, SecretsStayMaskedUnlessShown) {
    {
        ScriptedDialogs first({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
        std::string session;
        std::wstring error;
        ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
        Json document = stored();
        document["default_telegram"]["bot_token"] = "7000000001:AAdefaultSECRETdefaultSECRET";
        Json row = Json::object();
        row["login"] = "carol";
        row["bot_token"] = "7000000002:AArowSECRETrowSECRETrow";
        row["user_id"] = "42";
        row["totp_secret"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
        document["per_user"]["1"] = row;
        document["per_user"]["2"] = Json::parse(R"({"login":"dave"})");
        Json saved;
        ASSERT_TRUE(admin_call("AdminSave", &document, L"", L"", L"", session, saved, error)) << wide_to_utf8(error);
    }
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    select_item(0);
    struct Field {
        HWND State::*edit;
        HWND State::*show;
        const wchar_t* value;
    };
    const Field fields[] = {
        {&State::default_token_edit, &State::default_token_show, L"7000000001:AAdefaultSECRETdefaultSECRET"},
        {&State::token_edit, &State::token_show, L"7000000002:AArowSECRETrowSECRETrow"},
        {&State::totp_edit, &State::totp_show, L"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
    };
    for (const Field& field : fields) {
        HWND edit = state().*field.edit;
        EXPECT_EQ(window_text(edit), field.value);
        EXPECT_NE(::SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0) << wide_to_utf8(field.value);
        // Space on the focused toggle shows the secret, and again hides it.
        ::SetFocus(state().*field.show);
        key(VK_SPACE);
        EXPECT_EQ(::SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0) << wide_to_utf8(field.value);
        key(VK_SPACE);
        EXPECT_NE(::SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0) << wide_to_utf8(field.value);
        key(VK_SPACE);
    }
    // Another row puts everything back under its mask.
    select_item(1);
    for (const Field& field : fields) {
        EXPECT_NE(::SendMessageW(state().*field.edit, EM_GETPASSWORDCHAR, 0, 0), 0) << wide_to_utf8(field.value);
        EXPECT_EQ(::SendMessageW(state().*field.show, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
    // The list never shows them whole.
    for (int column = 0; column < 7; ++column) {
        const std::wstring text = item_text(0, column);
        EXPECT_EQ(text.find(L"SECRET"), std::wstring::npos) << column;
        EXPECT_EQ(text.find(L"JBSWY3DPEHPK3PXPJBSW"), std::wstring::npos) << column;
    }
}

// Who is asked: the remote-only and offline-codes boxes and the two exemption lists are set
// by keyboard and saved; an exemption that would not match exactly is refused by the
// service and says why.
TEST_F(AdminWindowTest, WhoIsAskedIsSetByKeyboardAndInexactExemptionsAreRefused) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    EXPECT_EQ(::SendMessageW(state().remote_only_box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(::SendMessageW(state().offline_totp_box, BM_GETCHECK, 0, 0), BST_CHECKED) << "on when absent";
    EXPECT_TRUE(::IsWindowEnabled(state().offline_totp_box));
    alt(L'B');
    EXPECT_EQ(::SendMessageW(state().remote_only_box, BM_GETCHECK, 0, 0), BST_CHECKED);
    key(VK_TAB);  // the next box, which has no access key of its own
    ASSERT_EQ(::GetFocus(), state().offline_totp_box);
    key(VK_SPACE);
    EXPECT_EQ(::SendMessageW(state().offline_totp_box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    alt(L'X');
    ASSERT_EQ(::GetFocus(), state().exempt_users_edit);
    type_keys(L"svc-backup");
    key(VK_TAB);
    ASSERT_EQ(::GetFocus(), state().exempt_groups_edit);
    type_keys(L"Break Glass");
    key(VK_RETURN);
    EXPECT_TRUE(status_is_error());
    EXPECT_NE(status_text().find(L"svc-backup"), std::wstring::npos) << wide_to_utf8(status_text());
    EXPECT_EQ(stored().find("rules")->find("exempt_users"), nullptr) << "a refused save wrote";

    alt(L'X');
    keys({VK_CONTROL}, 'A');
    type_keys(L".\\Administrator, CORP\\svc-backup");
    key(VK_RETURN);
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    const Json document = stored();
    EXPECT_EQ(json_string(*document.find("global"), "require_for", ""), "remote");
    EXPECT_EQ(document.find("global")->find("offline_totp")->dump(), "false");
    EXPECT_EQ(document.find("rules")->find("exempt_users")->dump(), R"([".\\Administrator","CORP\\svc-backup"])");
    EXPECT_EQ(document.find("rules")->find("exempt_groups")->dump(), R"(["Break Glass"])");
}

TEST_F(AdminWindowTest, UnsavedChangesAreNeverDroppedWithoutAsking) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    type(state().login_edit, L"alice");
    alt(L'P');
    alt(L'A');
    type(state().login_edit, L"bob");
    alt(L'P');
    key(VK_RETURN);
    ASSERT_EQ(item_count(), 2);
    const std::size_t base = dialogs.questions.size();

    // Another user while the editor holds changes: the question names both users and
    // lists what is not saved; Cancel stays, Don't save drops them.
    select_item(0);
    type(state().groups_edit, L"admins");
    dialogs.question_answers = {kCancelled};
    select_item(1);
    ASSERT_EQ(dialogs.questions.size(), base + 1);
    EXPECT_EQ(dialogs.questions.back().instruction, L"Save the changes to alice before selecting bob?");
    EXPECT_EQ(dialogs.questions.back().content, L"Not saved yet:\n\u2022 alice");
    EXPECT_EQ(dialogs.questions.back().buttons, (std::vector<std::wstring>{L"&Save", L"Do&n't save"}));
    EXPECT_EQ(state().selected, 0);
    EXPECT_EQ(window_text(state().groups_edit), L"admins");
    EXPECT_EQ(::SendMessageW(state().list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
    dialogs.question_answers = {1};
    select_item(1);
    EXPECT_EQ(state().selected, 1);
    EXPECT_EQ(window_text(state().login_edit), L"bob");
    EXPECT_EQ(stored().find("per_user")->dump().find("admins"), std::string::npos);

    // Save saves the row being left, then moves on.
    type(state().groups_edit, L"rdp");
    dialogs.question_answers = {0};
    select_item(0);
    EXPECT_EQ(user_entry(stored(), "bob").find("groups")->dump(), R"(["rdp"])");
    EXPECT_EQ(window_text(state().login_edit), L"alice");

    // Reload and close: Cancel keeps the window as it is; Save saves; Don't save discards.
    type(state().ttl_edit, L"120");
    dialogs.question_answers = {kCancelled};
    alt(L'R');
    EXPECT_EQ(window_text(state().ttl_edit), L"120");
    EXPECT_EQ(dialogs.questions.back().instruction, L"Save the changes before reloading?");
    EXPECT_EQ(dialogs.questions.back().content, L"Not saved yet:\n\u2022 Code lifetime");
    dialogs.question_answers = {0};
    alt(L'R');
    EXPECT_EQ(json_int(*stored().find("global"), "otp_ttl_sec", 0), 120);
    EXPECT_EQ(window_text(state().ttl_edit), L"120");

    type(state().ttl_edit, L"300");
    dialogs.question_answers = {kCancelled};
    ::SendMessageW(state().hwnd, WM_CLOSE, 0, 0);
    pump();
    ASSERT_TRUE(::IsWindow(state().hwnd));
    dialogs.question_answers = {1};
    const std::size_t before_close = dialogs.questions.size();
    ::SendMessageW(state().hwnd, WM_CLOSE, 0, 0);
    pump();
    EXPECT_EQ(dialogs.questions.size(), before_close + 1);
    EXPECT_EQ(dialogs.questions.back().instruction, L"Save the changes before closing?");
    EXPECT_FALSE(::IsWindow(state().hwnd));
    EXPECT_EQ(json_int(*stored().find("global"), "otp_ttl_sec", 0), 120);
}

TEST_F(AdminWindowTest, FitsTheCommonRemoteSizesAndRepaintsCleanly) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    ASSERT_EQ(state().dpi, 96u) << "the run's display is at 100 %";
    HDC dc = ::GetDC(state().hwnd);

    // 1024 x 768 at 100 %, maximised (less the frame and a taskbar): everything whole, no
    // scroll bar, every label's text within its label.
    set_client_size(1008, 690);
    RECT client{};
    ::GetClientRect(state().hwnd, &client);
    for (int id : control_ids()) {
        HWND item = control(id);
        const RECT place = child_rect(state().hwnd, item);
        EXPECT_GE(place.left, 0) << "id " << id;
        EXPECT_GE(place.top, 0) << "id " << id;
        EXPECT_LE(place.right, client.right) << "id " << id;
        EXPECT_LE(place.bottom, client.bottom) << "id " << id;
        if (!is_label(item) && class_of(item) != L"Button") continue;
        std::wstring text = window_text(item);
        text.erase(std::remove(text.begin(), text.end(), L'&'), text.end());
        if (id == kStatusId || id == -107 || text.empty()) continue;
        HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(item, WM_GETFONT, 0, 0)));
        SIZE extent{};
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        ::SelectObject(dc, old);
        const int room = place.right - place.left - (class_of(item) == L"Button" ? 8 : 0);
        EXPECT_LE(extent.cx, room) << "\"" << wide_to_utf8(text) << "\" is clipped";
    }
    ::ReleaseDC(state().hwnd, dc);
    SCROLLINFO vertical{sizeof vertical, SIF_ALL};
    ::GetScrollInfo(state().hwnd, SB_VERT, &vertical);
    EXPECT_GE(static_cast<int>(vertical.nPage), vertical.nMax + 1) << "a scroll bar at 1008 x 690";

    // Below the smallest layout the content scrolls, and every control can be reached.
    set_client_size(700, 400);
    ::GetClientRect(state().hwnd, &client);
    ::GetScrollInfo(state().hwnd, SB_VERT, &vertical);
    EXPECT_LT(static_cast<int>(vertical.nPage), vertical.nMax + 1);
    ::SendMessageW(state().hwnd, WM_VSCROLL, SB_BOTTOM, 0);
    ::SendMessageW(state().hwnd, WM_HSCROLL, SB_BOTTOM, 0);
    pump();
    const RECT status_place = child_rect(state().hwnd, state().status_line);
    const RECT save_place = child_rect(state().hwnd, control(kSaveButton));
    EXPECT_LE(status_place.bottom, client.bottom);
    EXPECT_LE(save_place.right, client.right);
    EXPECT_GE(save_place.left, 0);
    ::SendMessageW(state().hwnd, WM_VSCROLL, SB_TOP, 0);
    ::SendMessageW(state().hwnd, WM_HSCROLL, SB_TOP, 0);
    pump();
    EXPECT_EQ(child_rect(state().hwnd, state().enabled_box).top, scale(28, state().dpi));
    // The keyboard brings what it reaches into view: Shift+Tab from the first control
    // wraps to Save settings, at the far corner.
    ::SetFocus(state().enabled_box);
    keys({VK_SHIFT}, VK_TAB);
    ASSERT_EQ(::GetFocus(), control(kSaveButton));
    const RECT revealed = child_rect(state().hwnd, control(kSaveButton));
    EXPECT_GE(revealed.left, 0);
    EXPECT_GE(revealed.top, 0);
    EXPECT_LE(revealed.right, client.right);
    EXPECT_LE(revealed.bottom, client.bottom);
    key(VK_TAB);
    const RECT first = child_rect(state().hwnd, state().enabled_box);
    EXPECT_GE(first.left, 0);
    EXPECT_GE(first.top, 0);
    EXPECT_LE(first.bottom, client.bottom);

    // After maximise, restore and resize the picture is what a full repaint draws: no
    // control left behind where it was. (No caret blinks meanwhile: the focus is on a button.)
    ::SetFocus(control(kSaveButton));
    for (const int step : {0, 1, 2}) {
        if (step == 0) ::ShowWindow(state().hwnd, SW_MAXIMIZE);
        if (step == 1) ::ShowWindow(state().hwnd, SW_RESTORE);
        if (step == 2) set_client_size(1100, 620);
        pump();
        ::UpdateWindow(state().hwnd);
        pump();
        const std::vector<std::uint32_t> after_change = client_pixels(state().hwnd);
        ::RedrawWindow(state().hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump();
        const std::vector<std::uint32_t> repainted = client_pixels(state().hwnd);
        ASSERT_FALSE(repainted.empty());
        EXPECT_TRUE(after_change == repainted) << "step " << step << " left stale pixels";
    }
}

TEST_F(AdminWindowTest, FollowsAChangeOfDpi) {
    ScriptedDialogs dialogs;
    dialogs.answers = {{0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    type(state().login_edit, L"DOMAIN\\Alice");
    type(state().chat_id_edit, L"100200");
    alt(L'P');
    const auto font_height = [&] {
        LOGFONTW font{};
        ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(state().login_edit, WM_GETFONT, 0, 0)), sizeof font, &font);
        return std::abs(font.lfHeight);
    };
    // The manifest's DPI awareness is in force, so Windows leaves the scaling to the window.
    const DPI_AWARENESS awareness = ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext());
    EXPECT_EQ(awareness, DPI_AWARENESS_PER_MONITOR_AWARE);
    const int height_before = font_height();
    ASSERT_GT(height_before, 0);
    const UINT before = state().dpi;

    // As Windows sends it when the window moves to a monitor at 125 % (1366 x 768) and at 150 %.
    for (const UINT after : {before * 5 / 4, before * 3 / 2}) {
        const SIZE fit = after == before * 5 / 4 ? SIZE{1350, 680} : SIZE{scale(1180, after), scale(700, after)};
        RECT suggested = {0, 0, fit.cx, fit.cy};
        ::AdjustWindowRectExForDpi(&suggested, static_cast<DWORD>(::GetWindowLongPtrW(state().hwnd, GWL_STYLE)), FALSE,
                                   0, after);
        ::OffsetRect(&suggested, -suggested.left, -suggested.top);
        ::SendMessageW(state().hwnd, WM_DPICHANGED, MAKEWPARAM(after, after), reinterpret_cast<LPARAM>(&suggested));
        pump();
        EXPECT_EQ(state().dpi, after);
        EXPECT_NEAR(font_height(), height_before * static_cast<int>(after) / static_cast<int>(before), 1);
        expect_layout();
        EXPECT_EQ(::SendMessageW(state().list, LVM_GETCOLUMNWIDTH, 0, 0), scale(180, after));  // Login
        RECT client{};
        ::GetClientRect(state().hwnd, &client);
        for (int id : control_ids()) {
            const RECT place = child_rect(state().hwnd, control(id));
            EXPECT_LE(place.right, client.right) << "id " << id << " at " << after;
            EXPECT_LE(place.bottom, client.bottom) << "id " << id << " at " << after;
        }
    }
    save_picture(state().hwnd, L"KIV_ADMIN_SCREENSHOT_150");
}

TEST_F(AdminWindowTest, ServiceCallsLeaveTheWindowResponsiveAndClosable) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    // The same service behind a pipe of the test's own that holds back the answer to
    // AdminSave until the test lets it go.
    UniqueHandle arrived(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    admin::test::ScriptedServer relay([&](const std::string& line) -> std::string {
        const PipeExchangeResult answer = pipe_exchange(line, PipeClientOptions{});
        if (json_string(Json::parse(line), "action", "") == "AdminSave") {
            ::SetEvent(arrived.get());
            ::WaitForSingleObject(release.get(), kHangGuardMs);
        }
        return answer.line + "\n";
    });

    std::atomic<bool> responsive{false};
    std::atomic<bool> busy_seen{false};
    std::atomic<bool> busy_cursor{false};
    std::thread observer([&] {
        if (::WaitForSingleObject(arrived.get(), kHangGuardMs) != WAIT_OBJECT_0) return;
        DWORD_PTR result = 0;
        responsive = ::SendMessageTimeoutW(state().hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0;
        busy_seen = state().busy.load();
        ::SendMessageTimeoutW(state().hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(state().hwnd),
                              MAKELPARAM(HTCLIENT, WM_MOUSEMOVE), SMTO_ABORTIFHUNG, 5000, &result);
        CURSORINFO cursor{sizeof cursor};
        busy_cursor = ::GetCursorInfo(&cursor) && cursor.hCursor == ::LoadCursorW(nullptr, IDC_WAIT);
        ::PostMessageW(state().hwnd, WM_CLOSE, 0, 0);
        ::SetEvent(release.get());
    });
    type(state().ttl_edit, L"120");
    key(VK_RETURN);
    observer.join();
    EXPECT_TRUE(responsive);
    EXPECT_TRUE(busy_seen);
    EXPECT_TRUE(busy_cursor);
    EXPECT_FALSE(state().busy);
    // The close asked for during the call happens once it is back, with nothing left to save.
    pump();
    EXPECT_FALSE(::IsWindow(state().hwnd));
    EXPECT_EQ(json_int(*stored().find("global"), "otp_ttl_sec", 0), 120);
}

TEST_F(AdminWindowTest, FindChatTakesTheChatThatSentThePhrase) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    const std::string token = fakebot::token("pair");
    alt(L'A');
    type_keys(L"DOMAIN\\Carol");
    key(VK_TAB);
    key(VK_TAB);
    ASSERT_EQ(::GetFocus(), state().token_edit);
    type_keys(utf8_to_wide(token));

    // While the phrase is shown, Carol sends it to the bot; someone else writes too.
    std::wstring shown;
    dialogs.on_box = [&](const std::wstring& text) {
        const std::size_t at = text.find(L"KIV-");
        if (at == std::wstring::npos) return;
        shown = text.substr(at, 13);
        const char* kStranger = R"({"id":666,"type":"private","first_name":"Mallory"})";
        const char* kCarol =
            R"({"id":100200300,"type":"private","first_name":"Carol","last_name":"Jones","username":"cjones"})";
        Json updates = Json::array();
        for (const auto& [chat, words] : {std::pair<const char*, std::string>{kStranger, "hello"},
                                          std::pair<const char*, std::string>{kCarol, wide_to_utf8(shown)}}) {
            Json update = Json::object();
            update["update_id"] = static_cast<int>(updates.array_value.size()) + 1;
            update["message"] = Json::object();
            update["message"]["chat"] = Json::parse(chat);
            update["message"]["text"] = words;
            updates.push_back(update);
        }
        fakebot::queue_updates(token, updates);
    };
    dialogs.box_answers = {IDOK};
    alt(L'F');
    ASSERT_EQ(shown.size(), 13u) << (dialogs.boxes.empty() ? "" : wide_to_utf8(dialogs.boxes.back().text));
    EXPECT_EQ(dialogs.boxes.back().type, static_cast<UINT>(MB_OKCANCEL | MB_ICONINFORMATION));
    EXPECT_EQ(window_text(state().chat_id_edit), L"100200300");
    EXPECT_EQ(status_text(),
              L"Saved DOMAIN\\Carol only; nothing else was saved. Found Carol Jones (@cjones) through "
              L"@kivrdp_test_bot, chat 100200300. Press Apply, then Save settings to keep it.");
    // The row was saved for the service to read its bot; the chat is kept with Apply and Save.
    EXPECT_EQ(json_string(user_entry(stored(), "DOMAIN\\Carol"), "bot_token", ""), token);
    alt(L'P');
    key(VK_RETURN);
    EXPECT_EQ(json_string(user_entry(stored(), "DOMAIN\\Carol"), "user_id", ""), "100200300");
}

// Send test and Verify on a saved row save nothing; with the row changed they save that
// row alone (or, when told, every change), and never over a document someone else has
// saved since: an unticked Fail closed stays pending, unsaved, through all of it.
TEST_F(AdminWindowTest, SendTestAndVerifySaveOnlyTheirRow) {
    const std::string token = fakebot::token("row-only");
    ASSERT_NO_FATAL_FAILURE(store_alice(token));
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    const auto stored_fail_closed = [&] { return json_bool(*stored().find("global"), "fail_closed", false); };
    ::SetFocus(state().list);
    key(VK_DOWN);
    ASSERT_EQ(state().selected, 0);
    alt(L'I');
    ASSERT_EQ(::SendMessageW(state().fail_closed_box, BM_GETCHECK, 0, 0), BST_UNCHECKED);

    alt(L'T');
    EXPECT_EQ(status_text(), L"Verification code sent. Enter it and press Verify.");
    EXPECT_TRUE(stored_fail_closed()) << "Send test saved a global switch";
    ASSERT_EQ(::GetFocus(), state().test_code_edit);
    type_keys(utf8_to_wide(sent_code(token)));
    alt(L'V');
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(json_bool(user_entry(stored(), "alice"), "verified", false));
    EXPECT_TRUE(stored_fail_closed()) << "Verify saved a global switch";
    EXPECT_EQ(::SendMessageW(state().fail_closed_box, BM_GETCHECK, 0, 0), BST_UNCHECKED) << "the pending switch went";
    EXPECT_TRUE(dialogs.questions.empty());

    // The row changed too: the question names the row and lists the switch; "only the row".
    ::SetFocus(state().groups_edit);
    type_keys(L"admins");
    dialogs.question_answers = {0};
    alt(L'T');
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_EQ(dialogs.questions[0].instruction, L"Send test needs the changes to alice saved first.");
    EXPECT_NE(dialogs.questions[0].content.find(L"\u2022 Fail closed"), std::wstring::npos);
    EXPECT_EQ(status_text().rfind(L"Saved alice only; nothing else was saved. Verification code sent.", 0), 0u)
        << wide_to_utf8(status_text());
    EXPECT_EQ(user_entry(stored(), "alice").find("groups")->dump(), R"(["admins"])");
    EXPECT_TRUE(stored_fail_closed());
    EXPECT_EQ(::SendMessageW(state().fail_closed_box, BM_GETCHECK, 0, 0), BST_UNCHECKED);

    // Someone else saves meanwhile: the window's copy is not written back over theirs.
    Json response;
    ASSERT_TRUE(admin_call("AdminAuthenticate", nullptr, kAdmin, L"", kPassword, "", response, error));
    const std::string other = json_string(response, "admin_session", "");
    Json theirs = stored();
    theirs["global"]["otp_ttl_sec"] = 300;
    ASSERT_TRUE(admin_call("AdminSave", &theirs, L"", L"", L"", other, response, error)) << wide_to_utf8(error);
    ::SetFocus(state().groups_edit);
    keys({VK_CONTROL}, 'A');
    type_keys(L"rdp users");
    dialogs.question_answers = {0};
    alt(L'T');
    EXPECT_TRUE(status_is_error());
    EXPECT_NE(status_text().find(L"Press Reload, then Send test again."), std::wstring::npos)
        << wide_to_utf8(status_text());
    const Json after = stored();
    EXPECT_EQ(user_entry(after, "alice").find("groups")->dump(), R"(["admins"])");
    EXPECT_EQ(json_int(*after.find("global"), "otp_ttl_sec", 0), 300);
}

// Enter in the test-code field verifies the code there (a wrong one saves nothing and
// keeps it for mending); anywhere else Enter saves. Escape cancels a real task dialog.
TEST_F(AdminWindowTest, EnterFollowsTheFocusAndEscapeCancelsQuestions) {
    const std::string token = fakebot::token("enter");
    ASSERT_NO_FATAL_FAILURE(store_alice(token));
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}}, {}, false);
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    const auto is_default = [&](int id) {
        return (::GetWindowLongPtrW(control(id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    };
    EXPECT_TRUE(is_default(kSaveButton));
    ::SetFocus(state().list);
    key(VK_DOWN);
    ASSERT_EQ(state().selected, 0);
    alt(L'T');
    ASSERT_EQ(::GetFocus(), state().test_code_edit);
    EXPECT_TRUE(is_default(kVerifyButton));
    EXPECT_FALSE(is_default(kSaveButton));
    const std::string code = sent_code(token);
    ASSERT_EQ(code.size(), 6u);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    type_keys(utf8_to_wide(wrong));
    key(VK_RETURN);
    EXPECT_TRUE(status_is_error());
    EXPECT_EQ(status_text(), L"The code is not correct. Check it and press Verify again.");
    EXPECT_EQ(window_text(state().test_code_edit), utf8_to_wide(wrong));
    keys({VK_CONTROL}, 'A');
    type_keys(utf8_to_wide(code));
    key(VK_RETURN);
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(json_bool(user_entry(stored(), "alice"), "verified", false));

    // Out of the field, Enter saves again.
    alt(L'L');
    ASSERT_NE(::GetFocus(), state().test_code_edit);
    EXPECT_TRUE(is_default(kSaveButton));
    EXPECT_FALSE(is_default(kVerifyButton));
    type(state().ttl_edit, L"120");
    key(VK_RETURN);
    EXPECT_EQ(json_int(*stored().find("global"), "otp_ttl_sec", 0), 120);

    // Delete asks in a real task dialog; Escape there deletes nothing.
    ::SetFocus(state().list);
    key(VK_HOME);
    ASSERT_EQ(state().selected, 0);
    std::atomic<bool> seen{false};
    std::thread escape([&] {
        const ULONGLONG give_up = ::GetTickCount64() + kHangGuardMs;
        HWND question = nullptr;
        while (question == nullptr && ::GetTickCount64() < give_up) {
            question = ::FindWindowW(L"#32770", kTitle);
            if (question == nullptr) ::Sleep(20);
        }
        if (question == nullptr) return;
        seen = true;
        ::SetForegroundWindow(question);
        INPUT press[2] = {};
        for (INPUT& input : press) {
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = VK_ESCAPE;
        }
        press[1].ki.dwFlags = KEYEVENTF_KEYUP;
        ::SendInput(2, press, sizeof(INPUT));
    });
    alt(L'D');
    escape.join();
    EXPECT_TRUE(seen) << "no task dialog came up";
    EXPECT_EQ(item_count(), 1);
    EXPECT_TRUE(user_entry(stored(), "alice").is_object());
}

// The QR code of a generated key stays through Apply, Save and Send test while the editor
// holds that key; Show QR brings back the code of a stored key; another key, or none,
// takes it away.
TEST_F(AdminWindowTest, QrCodeStaysWithItsKeyAndShowQrBringsItBack) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    alt(L'A');
    type_keys(L"bob");
    alt(L'G');
    const std::wstring key_text = window_text(state().totp_edit);
    const std::wstring uri = otpauth_uri(L"bob", key_text);
    const auto shown = [&] { return state().qr.size > 0 && state().qr_text == uri; };
    ASSERT_TRUE(shown());
    alt(L'P');
    EXPECT_TRUE(shown()) << "gone after Apply";
    key(VK_RETURN);
    EXPECT_EQ(json_string(user_entry(stored(), "bob"), "totp_secret", ""), wide_to_utf8(key_text));
    EXPECT_TRUE(shown()) << "gone after Save";
    alt(L'T');
    EXPECT_EQ(status_text(), L"Type the code the user's authenticator app shows now, then press Verify.");
    EXPECT_TRUE(shown()) << "gone after Send test";

    // Away from the user and back: no code until Show QR asks for it.
    alt(L'A');
    EXPECT_EQ(state().qr.size, 0);
    ::SetFocus(state().list);
    key(VK_DOWN);
    ASSERT_EQ(state().selected, 0);
    EXPECT_EQ(state().qr.size, 0);
    alt(L'W');
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(shown()) << "Show QR did not show the stored key";

    // A key typed over is not the one the code shows.
    ::SetFocus(state().totp_edit);
    type_keys(L"A");
    EXPECT_EQ(state().qr.size, 0);
    keys({VK_CONTROL}, 'A');
    key(VK_DELETE);
    alt(L'W');
    EXPECT_TRUE(status_is_error());
    EXPECT_EQ(status_text(), L"This user has no authenticator key. Press Generate key to make one.");

    // A wrong character in a key is placed, never repeated: the field is masked.
    alt(L'Y');
    type_keys(L"JBSW!Y3DPEHPK3PXP");
    alt(L'P');
    EXPECT_TRUE(status_is_error());
    EXPECT_NE(status_text().find(L"position 5"), std::wstring::npos) << wide_to_utf8(status_text());
    EXPECT_EQ(status_text().find(L'!'), std::wstring::npos) << wide_to_utf8(status_text());
}

// A switch Group Policy sets is marked so beside the box for as long as the policy sets
// it, not only in one status message; a long message is shown whole, wrapped; the groups
// are real group boxes, which screen readers name.
TEST_F(AdminWindowTest, PolicyMarksStayMessagesWrapAndGroupsHaveNames) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    const std::string long_error(400, 'x');
    // The real service behind a relay that says Group Policy sets Fail closed, and refuses
    // saves with a long reason.
    admin::test::ScriptedServer relay([&](const std::string& line) -> std::string {
        const std::string action = json_string(Json::parse(line), "action", "");
        if (action == "AdminSave") return R"({"ok":false,"error":"the reason is )" + long_error + "\"}\n";
        const PipeExchangeResult answer = pipe_exchange(line, PipeClientOptions{});
        Json response = Json::parse(answer.line);
        if (action == "AdminGet") {
            response["managed"] = Json::parse(
                R"({"global":{"fail_closed":true},"telegram_api":{"host":"relay.corp.example","port":8443}})");
        }
        return response.dump() + "\n";
    });
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    const auto marked = [&] {
        return window_text(state().fail_closed_box) == L"Fa&il closed (policy)" &&
               !::IsWindowEnabled(state().fail_closed_box) && window_text(state().enabled_box) == L"&2FA enabled";
    };
    EXPECT_TRUE(marked()) << wide_to_utf8(window_text(state().fail_closed_box));
    // The Bot API server the policy names: shown, read-only, marked.
    EXPECT_EQ(window_text(state().bot_api_edit), L"relay.corp.example:8443");
    EXPECT_NE(::GetWindowLongPtrW(state().bot_api_edit, GWL_STYLE) & ES_READONLY, 0);
    EXPECT_EQ(window_text(control(kBotApiLabelId)), L"Bot API server (policy)");
    alt(L'A');
    type_keys(L"alice");
    alt(L'P');
    EXPECT_EQ(status_text(), L"Row updated. Save settings to apply it.");
    EXPECT_TRUE(marked()) << "the mark went with the status message";

    key(VK_RETURN);
    EXPECT_TRUE(status_is_error());
    const std::wstring shown = status_text();
    EXPECT_NE(shown.find(utf8_to_wide(long_error)), std::wstring::npos) << "cut: " << wide_to_utf8(shown);
    EXPECT_EQ(::GetWindowLongPtrW(state().status_line, GWL_STYLE) & SS_ELLIPSISMASK, 0);
    RECT room{};
    ::GetClientRect(state().status_line, &room);
    RECT needed = room;
    HDC dc = ::GetDC(state().status_line);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(state().status_line, WM_GETFONT, 0, 0)));
    ::DrawTextW(dc, shown.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::ReleaseDC(state().status_line, dc);
    EXPECT_LE(needed.bottom, room.bottom) << "the message needs more lines than the status line has";

    const wchar_t* kGroups[] = {L"Sign-in policy", L"Default Telegram target (for users who leave theirs blank)",
                                L"Who is asked", L"Selected user"};
    for (int i = 0; i < kFrameCount; ++i) {
        HWND frame = control(kFirstFrameId + i);
        EXPECT_EQ(class_of(frame), L"Button");
        EXPECT_EQ(::GetWindowLongPtrW(frame, GWL_STYLE) & BS_TYPEMASK, BS_GROUPBOX);
        EXPECT_EQ(window_text(frame), kGroups[i]);
    }
    // Inside a frame, away from its controls, the window's own colour (the frame is filled,
    // not left unpainted under the window's clipped-out children).
    RECT group = child_rect(state().hwnd, control(kFirstFrameId));
    ::RedrawWindow(state().hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump();
    RECT client{};
    ::GetClientRect(state().hwnd, &client);
    const std::vector<std::uint32_t> pixels = client_pixels(state().hwnd);
    const COLORREF window = ::GetSysColor(COLOR_WINDOW);
    const std::uint32_t expected = (GetRValue(window) << 16) | (GetGValue(window) << 8) | GetBValue(window);
    const std::size_t at = static_cast<std::size_t>(group.top + 30) * static_cast<std::size_t>(client.right) +
                           static_cast<std::size_t>(group.left + 4);
    ASSERT_LT(at, pixels.size());
    EXPECT_EQ(pixels[at] & 0xFFFFFFu, expected) << "the inside of a group box is not painted";
    RECT box = child_rect(state().hwnd, state().fail_closed_box);
    RECT inside{};
    EXPECT_TRUE(::IntersectRect(&inside, &group, &box) && ::EqualRect(&inside, &box))
        << "Fail closed outside its group";
}

// Keys typed into whatever window has the keyboard focus, from a thread other than the
// one that runs the dialog (which is busy inside its own modal loop).
void send_keys_from_outside(const std::wstring& text, WORD then = 0) {
    std::vector<INPUT> inputs = typing(text);
    if (then != 0) {
        for (const DWORD flags : {DWORD{0}, DWORD{KEYEVENTF_KEYUP}}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = then;
            input.ki.dwFlags = flags;
            inputs.push_back(input);
        }
    }
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Until the condition holds or the guard runs out.
bool eventually(const std::function<bool()>& condition) {
    const ULONGLONG give_up = ::GetTickCount64() + kHangGuardMs;
    while (!condition()) {
        if (::GetTickCount64() >= give_up) return false;
        ::Sleep(20);
    }
    return true;
}

// First launch is one dialog: the rule before anything is typed, login, password and its
// confirmation, and a problem said in place as a sentence, the dialog staying open.
TEST_F(AdminWindowTest, FirstLaunchIsOneDialogWithTheRuleUpFront) {
    ScriptedDialogs dialogs({}, {}, true, false);
    std::wstring rule;
    std::wstring problem;
    bool password_focused = false;
    std::thread person([&] {
        HWND dialog = nullptr;
        if (!eventually(
                [&] { return (dialog = ::FindWindowW(L"#32770", L"KIV-RDP - create administrator access")); })) {
            return;
        }
        ::SetForegroundWindow(dialog);
        wchar_t text[512] = {};
        ::GetDlgItemTextW(dialog, 200, text, 512);
        rule = text;
        send_keys_from_outside(L"admin", VK_TAB);
        send_keys_from_outside(L"short", VK_TAB);
        send_keys_from_outside(L"short", VK_RETURN);
        eventually([&] {
            ::GetDlgItemTextW(dialog, 204, text, 512);
            return text[0] != L'\0';
        });
        problem = text;
        GUITHREADINFO gui{sizeof gui};
        password_focused = ::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &gui) &&
                           gui.hwndFocus == ::GetDlgItem(dialog, kSetupPasswordField);
        send_keys_from_outside(kPassword, VK_TAB);
        send_keys_from_outside(kPassword, VK_RETURN);
    });
    std::wstring error;
    const OpenResult opened = open(error);
    person.join();
    ASSERT_EQ(opened, OpenResult::opened) << wide_to_utf8(error);
    EXPECT_EQ(rule.rfind(L"Choose the login and password that protect these settings.", 0), 0u) << wide_to_utf8(rule);
    EXPECT_NE(rule.find(L"at least 8 characters"), std::wstring::npos);
    EXPECT_EQ(problem, L"The password is too short: it needs at least 8 characters.");
    EXPECT_TRUE(password_focused) << "the focus did not go to the field to mend";
    EXPECT_EQ(state().session.size(), 64u);
    EXPECT_TRUE(stored().is_object()) << "the login and password typed do not sign in";
    EXPECT_TRUE(dialogs.boxes.empty());
}

// The Bot API server is a setting of the window, refused as the service would refuse it
// (shown as set by Group Policy: PolicyMarksStayMessagesWrapAndGroupsHaveNames).
TEST_F(AdminWindowTest, BotApiServerIsSetCheckedAndShownAsManaged) {
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    const auto server = [&]() -> std::string {
        const Json document = stored();
        const Json* member = document.find("telegram_api");
        return member != nullptr ? member->dump() : "";
    };
    // The run's configuration names the fake Bot API: shown as host:port.
    const std::string fake = server();
    const Json fake_server = Json::parse(fake);
    EXPECT_EQ(window_text(state().bot_api_edit), utf8_to_wide(json_string(fake_server, "host", "")) + L":" +
                                                     std::to_wstring(json_int(fake_server, "port", 0)));
    ::SetFocus(state().default_group_chat_id_edit);
    key(VK_TAB);
    ASSERT_EQ(::GetFocus(), state().bot_api_edit);
    keys({VK_CONTROL}, 'A');
    type_keys(L"bot api.example.org:99999");
    key(VK_RETURN);
    EXPECT_TRUE(status_is_error());
    EXPECT_NE(status_text().find(L"a port from 1 to 65535"), std::wstring::npos) << wide_to_utf8(status_text());
    EXPECT_EQ(::GetFocus(), state().bot_api_edit);
    EXPECT_EQ(server(), fake) << "a refused server was saved";
    keys({VK_CONTROL}, 'A');
    type_keys(L" bot-api.example.org:8081 ");
    key(VK_RETURN);
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(server(), R"({"host":"bot-api.example.org","port":8081})");
    EXPECT_EQ(window_text(state().bot_api_edit), L"bot-api.example.org:8081");
    ::SetFocus(state().bot_api_edit);
    keys({VK_CONTROL}, 'A');
    key(VK_DELETE);
    key(VK_RETURN);
    EXPECT_EQ(server(), "") << "a blank field goes back to the public Bot API";
}

// Hundreds of users: the list takes them all (a virtual list), Login and State come first
// so who is verified is in view at 1024 x 768, the status line counts the verified users,
// and type-ahead finds a login. Reload and Save times are printed as benchmark rows.
TEST_F(AdminWindowTest, HundredsOfUsersStayWorkable) {
    constexpr int kUsers = 300;
    store_edited([](Json& document) {
        for (int i = 1; i <= kUsers; ++i) {
            Json row = Json::object();
            row["login"] = "user-" + std::to_string(i);
            row["totp_secret"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
            document["per_user"][std::to_string(i)] = row;
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}});
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    ASSERT_EQ(item_count(), kUsers);
    EXPECT_NE(status_text().find(L"0 of 300 users verified."), std::wstring::npos) << wide_to_utf8(status_text());
    EXPECT_EQ(item_text(kUsers - 1, 0), state().rows.back().login);
    EXPECT_EQ(state().rows.back().login.rfind(L"user-", 0), 0u);
    EXPECT_EQ(item_text(kUsers - 1, 1), L"Not verified");
    const auto column_title = [&](int column) {
        wchar_t title[64] = {};
        LVCOLUMNW entry{};
        entry.mask = LVCF_TEXT;
        entry.pszText = title;
        entry.cchTextMax = 64;
        ::SendMessageW(state().list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&entry));
        return std::wstring(title);
    };
    EXPECT_EQ(column_title(0), L"Login");
    EXPECT_EQ(column_title(1), L"State");
    set_client_size(1008, 690);
    RECT list{};
    ::GetClientRect(state().list, &list);
    const LRESULT state_right =
        ::SendMessageW(state().list, LVM_GETCOLUMNWIDTH, 0, 0) + ::SendMessageW(state().list, LVM_GETCOLUMNWIDTH, 1, 0);
    EXPECT_LE(state_right, list.right) << "the State column is off-screen at 1024 x 768";

    // Type-ahead matches the login.
    ::SetFocus(state().list);
    type_keys(L"user-25");
    ASSERT_GE(state().selected, 0);
    EXPECT_EQ(state().rows[static_cast<std::size_t>(state().selected)].login.rfind(L"user-25", 0), 0u)
        << wide_to_utf8(state().rows[static_cast<std::size_t>(state().selected)].login);

    // The filter narrows the list as it is typed; a header click sorts, a second one turns
    // the order round; the item selected is the row the editor shows.
    ::SetFocus(state().filter_edit);
    type_keys(L"USER-2");
    ASSERT_EQ(item_count(), 111) << "user-2, user-20 to 29 and user-200 to 299";
    const auto click_header = [&](int column) {
        NMLISTVIEW click{};
        click.hdr.hwndFrom = state().list;
        click.hdr.idFrom = kListId;
        click.hdr.code = LVN_COLUMNCLICK;
        click.iItem = -1;
        click.iSubItem = column;
        ::SendMessageW(state().hwnd, WM_NOTIFY, kListId, reinterpret_cast<LPARAM>(&click));
        pump();
    };
    click_header(0);
    EXPECT_EQ(item_text(0, 0), L"user-2");
    EXPECT_EQ(item_text(1, 0), L"user-20");
    EXPECT_EQ(item_text(110, 0), L"user-299");
    click_header(0);
    EXPECT_EQ(item_text(0, 0), L"user-299");
    save_picture(state().hwnd, L"KIV_ADMIN_SCREENSHOT_FILTERED");
    select_item(3);
    ASSERT_GE(state().selected, 0);
    EXPECT_EQ(window_text(state().login_edit), item_text(3, 0));
    ::SetFocus(state().filter_edit);
    keys({VK_CONTROL}, 'A');
    key(VK_DELETE);
    EXPECT_EQ(item_count(), kUsers);
    const int item =
        static_cast<int>(::SendMessageW(state().list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    ASSERT_GE(item, 0) << "the selection went with the filter";
    EXPECT_EQ(item_text(item, 0), window_text(state().login_edit));

    // Benchmark rows (not assertions): Reload and Save as the administrator sees them.
    alt(L'A');
    ULONGLONG start = ::GetTickCount64();
    alt(L'R');
    const ULONGLONG reload_ms = ::GetTickCount64() - start;
    ASSERT_EQ(item_count(), kUsers);
    type(state().ttl_edit, L"120");
    start = ::GetTickCount64();
    key(VK_RETURN);
    const ULONGLONG save_ms = ::GetTickCount64() - start;
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    std::printf("benchmark admin_window users=%d reload_ms=%llu save_ms=%llu\n", kUsers, reload_ms, save_ms);
}

// A spreadsheet's CSV file of 300 users (its byte-order mark, CRLF, quoted values, a
// Cyrillic name, keys with blanks); with `bad_line`, that line's chat id is not one.
std::string three_hundred_users_csv(int bad_line = 0) {
    std::string csv = "\xef\xbb\xbfLogin,Chat id,Authenticator key\r\n";
    for (int i = 1; i <= 300; ++i) {
        const int line = i + 1;
        const std::string login = i == 150   ? "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd.\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80"
                                  : i == 200 ? "\"CORP\\ann-marie\""
                                             : "user-" + std::to_string(i);
        const std::string chat = line == bad_line ? "12a4" : std::to_string(500000 + i);
        csv += login + "," + chat + "," + (i % 2 == 0 ? "\"JBSW Y3DP EHPK 3PXP\"" : "") + "\r\n";
    }
    return csv;
}

// The import by keyboard (Tab from the filter to Import CSV..., Space): a file refused at its
// bad line leaves the list and the stored document alone; a good one adds and updates rows
// that only Save stores.
TEST_F(AdminWindowTest, ImportsThreeHundredUsersFromACsvFile) {
    store_edited([](Json& document) {
        for (const auto& [id, login] : {std::pair<const char*, const char*>{"1", "keeper"}, {"2", "user-7"}}) {
            Json row = Json::object();
            row["login"] = login;
            row["user_id"] = "1";
            document["per_user"][id] = row;
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    const std::wstring bad = dir_ + L"\\bad.csv";
    const std::wstring good = dir_ + L"\\users.csv";
    ASSERT_TRUE(write_text_file(bad, three_hundred_users_csv(57)));
    ASSERT_TRUE(write_text_file(good, three_hundred_users_csv()));
    ScriptedDialogs dialogs({{0, kAdmin, kPassword}});
    dialogs.import_paths = {bad, good};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    ASSERT_EQ(item_count(), 2);
    const std::string before = stored().dump();
    const auto press_import = [&] {
        ::SetFocus(state().filter_edit);
        key(VK_TAB);
        ASSERT_EQ(::GetFocus(), control(kImportButton));
        key(VK_SPACE);
    };

    press_import();
    EXPECT_TRUE(status_is_error());
    EXPECT_EQ(status_text().rfind(L"Nothing was imported from bad.csv. Line 57 (user-56): The chat id \"12a4\"", 0), 0u)
        << wide_to_utf8(status_text());
    EXPECT_EQ(item_count(), 2);
    EXPECT_FALSE(has_unsaved_changes(state()));

    const ULONGLONG start = ::GetTickCount64();
    press_import();
    const ULONGLONG import_ms = ::GetTickCount64() - start;
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(status_text().rfind(L"Imported from users.csv: 299 added, 1 updated (unverified until verified again), "
                                  L"0 unchanged.",
                                  0),
              0u)
        << wide_to_utf8(status_text());
    EXPECT_EQ(item_count(), 301);
    EXPECT_EQ(stored().dump(), before) << "an import is saved only by Save";

    key(VK_RETURN);  // Save settings
    EXPECT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    const Json document = stored();
    EXPECT_EQ(document.find("per_user")->object_value.size(), 301u);
    EXPECT_EQ(json_string(user_entry(document, "keeper"), "user_id", ""), "1") << "a user not in the file stays";
    EXPECT_EQ(json_string(user_entry(document, "user-7"), "user_id", ""), "500007");
    EXPECT_EQ(json_string(user_entry(document, "CORP\\ann-marie"), "user_id", ""), "500200");
    EXPECT_EQ(json_string(user_entry(document, "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd.\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80"),
                          "totp_secret", ""),
              "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(json_string(user_entry(document, "user-299"), "totp_secret", "none"), "");
    std::printf("benchmark admin_window import users=300 import_ms=%llu\n", import_ms);
}

TEST_F(AdminWindowTest, ServiceNotRunningSaysHowToStartIt) {
    PipeClientOptions nowhere;
    nowhere.pipe_name = L"\\\\.\\pipe\\kivrdp-admin-test-nobody-" + std::to_wstring(::GetCurrentProcessId());
    nowhere.connect_attempts = 2;
    TestOnlyScopedAdminPipe pipe(nowhere);
    ScriptedDialogs dialogs;
    std::wstring error;
    EXPECT_EQ(open(error), OpenResult::sign_in_failed);
    // A sentence first; Windows' own words and number after it, as the details.
    EXPECT_EQ(error.rfind(L"The KivRdp service is not answering.", 0), 0u) << wide_to_utf8(error);
    EXPECT_NE(error.find(L"sc start KivRdpAuthService"), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_NE(error.find(L"Details: Cannot reach KivRdpAuthService: "), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_NE(error.find(L"(Windows error 2)"), std::wstring::npos) << wide_to_utf8(error);
    EXPECT_TRUE(dialogs.prompts.empty());
}

TEST_F(AdminWindowTest, WrongPasswordThenResetKeepsTheUsers) {
    {
        ScriptedDialogs first;
        first.answers = {{0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
        std::string session;
        std::wstring error;
        ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
        Json document = stored();
        Json row = Json::object();
        row["login"] = "DOMAIN\\Carol";
        row["totp_secret"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
        document["per_user"]["1"] = row;
        Json saved;
        ASSERT_TRUE(admin_call("AdminSave", &document, L"", L"", L"", session, saved, error)) << wide_to_utf8(error);
    }

    ScriptedDialogs dialogs;
    dialogs.answers = {
        {0, kAdmin, L"Wrong-Passw0rd"}, {0, L"admin2", L"New-Passw0rd-22"}, {0, L"admin2", L"New-Passw0rd-22"}};
    dialogs.box_answers = {IDYES};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << wide_to_utf8(error);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(dialogs.captions(),
              (std::vector<std::wstring>{L"KIV-RDP administrator access", L"KIV-RDP - reset administrator access",
                                         L"KIV-RDP - confirm administrator access"}));
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 0), L"DOMAIN\\Carol");
    // The new login works, the old one no longer does.
    EXPECT_TRUE(user_entry(stored(L"admin2", L"New-Passw0rd-22"), "DOMAIN\\Carol").is_object());
    Json response;
    EXPECT_FALSE(admin_call("AdminAuthenticate", nullptr, kAdmin, L"", kPassword, "", response, error));
    EXPECT_EQ(error, L"invalid administrator login or password");
}

TEST_F(AdminWindowTest, CancelledSignInOpensNoWindow) {
    ScriptedDialogs dialogs;
    dialogs.answers = {{ERROR_CANCELLED, L"", L""}};
    std::wstring error;
    EXPECT_EQ(open(error), OpenResult::sign_in_failed);
    EXPECT_EQ(error, L"Administrator access was cancelled.");
    EXPECT_EQ(dialogs.captions(), std::vector<std::wstring>{L"KIV-RDP - create administrator access"});
    EXPECT_EQ(state().hwnd, nullptr);
    EXPECT_EQ(::FindWindowW(kClass, nullptr), nullptr);
}

}  // namespace
}  // namespace admin
}  // namespace kiv
