#include "settings_model.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwctype>
#include <optional>
#include <set>

#include "admin_client.h"
#include "kiv/identity.h"
#include "kiv/policy_index.h"
#include "kiv/secret.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"
#include "kiv/totp_key.h"

namespace kiv {
namespace admin {
namespace {

constexpr wchar_t kLoginRequired[] = L"Login is required for every row.";
constexpr wchar_t kRowUpdated[] = L"Row updated. Save settings to apply it.";
constexpr wchar_t kNeedsVerification[] =
    L"Changed authentication data requires verification before it becomes active. Until it is verified again "
    L"(Send test, then Verify), this user will not be asked for a second factor.";
constexpr wchar_t kEnterSettings[] = L"Enter settings, then press Apply to list.";
constexpr wchar_t kSelectFirst[] = L"Select a row first.";
constexpr wchar_t kRowDeleted[] = L"Row deleted locally. Press Save settings to apply it.";
constexpr wchar_t kNoTotp[] = L"Cannot generate a TOTP secret.";
constexpr wchar_t kTotpGenerated[] =
    L"Key generated. Scan the QR code with the authenticator app on the user's phone, then press Send test, "
    L"type the app's current code and press Verify.";
constexpr wchar_t kNoPhrase[] = L"Cannot make a pairing phrase.";
constexpr wchar_t kPairingCancelled[] = L"Finding the chat was cancelled.";
constexpr wchar_t kNeedsBotToken[] =
    L"Enter the Telegram bot token first, in this row or as the default, then press Find chat again.";
constexpr wchar_t kSelectAndSave[] = L"Select and save a row first.";
constexpr wchar_t kEnterCode[] = L"Enter the verification code.";
constexpr wchar_t kNoConfiguration[] = L"KivRdpAuthService did not return configuration.";
constexpr wchar_t kSettingsLoaded[] = L"Settings loaded.";
constexpr wchar_t kSettingsSaved[] = L"Settings saved.";
constexpr wchar_t kTestCompleted[] = L"Test request completed.";

constexpr std::size_t kTotpBytes = 20;
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// What the service accepts for each number; anything else is refused where it was typed.
// The four number fields and the settings they edit (ranges and defaults in kiv/setting_ranges.h).
struct NumberField {
    const NumericSetting& setting;
    std::wstring FormFields::*field;
    int id;
    const wchar_t* name;
    const wchar_t* unit;
};
constexpr NumberField kNumberFields[] = {
    {kOtpLength, &FormFields::length, kLengthField, L"Length", L" digits"},
    {kOtpTtlSec, &FormFields::ttl, kTtlField, L"TTL", L" seconds"},
    {kMaxAttempts, &FormFields::attempts, kAttemptsField, L"Attempts", L""},
    {kResendCooldownSec, &FormFields::cooldown, kCooldownField, L"Cooldown", L" seconds"},
};

// A failure text of the service and what an administrator should read instead.
struct Wording {
    const char* reason;
    const wchar_t* sentence;
};
constexpr Wording kWordings[] = {
    {protocol::kInvalidCode, L"The code is not correct. Check it and press Verify again."},
    {protocol::kNoSession, L"No test code is waiting for this user. Press Send test first."},
    {protocol::kExpired, L"The test code has expired. Press Send test for a new one."},
    {protocol::kNoAttempts, L"Too many wrong codes were typed. Press Send test for a new code."},
    {protocol::kInvalidFormat, L"The code has the wrong form: type only its digits."},
    {"select a user first", L"Select a user in the list first."},
    {"user was not found; save its settings first", L"This user is not saved yet. Press Save settings first."},
    {"configure Telegram or Google Authenticator first",
     L"Give this user a Telegram bot token and chat, or generate a Google Authenticator key, first."},
    {"Telegram did not accept the message", L"Telegram did not accept the test message."},
    {kSessionRequired, L"The administrator session has ended. Sign in again."},
};
constexpr wchar_t kServiceHint[] =
    L" The KivRdp service may not be running: start \"KivRdpAuthService\" in Services (services.msc), or run "
    L"\"sc start KivRdpAuthService\" in an administrator command prompt, then press Reload.";
constexpr char kPhraseAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The global switches and numbers: document member, the field it fills, its default.
struct GlobalBox {
    const char* key;
    bool FormFields::*field;
    bool fallback;
    const wchar_t* label;  // as the window names the box
};
constexpr GlobalBox kBoxes[] = {
    {"enabled", &FormFields::enabled, false, L"2FA enabled"},
    {"admin_2fa_enabled", &FormFields::admin_2fa, false, L"Administrators require 2FA"},
    {"require_for_all_users", &FormFields::require_all, false, L"Require for all users"},
    {"fail_closed", &FormFields::fail_closed, true, L"Fail closed"},
};
// Switches whose member a document may lack: absent keeps today's behaviour, so the window
// writes the member only when the box leaves that behaviour or the document already had it.
struct OptionalSwitch {
    const char* key;
    bool FormFields::*field;
    bool absent_reads;                  // what the box shows for a document without the member
    bool (*ticked)(const Json* value);  // what the box shows for this member
    Json (*written)(bool ticked);
    const wchar_t* label;  // as the window names the box
};
constexpr OptionalSwitch kSwitches[] = {
    // Exactly "remote" asks only remote sessions; anything else reads as "all".
    {"require_for", &FormFields::remote_only, false,
     [](const Json* value) { return value != nullptr && value->is_string() && value->string_value == "remote"; },
     [](bool ticked) { return Json(ticked ? "remote" : "all"); }, L"Remote sessions only"},
    // On unless exactly false.
    {"offline_totp", &FormFields::offline_totp, true,
     [](const Json* value) { return !(value != nullptr && value->is_bool() && !value->bool_value); },
     [](bool ticked) { return Json(ticked); }, L"Authenticator codes while the service is down"},
};
struct DefaultText {
    const char* key;
    std::wstring FormFields::*field;
};
constexpr DefaultText kDefaults[] = {
    {"bot_token", &FormFields::default_token},
    {"user_id", &FormFields::default_user},
    {"group_id", &FormFields::default_group},
};
// The six editor fields and the row strings they edit, in UserRow order.
struct EditorText {
    std::wstring FormFields::*field;
    std::wstring UserRow::*row;
    const char* key;
};
constexpr EditorText kEditorTexts[] = {
    {&FormFields::login, &UserRow::login, "login"},          {&FormFields::groups, &UserRow::groups, "groups"},
    {&FormFields::token, &UserRow::bot_token, "bot_token"},  {&FormFields::user_id, &UserRow::user_id, "user_id"},
    {&FormFields::group_id, &UserRow::group_id, "group_id"}, {&FormFields::totp, &UserRow::totp_secret, "totp_secret"},
};

bool valid_row(const EditorState& state, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < state.rows.size();
}

// The stored value of a number field: the default when there is no number, one outside the
// range at its nearest bound (the service names such values when it hands the settings over).
RangedValue stored_number(const Json& global, const NumericSetting& setting) {
    const Json* member = global.find(setting.key);
    if (member == nullptr || !member->is_number()) return {setting.fallback, false};
    return nearest_in_range(setting, member->number_value);
}

bool stoi_like(std::string_view text, long long& value) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t digits_start = at;
    long long magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (at == digits_start) return false;
    value = negative ? -magnitude : magnitude;
    return value >= INT_MIN && value <= INT_MAX;
}

// The strings of a list, separated by ", "; empty for no list.
std::wstring joined_list(const Json* list) {
    std::wstring text;
    if (list == nullptr || !list->is_array()) return text;
    for (const Json& item : list->array_value) {
        if (!item.is_string()) continue;
        if (!text.empty()) text += L", ";
        text += utf8_to_wide(item.string_value);
    }
    return text;
}

std::wstring joined_groups(const Json& entry) { return joined_list(entry.find("groups")); }

// The pieces between commas, trimmed, empty ones dropped, spelling kept: an exemption is
// matched exactly, so the service decides what counts as the same entry.
Json name_array(const std::wstring& names) {
    Json array = Json::array();
    std::size_t start = 0;
    while (start <= names.size()) {
        std::size_t comma = names.find(L',', start);
        if (comma == std::wstring::npos) comma = names.size();
        std::string piece = wide_to_utf8(trim_wide(std::wstring_view(names).substr(start, comma - start)));
        if (!piece.empty()) array.push_back(piece);
        start = comma + 1;
    }
    return array;
}

struct ExemptList {
    const char* key;
    std::wstring FormFields::*field;
};
constexpr ExemptList kExemptLists[] = {
    {"exempt_users", &FormFields::exempt_users},
    {"exempt_groups", &FormFields::exempt_groups},
};

UserRow row_from_entry(const std::string& key, const Json& entry) {
    UserRow row;
    row.source_key = key;
    row.id = json_int(entry, "id", 0);
    if (row.id < 1) {
        long long parsed = 0;
        row.id = stoi_like(key, parsed) ? static_cast<int>(parsed) : 0;
    }
    row.login = utf8_to_wide(json_string(entry, "login", key));
    row.groups = joined_groups(entry);
    row.bot_token = utf8_to_wide(json_string(entry, "bot_token", ""));
    row.user_id = utf8_to_wide(json_string(entry, "user_id", ""));
    row.group_id = utf8_to_wide(json_string(entry, "group_id", ""));
    row.totp_secret = utf8_to_wide(json_string(entry, "totp_secret", ""));
    row.verified = json_bool(entry, "verified", false);
    return row;
}

// Trimmed, lower-cased (ASCII letters only), without empty pieces and repeats.
Json group_array(const std::wstring& groups) {
    Json array = Json::array();
    std::set<std::string> seen;
    for (Json& name : name_array(groups).array_value) {
        std::string piece = std::move(name.string_value);
        for (char& c : piece) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (seen.insert(piece).second) array.push_back(std::move(piece));
    }
    return array;
}

// The previous entry of a row: by its id as key, by its id member, or by the key it was
// loaded from.
const Json* base_entry(const Json& per_user, int id, const std::string& source_key) {
    if (!per_user.is_object()) return nullptr;
    const Json* by_key = per_user.find(std::to_string(id));
    if (by_key != nullptr && by_key->is_object()) return by_key;
    if (by_key == nullptr) {
        for (const auto& member : per_user.object_value) {
            if (json_int(member.second, "id", 0) != id) continue;
            if (member.second.is_object()) return &member.second;
            break;
        }
    }
    if (!source_key.empty()) {
        const Json* own = per_user.find(source_key);
        if (own != nullptr && own->is_object()) return own;
    }
    return nullptr;
}

bool system_random(unsigned char* bytes, std::size_t size) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::wstring message_or(const Json& response, const wchar_t* fallback) {
    std::wstring message = utf8_to_wide(json_string(response, "message", ""));
    return message.empty() ? std::wstring(fallback) : message;
}

void call_failed(const std::wstring& error, ViewUpdate& update, const Json* answer = nullptr) {
    update.set_status(describe_failure(error, answer), true);
}

// What is wrong with a key typed into the form; empty when it can verify or is blank.
std::wstring totp_key_fault(const std::wstring& key) {
    const std::string text = wide_to_utf8(key);
    if (totp_key_is_blank(text)) return std::wstring();
    const std::optional<std::string> problem = totp_key_problem(text);
    return problem ? L"Google Authenticator key: " + utf8_to_wide(*problem) + L"." : std::wstring();
}

// The loaded rows whose stored keys can never verify, named for the administrator to mend;
// empty when there are none.
std::wstring unusable_keys_note(const EditorState& state) {
    std::wstring names;
    for (const UserRow& row : state.rows) {
        if (totp_key_fault(row.totp_secret).empty()) continue;
        names += (names.empty() ? L"" : L", ") + row.login;
    }
    if (names.empty()) return names;
    return L" The Google Authenticator key of " + names + L" can never verify; enter a new one.";
}

// The row of this login, or -1.
int row_of(const EditorState& state, const std::wstring& login) {
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        if (state.rows[i].login == login) return static_cast<int>(i);
    }
    return -1;
}

bool numbers_in_range(const EditorState& state, ViewUpdate& update) {
    for (const NumberField& number : kNumberFields) {
        const std::wstring text = trim_wide(state.fields.*number.field);
        const bool digits = !text.empty() && text.size() <= 6 &&
                            std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        const int value = digits ? int_value(text, -1) : -1;
        if (in_range(number.setting, value)) continue;
        update.set_status(std::wstring(number.name) + L" must be a whole number from " +
                              std::to_wstring(number.setting.low) + L" to " + std::to_wstring(number.setting.high) +
                              number.unit + L". Nothing was saved.",
                          true);
        update.focus_id = number.id;
        return false;
    }
    return true;
}

std::wstring editing_login(const EditorState& state) {
    return valid_row(state, state.selected) ? state.rows[static_cast<std::size_t>(state.selected)].login
                                            : std::wstring();
}

// Applies a pending editor, then saves; the row being edited stays selected.
bool apply_and_save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update) {
    if (!numbers_in_range(state, update)) return false;
    if (editor_pending(state) && !apply_row(state, update)) return false;
    const std::wstring login = editing_login(state);
    if (!save(state, services, announce, update)) return false;
    reselect(state, login, update);
    return true;
}

