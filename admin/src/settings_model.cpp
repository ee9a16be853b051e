#include "settings_model.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwctype>
#include <set>

#include "admin_text.h"

namespace kiv {
namespace admin {
namespace {

constexpr wchar_t kLoginRequired[] = L"Login is required for every row.";
constexpr wchar_t kRowUpdated[] = L"Row updated. Save settings to apply it.";
constexpr wchar_t kNeedsVerification[] =
    L"Changed authentication data requires verification before it becomes active.";
constexpr wchar_t kEnterSettings[] = L"Enter settings, then press Apply row.";
constexpr wchar_t kSelectFirst[] = L"Select a row first.";
constexpr wchar_t kRowDeleted[] = L"Row deleted locally. Press Save settings to apply it.";
constexpr wchar_t kNoTotp[] = L"Cannot generate a TOTP secret.";
constexpr wchar_t kTotpGenerated[] =
    L"TOTP secret generated. Add it to Google Authenticator, then Apply row, Save, and Verify.";
constexpr wchar_t kSelectAndSave[] = L"Select and save a row first.";
constexpr wchar_t kEnterCode[] = L"Enter the verification code.";
constexpr wchar_t kNoConfiguration[] = L"KivRdpAuthService did not return configuration.";
constexpr wchar_t kSettingsLoaded[] = L"Settings loaded.";
constexpr wchar_t kSettingsSaved[] = L"Settings saved.";
constexpr wchar_t kTestCompleted[] = L"Test request completed.";
constexpr wchar_t kMethodVerified[] = L"2FA method verified.";

constexpr std::size_t kTotpBytes = 20;
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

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
struct GlobalNumber {
    const char* key;
    std::wstring FormFields::*field;
    int fallback;
};
constexpr GlobalNumber kNumbers[] = {
    {"otp_length", &FormFields::length, 6},
    {"otp_ttl_sec", &FormFields::ttl, 90},
    {"max_attempts", &FormFields::attempts, 5},
    {"resend_cooldown_sec", &FormFields::cooldown, 30},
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
    {&FormFields::login, &UserRow::login, "login"},
    {&FormFields::groups, &UserRow::groups, "groups"},
    {&FormFields::token, &UserRow::bot_token, "bot_token"},
    {&FormFields::user_id, &UserRow::user_id, "user_id"},
    {&FormFields::group_id, &UserRow::group_id, "group_id"},
    {&FormFields::totp, &UserRow::totp_secret, "totp_secret"},
};

bool valid_row(const EditorState& state, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < state.rows.size();
}

// A finite number that fits an int, truncated toward zero.
bool number_member(const Json& object, const char* key, int& value) {
    const Json* member = object.find(key);
    if (member == nullptr || !member->is_number() || !std::isfinite(member->number_value)) return false;
    const double truncated = std::trunc(member->number_value);
    if (truncated < static_cast<double>(INT_MIN) || truncated > static_cast<double>(INT_MAX)) return false;
    value = static_cast<int>(truncated);
    return true;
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

std::wstring joined_groups(const Json& entry) {
    std::wstring text;
    const Json* groups = entry.find("groups");
    if (groups == nullptr || !groups->is_array()) return text;
    for (const Json& group : groups->array_value) {
        if (!group.is_string()) continue;
        if (!text.empty()) text += L", ";
        text += from_utf8(group.string_value);
    }
    return text;
}

UserRow row_from_entry(const std::string& key, const Json& entry) {
    UserRow row;
    row.source_key = key;
    row.id = json_int(entry, "id", 0);
    if (row.id < 1) {
        long long parsed = 0;
        row.id = stoi_like(key, parsed) ? static_cast<int>(parsed) : 0;
    }
    row.login = from_utf8(json_string(entry, "login", key));
    row.groups = joined_groups(entry);
    row.bot_token = from_utf8(json_string(entry, "bot_token", ""));
    row.user_id = from_utf8(json_string(entry, "user_id", ""));
    row.group_id = from_utf8(json_string(entry, "group_id", ""));
    row.totp_secret = from_utf8(json_string(entry, "totp_secret", ""));
    row.verified = json_bool(entry, "verified", false);
    return row;
}

// Trimmed, lower-cased (ASCII letters only), without empty pieces and repeats.
Json group_array(const std::wstring& groups) {
    Json array = Json::array();
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start <= groups.size()) {
        std::size_t comma = groups.find(L',', start);
        if (comma == std::wstring::npos) comma = groups.size();
        std::string piece = to_utf8(trim(std::wstring_view(groups).substr(start, comma - start)));
        for (char& c : piece) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!piece.empty() && seen.insert(piece).second) array.push_back(piece);
        start = comma + 1;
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
    return BCRYPT_SUCCESS(
        ::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::wstring message_or(const Json& response, const wchar_t* fallback) {
    std::wstring message = from_utf8(json_string(response, "message", ""));
    return message.empty() ? std::wstring(fallback) : message;
}

void call_failed(const std::wstring& error, ViewUpdate& update) { update.set_status(error, true); }

// --- the eight buttons ---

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
    state.fields.totp = std::move(secret);
    update.set_status(kTotpGenerated, false);
}

void save_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    save(state, services, true, update);
}

void reload_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    reload(state, services, update);
}

void send_test_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!apply_row(state, update)) return;
    const std::wstring login = state.rows[static_cast<std::size_t>(state.selected)].login;
    if (!save(state, services, false, update)) return;
    Json response;
    std::wstring error;
    if (!services.call("AdminSendTestOtp", nullptr, login, L"", response, error)) {
        call_failed(error, update);
        return;
    }
    update.set_status(message_or(response, kTestCompleted), false);
}

