#include "settings_model.h"

#include "directory_view.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwctype>
#include <optional>
#include <set>

#include "kiv/bot_api_endpoint.h"
#include "kiv/identity.h"
#include "kiv/policy_index.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"
#include "kiv/totp_key.h"

namespace kiv {
namespace admin {
namespace {

constexpr char kBotApiMember[] = "telegram_api";

constexpr wchar_t kLoginRequired[] = L"Login is required for every row.";
constexpr wchar_t kRowUpdated[] = L"Row updated. Save settings to apply it.";
constexpr wchar_t kNeedsVerification[] =
    L"Changed authentication data requires verification before it becomes active. Until it is verified again "
    L"(Send test, then Verify), this user will not be asked for a second factor.";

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
// The four number fields and the settings they edit (ranges and defaults in kiv/setting_ranges.h).
struct GlobalNumber {
    const NumericSetting& setting;
    std::wstring FormFields::*field;
    const wchar_t* label;
};
constexpr GlobalNumber kNumbers[] = {
    {kOtpLength, &FormFields::length, L"Code length"},
    {kOtpTtlSec, &FormFields::ttl, L"Code lifetime"},
    {kMaxAttempts, &FormFields::attempts, L"Attempts"},
    {kResendCooldownSec, &FormFields::cooldown, L"Wait between codes"},
};
struct DefaultText {
    const char* key;
    std::wstring FormFields::*field;
    const wchar_t* label;
};
constexpr DefaultText kDefaults[] = {
    {"bot_token", &FormFields::default_token, L"Default Telegram token"},
    {"user_id", &FormFields::default_chat_id, L"Default Telegram chat id"},
    {"group_id", &FormFields::default_group_chat_id, L"Default group chat id"},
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
    {&FormFields::chat_id, &UserRow::chat_id, "user_id"},
    {&FormFields::group_chat_id, &UserRow::group_chat_id, "group_id"},
    {&FormFields::totp, &UserRow::totp_secret, "totp_secret"},
};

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
    const wchar_t* label;
};
constexpr ExemptList kExemptLists[] = {
    {"exempt_users", &FormFields::exempt_users, L"Exempt users"},
    {"exempt_groups", &FormFields::exempt_groups, L"Exempt groups"},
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
    row.chat_id = utf8_to_wide(json_string(entry, "user_id", ""));
    row.group_chat_id = utf8_to_wide(json_string(entry, "group_id", ""));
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

}  // namespace

int row_of(const EditorState& state, const std::wstring& login) {
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        if (state.rows[i].login == login) return static_cast<int>(i);
    }
    return -1;
}

const Json& object_or_empty(const Json& object, const char* name) {
    static const Json kEmpty = Json::object();
    const Json* member = object.find(name);
    return member != nullptr && member->is_object() ? *member : kEmpty;
}

bool valid_row(const EditorState& state, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < state.rows.size();
}

std::wstring totp_key_fault(const std::wstring& key) {
    const std::string text = wide_to_utf8(key);
    if (totp_key_is_blank(text)) return std::wstring();
    const std::optional<std::string> problem = totp_key_problem(text);
    if (!problem) return std::wstring();
    // The key is masked on screen: the message gives the place of a wrong character, never
    // the character itself.
    std::string reason = *problem;
    const std::size_t at = reason.find(" at position ");
    if (reason.rfind("character ", 0) == 0 && at != std::string::npos) reason = "the character" + reason.substr(at);
    return L"Authenticator key (TOTP): " + utf8_to_wide(reason) + L".";
}

void reselect(EditorState& state, const std::wstring& login, ViewUpdate& update) {
    const int index = login.empty() ? -1 : row_of(state, login);
    if (index < 0) return;
    select_row(state, index);
    update.editor_cleared = false;
    update.select_item = index;
}

bool bot_api_managed(const EditorState& state) { return state.managed.find(kBotApiMember) != nullptr; }

bool read_bot_api(const std::wstring& text, Json& server, std::wstring& problem) {
    const std::wstring typed = trim_wide(text);
    server = Json();
    if (typed.empty()) return true;
    const auto parsed = parse_bot_api_host_port(std::wstring_view(typed));
    if (!parsed) {
        problem = L"Bot API server: " + bot_api_endpoint_rule_wide() +
                  L". Type it as host:port (for example bot-api.example.org:8081), or leave it blank for the public "
                  L"Bot API.";
        return false;
    }
    server = Json::object();
    server["host"] = wide_to_utf8(parsed->host);
    server["port"] = parsed->port;
    return true;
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
    // A row not saved yet has no id: it gets one when it is saved.
    // Login and State first: who the row is, and whether it counts, in view at any width.
    return {row.login,
            !row.state_note.empty() ? row.state_note
            : row.verified          ? L"Verified"
                                    : L"Not verified",
            row.id > 0 ? std::to_wstring(row.id) : std::wstring(L"new"),
            row.groups,
            masked_secret(row.bot_token),
            row.chat_id.empty() ? row.group_chat_id : row.chat_id,
            masked_secret(row.totp_secret)};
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
    for (const GlobalNumber& number : kNumbers) {
        fields.*number.field = std::to_wstring(stored_number(source, number.setting).value);
    }
    const Json& rules = object_or_empty(document, "rules");
    for (const ExemptList& list : kExemptLists) fields.*list.field = joined_list(rules.find(list.key));
    const Json& defaults = object_or_empty(document, "default_telegram");
    for (const DefaultText& text : kDefaults) {
        fields.*text.field = utf8_to_wide(json_string(defaults, text.key, ""));
    }
    // What decides is the policy's server when it names one; absent means the public one.
    const Json* policy_server = state.managed.find(kBotApiMember);
    const Json* server = policy_server != nullptr ? policy_server : document.find(kBotApiMember);
    fields.bot_api.clear();
    if (server != nullptr && server->is_object()) {
        const int port = json_int(*server, "port", kBotApiDefaultPort);
        fields.bot_api = utf8_to_wide(json_string(*server, "host", kBotApiDefaultHost)) + L":" + std::to_wstring(port);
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
    for (const GlobalNumber& number : kNumbers) {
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

    // Set by Group Policy, the file keeps the server it had; a server that cannot be read is
    // refused before any save, so the file's stays meanwhile.
    Json server;
    std::wstring unreadable;
    if (!bot_api_managed(state) && read_bot_api(fields.bot_api, server, unreadable)) {
        if (server.is_object()) {
            document[kBotApiMember] = std::move(server);
        } else {
            document.object_value.erase(kBotApiMember);
        }
    }

    // The rows on screen are the directory's records, which are written one by one as they
    // change; the file keeps its own rows and default target as they were loaded.
    if (state.directory) {
        document["default_telegram"] = object_or_empty(state.config, "default_telegram");
        return document;
    }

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
        entry["user_id"] = wide_to_utf8(row.chat_id);
        entry["group_id"] = wide_to_utf8(row.group_chat_id);
        entry["totp_secret"] = wide_to_utf8(row.totp_secret);
        entry["verified"] = row.verified;
        per_user[std::to_string(row.id)] = std::move(entry);
    }
    document["per_user"] = std::move(per_user);
    document["next_user_id"] = static_cast<double>(next);
    return document;
}

void show_enrolment(EditorState& state) {
    const std::wstring key = trim_wide(state.fields.totp);
    if (key != state.qr_key) state.qr_key.clear();
    state.enrolment_uri = state.qr_key.empty() ? std::wstring() : otpauth_uri(trim_wide(state.fields.login), key);
}

void clear_editor(EditorState& state, ViewUpdate& update) {
    state.selected = -1;
    state.qr_key.clear();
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
    const UserRow& row = state.rows[static_cast<std::size_t>(index)];
    for (const EditorText& text : kEditorTexts) state.fields.*text.field = row.*text.row;
    state.fields.test_code.clear();
    show_enrolment(state);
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

bool editor_pending(const EditorState& state) {
    if (!valid_row(state, state.selected)) {
        return std::any_of(std::begin(kEditorTexts), std::end(kEditorTexts),
                           [&](const EditorText& text) { return !trim_wide(state.fields.*text.field).empty(); });
    }
    const UserRow& row = state.rows[static_cast<std::size_t>(state.selected)];
    return std::any_of(std::begin(kEditorTexts), std::end(kEditorTexts),
                       [&](const EditorText& text) { return trim_wide(state.fields.*text.field) != row.*text.row; });
}

std::vector<std::wstring> unsaved_changes(const EditorState& state, const std::string& except) {
    std::vector<std::wstring> changes;
    if (state.baseline.empty()) return changes;
    const Json before = Json::parse(state.baseline);
    EditorState copy = state;
    // What the editor holds counts as if applied to its row.
    ViewUpdate ignored;
    if (editor_pending(copy)) apply_row(copy, ignored);
    const Json after = build_config(copy);
    const auto member = [](const Json& document, const char* object, const std::string& key) {
        static const Json kAbsent;
        const Json* found = object_or_empty(document, object).find(key);
        return found != nullptr ? found->dump() : kAbsent.dump();
    };
    const auto differs = [&](const char* object, const char* key) {
        return member(before, object, key) != member(after, object, key);
    };
    for (const GlobalBox& box : kBoxes) {
        if (differs("global", box.key)) changes.push_back(box.label);
    }
    for (const OptionalSwitch& box : kSwitches) {
        if (differs("global", box.key)) changes.push_back(box.label);
    }
    for (const GlobalNumber& number : kNumbers) {
        if (differs("global", number.setting.key)) changes.push_back(number.label);
    }
    for (const ExemptList& list : kExemptLists) {
        if (differs("rules", list.key)) changes.push_back(list.label);
    }
    const auto server_of = [](const Json& document) {
        const Json* server = document.find(kBotApiMember);
        return server != nullptr ? server->dump() : std::string();
    };
    if (server_of(before) != server_of(after)) changes.push_back(L"Bot API server");
    if (except != kDefaultTarget) {
        for (const DefaultText& text : kDefaults) {
            if (differs("default_telegram", text.key)) changes.push_back(text.label);
        }
        for (const std::wstring& label : unwritten_fleet_defaults(state)) changes.push_back(label);
    }
    const Json& old_rows = object_or_empty(before, "per_user");
    const Json& new_rows = object_or_empty(after, "per_user");
    for (const auto& [key, entry] : new_rows.object_value) {
        if (key == except) continue;
        const Json* old = old_rows.find(key);
        if (old == nullptr || old->dump() != entry.dump()) {
            changes.push_back(utf8_to_wide(json_string(entry, "login", key)) + (old == nullptr ? L" (new)" : L""));
        }
    }
    for (const auto& [key, entry] : old_rows.object_value) {
        if (key != except && new_rows.find(key) == nullptr) {
            changes.push_back(utf8_to_wide(json_string(entry, "login", key)) + L" (deleted)");
        }
    }
    return changes;
}

std::wstring bullet_list(const std::vector<std::wstring>& items) {
    // After an import the changes may be hundreds of users: a question the screen can hold
    // names the first of them and counts the rest.
    const std::size_t shown = items.size() > kListedChanges + 1 ? kListedChanges : items.size();
    std::wstring text;
    for (std::size_t i = 0; i < shown; ++i) text += L"\n\u2022 " + items[i];
    if (shown < items.size()) text += L"\n\u2022 and " + std::to_wstring(items.size() - shown) + L" more";
    return text;
}

std::wstring verified_count(const EditorState& state) {
    if (state.rows.empty()) return std::wstring();
    const auto verified =
        std::count_if(state.rows.begin(), state.rows.end(), [](const UserRow& row) { return row.verified; });
    return L" " + std::to_wstring(verified) + L" of " + std::to_wstring(state.rows.size()) +
           (state.rows.size() == 1 ? L" user verified." : L" users verified.");
}

bool has_unsaved_changes(const EditorState& state) {
    if (editor_pending(state)) return true;
    if (state.baseline.empty()) return false;  // nothing was loaded, so nothing can be saved
    if (!unwritten_fleet_defaults(state).empty()) return true;
    EditorState copy = state;
    return build_config(copy).dump() != state.baseline;
}

}  // namespace admin
}  // namespace kiv
