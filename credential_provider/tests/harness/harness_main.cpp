// kivrdp_logonui: plays the Windows logon screen against KivRdpCredentialProvider.dll, so
// that scripts (the demo, the setup program's whole-system test) can drive a sign-in.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fake_bot.h"
#include "json.h"
#include "logon_ui.h"
#include "tile_text_ids.h"

namespace {

using kiv::logonui::field_name;
using kiv::logonui::narrow;
using kiv::logonui::state_name;
using kiv::logonui::widen;

const char kUsage[] =
    "Usage:\n"
    "  kivrdp_logonui signin --dll <provider dll> (--user <name> | --listed-user <qualified name>)\n"
    "                 --password <password> [--scenario logon|unlock|credui] [--method telegram|totp]\n"
    "                 [--code <code>] [--code-from-bot <requests.jsonl> [--bot-token <token>]\n"
    "                  [--bot-wait-ms <ms>]]\n"
    "  kivrdp_logonui --help\n"
    "\n"
    "signin loads the DLL with LoadLibrary, creates the provider through DllGetClassObject and\n"
    "its class factory, sets the usage scenario (default logon) and a user array (one listed\n"
    "user with --listed-user, else none), and takes the listed tile or the other-user tile.\n"
    "It types the user name (other-user tile only) and the password and presses submit. When\n"
    "the tile asks for a second factor it chooses --method if given, then types --code, or\n"
    "clicks the send-code link and waits (at most --bot-wait-ms, default 30000) for the fake\n"
    "Bot API to record a sendMessage (with --bot-token only that bot's), takes the code from\n"
    "the last line of the message text that is all digits, types it (or --code, when both are given: a wrong\n"
    "code after a real send) and presses submit again. Each step is printed with the tile's\n"
    "status text and field states; a returned logon is printed\n"
    "decoded with the password masked, and ReportResult(0, 0) is called.\n"
    "\n"
    "Exit codes:\n"
    "  0  the tile returned a logon package\n"
    "  1  the tile refused the sign-in (its status text is printed)\n"
    "  2  bad command line\n"
    "  3  the DLL could not be loaded or did not give a provider and tile\n"
    "  4  the fake bot recorded no code within the time limit\n"
    "  5  a second factor is asked for and neither --code nor --code-from-bot was given\n";

enum Exit { kSignedIn = 0, kRefused = 1, kUsageError = 2, kNoDll = 3, kNoCode = 4, kCodeNeeded = 5 };

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
void line(const std::wstring& text) { out(narrow(text) + "\n"); }

struct Options {
    std::wstring dll, user, listed_user, password, code, bot_file, bot_token, method;
    std::wstring scenario_name = L"logon", bot_wait_text;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD bot_wait_ms = 30000;
};

bool parse_number(const std::wstring& text, DWORD& value) {
    if (text.empty() || text.size() > 9) return false;
    DWORD result = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        result = result * 10 + (c - L'0');
    }
    value = result;
    return true;
}

// The options table: each takes one value.
bool parse_options(int argc, wchar_t** argv, Options& options, std::string& error) {
    struct Option {
        const wchar_t* name;
        std::wstring Options::*target;
    };
    static const Option kOptions[] = {
        {L"--dll", &Options::dll},
        {L"--user", &Options::user},
        {L"--listed-user", &Options::listed_user},
        {L"--password", &Options::password},
        {L"--code", &Options::code},
        {L"--code-from-bot", &Options::bot_file},
        {L"--bot-token", &Options::bot_token},
        {L"--method", &Options::method},
        {L"--scenario", &Options::scenario_name},
        {L"--bot-wait-ms", &Options::bot_wait_text},
    };
    for (int i = 2; i < argc; ++i) {
        const std::wstring name = argv[i];
        if (i + 1 >= argc) {
            error = "option " + narrow(name) + " needs a value";
            return false;
        }
        const std::wstring value = argv[++i];
        bool known = false;
        for (const Option& option : kOptions) {
            if (name == option.name) {
                options.*option.target = value;
                known = true;
            }
        }
        if (!known) {
            error = "unknown option " + narrow(name);
            return false;
        }
    }
    struct Scenario {
        const wchar_t* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO value;
    };
    static const Scenario kScenarios[] = {
        {L"logon", CPUS_LOGON}, {L"unlock", CPUS_UNLOCK_WORKSTATION}, {L"credui", CPUS_CREDUI}};
    bool scenario_known = false;
    for (const Scenario& s : kScenarios) {
        if (options.scenario_name == s.name) {
            options.scenario = s.value;
            scenario_known = true;
        }
    }
    if (!scenario_known)
        error = "--scenario must be logon, unlock or credui";
    else if (!options.bot_wait_text.empty() && !parse_number(options.bot_wait_text, options.bot_wait_ms))
        error = "--bot-wait-ms must be a number";
    else if (options.dll.empty())
        error = "--dll is required";
    else if (options.user.empty() == options.listed_user.empty())
        error = "give exactly one of --user and --listed-user";
    else if (!options.method.empty() && options.method != L"telegram" && options.method != L"totp")
        error = "--method must be telegram or totp";
    return error.empty();
}