void verify_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!valid_row(state, state.selected)) {
        update.set_status(kSelectAndSave, true);
        return;
    }
    const std::wstring code = trim(state.fields.test_code);
    if (code.empty()) {
        update.set_status(kEnterCode, true);
        return;
    }
    const std::wstring login = state.rows[static_cast<std::size_t>(state.selected)].login;
    Json response;
    std::wstring error;
    if (!services.call("AdminVerifyTestOtp", nullptr, login, code, response, error)) {
        call_failed(error, update);
        return;
    }
    if (const Json* config = response.find("config")) load_config(state, *config, update);
    update.set_status(message_or(response, kMethodVerified), false);
}

struct Button {
    int id;
    void (*run)(EditorState&, const EditorServices&, ViewUpdate&);
};
constexpr Button kButtons[] = {
    {kNewRowButton, new_row_action},       {kApplyRowButton, apply_row_action}, {kDeleteRowButton, delete_row_action},
    {kGenerateTotpButton, generate_totp_action}, {kSaveButton, save_action},  {kReloadButton, reload_action},
    {kSendTestButton, send_test_action},   {kVerifyButton, verify_action},
};

const Json& object_or_empty(const Json& object, const char* name) {
    static const Json kEmpty = Json::object();
    const Json* member = object.is_object() ? object.find(name) : nullptr;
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

}  // namespace

bool is_managed(const EditorState& state, const char* key) {
    return object_or_empty(state.managed, "global").find(key) != nullptr;
}

std::wstring managed_note(const EditorState& state) {
    std::wstring names;
    for (const GlobalBox& box : kBoxes) {
        if (!is_managed(state, box.key)) continue;
        names += (names.empty() ? L"" : L", ") + std::wstring(box.label);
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
    return {std::to_wstring(row.id), row.login, row.groups, masked_secret(row.bot_token),
            row.user_id.empty() ? row.group_id : row.user_id, masked_secret(row.totp_secret),
            row.verified ? L"Verified" : L"Not verified"};
}

void load_config(EditorState& state, const Json& document, ViewUpdate& update) {
    state.config = document;
    FormFields& fields = state.fields;
    const Json* global = document.is_object() ? document.find("global") : nullptr;
    static const Json kEmpty = Json::object();
    const Json& source = global != nullptr && global->is_object() ? *global : kEmpty;
    const Json& managed = object_or_empty(state.managed, "global");
    for (const GlobalBox& box : kBoxes) {
        // What decides is the policy's value, so that is what the box shows.
        const Json* policy = managed.find(box.key);
        fields.*box.field = policy != nullptr && policy->is_bool() ? policy->bool_value
                                                                    : json_bool(source, box.key, box.fallback);
    }
    for (const GlobalNumber& number : kNumbers) {
        int value = number.fallback;
        number_member(source, number.key, value);
        fields.*number.field = std::to_wstring(value);
    }
    const Json* defaults = document.find("default_telegram");
    for (const DefaultText& text : kDefaults) {
        fields.*text.field = defaults != nullptr ? from_utf8(json_string(*defaults, text.key, "")) : L"";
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
    for (const GlobalNumber& number : kNumbers) global[number.key] = int_value(fields.*number.field, number.fallback);
    document["global"] = std::move(global);

    Json defaults = Json::object();
    for (const DefaultText& text : kDefaults) defaults[text.key] = to_utf8(trim(fields.*text.field));
    document["default_telegram"] = std::move(defaults);

    long long next = 1;
    for (const UserRow& row : state.rows) next = std::max(next, static_cast<long long>(row.id) + 1);
    if (const Json* stored = state.config.is_object() ? state.config.find("next_user_id") : nullptr) {
        long long stored_next = 1;
        if (stored->is_number() && std::isfinite(stored->number_value)) {
            stored_next = static_cast<long long>(
                std::clamp(std::trunc(stored->number_value), 1.0, static_cast<double>(INT_MAX)));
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
        entry["login"] = to_utf8(row.login);
        entry["groups"] = group_array(row.groups);
        entry["bot_token"] = to_utf8(row.bot_token);
        entry["user_id"] = to_utf8(row.user_id);
        entry["group_id"] = to_utf8(row.group_id);
        entry["totp_secret"] = to_utf8(row.totp_secret);
        entry["verified"] = row.verified;
        per_user[std::to_string(row.id)] = std::move(entry);
    }
    document["per_user"] = std::move(per_user);
    document["next_user_id"] = static_cast<double>(next);
    return document;
}

void clear_editor(EditorState& state, ViewUpdate& update) {
    state.selected = -1;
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
    const UserRow& row = state.rows[static_cast<std::size_t>(index)];
    for (const EditorText& text : kEditorTexts) state.fields.*text.field = row.*text.row;
    state.fields.test_code.clear();
}

bool apply_row(EditorState& state, ViewUpdate& update) {
    const bool editing = valid_row(state, state.selected);
    UserRow row = editing ? state.rows[static_cast<std::size_t>(state.selected)] : UserRow{};
    for (const EditorText& text : kEditorTexts) row.*text.row = trim(state.fields.*text.field);
    if (row.login.empty()) {
        update.set_status(kLoginRequired, true);
        return false;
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
    if (!services.call("AdminGet", nullptr, L"", L"", response, error)) {
        call_failed(error, update);
        return;
    }
    const Json* config = response.find("config");
    if (config == nullptr) {
        update.set_status(kNoConfiguration, true);
        return;
    }
    take_managed(state, response);
    load_config(state, *config, update);
    update.set_status(with_managed_note(state, message_or(response, kSettingsLoaded)), false);
}

bool save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update) {
    const Json document = build_config(state);
    Json response;
    std::wstring error;
    if (!services.call("AdminSave", &document, L"", L"", response, error)) {
        call_failed(error, update);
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
    SecureZeroMemory(bytes, sizeof bytes);
    return text;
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