bool global_enabled(const Json& document) {
    const Json* global = document.find("global");
    return global != nullptr && json_bool(*global, "enabled", false);
}

std::wstring verified_message(const EditorState& state, const std::wstring& login, const Json& response) {
    const std::string method = json_string(response, "method", "");
    std::wstring what = method == "totp"       ? L"The Google Authenticator code"
                        : method == "telegram" ? L"The Telegram code"
                                               : L"The code";
    std::wstring text = what + L" of " + login + L" was accepted and the user is now verified.";
    if (global_enabled(state.config)) {
        text += L" Two-factor sign-in is enabled for this user.";
    } else {
        text += L" It will apply once \"2FA enabled\" is switched on and saved.";
    }
    return text;
}

// --- the buttons ---

void new_row_action(EditorState& state, const EditorServices&, ViewUpdate& update) {
    clear_editor(state, update);
    update.set_status(kEnterSettings, false);
}

void apply_row_action(EditorState& state, const EditorServices&, ViewUpdate& update) { apply_row(state, update); }

void delete_row_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!valid_row(state, state.selected)) {
        update.set_status(kSelectFirst, true);
        return;
    }
    if (!services.confirm_delete || !services.confirm_delete()) return;
    state.rows.erase(state.rows.begin() + state.selected);
    update.rows_changed = true;
    clear_editor(state, update);
    update.set_status(kRowDeleted, false);
}

