#include "local_policy.h"

#include <shlwapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

#include "kiv/event_log.h"
#include "log.h"
#include "module.h"
#include "text.h"

namespace {

constexpr wchar_t kEnvelopePrefix[] = L"KIVRDP_CONFIG_V1:ENCdpapi:";
constexpr std::size_t kDefaultTelegramWindow = 800;
constexpr DWORD kModulePathChars = 260;
constexpr const wchar_t* kAdminGroups[] = {L"administrators", L"administrator", L"domain admins",
                                           L"\u0430\u0434\u043c\u0438\u043d\u0438\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u044b"};

std::vector<std::wstring>* g_candidatesOverride = nullptr;

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

// The envelope opened: the decrypted document, or "" with the failure logged.
std::wstring OpenEnvelope(const std::wstring& text) {
    const std::wstring base64 = text.substr(std::size(kEnvelopePrefix) - 1);
    if (base64.size() > MAXDWORD) return std::wstring();
    const DWORD chars = static_cast<DWORD>(base64.size());
    DWORD size = 0;
    // A length of 0 would make the API read up to a terminating zero instead.
    if (chars == 0 || !::CryptStringToBinaryW(base64.c_str(), chars, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                                              nullptr) ||
        size == 0) {
        LogLine(L"DPAPI config base64 size failed error=" + std::to_wstring(::GetLastError()));
        return std::wstring();
    }
    std::vector<BYTE> blob(size, 0);
    if (!::CryptStringToBinaryW(base64.c_str(), chars, CRYPT_STRING_BASE64, blob.data(), &size, nullptr, nullptr)) {
        LogLine(L"DPAPI config base64 decode failed error=" + std::to_wstring(::GetLastError()));
        return std::wstring();
    }
    DATA_BLOB in{size, blob.data()};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        LogLine(L"DPAPI config decrypt failed error=" + std::to_wstring(::GetLastError()));
        return std::wstring();
    }
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    std::wstring document = Trim(Utf8ToWide(bytes));
    SecureClear(bytes);
    return document;
}

// The object text (from '{' to its matching '}', strings skipped) holding position `at`;
// one scan from the start, so that braces inside strings are never counted.
std::wstring EnclosingObject(const std::wstring& text, std::size_t at) {
    std::vector<std::size_t> open;
    std::size_t begin = std::wstring::npos;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (begin == std::wstring::npos && i >= at) {
            if (open.empty()) return text;
            begin = open.back();
            depth = open.size();
        }
        const wchar_t c = text[i];
        if (inString) {
            if (c == L'\\') {
                ++i;
            } else if (c == L'"') {
                inString = false;
            }
        } else if (c == L'"') {
            inString = true;
        } else if (c == L'{') {
            open.push_back(i);
        } else if (c == L'}' && !open.empty()) {
            open.pop_back();
            if (begin != std::wstring::npos && open.size() < depth) return text.substr(begin, i - begin + 1);
        }
    }
    return begin == std::wstring::npos ? text : text.substr(begin);
}

// The row object whose "login" normalises to the user key; empty when there is none.
bool FindUserRow(const std::wstring& text, const std::wstring& userKey, std::wstring& row) {
    const std::wstring loginKey = L"\"login\"";
    for (std::size_t at = text.find(loginKey); at != std::wstring::npos; at = text.find(loginKey, at + 1)) {
        const std::wstring login = JsonStringValueFrom(text, L"login", at);
        if (!userKey.empty() && PolicyUserName(login) == userKey) {
            row = EnclosingObject(text, at);
            return true;
        }
    }
    return false;
}

struct TelegramTarget {
    std::wstring botToken;
    std::wstring userId;
    std::wstring groupId;
    bool usable() const { return !botToken.empty() && (!userId.empty() || !groupId.empty()); }
};

TelegramTarget DefaultTelegram(const std::wstring& text) {
    TelegramTarget target;
    const std::size_t at = text.find(L"\"default_telegram\"");
    if (at == std::wstring::npos) return target;
    const std::wstring window = text.substr(at, kDefaultTelegramWindow);
    target.botToken = JsonStringValue(window, L"bot_token");
    target.userId = JsonStringValue(window, L"user_id");
    target.groupId = JsonStringValue(window, L"group_id");
    return target;
}

// The row's Telegram target completed from the defaults, and its TOTP secret.
void RowMethods(const std::wstring& row, const TelegramTarget& defaults, bool& telegram, bool& totp) {
    TelegramTarget target;
    target.botToken = JsonStringValue(row, L"bot_token");
    target.userId = JsonStringValue(row, L"user_id");
    target.groupId = JsonStringValue(row, L"group_id");
    if (target.botToken.empty()) target.botToken = defaults.botToken;
    if (target.userId.empty() && target.groupId.empty()) {
        target.userId = defaults.userId;
        target.groupId = defaults.groupId;
    }
    telegram = target.usable();
    totp = !JsonStringValue(row, L"totp_secret").empty();
}

bool IsAdminGroup(const std::wstring& group) {
    const std::wstring key = PolicyUserName(group);
    if (key.empty()) return false;
    for (const wchar_t* name : kAdminGroups) {
        if (key == name) return true;
    }
    return false;
}

std::wstring ReadConfigText() {
    std::wstring text;
    const std::vector<std::wstring> candidates =
        g_candidatesOverride != nullptr ? *g_candidatesOverride : DefaultConfigCandidates();
    for (const std::wstring& path : candidates) {
        text.clear();
        ReadTextFile(path, text);
        if (!text.empty()) break;
    }
    return text;
}

}  // namespace

