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

using kiv::logonui::FieldName;
using kiv::logonui::Narrow;
using kiv::logonui::StateName;
using kiv::logonui::Widen;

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

enum Exit { kSignedIn = 0, kRefused = 1, kUsage_ = 2, kNoDll = 3, kNoCode = 4, kCodeNeeded = 5 };

void Out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
void Line(const std::wstring& text) { Out(Narrow(text) + "\n"); }

struct Options {
    std::wstring dll, user, listedUser, password, code, botFile, botToken, method;
    std::wstring scenarioName = L"logon", botWaitText;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD botWaitMs = 30000;
};

bool ParseNumber(const std::wstring& text, DWORD& value) {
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
bool ParseOptions(int argc, wchar_t** argv, Options& options, std::string& error) {
    struct Option {
        const wchar_t* name;
        std::wstring Options::*target;
    };
    static const Option kOptions[] = {
        {L"--dll", &Options::dll},
        {L"--user", &Options::user},
        {L"--listed-user", &Options::listedUser},
        {L"--password", &Options::password},
        {L"--code", &Options::code},
        {L"--code-from-bot", &Options::botFile},
        {L"--bot-token", &Options::botToken},
        {L"--method", &Options::method},
        {L"--scenario", &Options::scenarioName},
        {L"--bot-wait-ms", &Options::botWaitText},
    };
    for (int i = 2; i < argc; ++i) {
        const std::wstring name = argv[i];
        if (i + 1 >= argc) {
            error = "option " + Narrow(name) + " needs a value";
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
            error = "unknown option " + Narrow(name);
            return false;
        }
    }
    struct Scenario {
        const wchar_t* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO value;
    };
    static const Scenario kScenarios[] = {
        {L"logon", CPUS_LOGON}, {L"unlock", CPUS_UNLOCK_WORKSTATION}, {L"credui", CPUS_CREDUI}};
    bool scenarioKnown = false;
    for (const Scenario& s : kScenarios) {
        if (options.scenarioName == s.name) {
            options.scenario = s.value;
            scenarioKnown = true;
        }
    }
    if (!scenarioKnown)
        error = "--scenario must be logon, unlock or credui";
    else if (!options.botWaitText.empty() && !ParseNumber(options.botWaitText, options.botWaitMs))
        error = "--bot-wait-ms must be a number";
    else if (options.dll.empty())
        error = "--dll is required";
    else if (options.user.empty() == options.listedUser.empty())
        error = "give exactly one of --user and --listed-user";
    else if (!options.method.empty() && options.method != L"telegram" && options.method != L"totp")
        error = "--method must be telegram or totp";
    return error.empty();
}

void PrintTile(kiv::logonui::Tile& tile) {
    std::wstring fields;
    for (DWORD field = 0; field < 11; ++field) {
        const CREDENTIAL_PROVIDER_FIELD_STATE state = tile.State(field);
        if (state == CPFS_HIDDEN) continue;
        fields += L" " + FieldName(field);
    }
    Line(L"   shown:" + fields);
    Line(L"   title: " + tile.String(0));
    Line(L"   status: " + tile.String(10));
    tile.TakePushes();
}

// The sendMessage records of the fake Bot API, oldest first: (token, text).
std::vector<std::pair<std::string, std::string>> BotMessages(const std::wstring& path) {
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
            const std::string recordPath = kiv::json_string(record, "path", "");
            const std::string prefix = "/bot", suffix = "/sendMessage";
            if (recordPath.size() <= prefix.size() + suffix.size() || recordPath.compare(0, 4, prefix) != 0 ||
                recordPath.compare(recordPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const kiv::Json body = kiv::Json::parse(kiv::json_string(record, "body", ""));
            messages.emplace_back(recordPath.substr(4, recordPath.size() - 4 - suffix.size()),
                                  kiv::json_string(body, "text", ""));
        } catch (const std::exception&) {
            // a line still being written, or not a send; the next read sees it whole
        }
    }
    return messages;
}

std::size_t CountFor(const std::vector<std::pair<std::string, std::string>>& messages, const std::string& token) {
    std::size_t count = 0;
    for (const auto& message : messages) {
        if (token.empty() || message.first == token) ++count;
    }
    return count;
}

// Waits for a message beyond the first `seen` ones and takes its code.
std::optional<std::wstring> WaitForBotCode(const Options& options, std::size_t seen) {
    const std::string token = Narrow(options.botToken);
    const ULONGLONG deadline = GetTickCount64() + options.botWaitMs;
    for (;;) {
        const auto messages = BotMessages(options.botFile);
        std::size_t index = 0;
        for (const auto& message : messages) {
            if (!token.empty() && message.first != token) continue;
            if (index++ < seen) continue;
            const std::string& text = message.second;
            const std::string code = kiv::fakebot::code_in_message(text);
            std::wstring shown = Widen(text);
            for (std::size_t at = shown.find(L'\n'); at != std::wstring::npos; at = shown.find(L'\n', at + 1)) {
                shown.replace(at, 1, L"\n   | ");
            }
            Line(L"   the fake bot received:\n   | " + shown);
            return Widen(code);
        }
        if (GetTickCount64() >= deadline) return std::nullopt;
        Sleep(100);  // a file another process appends to; there is no event to wait on
    }
}

std::wstring Masked(const std::wstring& secret) {
    return std::wstring(secret.size(), L'*') + L" (" + std::to_wstring(secret.size()) + L" characters)";
}

void PrintLogon(const kiv::logonui::SubmitResult& result, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
    wchar_t clsid[64] = L"";
    StringFromGUID2(result.provider, clsid, 64);
    Line(L"   package: " + std::to_wstring(result.package) + L", provider: " + clsid + L", bytes: " +
         std::to_wstring(result.block.size()));
    if (scenario == CPUS_CREDUI) {
        Line(L"   credential UI buffer (packed by CredPackAuthenticationBufferW)");
        return;
    }
    const kiv::logonui::KerberosLogon logon =
        kiv::logonui::DecodeKerberosLogon(result.block.data(), static_cast<ULONG>(result.block.size()));
    if (!logon.valid) {
        Line(L"   Kerberos buffer unreadable: " + logon.error);
        return;
    }
    Line(L"   KERB_INTERACTIVE_UNLOCK_LOGON MessageType=" + std::to_wstring(logon.messageType) +
         (logon.messageType == 2   ? L" (KerbInteractiveLogon)"
          : logon.messageType == 7 ? L" (KerbWorkstationUnlockLogon)"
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
        Line(std::wstring(L"   ") + row.name + L": Length=" + std::to_wstring(row.counted->length) +
             L" MaximumLength=" + std::to_wstring(row.counted->maximumLength) + L" Buffer=+" +
             std::to_wstring(row.counted->offset) + L" \"" + (row.secret ? std::wstring(text.size(), L'*') : text) +
             L"\"" + (row.secret ? L" (masked)" : L""));
    }
}

int SignIn(const Options& options) {
    kiv::logonui::LogonUi ui;
    Line(L"== LoadLibrary " + options.dll + L", DllGetClassObject, CreateInstance");
    if (!ui.Load(options.dll)) {
        Line(L"   " + ui.error());
        return kNoDll;
    }
    ui.SetScenario(options.scenario);
    std::vector<kiv::logonui::FakeUser> users;
    if (!options.listedUser.empty()) {
        const std::size_t cut = options.listedUser.find_last_of(L"\\/");
        const std::wstring bare = cut == std::wstring::npos ? options.listedUser : options.listedUser.substr(cut + 1);
        users.push_back({bare, options.listedUser, bare});
    }
    ui.SetUsers(users);
    DWORD defaultIndex = 0;
    const DWORD count = ui.TileCount(&defaultIndex);
    Line(L"== " + std::to_wstring(count) + L" tile(s); taking the " +
         (options.listedUser.empty() ? L"other-user tile" : L"tile of " + options.listedUser));
    if (count == 0) return kNoDll;
    std::optional<kiv::logonui::Tile> tile = ui.TileAt(options.listedUser.empty() ? count - 1 : 0);
    if (!tile) {
        Line(L"   GetCredentialAt failed");
        return kNoDll;
    }
    tile->Select();
    PrintTile(*tile);

    if (options.listedUser.empty()) {
        Line(L"== typing the user name " + options.user);
        tile->Type(1, options.user);
    }
    Line(L"== typing the password " + Masked(options.password));
    tile->Type(2, options.password);
    PrintTile(*tile);

    Line(L"== submit");
    kiv::logonui::SubmitResult result = tile->Submit();
    Line(L"   " + std::wstring(result.finished() ? L"logon returned" : L"not finished") + L": " +
         result.statusText.value_or(L"(no text)"));
    PrintTile(*tile);
    if (!result.finished()) {
        if (!tile->Shown(5)) return kRefused;  // no second-factor step: a plain refusal
        if (tile->Shown(7)) return kRefused;   // a second factor with no method
        const std::vector<std::wstring> items = tile->MethodItems();
        if (!options.method.empty()) {
            const std::vector<std::wstring> wanted =
                kiv::logonui::ModuleTexts(ui.module(), options.method == L"totp" ? IDS_TOTP_ITEM : IDS_TELEGRAM_ITEM);
            for (DWORD i = 0; i < items.size(); ++i) {
                if (std::find(wanted.begin(), wanted.end(), items[i]) != wanted.end()) {
                    Line(L"== choosing the method " + items[i]);
                    tile->ChooseMethod(i);
                    PrintTile(*tile);
                }
            }
        }
        std::wstring code = options.code;
        if (code.empty() && options.botFile.empty()) {
            Line(L"   a one-time code is needed: give --code or --code-from-bot");
            return kCodeNeeded;
        }
        if (!options.botFile.empty()) {
            if (!tile->Shown(6)) {
                Line(L"   the tile offers no send-code link");
                return kRefused;
            }
            const std::size_t seen = CountFor(BotMessages(options.botFile), Narrow(options.botToken));
            Line(L"== clicking " + tile->String(6));
            tile->Click(6);
            PrintTile(*tile);
            // The link turns into "send a new code" exactly when a code went out.
            const std::vector<std::wstring> resend = kiv::logonui::ModuleTexts(ui.module(), IDS_RESEND_LINK);
            if (std::find(resend.begin(), resend.end(), tile->String(6)) == resend.end()) return kRefused;
            Line(L"== waiting for the fake bot to record the code");
            const std::optional<std::wstring> delivered = WaitForBotCode(options, seen);
            if (!delivered) {
                Line(L"   no code within " + std::to_wstring(options.botWaitMs) + L" ms");
                return kNoCode;
            }
            // With --code as well, that code is typed instead of the one delivered.
            if (code.empty()) code = *delivered;
        }
        Line(L"== typing the one-time code " + code);
        tile->Type(8, code);
        Line(L"== submit");
        result = tile->Submit();
        Line(L"   " + std::wstring(result.finished() ? L"logon returned" : L"not finished") + L": " +
             result.statusText.value_or(L"(no text)"));
        PrintTile(*tile);
        if (!result.finished()) return kRefused;
    }
    PrintLogon(result, options.scenario);
    Line(L"== ReportResult(0x00000000, 0x00000000)");
    tile->Report(0, 0);
    PrintTile(*tile);
    return kSignedIn;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || std::wstring(argv[1]) == L"--help") {
        Out(kUsage);
        return argc < 2 ? kUsage_ : kSignedIn;
    }
    if (std::wstring(argv[1]) != L"signin") {
        Out(std::string("kivrdp_logonui: unknown command ") + Narrow(argv[1]) + "\n\n" + kUsage);
        return kUsage_;
    }
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        Out("kivrdp_logonui: " + error + "\n\n" + kUsage);
        return kUsage_;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int code = SignIn(options);
    Line(L"== exit code " + std::to_wstring(code));
    return code;
}