void generate_totp_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    std::wstring secret = new_totp(services.random);
    if (secret.empty()) {
        update.set_status(kNoTotp, true);
        return;
    }
    state.enrolment_uri = otpauth_uri(trim_wide(state.fields.login), secret);
    state.fields.totp = std::move(secret);
    update.set_status(kTotpGenerated, false);
}

void save_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    apply_and_save(state, services, true, update);
}

void reload_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    reload(state, services, update);
}

void send_test_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!numbers_in_range(state, update)) return;
    if (!apply_row(state, update)) return;
    const std::wstring login = state.rows[static_cast<std::size_t>(state.selected)].login;
    if (!apply_and_save(state, services, false, update)) return;
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminSendTestOtp, nullptr, login, L"", response, error)) {
        call_failed(error, update, &response);
        return;
    }
    std::wstring message = message_or(response, kTestCompleted);
    // A refused Telegram message that fell back to the authenticator still says why.
    if (response.find("telegram_description") != nullptr || response.find("telegram_retry_after") != nullptr) {
        message = describe_failure(L"", &response) + L" " + message;
    }
    update.set_status(message, false);
    update.focus_id = kTestCodeField;
}

void verify_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!valid_row(state, state.selected)) {
        update.set_status(kSelectAndSave, true);
        return;
    }
    const std::wstring code = trim_wide(state.fields.test_code);
    if (code.empty()) {
        update.set_status(kEnterCode, true);
        update.focus_id = kTestCodeField;
        return;
    }
    const std::wstring login = state.rows[static_cast<std::size_t>(state.selected)].login;
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminVerifyTestOtp, nullptr, login, code, response, error)) {
        call_failed(error, update, &response);
        update.focus_id = kTestCodeField;
        return;
    }
    if (const Json* config = response.find("config")) {
        load_config(state, *config, update);
        reselect(state, login, update);
    }
    update.set_status(verified_message(state, login, response), false);
}