std::vector<std::wstring> DefaultConfigCandidates() {
    std::vector<std::wstring> paths;
    wchar_t path[kModulePathChars];
    const DWORD length = ::GetModuleFileNameW(g_hModule, path, kModulePathChars);
    if (length >= 1 && length <= kModulePathChars - 1 && ::PathRemoveFileSpecW(path)) {
        paths.push_back(std::wstring(path) + L"\\config.json");
    }
    paths.push_back(L"C:\\Program Files\\KivRdp\\config.json");
    return paths;
}

ScopedConfigCandidates::ScopedConfigCandidates(std::vector<std::wstring> paths)
    : previous_(g_candidatesOverride != nullptr ? *g_candidatesOverride : std::vector<std::wstring>()),
      hadPrevious_(g_candidatesOverride != nullptr) {
    delete g_candidatesOverride;
    g_candidatesOverride = new std::vector<std::wstring>(std::move(paths));
}

ScopedConfigCandidates::~ScopedConfigCandidates() {
    delete g_candidatesOverride;
    g_candidatesOverride = hadPrevious_ ? new std::vector<std::wstring>(std::move(previous_)) : nullptr;
}

void ReadTextFile(const std::wstring& path, std::wstring& text) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"rb"), &std::fclose);
    if (!file) return;
    std::string bytes;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, got);
    text = Utf8ToWide(bytes);
    SecureClear(bytes);
}

bool LocalPolicyRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                            bool& failClosed, bool& telegram, bool& totp) {
    failClosed = true;
    telegram = false;
    totp = false;
    if (Trim(user).empty()) {
        required = false;
        return true;
    }

    std::wstring text = Trim(ReadConfigText());
    if (text.empty()) return false;
    if (text.compare(0, std::size(kEnvelopePrefix) - 1, kEnvelopePrefix) == 0) {
        std::wstring document = OpenEnvelope(text);
        SecureClear(text);
        text = std::move(document);
    }
    if (text.empty() || text[0] != L'{') {
        SecureClear(text);
        return false;
    }

    JsonBool(text, L"fail_closed", failClosed);
    const TelegramTarget defaults = DefaultTelegram(text);
    const std::wstring userKey = PolicyUserName(user);
    std::wstring row;
    const bool hasRow = FindUserRow(text, userKey, row);
    if (hasRow) {
        RowMethods(row, defaults, telegram, totp);
    } else {
        telegram = defaults.usable();
    }

    bool decided = true;
    bool enabled = false;
    bool flag = false;
    if (!JsonBool(text, L"enabled", enabled)) {
        decided = false;
    } else if (!enabled) {
        required = false;
    } else if (JsonBool(text, L"require_for_all_users", flag) && flag) {
        required = true;
    } else if (JsonBool(text, L"admin_2fa_enabled", flag) && flag &&
               [&] {
                   for (const std::wstring& group : groups) {
                       if (IsAdminGroup(group)) return true;
                   }
                   return false;
               }()) {
        required = true;
    } else {
        bool verified = false;
        bool rowTelegram = false;
        bool rowTotp = false;
        if (hasRow) RowMethods(row, defaults, rowTelegram, rowTotp);
        if (!hasRow || !JsonBool(row, L"verified", verified) || !verified || !(rowTelegram || rowTotp)) {
            required = false;
        } else {
            required = false;
            for (const std::wstring& listed : JsonStringArrayValues(text, L"enabled_users")) {
                if (!userKey.empty() && PolicyUserName(listed) == userKey) required = true;
            }
            if (!required) {
                const std::vector<std::wstring> listedGroups = JsonStringArrayValues(text, L"enabled_groups");
                for (const std::wstring& listed : listedGroups) {
                    const std::wstring listedKey = PolicyUserName(listed);
                    if (listedKey.empty()) continue;
                    for (const std::wstring& group : groups) {
                        if (PolicyUserName(group) == listedKey) required = true;
                    }
                }
            }
        }
    }
    SecureClear(text);
    SecureClear(row);
    return decided;
}

bool LocalFallbackRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                              const std::wstring& reason, bool* telegramOut, bool* totpOut) {
    bool required = false, failClosed = true, telegram = false, totp = false;
    const bool decided = LocalPolicyRequires2Fa(user, groups, required, failClosed, telegram, totp);
    if (telegramOut != nullptr) *telegramOut = telegram;
    if (totpOut != nullptr) *totpOut = totp;
    if (decided) {
        const bool effective = required && failClosed;
        LogLine(L"Policy " + reason + L"; local fallback for " + user + L" required=" + Flag(required) +
                L" fail_closed=" + Flag(failClosed) + L" telegram=" + Flag(telegram) + L" totp=" + Flag(totp) +
                L" effective_required=" + Flag(effective));
        const DWORD event = effective ? KIV_EVENT_TILE_HELD : required ? KIV_EVENT_TILE_FAIL_OPEN : KIV_EVENT_TILE_NOT_REQUIRED;
        kiv::report_event(event, {reason, user});
        return effective;
    }
    LogLine(L"Policy " + reason + L"; local fallback unavailable for " + user + L", fail closed");
    kiv::report_event(KIV_EVENT_TILE_CONFIG_UNREADABLE, {reason, user});
    return true;
}