void print_tile(kiv::logonui::Tile& tile) {
    std::wstring fields;
    for (DWORD field = 0; field < 11; ++field) {
        const CREDENTIAL_PROVIDER_FIELD_STATE state = tile.state(field);
        if (state == CPFS_HIDDEN) continue;
        fields += L" " + field_name(field);
    }
    line(L"   shown:" + fields);
    line(L"   title: " + tile.string(0));
    line(L"   status: " + tile.string(10));
    tile.take_pushes();
}

// The sendMessage records of the fake Bot API, oldest first: (token, text).
std::vector<std::pair<std::string, std::string>> bot_messages(const std::wstring& path) {
    std::vector<std::pair<std::string, std::string>> messages;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) return messages;
    std::string content;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    std::fclose(file);
    std::size_t start = 0;
    for (std::size_t end = content.find('\n'); end != std::string::npos; end = content.find('\n', start)) {
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        try {
            const kiv::Json record = kiv::Json::parse(line);
            const std::string record_path = kiv::json_string(record, "path", "");
            const std::string prefix = "/bot", suffix = "/sendMessage";
            if (record_path.size() <= prefix.size() + suffix.size() || record_path.compare(0, 4, prefix) != 0 ||
                record_path.compare(record_path.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const kiv::Json body = kiv::Json::parse(kiv::json_string(record, "body", ""));
            messages.emplace_back(record_path.substr(4, record_path.size() - 4 - suffix.size()),
                                  kiv::json_string(body, "text", ""));
        } catch (const std::exception&) {
            // a line still being written, or not a send; the next read sees it whole
        }
    }
    return messages;
}

std::size_t count_for(const std::vector<std::pair<std::string, std::string>>& messages, const std::string& token) {
    std::size_t count = 0;
    for (const auto& message : messages) {
        if (token.empty() || message.first == token) ++count;
    }
    return count;
}

// Waits for a message beyond the first `seen` ones and takes its code.
std::optional<std::wstring> wait_for_bot_code(const Options& options, std::size_t seen) {
    const std::string token = narrow(options.bot_token);
    const ULONGLONG deadline = GetTickCount64() + options.bot_wait_ms;
    for (;;) {
        const auto messages = bot_messages(options.bot_file);
        std::size_t index = 0;
        for (const auto& message : messages) {
            if (!token.empty() && message.first != token) continue;
            if (index++ < seen) continue;
            const std::string& text = message.second;
            const std::string code = kiv::fakebot::code_in_message(text);
            std::wstring shown = widen(text);
            for (std::size_t at = shown.find(L'\n'); at != std::wstring::npos; at = shown.find(L'\n', at + 1)) {
                shown.replace(at, 1, L"\n   | ");
            }
            line(L"   the fake bot received:\n   | " + shown);
            return widen(code);
        }
        if (GetTickCount64() >= deadline) return std::nullopt;
        Sleep(100);  // a file another process appends to; there is no event to wait on
    }
}

std::wstring masked(const std::wstring& secret) {
    return std::wstring(secret.size(), L'*') + L" (" + std::to_wstring(secret.size()) + L" characters)";
}

void print_logon(const kiv::logonui::SubmitResult& result, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
    wchar_t clsid[64] = L"";
    StringFromGUID2(result.provider, clsid, 64);
    line(L"   package: " + std::to_wstring(result.package) + L", provider: " + clsid + L", bytes: " +
         std::to_wstring(result.block.size()));
    if (scenario == CPUS_CREDUI) {
        line(L"   credential UI buffer (packed by CredPackAuthenticationBufferW)");
        return;
    }
    const kiv::logonui::KerberosLogon logon =
        kiv::logonui::decode_kerberos_logon(result.block.data(), static_cast<ULONG>(result.block.size()));
    if (!logon.valid) {
        line(L"   Kerberos buffer unreadable: " + logon.error);
        return;
    }
    line(L"   KERB_INTERACTIVE_UNLOCK_LOGON MessageType=" + std::to_wstring(logon.message_type) +
         (logon.message_type == 2   ? L" (KerbInteractiveLogon)"
          : logon.message_type == 7 ? L" (KerbWorkstationUnlockLogon)"
                                    : L""));
    const struct {
        const wchar_t* name;
        const kiv::logonui::KerberosLogon::Counted* counted;
        bool secret;
    } rows[] = {{L"LogonDomainName", &logon.domain, false},
                {L"UserName", &logon.user, false},
                {L"Password", &logon.password, true}};
    for (const auto& row : rows) {
        const std::wstring& text = row.counted->text;
        line(std::wstring(L"   ") + row.name + L": Length=" + std::to_wstring(row.counted->length) +
             L" MaximumLength=" + std::to_wstring(row.counted->maximum_length) + L" Buffer=+" +
             std::to_wstring(row.counted->offset) + L" \"" + (row.secret ? std::wstring(text.size(), L'*') : text) +
             L"\"" + (row.secret ? L" (masked)" : L""));
    }
}

int sign_in(const Options& options) {
    kiv::logonui::LogonUi ui;
    line(L"== LoadLibrary " + options.dll + L", DllGetClassObject, CreateInstance");
    if (!ui.load(options.dll)) {
        line(L"   " + ui.error());
        return kNoDll;
    }
    ui.set_scenario(options.scenario);
    std::vector<kiv::logonui::FakeUser> users;
    if (!options.listed_user.empty()) {
        const std::size_t cut = options.listed_user.find_last_of(L"\\/");
        const std::wstring bare = cut == std::wstring::npos ? options.listed_user : options.listed_user.substr(cut + 1);
        users.push_back({bare, options.listed_user, bare});
    }
    ui.set_users(users);
    DWORD default_index = 0;
    const DWORD count = ui.tile_count(&default_index);
    line(L"== " + std::to_wstring(count) + L" tile(s); taking the " +
         (options.listed_user.empty() ? L"other-user tile" : L"tile of " + options.listed_user));
    if (count == 0) return kNoDll;
    std::optional<kiv::logonui::Tile> tile = ui.tile_at(options.listed_user.empty() ? count - 1 : 0);
    if (!tile) {
        line(L"   GetCredentialAt failed");
        return kNoDll;
    }
    tile->select();
    print_tile(*tile);

    if (options.listed_user.empty()) {
        line(L"== typing the user name " + options.user);
        tile->type(1, options.user);
    }
    line(L"== typing the password " + masked(options.password));
    tile->type(2, options.password);
    print_tile(*tile);

    line(L"== submit");
    kiv::logonui::SubmitResult result = tile->submit();
    line(L"   " + std::wstring(result.finished() ? L"logon returned" : L"not finished") + L": " +
         result.status_text.value_or(L"(no text)"));
    print_tile(*tile);
    if (!result.finished()) {
        if (!tile->shown(5)) return kRefused;  // no second-factor step: a plain refusal
        if (tile->shown(7)) return kRefused;   // a second factor with no method
        const std::vector<std::wstring> items = tile->method_items();
        if (!options.method.empty()) {
            const std::vector<std::wstring> wanted =
                kiv::logonui::module_texts(ui.module(), options.method == L"totp" ? IDS_TOTP_ITEM : IDS_TELEGRAM_ITEM);
            for (DWORD i = 0; i < items.size(); ++i) {
                if (std::find(wanted.begin(), wanted.end(), items[i]) != wanted.end()) {
                    line(L"== choosing the method " + items[i]);
                    tile->choose_method(i);
                    print_tile(*tile);
                }
            }
        }
        std::wstring code = options.code;
        if (code.empty() && options.bot_file.empty()) {
            line(L"   a one-time code is needed: give --code or --code-from-bot");
            return kCodeNeeded;
        }
        if (!options.bot_file.empty()) {
            if (!tile->shown(6)) {
                line(L"   the tile offers no send-code link");
                return kRefused;
            }
            const std::size_t seen = count_for(bot_messages(options.bot_file), narrow(options.bot_token));
            line(L"== clicking " + tile->string(6));
            tile->click(6);
            print_tile(*tile);
            // The link turns into "send a new code" exactly when a code went out.
            const std::vector<std::wstring> resend = kiv::logonui::module_texts(ui.module(), IDS_RESEND_LINK);
            if (std::find(resend.begin(), resend.end(), tile->string(6)) == resend.end()) return kRefused;
            line(L"== waiting for the fake bot to record the code");
            const std::optional<std::wstring> delivered = wait_for_bot_code(options, seen);
            if (!delivered) {
                line(L"   no code within " + std::to_wstring(options.bot_wait_ms) + L" ms");
                return kNoCode;
            }
            // With --code as well, that code is typed instead of the one delivered.
            if (code.empty()) code = *delivered;
        }
        line(L"== typing the one-time code " + code);
        tile->type(8, code);
        line(L"== submit");
        result = tile->submit();
        line(L"   " + std::wstring(result.finished() ? L"logon returned" : L"not finished") + L": " +
             result.status_text.value_or(L"(no text)"));
        print_tile(*tile);
        if (!result.finished()) return kRefused;
    }
    print_logon(result, options.scenario);
    line(L"== ReportResult(0x00000000, 0x00000000)");
    tile->report(0, 0);
    print_tile(*tile);
    return kSignedIn;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || std::wstring(argv[1]) == L"--help") {
        out(kUsage);
        return argc < 2 ? kUsageError : kSignedIn;
    }
    if (std::wstring(argv[1]) != L"signin") {
        out(std::string("kivrdp_logonui: unknown command ") + narrow(argv[1]) + "\n\n" + kUsage);
        return kUsageError;
    }
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        out("kivrdp_logonui: " + error + "\n\n" + kUsage);
        return kUsageError;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int code = sign_in(options);
    line(L"== exit code " + std::to_wstring(code));
    return code;
}