// Pairs the chat of the row being edited (or, with no row, the default target): the row is
// saved so that the service reads its bot token, the person sends the phrase to the bot,
// and the service picks the chat that sent exactly that phrase.
void find_chat_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    const bool for_row = !trim_wide(state.fields.login).empty();
    if (trim_wide(state.fields.token).empty() && trim_wide(state.fields.default_token).empty()) {
        update.set_status(kNeedsBotToken, true);
        return;
    }
    if (for_row && !apply_row(state, update)) return;
    const std::wstring login = for_row ? editing_login(state) : std::wstring();
    if (!apply_and_save(state, services, false, update)) return;
    std::wstring phrase = pairing_phrase(services.random);
    if (phrase.empty()) {
        update.set_status(kNoPhrase, true);
        return;
    }
    if (!services.confirm_pairing || !services.confirm_pairing(phrase)) {
        update.set_status(kPairingCancelled, false);
        return;
    }
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminFindChat, nullptr, login, phrase, response, error)) {
        call_failed(error, update, &response);
        return;
    }
    const std::wstring chat = utf8_to_wide(json_string(response, "chat_id", ""));
    const std::string type = json_string(response, "chat_type", "private");
    const bool group = type == "group" || type == "supergroup";
    std::wstring& field = for_row ? (group ? state.fields.group_id : state.fields.user_id)
                                  : (group ? state.fields.default_group : state.fields.default_user);
    field = chat;
    std::wstring who = utf8_to_wide(json_string(response, "name", ""));
    const std::wstring handle = utf8_to_wide(json_string(response, "username", ""));
    if (!handle.empty()) who += (who.empty() ? L"@" : L" (@") + handle + (who.empty() ? L"" : L")");
    if (who.empty()) who = L"the chat";
    update.set_status(L"Found " + who + L", chat " + chat + L". Press " + (for_row ? L"Apply to list, then " : L"") +
                          L"Save settings to keep it.",
                      false);
}

