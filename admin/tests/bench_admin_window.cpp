// Reload and Save of the real window as the administrator sees them (from the key press to
// the refilled list), for a document of N users, beside the same two exchanges made without
// the window in the same run, which are their floor: the ratio is what the window adds.
//   bench_admin_window <KivRdpAuthService.exe> <rounds> <users>...
// Needs a display (scripts/bench-admin-window starts one). One line per size, each figure the
// median of the rounds.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin_client.h"
#include "admin_window.h"
#include "bitmap_file.h"
#include "json.h"
#include "kiv/text.h"
#include "scripted_dialogs.h"
#include "test_basics.h"
#include "window_driver.h"

namespace kiv {
namespace admin {
namespace {

constexpr wchar_t kAdmin[] = L"admin";
constexpr wchar_t kPassword[] = L"Admin-Passw0rd-1";

double now_ms() {
    LARGE_INTEGER frequency{}, counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Users as an enrolled fleet has them: a login, groups, a chat and a key each.
std::string document_of(int users) {
    Json document = Json::parse(R"({"global":{"enabled":false},"per_user":{}})");
    Json& per_user = document["per_user"];
    for (int i = 1; i <= users; ++i) {
        char login[32];
        std::snprintf(login, sizeof login, "user-%05d", i);
        Json row = Json::object();
        row["id"] = i;
        row["login"] = login;
        row["groups"] = Json::array();
        row["groups"].push_back("rdp users");
        row["user_id"] = std::to_string(100000000 + i);
        row["totp_secret"] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
        per_user[std::to_string(i)] = std::move(row);
    }
    document["next_user_id"] = users + 1;
    return document.dump();
}

int item_count(const State& state) { return test::item_count(state.list); }

bool status_is_error(const State& state) { return ::GetWindowLongPtrW(state.status_line, GWLP_USERDATA) != 0; }

std::string status_text(const State& state) {
    wchar_t text[4096] = {};
    ::GetWindowTextW(state.status_line, text, 4096);
    return wide_to_utf8(text);
}

// One size: false (with the reason on stderr) when the window did not do what was measured.
bool measure(int users, int rounds) {
    const std::wstring dir = kiv::test::unique_temp_path(L"kivbench-");
    ::CreateDirectoryW(dir.c_str(), nullptr);
    struct Cleanup {
        std::wstring dir;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(dir), ignored);
        }
    } cleanup{dir};
    if (!test::write_text_file(dir + L"\\config.json", document_of(users))) {
        std::fprintf(stderr, "bench_admin_window: cannot write the document\n");
        return false;
    }
    test::ConsoleService service(dir + L"\\config.json");
    if (!service.wait_until_serving()) {
        std::fprintf(stderr, "bench_admin_window: the service did not come up\n");
        return false;
    }
    test::ScriptedDialogs dialogs({{0, kAdmin, kPassword}, {0, kAdmin, kPassword}});
    auto state = std::make_unique<State>();
    std::wstring error;
    if (open_admin_window(*state, ::GetModuleHandleW(nullptr), SW_SHOWNORMAL, error) != OpenResult::opened) {
        std::fprintf(stderr, "bench_admin_window: the window did not open: %s\n", wide_to_utf8(error).c_str());
        return false;
    }
    ::SetForegroundWindow(state->hwnd);
    ::SetActiveWindow(state->hwnd);
    test::pump();
    bool ok = item_count(*state) == users;
    std::vector<double> reload, save, get, put;
    for (int round = 0; ok && round < rounds; ++round) {
        // The floor: the same exchanges, from this process, without the window.
        Json response;
        double start = now_ms();
        ok = admin_call(protocol::kAdminGet, nullptr, L"", L"", L"", state->session, response, error);
        get.push_back(now_ms() - start);
        const Json* config = response.find("config");
        ok = ok && config != nullptr;
        if (!ok) break;
        const Json document = *config;
        start = now_ms();
        ok = admin_call(protocol::kAdminSave, &document, L"", L"", L"", state->session, response, error);
        put.push_back(now_ms() - start);

        ::SetFocus(state->login_edit);
        start = now_ms();
        test::alt(L'R');
        reload.push_back(now_ms() - start);
        ok = ok && item_count(*state) == users && !status_is_error(*state);

        ::SendMessageW(state->ttl_edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(round % 2 == 0 ? L"120" : L"90"));
        ::SetFocus(state->login_edit);
        start = now_ms();
        test::key(VK_RETURN);
        save.push_back(now_ms() - start);
        ok = ok && item_count(*state) == users && !status_is_error(*state);
    }
    if (!ok) {
        std::fprintf(stderr, "bench_admin_window: %d users: %s\n", users,
                     error.empty() ? status_text(*state).c_str() : wide_to_utf8(error).c_str());
    }
    ::DestroyWindow(state->hwnd);
    test::pump();
    if (!ok) return false;
    const double r = median(reload), s = median(save), g = median(get), p = median(put);
    std::printf(
        "benchmark admin_window users=%d reload_ms=%.1f save_ms=%.1f admin_get_ms=%.1f admin_save_ms=%.1f "
        "reload_ratio=%.2f save_ratio=%.2f\n",
        users, r, s, g, p, g > 0 ? r / g : 0, p > 0 ? s / p : 0);
    std::fflush(stdout);
    return true;
}

}  // namespace
}  // namespace admin
}  // namespace kiv

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_admin_window <KivRdpAuthService.exe> <rounds> <users>...\n");
        return 2;
    }
    ::SetEnvironmentVariableW(L"KIV_SERVICE_EXE", kiv::utf8_to_wide(argv[1]).c_str());
    const int rounds = std::max(1, std::atoi(argv[2]));
    bool ok = true;
    for (int i = 3; i < argc; ++i) ok = kiv::admin::measure(std::atoi(argv[i]), rounds) && ok;
    return ok ? 0 : 1;
}
