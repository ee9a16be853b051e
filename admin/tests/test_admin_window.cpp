// The real window under a display (Xvfb under Wine), against the real service program in
// console mode. Only the credential dialog and the message boxes are scripted; buttons
// are pressed with BM_CLICK and fields filled with WM_SETTEXT, and every result is read
// back from the service with AdminGet.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin_client.h"
#include "admin_text.h"
#include "admin_window.h"
#include "fake_bot.h"
#include "json.h"
#include "kiv/win_handle.h"
#include "scripted_dialogs.h"
#include "test_basics.h"

namespace kiv {
namespace admin {
namespace {

using kiv::test::EnvironmentOverride;
using kiv::test::kHangGuardMs;

using admin::test::DialogAnswer;
using admin::test::ScriptedDialogs;

// KivRdpAuthService --console on the real pipe name, with a configuration and log folder
// of its own; stopped when the test ends.
class ConsoleService {
public:
    ConsoleService(const std::wstring& config_path, const std::wstring& data_dir) {
        const std::wstring program = kiv::test::service_program();
        if (program.empty()) throw std::runtime_error("KIV_SERVICE_EXE is not set");
        EnvironmentOverride config(L"KIV_RDP_CONFIG", config_path);
        EnvironmentOverride data(L"ProgramData", data_dir);
        std::wstring command = L"\"" + program + L"\" --console";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                              nullptr, &startup, &process)) {
            throw std::runtime_error("cannot start the service program");
        }
        process_.reset(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    ~ConsoleService() {
        ::TerminateProcess(process_.get(), 0);
        ::WaitForSingleObject(process_.get(), kHangGuardMs);
    }
    // Until its pipe is there; false when the program ended or the guard ran out first.
    bool wait_until_serving() const {
        const ULONGLONG give_up = ::GetTickCount64() + kHangGuardMs;
        while (::GetTickCount64() < give_up) {
            if (::WaitNamedPipeW(kPipe, 50) || ::GetLastError() == ERROR_SEM_TIMEOUT) return true;
            if (::WaitForSingleObject(process_.get(), 50) == WAIT_OBJECT_0) return false;
        }
        return false;
    }

private:
    UniqueHandle process_;
};

void pump() {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

std::wstring window_text(HWND hwnd) {
    wchar_t buffer[4096] = {};
    ::GetWindowTextW(hwnd, buffer, 4096);
    return buffer;
}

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

// The window's client area as a 24-bit BMP (the test run turns it into a PNG).
bool save_client_bitmap(HWND hwnd, const std::wstring& path) {
    RECT client{};
    ::GetClientRect(hwnd, &client);
    const int width = client.right;
    const int height = client.bottom;
    HDC window_dc = ::GetDC(hwnd);
    HDC memory_dc = ::CreateCompatibleDC(window_dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr;
    if (ok) {
        HGDIOBJ old = ::SelectObject(memory_dc, bitmap);
        ok = ::BitBlt(memory_dc, 0, 0, width, height, window_dc, 0, 0, SRCCOPY) != FALSE;
        ::GdiFlush();
        ::SelectObject(memory_dc, old);
    }
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD image_bytes = stride * static_cast<DWORD>(height);
    if (ok) {
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        file.bfSize = file.bfOffBits + image_bytes;
        info.bmiHeader.biSizeImage = image_bytes;
        std::unique_ptr<FILE, int (*)(FILE*)> out(::_wfopen(path.c_str(), L"wb"), &std::fclose);
        ok = out && std::fwrite(&file, sizeof file, 1, out.get()) == 1 &&
             std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out.get()) == 1 &&
             std::fwrite(bits, 1, image_bytes, out.get()) == image_bytes;
    }
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    ::DeleteDC(memory_dc);
    ::ReleaseDC(hwnd, window_dc);
    return ok;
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
        ASSERT_FALSE(environment(L"DISPLAY").empty())
            << "the window needs a display: run scripts/test, or start Xvfb and set DISPLAY before the Wine prefix boots";
        dir_ = kiv::test::unique_temp_path(L"kivadmin-");
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Json config = Json::parse(R"({"global":{"enabled":false},"per_user":{}})");
        fakebot::use_fake_bot(config);
        write_config(config);
        service_ = std::make_unique<ConsoleService>(dir_ + L"\\config.json", dir_);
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
    int item_count() { return static_cast<int>(::SendMessageW(state_->list, LVM_GETITEMCOUNT, 0, 0)); }
    std::wstring item_text(int index, int column) {
        wchar_t buffer[512] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = buffer;
        item.cchTextMax = 512;
        ::SendMessageW(state_->list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
        return buffer;
    }
    std::wstring status_text() { return window_text(state_->status_line); }
    bool status_is_error() { return ::GetWindowLongPtrW(state_->status_line, GWLP_USERDATA) != 0; }

    // The stored document, as the service hands it to a signed-in administrator.
    Json stored(const std::wstring& login = kAdmin, const std::wstring& password = kPassword) {
        Json response;
        std::wstring error;
        EXPECT_TRUE(admin_call("AdminAuthenticate", nullptr, login, L"", password, "", response, error))
            << to_utf8(error);
        const std::string session = json_string(response, "admin_session", "");
        Json got;
        EXPECT_TRUE(admin_call("AdminGet", nullptr, L"", L"", L"", session, got, error)) << to_utf8(error);
        const Json* config = got.find("config");
        return config != nullptr ? *config : Json();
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

TEST_F(AdminWindowTest, FirstLaunchThenAddApplySaveSendVerifyAndDelete) {
    ScriptedDialogs dialogs;
    dialogs.answers = {{0, kAdmin, kPassword}, {0, kAdmin, L"Another-Passw0rd"}, {0, kAdmin, kPassword},
                       {0, kAdmin, kPassword}};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << to_utf8(error);
    EXPECT_EQ(dialogs.box_texts(),
              std::vector<std::wstring>{L"The two login/password entries do not match. Try again."});
    EXPECT_EQ(state().session.size(), 64u);
    EXPECT_EQ(window_text(state().hwnd), L"KIV-RDP - 2FA settings");
    EXPECT_FALSE(status_is_error()) << to_utf8(status_text());
    EXPECT_EQ(::SendMessageW(state().fail_closed_box, BM_GETCHECK, 0, 0), BST_CHECKED);
    wchar_t cue[64] = {};
    ASSERT_TRUE(::SendMessageW(state().test_code_edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
    EXPECT_EQ(std::wstring(cue), L"test code");

    // A row added and applied locally, then saved.
    const std::string token = fakebot::token("ok");
    type(state().login_edit, L"  DOMAIN\\Alice ");
    type(state().groups_edit, L"RDP Users, rdp users,Admins");
    type(state().token_edit, from_utf8(token));
    type(state().user_id_edit, L"100200");
    click(kApplyRowButton);
    EXPECT_EQ(status_text(), L"Row updated. Save settings to apply it.");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 1), L"DOMAIN\\Alice");
    EXPECT_EQ(item_text(0, 6), L"Not verified");
    EXPECT_EQ(stored().find("per_user")->object_value.size(), 0u);  // nothing saved yet

    type(state().length_edit, L"8");
    click(kSaveButton);
    EXPECT_FALSE(status_is_error()) << to_utf8(status_text());
    Json document = stored();
    const Json& alice = user_entry(document, "DOMAIN\\Alice");
    ASSERT_TRUE(alice.is_object()) << document.dump();
    EXPECT_EQ(json_string(alice, "user_id", ""), "100200");
    EXPECT_EQ(json_string(alice, "bot_token", ""), token);
    EXPECT_EQ(alice.find("groups")->dump(), R"(["rdp users","admins"])");
    EXPECT_FALSE(json_bool(alice, "verified", true));
    EXPECT_EQ(json_int(*document.find("global"), "otp_length", 0), 8);

    // A test code through the fake Bot API, then verified with the code it carried.
    select_item(0);
    EXPECT_EQ(window_text(state().login_edit), L"DOMAIN\\Alice");
    click(kSendTestButton);
    EXPECT_EQ(status_text(), L"Verification code sent. Enter it and press Verify.");
    const std::string code = sent_code(token);
    ASSERT_EQ(code.size(), 8u) << "messages: " << fakebot::messages_for_token(token).size();
    EXPECT_EQ(state().selected, -1);  // the saved document came back
    select_item(0);
    type(state().test_code_edit, from_utf8(code));
    click(kVerifyButton);
    EXPECT_FALSE(status_is_error()) << to_utf8(status_text());
    EXPECT_EQ(status_text(), L"2FA settings verified and enabled for this user.");
    EXPECT_TRUE(json_bool(user_entry(stored(), "DOMAIN\\Alice"), "verified", false));
    EXPECT_EQ(item_text(0, 6), L"Verified");

    // A second row with an authenticator key, for the picture, then the layout.
    click(kNewRowButton);
    type(state().login_edit, L"DOMAIN\\Bob");
    click(kGenerateTotpButton);
    const std::wstring key = window_text(state().totp_edit);
    EXPECT_EQ(key.size(), 32u);
    click(kApplyRowButton);
    click(kSaveButton);
    EXPECT_EQ(json_string(user_entry(stored(), "DOMAIN\\Bob"), "totp_secret", ""), to_utf8(key));
    ASSERT_EQ(item_count(), 2);

    set_client_size(scale(1234, state().dpi), scale(700, state().dpi));
    expect_layout();
    const std::wstring picture = environment(L"KIV_ADMIN_SCREENSHOT");
    if (!picture.empty()) {
        ::SetForegroundWindow(state().hwnd);
        ::RedrawWindow(state().hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump();
        EXPECT_TRUE(save_client_bitmap(state().hwnd, picture));
    }

    // Below the minimum the window keeps its minimum size and every control shows whole.
    set_client_size(scale(700, state().dpi), scale(500, state().dpi));
    RECT client{};
    ::GetClientRect(state().hwnd, &client);
    const SIZE minimum = minimum_client_size();
    EXPECT_GE(client.right, scale(minimum.cx, state().dpi));
    EXPECT_GE(client.bottom, scale(minimum.cy, state().dpi));
    expect_layout();
    for (int id : control_ids()) {
        const RECT place = child_rect(state().hwnd, control(id));
        EXPECT_LE(place.right, client.right) << "id " << id;
        EXPECT_LE(place.bottom, client.bottom) << "id " << id;
    }

    // Deleted after a Yes, saved.
    select_item(0);
    dialogs.box_answers = {IDYES};
    const std::size_t boxes_before = dialogs.boxes.size();
    click(kDeleteRowButton);
    ASSERT_EQ(dialogs.boxes.size(), boxes_before + 1);
    EXPECT_EQ(dialogs.boxes.back().text, L"Delete the selected 2FA user row? Save settings to make it permanent.");
    EXPECT_EQ(status_text(), L"Row deleted locally. Press Save settings to apply it.");
    click(kSaveButton);
    document = stored();
    EXPECT_FALSE(user_entry(document, "DOMAIN\\Alice").is_object()) << document.dump();
    EXPECT_TRUE(user_entry(document, "DOMAIN\\Bob").is_object()) << document.dump();

    // Closing ends the loop and forgets the session.
    ::PostMessageW(state().hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(run_message_loop(), 0);
    EXPECT_FALSE(::IsWindow(state().hwnd));
    EXPECT_TRUE(state().session.empty());
}

TEST_F(AdminWindowTest, WrongPasswordThenResetKeepsTheUsers) {
    {
        ScriptedDialogs first;
        first.answers = {{0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
        std::string session;
        std::wstring error;
        ASSERT_TRUE(start_admin_session(nullptr, session, error)) << to_utf8(error);
        Json document = stored();
        Json row = Json::object();
        row["login"] = "DOMAIN\\Carol";
        row["totp_secret"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
        document["per_user"]["1"] = row;
        Json saved;
        ASSERT_TRUE(admin_call("AdminSave", &document, L"", L"", L"", session, saved, error)) << to_utf8(error);
    }

    ScriptedDialogs dialogs;
    dialogs.answers = {{0, kAdmin, L"Wrong-Passw0rd"}, {0, L"admin2", L"New-Passw0rd-22"},
                       {0, L"admin2", L"New-Passw0rd-22"}};
    dialogs.box_answers = {IDYES};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << to_utf8(error);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(dialogs.captions(), (std::vector<std::wstring>{L"KIV-RDP administrator access",
                                                           L"KIV-RDP - reset administrator access",
                                                           L"KIV-RDP - confirm administrator access"}));
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 1), L"DOMAIN\\Carol");
    // The new login works, the old one no longer does.
    EXPECT_TRUE(user_entry(stored(L"admin2", L"New-Passw0rd-22"), "DOMAIN\\Carol").is_object());
    Json response;
    EXPECT_FALSE(admin_call("AdminAuthenticate", nullptr, kAdmin, L"", kPassword, "", response, error));
    EXPECT_EQ(error, L"invalid administrator login or password");
}

TEST_F(AdminWindowTest, FollowsAChangeOfDpi) {
    ScriptedDialogs dialogs;
    dialogs.answers = {{0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
    std::wstring error;
    ASSERT_EQ(open(error), OpenResult::opened) << to_utf8(error);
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

    // As Windows sends it when the window moves to a monitor at 150 %.
    const UINT after = before * 3 / 2;
    const SIZE minimum = minimum_client_size();
    RECT suggested = {0, 0, scale(minimum.cx + 100, after), scale(minimum.cy + 50, after)};
    ::AdjustWindowRectExForDpi(&suggested, static_cast<DWORD>(::GetWindowLongPtrW(state().hwnd, GWL_STYLE)), FALSE, 0,
                               after);
    ::OffsetRect(&suggested, -suggested.left, -suggested.top);
    ::SendMessageW(state().hwnd, WM_DPICHANGED, MAKEWPARAM(after, after), reinterpret_cast<LPARAM>(&suggested));
    pump();
    EXPECT_EQ(state().dpi, after);
    EXPECT_NEAR(font_height(), height_before * 3 / 2, 1);
    expect_layout();
    EXPECT_EQ(::SendMessageW(state().list, LVM_GETCOLUMNWIDTH, 1, 0), scale(180, after));

    MINMAXINFO limits{};
    ::SendMessageW(state().hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_GT(limits.ptMinTrackSize.x, scale(minimum.cx, after));
    EXPECT_GT(limits.ptMinTrackSize.y, scale(minimum.cy, after));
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