struct Button {
    int id;
    void (*run)(EditorState&, const EditorServices&, ViewUpdate&);
};
constexpr Button kButtons[] = {
    {kNewRowButton, new_row_action},
    {kApplyRowButton, apply_row_action},
    {kDeleteRowButton, delete_row_action},
    {kGenerateTotpButton, generate_totp_action},
    {kSaveButton, save_action},
    {kReloadButton, reload_action},
    {kSendTestButton, send_test_action},
    {kVerifyButton, verify_action},
    {kFindChatButton, find_chat_action},
};

const Json& object_or_empty(const Json& object, const char* name) {
    static const Json kEmpty = Json::object();
    const Json* member = object.find(name);
    return member != nullptr && member->is_object() ? *member : kEmpty;
}

void take_managed(EditorState& state, const Json& response) {
    const Json* managed = response.find("managed");
    state.managed = managed != nullptr && managed->is_object() ? *managed : Json::object();
}

std::wstring with_managed_note(const EditorState& state, std::wstring message) {
    const std::wstring note = managed_note(state);
    return note.empty() ? message : message + L" " + note;
}

std::string percent_encoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

void reselect(EditorState& state, const std::wstring& login, ViewUpdate& update) {
    const int index = login.empty() ? -1 : row_of(state, login);
    if (index < 0) return;
    select_row(state, index);
    update.editor_cleared = false;
    update.select_item = index;
}

bool is_managed(const EditorState& state, const char* key) {
    return object_or_empty(state.managed, "global").find(key) != nullptr;
}

bool is_managed(const EditorState& state, bool FormFields::*field) {
    for (const GlobalBox& box : kBoxes) {
        if (box.field == field) return is_managed(state, box.key);
    }
    for (const OptionalSwitch& box : kSwitches) {
        if (box.field == field) return is_managed(state, box.key);
    }
    return false;
}

std::wstring managed_note(const EditorState& state) {
    std::wstring names;
    for (const GlobalBox& box : kBoxes) {
        if (!is_managed(state, box.key)) continue;
        names += (names.empty() ? L"" : L", ") + std::wstring(box.label);
    }
    for (const OptionalSwitch& box : kSwitches) {
        if (is_managed(state, box.key)) names += (names.empty() ? L"" : L", ") + std::wstring(box.label);
    }
    return names.empty() ? names : L"Set by Group Policy (read-only): " + names + L".";
}

int int_value(const std::wstring& text, int fallback) {
    long long value = 0;
    // Digits, blanks and signs are ASCII; anything else stops the number or fails it.
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '\x01');
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(text[at])) narrow[at++] = ' ';
    return stoi_like(narrow, value) ? static_cast<int>(value) : fallback;
}

std::wstring masked_secret(const std::wstring& secret) {
    if (secret.empty()) return secret;
    // A bot token starts with the bot's public numeric id; that part tells bots apart and
    // gives nothing away, the rest is the credential.
    std::size_t colon = secret.find(L':');
    std::wstring shown = colon != std::wstring::npos && colon <= 20 ? secret.substr(0, colon + 1) : std::wstring();
    const std::wstring rest = secret.substr(shown.size());
    shown += L"\u2022\u2022\u2022\u2022";
    if (rest.size() >= 12) shown += rest.substr(rest.size() - 4);
    return shown;
}

std::vector<std::wstring> row_columns(const UserRow& row) {
    // The list is in view of anyone who sees the screen (a shared desktop, a screenshot);
    // the full token and key stay in the editor of the selected row.
    return {std::to_wstring(row.id),
            row.login,
            row.groups,
            masked_secret(row.bot_token),
            row.user_id.empty() ? row.group_id : row.user_id,
            masked_secret(row.totp_secret),
            row.verified ? L"Verified" : L"Not verified"};
}

void load_config(EditorState& state, const Json& document, ViewUpdate& update) {
    state.config = document;
    FormFields& fields = state.fields;
    const Json& source = object_or_empty(document, "global");
    const Json& managed = object_or_empty(state.managed, "global");
    for (const GlobalBox& box : kBoxes) {
        // What decides is the policy's value, so that is what the box shows.
        const Json* policy = managed.find(box.key);
        fields.*box.field =
            policy != nullptr && policy->is_bool() ? policy->bool_value : json_bool(source, box.key, box.fallback);
    }
    for (const OptionalSwitch& box : kSwitches) {
        const Json* policy = managed.find(box.key);
        fields.*box.field = box.ticked(policy != nullptr ? policy : source.find(box.key));
    }
    for (const NumberField& number : kNumberFields) {
        fields.*number.field = std::to_wstring(stored_number(source, number.setting).value);
    }
    const Json& rules = object_or_empty(document, "rules");
    for (const ExemptList& list : kExemptLists) fields.*list.field = joined_list(rules.find(list.key));
    const Json& defaults = object_or_empty(document, "default_telegram");
    for (const DefaultText& text : kDefaults) {
        fields.*text.field = utf8_to_wide(json_string(defaults, text.key, ""));
    }

    state.rows.clear();
    const Json* per_user = document.find("per_user");
    if (per_user != nullptr && per_user->is_object()) {
        for (const auto& member : per_user->object_value) {
            if (member.second.is_object()) state.rows.push_back(row_from_entry(member.first, member.second));
        }
    }
    std::stable_sort(state.rows.begin(), state.rows.end(),
                     [](const UserRow& a, const UserRow& b) { return a.id < b.id; });
    update.rows_changed = true;
    clear_editor(state, update);
    EditorState copy = state;
    state.baseline = build_config(copy).dump();
}

Json build_config(EditorState& state) {
    Json document = state.config.is_object() ? state.config : Json::object();
    const FormFields& fields = state.fields;

    Json global = Json::object();
    const Json& stored = object_or_empty(state.config, "global");
    for (const GlobalBox& box : kBoxes) {
        // A managed box shows the policy's value; the file keeps the one it had.
        global[box.key] = is_managed(state, box.key) ? json_bool(stored, box.key, box.fallback) : fields.*box.field;
    }
    for (const NumberField& number : kNumberFields) {
        global[number.setting.key] = int_value(fields.*number.field, number.setting.fallback);
    }
    for (const OptionalSwitch& box : kSwitches) {
        const Json* kept = stored.find(box.key);
        if (is_managed(state, box.key)) {
            // Group Policy decides it: the file keeps what it had, or goes on without it.
            if (kept != nullptr) global[box.key] = *kept;
        } else if (fields.*box.field != box.absent_reads || kept != nullptr) {
            global[box.key] = box.written(fields.*box.field);
        }
    }
    document["global"] = std::move(global);

    const Json* loaded_rules = document.find("rules");
    Json rules = loaded_rules != nullptr && loaded_rules->is_object() ? *loaded_rules : Json::object();
    for (const ExemptList& list : kExemptLists) {
        Json names = name_array(fields.*list.field);
        if (!names.array_value.empty() || rules.find(list.key) != nullptr) rules[list.key] = std::move(names);
    }
    document["rules"] = std::move(rules);

    Json defaults = Json::object();
    for (const DefaultText& text : kDefaults) defaults[text.key] = wide_to_utf8(trim_wide(fields.*text.field));
    document["default_telegram"] = std::move(defaults);

    long long next = 1;
    for (const UserRow& row : state.rows) next = std::max(next, static_cast<long long>(row.id) + 1);
    if (const Json* stored = state.config.is_object() ? state.config.find("next_user_id") : nullptr) {
        long long stored_next = 1;
        if (stored->is_number() && std::isfinite(stored->number_value)) {
            stored_next =
                static_cast<long long>(std::clamp(std::trunc(stored->number_value), 1.0, static_cast<double>(INT_MAX)));
        }
        next = std::max(next, stored_next);
    }

    static const Json kNoEntries = Json::object();
    const Json* previous = document.find("per_user");
    const Json& previous_entries = previous != nullptr ? *previous : kNoEntries;
    Json per_user = Json::object();
    std::set<int> taken;
    for (UserRow& row : state.rows) {
        if (row.login.empty()) continue;
        if (row.id < 1 || taken.count(row.id) != 0) {
            long long id = next;
            while (taken.count(static_cast<int>(id)) != 0) ++id;
            row.id = static_cast<int>(id);
            next = id + 1;
        }
        taken.insert(row.id);

        const Json* base = base_entry(previous_entries, row.id, row.source_key);
        Json entry = base != nullptr ? *base : Json::object();
        entry["id"] = row.id;
        entry["login"] = wide_to_utf8(row.login);
        entry["groups"] = group_array(row.groups);
        entry["bot_token"] = wide_to_utf8(row.bot_token);
        entry["user_id"] = wide_to_utf8(row.user_id);
        entry["group_id"] = wide_to_utf8(row.group_id);
        entry["totp_secret"] = wide_to_utf8(row.totp_secret);
        entry["verified"] = row.verified;
        per_user[std::to_string(row.id)] = std::move(entry);
    }
    document["per_user"] = std::move(per_user);
    document["next_user_id"] = static_cast<double>(next);
    return document;
}

void clear_editor(EditorState& state, ViewUpdate& update) {
    state.selected = -1;
    state.enrolment_uri.clear();
    for (const EditorText& text : kEditorTexts) (state.fields.*text.field).clear();
    state.fields.test_code.clear();
    update.editor_cleared = true;
    update.select_item = -1;
}

void select_row(EditorState& state, int index) {
    if (!valid_row(state, index)) {
        ViewUpdate ignored;
        clear_editor(state, ignored);
        return;
    }
    state.selected = index;
    state.enrolment_uri.clear();
    const UserRow& row = state.rows[static_cast<std::size_t>(index)];
    for (const EditorText& text : kEditorTexts) state.fields.*text.field = row.*text.row;
    state.fields.test_code.clear();
}

bool apply_row(EditorState& state, ViewUpdate& update) {
    const bool editing = valid_row(state, state.selected);
    UserRow row = editing ? state.rows[static_cast<std::size_t>(state.selected)] : UserRow{};
    for (const EditorText& text : kEditorTexts) row.*text.row = trim_wide(state.fields.*text.field);
    if (row.login.empty()) {
        update.set_status(kLoginRequired, true);
        return false;
    }
    // A key stored before is the service's to name; a key typed now must be one that verifies.
    const bool key_typed =
        !editing || row.totp_secret != state.rows[static_cast<std::size_t>(state.selected)].totp_secret;
    if (key_typed) {
        const std::wstring fault = totp_key_fault(row.totp_secret);
        if (!fault.empty()) {
            update.set_status(fault, true);
            return false;
        }
    }
    // Two rows for one account: which of their chats and keys would sign it in cannot be told.
    const std::string login = wide_to_utf8(row.login);
    const std::string computer = kiv::computer_name();
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        if (editing && static_cast<int>(i) == state.selected) continue;
        const std::string other = wide_to_utf8(state.rows[i].login);
        if (kiv::same_account(other, login, computer)) {
            update.set_status(utf8_to_wide(kiv::same_account_refusal(other, login)) + L".", true);
            return false;
        }
    }
    const wchar_t* message = kRowUpdated;
    if (!editing) {
        state.rows.push_back(std::move(row));
        state.selected = static_cast<int>(state.rows.size()) - 1;
    } else {
        UserRow& stored = state.rows[static_cast<std::size_t>(state.selected)];
        const bool changed = std::any_of(std::begin(kEditorTexts), std::end(kEditorTexts),
                                         [&](const EditorText& text) { return row.*text.row != stored.*text.row; });
        if (changed) {
            row.verified = false;
            message = kNeedsVerification;
        }
        stored = std::move(row);
    }
    update.rows_changed = true;
    update.editor_cleared = false;
    update.select_item = state.selected;
    select_row(state, state.selected);
    update.set_status(message, false);
    return true;
}

void reload(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminGet, nullptr, L"", L"", response, error)) {
        call_failed(error, update, &response);
        return;
    }
    const Json* config = response.find("config");
    if (config == nullptr) {
        update.set_status(kNoConfiguration, true);
        return;
    }
    take_managed(state, response);
    load_config(state, *config, update);
    const std::wstring note = unusable_keys_note(state);
    update.set_status(with_managed_note(state, message_or(response, kSettingsLoaded)) + note, !note.empty());
}

bool save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update) {
    const Json document = build_config(state);
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminSave, &document, L"", L"", response, error)) {
        call_failed(error, update, &response);
        return false;
    }
    if (const Json* config = response.find("config")) {
        take_managed(state, response);
        load_config(state, *config, update);
    }
    if (announce) update.set_status(with_managed_note(state, message_or(response, kSettingsSaved)), false);
    return true;
}

std::wstring base32(const unsigned char* bytes, std::size_t size) {
    std::wstring text;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            text.push_back(static_cast<wchar_t>(kBase32Alphabet[(buffer >> (bits - 5)) & 31]));
            bits -= 5;
        }
    }
    if (bits > 0) text.push_back(static_cast<wchar_t>(kBase32Alphabet[(buffer << (5 - bits)) & 31]));
    return text;
}

std::wstring new_totp(const std::function<bool(unsigned char*, std::size_t)>& random) {
    unsigned char bytes[kTotpBytes] = {};
    const bool drawn = random ? random(bytes, sizeof bytes) : system_random(bytes, sizeof bytes);
    std::wstring text = drawn ? base32(bytes, sizeof bytes) : std::wstring();
    wipe(bytes, sizeof bytes);
    return text;
}

std::wstring otpauth_uri(const std::wstring& login, const std::wstring& secret) {
    const std::string issuer = wide_to_utf8(kEnrolmentIssuer);
    return utf8_to_wide("otpauth://totp/" + percent_encoded(issuer) + ":" + percent_encoded(wide_to_utf8(login)) +
                        "?secret=" + percent_encoded(wide_to_utf8(secret)) + "&issuer=" + percent_encoded(issuer) +
                        "&algorithm=SHA1&digits=" + std::to_string(kAuthenticatorDigits) +
                        "&period=" + std::to_string(kAuthenticatorPeriodSec));
}

std::wstring pairing_phrase(const std::function<bool(unsigned char*, std::size_t)>& random) {
    unsigned char bytes[8] = {};
    const bool drawn = random ? random(bytes, sizeof bytes) : system_random(bytes, sizeof bytes);
    if (!drawn) return {};
    std::wstring phrase = L"KIV-";
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4) phrase.push_back(L'-');
        // 32 symbols: the low five bits of a byte pick one without bias.
        phrase.push_back(static_cast<wchar_t>(kPhraseAlphabet[bytes[i] & 31]));
    }
    wipe(bytes, sizeof bytes);
    return phrase;
}

std::wstring describe_failure(const std::wstring& error, const Json* answer) {
    std::wstring text;
    const std::string reason = wide_to_utf8(error);
    for (const Wording& wording : kWordings) {
        if (reason == wording.reason) text = wording.sentence;
    }
    if (text.empty() && !error.empty()) {
        text = error;
        if (std::iswlower(text[0])) text[0] = static_cast<wchar_t>(std::towupper(text[0]));
        if (text.back() != L'.' && text.back() != L'!' && text.back() != L'?') text.push_back(L'.');
        if (error.compare(0, std::size(kCannotReach) - 1, kCannotReach) == 0) text += kServiceHint;
    }
    if (answer != nullptr && answer->is_object()) {
        const std::wstring description = utf8_to_wide(json_string(*answer, "telegram_description", ""));
        if (!description.empty()) {
            if (!text.empty()) text.push_back(L' ');
            text += L"Telegram said: \"" + description + L"\".";
        }
        const Json* retry = answer->find("telegram_retry_after");
        if (retry != nullptr && retry->is_number() && retry->number_value >= 1 && retry->number_value <= 86400) {
            const long long seconds = static_cast<long long>(retry->number_value);
            if (!text.empty()) text.push_back(L' ');
            text += L"Telegram asks to wait " + std::to_wstring(seconds) + (seconds == 1 ? L" second" : L" seconds") +
                    L" before the next message.";
        }
    }
    return text;
}

bool editor_pending(const EditorState& state) {
    if (!valid_row(state, state.selected)) {
        return std::any_of(std::begin(kEditorTexts), std::end(kEditorTexts),
                           [&](const EditorText& text) { return !trim_wide(state.fields.*text.field).empty(); });
    }
    const UserRow& row = state.rows[static_cast<std::size_t>(state.selected)];
    return std::any_of(std::begin(kEditorTexts), std::end(kEditorTexts),
                       [&](const EditorText& text) { return trim_wide(state.fields.*text.field) != row.*text.row; });
}

bool has_unsaved_changes(const EditorState& state) {
    if (editor_pending(state)) return true;
    if (state.baseline.empty()) return false;  // nothing was loaded, so nothing can be saved
    EditorState copy = state;
    return build_config(copy).dump() != state.baseline;
}

bool press_button(EditorState& state, int id, const EditorServices& services, ViewUpdate& update) {
    for (const Button& button : kButtons) {
        if (button.id != id) continue;
        button.run(state, services, update);
        return true;
    }
    return false;
}

}  // namespace admin
}  // namespace kiv
