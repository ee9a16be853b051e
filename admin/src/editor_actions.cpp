/*
 * Carries out the buttons of the administrator window: a press changes the EditorState in memory,
 * may call the service through EditorServices, and leaves status text, focus and selection in a
 * ViewUpdate. press_button offers the id to directory mode first, then looks it up in kButtons.
 * Row edits, new keys and imports stay in the window until a save sends them. Send test, Verify
 * and Find chat work on the stored row, so save_for_action saves what they depend on before the
 * call. state.config and state.baseline hold what was loaded; the checks for unsaved or foreign
 * changes rest on them.
 */
#include "settings_model.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cwctype>

#include "admin_client.h"
#include "directory_view.h"
#include "kiv/secret.h"
#include "kiv/setting_ranges.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"
#include "user_import.h"

namespace kiv {
namespace admin {
namespace {

constexpr wchar_t kEnterSettings[] = L"Enter the user's settings, then press Apply.";
constexpr wchar_t kSelectFirst[] = L"Select a row first.";
constexpr wchar_t kRowDeleted[] = L"Row deleted locally. Press Save settings to apply it.";
constexpr wchar_t kNoTotp[] = L"Cannot generate a TOTP secret.";
constexpr wchar_t kTotpGenerated[] =
    L"Key generated. Scan the QR code with the authenticator app on the user's phone, then press Send test, "
    L"type the app's current code and press Verify.";
// The service's answer while no chat has sent the phrase: the person is asked to send it.
constexpr char kNoChatYet[] = "no chat has sent the pairing phrase to the bot yet";
constexpr wchar_t kNoKeyToShow[] = L"This user has no authenticator key. Press Generate key to make one.";
constexpr wchar_t kQrShown[] =
    L"The QR code of this user's key is shown. Scan it with the authenticator app on the user's phone; anyone "
    L"who sees it can make the user's codes.";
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
// A symbol's position is its five-bit value: 0 gives A, 25 gives Z, 26 gives 2 and 31 gives 7.
// Reordering the string would make keys that authenticator apps decode to other bytes.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// What the service accepts for each number; anything else is refused where it was typed
// (ranges in kiv/setting_ranges.h).
struct NumberField {
    const NumericSetting& setting;
    // A pointer to member: the table names the field once, and numbers_in_range reads it from
    // whichever EditorState it is given.
    std::wstring FormFields::*field;
    int id;
    const wchar_t* name;
    const wchar_t* unit;
};
// numbers_in_range walks this table and stops at the first bad entry, so the order decides which
// field gets the focus when several are wrong. A unit begins with a space because it follows the
// upper limit directly.
constexpr NumberField kNumberFields[] = {
    {kOtpLength, &FormFields::length, kLengthField, L"Code length", L" digits"},
    {kOtpTtlSec, &FormFields::ttl, kTtlField, L"Code lifetime", L" seconds"},
    {kMaxAttempts, &FormFields::attempts, kAttemptsField, L"Attempts", L""},
    {kResendCooldownSec, &FormFields::cooldown, kCooldownField, L"Wait between codes", L" seconds"},
};

// A failure text of the service and what an administrator should read instead.
struct Wording {
    // Compared with the whole failure text, so it must equal the service's wording exactly; a text
    // that differs by one character falls through to the general rule at the end of
    // describe_failure.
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
     L"Give this user a Telegram bot token and chat, or generate an authenticator key, first."},
    {"invalid Google Authenticator secret",
     L"The authenticator key (TOTP) is not one that can verify: it must be at least 16 base32 characters."},
    // Answers of Send test that name a particular app: any authenticator app will do.
    {"Enter the current Google Authenticator code, then press Verify.",
     L"Type the code the user's authenticator app shows now, then press Verify."},
    {"Telegram delivery failed; enter the current Google Authenticator code, then press Verify.",
     L"Telegram did not deliver the code; type the code the user's authenticator app shows now, then press "
     L"Verify."},
    {"Telegram did not accept the message", L"Telegram did not accept the test message."},
    {kSessionRequired, L"The administrator session has ended. Sign in again."},
};
// Failures that carry Windows' own text: a sentence first, that text kept as the details.
struct WindowsFailure {
    // Matched only at the start of the error, because Windows' own text follows it.
    const wchar_t* prefix;
    const wchar_t* sentence;
};
constexpr WindowsFailure kWindowsFailures[] = {
    {kCannotReach,
     L"The KivRdp service is not answering. Start \"KivRdpAuthService\" in Services (services.msc), or run \"sc "
     L"start KivRdpAuthService\" in an administrator command prompt, then press Reload."},
    {L"Cannot send request: ", L"The request could not be handed to the KivRdp service. Press Reload to try again."},
    {L"Cannot read response: ", L"The KivRdp service did not answer in full. Press Reload to try again."},
    {L"Cannot read administrator credentials: ", L"The sign-in dialog could not be shown."},
};
// I, O, 0 and 1 are absent, which leaves 24 letters and 8 digits. The length must stay 32, since
// pairing_phrase picks a symbol with a five-bit mask.
constexpr char kPhraseAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A null algorithm handle is accepted only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG. On false
// the buffer must not be used, which is why both callers return an empty string then.
bool system_random(unsigned char* bytes, std::size_t size) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// An empty message counts as a missing one, so the status line gets the fallback in both cases.
std::wstring message_or(const Json& response, const wchar_t* fallback) {
    std::wstring message = utf8_to_wide(json_string(response, "message", ""));
    return message.empty() ? std::wstring(fallback) : message;
}

// Replaces the whole status, so callers that already saved something put their `saved` text in
// front again afterwards. `answer` adds Telegram's own explanation when the service passed one on.
void call_failed(const std::wstring& error, ViewUpdate& update, const Json* answer = nullptr) {
    update.set_status(describe_failure(error, answer), true);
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
    return L" The authenticator key (TOTP) of " + names + L" can never verify; enter a new one.";
}

// A missing or malformed "managed" becomes an empty object, so policy settings from an earlier
// answer do not linger. Callers run this before load_config, which then works on a state that
// already holds the current policy.
void take_managed(EditorState& state, const Json& response) {
    const Json* managed = response.find("managed");
    state.managed = managed != nullptr && managed->is_object() ? *managed : Json::object();
}

std::wstring with_managed_note(const EditorState& state, std::wstring message) {
    const std::wstring note = managed_note(state);
    return note.empty() ? message : message + L" " + note;
}

// Only checks and reports; it changes no setting, so a refusal leaves the pending edits as they
// were. The first bad field gets the focus.
bool numbers_in_range(const EditorState& state, ViewUpdate& update) {
    for (const NumberField& number : kNumberFields) {
        const std::wstring text = trim_wide(state.fields.*number.field);
        // At most six characters keeps the conversion far from overflow: 1234567 is refused by its
        // length before int_value sees it. A sign, a decimal point or an empty field fails here
        // too.
        const bool digits = !text.empty() && text.size() <= 6 &&
                            std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        // Text that is no plain number becomes -1 and is left for in_range to refuse, so both
        // kinds of mistake end in the same message. A setting whose range included -1 would break
        // this.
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

// Empty when no valid row is selected, for instance while a new user is still being typed. Callers
// ask again after a save, because applying the editor can give it a row.
std::wstring editing_login(const EditorState& state) {
    return valid_row(state, state.selected) ? state.rows[static_cast<std::size_t>(state.selected)].login
                                            : std::wstring();
}

// Applies a pending editor, then saves; the row being edited stays selected.
bool apply_and_save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update) {
    if (!numbers_in_range(state, update)) return false;
    Json server;
    std::wstring problem;
    // Under a managed Bot API setting the field is not checked, since what it holds is not the
    // administrator's to correct. `server` only receives the parsed value; this check needs just
    // the verdict.
    if (!bot_api_managed(state) && !read_bot_api(state.fields.bot_api, server, problem)) {
        update.set_status(problem + L" Nothing was saved.", true);
        update.focus_id = kBotApiField;
        return false;
    }
    if (editor_pending(state) && !apply_row(state, update)) return false;
    // Taken before the save, which reloads the rows from the service's answer. The login is what
    // finds the row again afterwards, as its index may no longer be the same.
    const std::wstring login = editing_login(state);
    if (!save(state, services, announce, update)) return false;
    reselect(state, login, update);
    return true;
}

// The stored document came back from a save of one part (or a verification): the window
// takes it as what was loaded, and the part's own values from it, while every other
// change it holds stays pending, neither saved nor dropped.
void adopt_stored(EditorState& state, const Json& response, const std::wstring& login, ViewUpdate& update) {
    const Json* config = response.find("config");
    if (config == nullptr) return;
    take_managed(state, response);
    // The answer is loaded into a scratch state, so load_config cannot overwrite the window's
    // pending rows and fields. Its view update is dropped for the same reason: the real list has
    // not been reloaded.
    EditorState stored;
    stored.managed = state.managed;
    ViewUpdate ignored;
    load_config(stored, *config, ignored);
    state.config = stored.config;
    // Config and baseline move forward together even though other edits stay pending: those edits
    // are from now on measured against the document just stored.
    state.baseline = stored.baseline;
    if (login.empty()) {
        for (std::wstring FormFields::*field :
             {&FormFields::default_token, &FormFields::default_chat_id, &FormFields::default_group_chat_id}) {
            state.fields.*field = stored.fields.*field;
        }
        return;
    }
    // The row's position in the stored document can differ from its position in the window, for
    // instance when an unsaved deletion precedes it. So the source is found by login and the
    // target by selection.
    const int from = row_of(stored, login);
    if (from < 0 || !valid_row(state, state.selected)) return;
    state.rows[static_cast<std::size_t>(state.selected)] = stored.rows[static_cast<std::size_t>(from)];
    select_row(state, state.selected);
    update.rows_changed = true;
    update.editor_cleared = false;
    update.select_item = state.selected;
}

// Saves the document as it was loaded with only this part replaced by the window's
// version of it; refused when the stored document is no longer the one loaded, since
// writing the old copy back would undo what someone else saved meanwhile.
bool save_part(EditorState& state, const EditorServices& services, const std::string& part, const Json& built,
               const std::wstring& login, const wchar_t* action, ViewUpdate& update) {
    Json current;
    std::wstring error;
    if (!services.call(protocol::kAdminGet, nullptr, L"", L"", current, error)) {
        call_failed(error, update, &current);
        return false;
    }
    const Json* stored = current.find("config");
    // Both documents are compared as text, so a difference in any setting stops the save, not only
    // one in the part being written.
    if (stored == nullptr || stored->dump() != state.config.dump()) {
        update.set_status(std::wstring(L"The stored settings have changed since this window loaded them (another "
                                       L"administrator, or the command line). Nothing was saved. Press Reload, "
                                       L"then ") +
                              action + L" again.",
                          true);
        return false;
    }
    // Starting from the baseline rather than from `built` is what keeps the window's other unsaved
    // changes out of the stored document.
    Json document = Json::parse(state.baseline);
    if (part == kDefaultTarget) {
        document[kDefaultTarget] = *built.find(kDefaultTarget);
    } else {
        document["per_user"][part] = *built.find("per_user")->find(part);
        const int id = json_int(document["per_user"][part], "id", 0);
        // The counter must stay above every id handed out, or a later user could get the same key.
        // With next_user_id 7, saving row 7 raises it to 8, while saving row 3 leaves it at 7. A
        // missing counter counts as 1.
        if (json_int(document, "next_user_id", 1) <= id) document["next_user_id"] = id + 1;
    }
    Json response;
    if (!services.call(protocol::kAdminSave, &document, L"", L"", response, error)) {
        call_failed(error, update, &response);
        return false;
    }
    adopt_stored(state, response, login, update);
    return true;
}

// Before an action that the service carries out on the stored row (Send test, Verify,
// Find chat): the row being edited (or, for the default target, the default Telegram
// fields) is saved when it has changes. Nothing else is saved without asking: when other
// changes are pending too, the administrator chooses. False when the action is not to go
// on, the reason on the status line; `saved` then or otherwise says what was saved.
bool save_for_action(EditorState& state, const EditorServices& services, bool for_row, const wchar_t* action,
                     ViewUpdate& update, std::wstring& saved) {
    saved.clear();
    // With no row selected the editor is applied even if it shows no change, because the steps
    // below index state.rows by the selection and need a valid one.
    const bool editing = for_row && (editor_pending(state) || !valid_row(state, state.selected));
    if (editing && !apply_row(state, update)) return false;
    if (state.baseline.empty()) return true;  // nothing loaded: nothing to compare or save
    // The document is built from a copy, so whatever build_config writes into its argument stays
    // out of the window's state. The row's id is then read from that same copy, so that it matches
    // the key in `built`.
    EditorState copy = state;
    const Json built = build_config(copy);
    const Json before = Json::parse(state.baseline);
    std::string part = kDefaultTarget;
    std::wstring who = L"the default Telegram target";
    if (for_row) {
        const UserRow& row = copy.rows[static_cast<std::size_t>(state.selected)];
        part = std::to_string(row.id);
        who = row.login;
    }
    // A part that is absent gives an empty string. A new user is therefore missing from `before`
    // but present in `built`, counts as changed and gets saved.
    const auto part_of = [&](const Json& document) {
        const Json* found = for_row ? object_or_empty(document, "per_user").find(part) : document.find(part);
        return found != nullptr ? found->dump() : std::string();
    };
    if (part_of(built) == part_of(before)) return true;

    const std::vector<std::wstring> others = unsaved_changes(state, part);
    bool everything = false;
    if (!others.empty()) {
        Question question;
        question.instruction = std::wstring(action) + L" needs the changes to " + who + L" saved first.";
        question.content = L"These changes are not saved either:" + bullet_list(others) + L"\n\nSave only " + who +
                           L", or every change?";
        question.buttons = {L"Save &only " + who, L"Save &every change"};
        // Answers are button positions: 0 saves only this part and 1 saves every change. Without a
        // way to ask, the result is the same as cancelling, so nothing is saved unasked.
        const int answer = services.ask ? services.ask(question) : kCancelled;
        if (answer == kCancelled) {
            update.set_status(std::wstring(L"Nothing was saved, and ") + action + L" was not started.", false);
            return false;
        }
        everything = answer == 1;
    }
    const std::wstring login = for_row ? who : std::wstring();
    if (everything) {
        if (!apply_and_save(state, services, false, update)) return false;
        saved = L"Every change was saved. ";
        return true;
    }
    if (!save_part(state, services, part, built, login, action, update)) return false;
    saved = L"Saved " + who + L" only; nothing else was saved. ";
    return true;
}

// A document without a "global" part, or without the switch in it, counts as switched off.
bool global_enabled(const Json& document) {
    const Json* global = document.find("global");
    return global != nullptr && json_bool(*global, "enabled", false);
}

// Looks at state.config, the stored document, and not at the window's switch: a "2FA enabled" that
// is ticked but not saved does not yet protect anyone. A method other than "totp" or "telegram" is
// simply called the code.
std::wstring verified_message(const EditorState& state, const std::wstring& login, const Json& response) {
    const std::string method = json_string(response, "method", "");
    std::wstring what = method == "totp"       ? L"The authenticator code"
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

// Works on the window's list only; the service learns of it with the next save. The login is
// copied first because the messages need it while the row is about to go.
void delete_row_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!valid_row(state, state.selected)) {
        update.set_status(kSelectFirst, true);
        return;
    }
    const std::wstring login = state.rows[static_cast<std::size_t>(state.selected)].login;
    Question question;
    question.instruction = L"Delete " + login + L" from the list?";
    question.content = L"The user is deleted for good when you press Save settings; until then, Reload brings it back.";
    question.buttons = {L"&Delete " + login};
    // Button 0 is Delete. Cancelling, or having no way to ask, leaves the row in place and the
    // status line as it was.
    if (!services.ask || services.ask(question) != 0) return;
    state.rows.erase(state.rows.begin() + state.selected);
    update.rows_changed = true;
    clear_editor(state, update);
    update.set_status(kRowDeleted, false);
}

// The new key goes into the editor's field only, so it replaces the user's stored key no earlier
// than the next save of the row. If no random bytes can be had, the old key stays in the field.
void generate_totp_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    std::wstring secret = new_totp(services.random);
    if (secret.empty()) {
        update.set_status(kNoTotp, true);
        return;
    }
    // Copied before the next line moves `secret` away; the other way round the QR code would be
    // made from a moved-from string.
    state.qr_key = secret;
    state.fields.totp = std::move(secret);
    show_enrolment(state);
    update.set_status(kTotpGenerated, false);
}

// The QR code of the key the editor holds (a stored one, for a phone that lost it).
void show_qr_action(EditorState& state, const EditorServices&, ViewUpdate& update) {
    const std::wstring key = trim_wide(state.fields.totp);
    if (key.empty()) {
        update.set_status(kNoKeyToShow, true);
        return;
    }
    const std::wstring fault = totp_key_fault(key);
    if (!fault.empty()) {
        update.set_status(fault, true);
        return;
    }
    state.qr_key = key;
    show_enrolment(state);
    update.set_status(kQrShown, false);
}

void save_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    apply_and_save(state, services, true, update);
}

void reload_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    reload(state, services, update);
}

// The login is read after save_for_action, since a user typed just now has no row before that. On
// success the focus moves to the code field, ready for Verify.
void send_test_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    std::wstring saved;
    if (!save_for_action(state, services, true, L"Send test", update, saved)) return;
    const std::wstring login = editing_login(state);
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminSendTestOtp, nullptr, login, L"", response, error)) {
        call_failed(error, update, &response);
        // Keeps the news of the save in front of the failure: the row may have been stored
        // although the test was not sent.
        update.status = saved + update.status;
        return;
    }
    update.set_status(saved + test_sent_message(response), false);
    update.focus_id = kTestCodeField;
}

// Saves a changed row first, lets the service check the code, then takes over the stored row,
// which now carries the result. A failed check puts the focus back on the code.
void verify_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!valid_row(state, state.selected) && !editor_pending(state)) {
        update.set_status(kSelectAndSave, true);
        return;
    }
    std::wstring code;
    // Read before the save, so an empty code ends the action with nothing stored.
    if (!typed_test_code(state, code, update)) return;
    std::wstring saved;
    if (!save_for_action(state, services, true, L"Verify", update, saved)) return;
    const std::wstring login = editing_login(state);
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminVerifyTestOtp, nullptr, login, code, response, error)) {
        call_failed(error, update, &response);
        update.status = saved + update.status;
        update.focus_id = kTestCodeField;
        return;
    }
    // Must come before the message below, because verified_message reads the switch from the
    // state.config set here.
    adopt_stored(state, response, login, update);
    update.set_status(saved + verified_message(state, login, response), false);
}

}  // namespace

// The service's message goes through describe_failure as well, since some successful answers have
// their own wording in kWordings. When Telegram's fields are present, its explanation is placed
// before that message.
std::wstring test_sent_message(const Json& response) {
    std::wstring message = describe_failure(message_or(response, kTestCompleted));
    // A refused Telegram message that fell back to the authenticator still says why.
    if (response.find("telegram_description") != nullptr || response.find("telegram_retry_after") != nullptr) {
        message = describe_failure(L"", &response) + L" " + message;
    }
    return message;
}

bool typed_test_code(const EditorState& state, std::wstring& code, ViewUpdate& update) {
    code = trim_wide(state.fields.test_code);
    if (!code.empty()) return true;
    update.set_status(kEnterCode, true);
    update.focus_id = kTestCodeField;
    return false;
}

// Makes one phrase and asks the service about it until a chat is found, another error comes back
// or the person cancels. An empty `login` means the default target. The chat found is only put
// into the window's field; `keep` names the buttons that store it.
void pair_chat(EditorState& state, const EditorServices& services, const std::wstring& login, const std::wstring& saved,
               const wchar_t* keep, ViewUpdate& update) {
    const bool for_row = !login.empty();
    std::wstring phrase = pairing_phrase(services.random);
    if (phrase.empty()) {
        update.set_status(kNoPhrase, true);
        return;
    }
    Json response;
    std::wstring error;
    // Asked once before the phrase is shown: a bot the service cannot reach is reported
    // now rather than after the person has sent the phrase, and the answer names the bot.
    bool found = services.call(protocol::kAdminFindChat, nullptr, login, phrase, response, error);
    while (!found) {
        // Only this exact answer means waiting for the person; any other error ends the pairing.
        // The same phrase is used for each further try, because it may already have been sent.
        if (error != utf8_to_wide(kNoChatYet)) {
            call_failed(error, update, &response);
            update.status = saved + update.status;
            return;
        }
        const std::wstring bot = utf8_to_wide(json_string(response, "bot_username", ""));
        if (!services.confirm_pairing || !services.confirm_pairing(phrase, bot)) {
            update.set_status(saved + kPairingCancelled, false);
            return;
        }
        found = services.call(protocol::kAdminFindChat, nullptr, login, phrase, response, error);
    }
    const std::wstring chat = utf8_to_wide(json_string(response, "chat_id", ""));
    const std::string type = json_string(response, "chat_type", "private");
    // Both group kinds fill the group field and every other type fills the personal one; a missing
    // type counts as private.
    const bool group = type == "group" || type == "supergroup";
    std::wstring& field = for_row ? (group ? state.fields.group_chat_id : state.fields.chat_id)
                                  : (group ? state.fields.default_group_chat_id : state.fields.default_chat_id);
    field = chat;
    std::wstring who = utf8_to_wide(json_string(response, "name", ""));
    const std::wstring handle = utf8_to_wide(json_string(response, "username", ""));
    // With name Ann and username ann_k this gives "Ann (@ann_k)", and without a name "@ann_k".
    // Both tests see `who` as it was before the addition, so the closing bracket appears exactly
    // when the opening one does.
    if (!handle.empty()) who += (who.empty() ? L"@" : L" (@") + handle + (who.empty() ? L"" : L")");
    if (who.empty()) who = L"the chat";
    const std::wstring bot = utf8_to_wide(json_string(response, "bot_username", ""));
    if (!bot.empty()) who += L" through @" + bot;
    update.set_status(saved + L"Found " + who + L", chat " + chat + L". Press " + keep + L" to keep it.", false);
}

namespace {

// Pairs the chat of the row being edited (or, with no row, the default target): the
// service reads the bot token from the stored row, so a changed row is saved first; the
// person sends the phrase to the bot, and the service picks the chat that sent exactly
// that phrase.
void find_chat_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    const bool for_row = !trim_wide(state.fields.login).empty();
    if (trim_wide(state.fields.token).empty() && trim_wide(state.fields.default_token).empty()) {
        update.set_status(kNeedsBotToken, true);
        return;
    }
    std::wstring saved;
    if (!save_for_action(state, services, for_row, L"Find chat", update, saved)) return;
    const std::wstring login = for_row ? editing_login(state) : std::wstring();
    pair_chat(state, services, login, saved, for_row ? L"Apply, then Save settings" : L"Save settings", update);
}

// The whole file, at most kMaxImportBytes of it; false with the reason (Windows' text).
bool read_import_file(const std::wstring& path, std::string& bytes, std::wstring& error) {
    // Shared for writing too: a spreadsheet that still has the file open keeps it so.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = windows_error(::GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        error = windows_error(::GetLastError());
        return false;
    }
    // One byte more than the limit is read, so that the reader can tell a file that is too long.
    const std::size_t wanted = static_cast<std::size_t>(std::min<LONGLONG>(size.QuadPart, kMaxImportBytes + 1));
    bytes.assign(wanted, '\0');
    std::size_t got = 0;
    while (got < wanted) {
        DWORD chunk = 0;
        if (!::ReadFile(file.get(), &bytes[got], static_cast<DWORD>(wanted - got), &chunk, nullptr)) {
            error = windows_error(::GetLastError());
            return false;
        }
        // The file can shrink after its size was taken. Reading nothing then ends the loop, and
        // the resize below cuts off the unread zeros.
        if (chunk == 0) break;
        got += chunk;
    }
    bytes.resize(got);
    return true;
}

std::wstring file_name_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Shared by the file's editor and callers outside this unit; both refusals come before the file
// dialog, so nobody picks a file in vain. Closing the dialog returns false without a message,
// while a read failure names the file and Windows' reason.
bool chosen_import_file(EditorState& state, const EditorServices& services, std::string& bytes, std::wstring& file_name,
                        ViewUpdate& update) {
    // Without the stored list, a save after the import would write the users over settings never read.
    if (state.baseline.empty()) {
        update.set_status(L"The settings are not loaded yet. Press Reload, then import.", true);
        return false;
    }
    // The import changes rows; what the editor holds would be measured against rows it never saw.
    if (editor_pending(state)) {
        const std::wstring login = trim_wide(state.fields.login);
        update.set_status(L"Press Apply for the changes to " + (login.empty() ? L"the new user" : login) +
                              L" first, or Add user to drop them; then import.",
                          true);
        return false;
    }
    std::wstring path;
    if (!services.choose_import_file || !services.choose_import_file(path)) return false;
    file_name = file_name_of(path);
    std::wstring error;
    if (!read_import_file(path, bytes, error)) {
        update.set_status(L"Cannot read " + file_name + L"; nothing was imported. Details: " + error, true);
        return false;
    }
    return true;
}

namespace {

// Users from a CSV file into the list, as changes the administrator then saves or drops.
void import_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    std::string bytes;
    std::wstring file_name;
    if (!chosen_import_file(state, services, bytes, file_name, update)) return;
    import_users(state, bytes, file_name, update);
}

// run_button looks an id up here, so a new button needs an entry as well as a function. Directory
// mode sees the id earlier, in press_button.
constexpr ButtonAction kButtons[] = {
    {kNewRowButton, new_row_action},
    {kApplyRowButton, apply_row_action},
    {kDeleteRowButton, delete_row_action},
    {kGenerateTotpButton, generate_totp_action},
    {kSaveButton, save_action},
    {kReloadButton, reload_action},
    {kSendTestButton, send_test_action},
    {kVerifyButton, verify_action},
    {kFindChatButton, find_chat_action},
    {kShowQrButton, show_qr_action},
    {kImportButton, import_action},
};

// Leaves letters, digits and - . _ ~ as they are and writes every other byte as % and two hex
// digits. CORP\ann becomes CORP%5Cann; a character of two UTF-8 bytes becomes two such groups.
std::string percent_encoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters here: a byte above 127 held in a signed char would be negative and index
    // outside kHex.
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

// Replaces the window's state with the stored document, pending changes included; a failed call or
// an answer without "config" leaves the state alone. Keys that can never verify turn the success
// message into a marked one.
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
    update.set_status(with_managed_note(state, message_or(response, kSettingsLoaded) + verified_count(state)) + note,
                      !note.empty());
}

// Sends the whole document with every change of the window, unlike save_part, and does not compare
// it with the stored one first. Callers check the numbers beforehand. With `announce` false the
// caller writes the status itself.
bool save(EditorState& state, const EditorServices& services, bool announce, ViewUpdate& update) {
    const Json document = build_config(state);
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminSave, &document, L"", L"", response, error)) {
        call_failed(error, update, &response);
        return false;
    }
    // An answer without "config" still counts as saved; the window then simply keeps its present
    // state.
    if (const Json* config = response.find("config")) {
        take_managed(state, response);
        // The row being edited is selected again after the save: its QR code stays with it.
        const std::wstring qr_key = state.qr_key;
        load_config(state, *config, update);
        state.qr_key = qr_key;
    }
    if (announce) {
        update.set_status(with_managed_note(state, message_or(response, kSettingsSaved) + verified_count(state)),
                          false);
    }
    return true;
}

// Collects bytes in `buffer` and takes five bits at a time from the top, without the = padding.
// The byte 0xFF gives 31 and then 28, so the text is "74". Old high bits shift out of the unsigned
// buffer harmlessly, since at most 12 bits are pending.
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
    // The last one to four bits are moved up and filled with zeros on the right: three bits 111
    // become 11100, which is 28. For 20 bytes, 160 bits, nothing is left over and the key has
    // exactly 32 characters.
    if (bits > 0) text.push_back(static_cast<wchar_t>(kBase32Alphabet[(buffer << (5 - bits)) & 31]));
    return text;
}

// `random` replaces the system generator when given. The raw bytes are wiped before returning,
// whether or not they were drawn; an empty result means failure.
std::wstring new_totp(const std::function<bool(unsigned char*, std::size_t)>& random) {
    unsigned char bytes[kTotpBytes] = {};
    const bool drawn = random ? random(bytes, sizeof bytes) : system_random(bytes, sizeof bytes);
    std::wstring text = drawn ? base32(bytes, sizeof bytes) : std::wstring();
    wipe(bytes, sizeof bytes);
    return text;
}

// Login and key are encoded because a backslash, space or & in them would break the address. The
// issuer appears both as label prefix and as parameter, and the two must be the same.
std::wstring otpauth_uri(const std::wstring& login, const std::wstring& secret) {
    const std::string issuer = wide_to_utf8(kEnrolmentIssuer);
    return utf8_to_wide("otpauth://totp/" + percent_encoded(issuer) + ":" + percent_encoded(wide_to_utf8(login)) +
                        "?secret=" + percent_encoded(wide_to_utf8(secret)) + "&issuer=" + percent_encoded(issuer) +
                        "&algorithm=SHA1&digits=" + std::to_string(kAuthenticatorDigits) +
                        "&period=" + std::to_string(kAuthenticatorPeriodSec));
}

// Eight bytes give eight symbols in the form KIV-XXXX-XXXX, which carries 40 random bits. A byte
// of 0x21 is 33, masked to 1, and picks B. Empty when no random bytes could be drawn.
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

// Tries an exact wording first, then a known prefix with the original text kept as details, then
// the text itself made into a sentence. Telegram's explanation follows whichever was chosen. With
// an empty error only Telegram's part remains, which test_sent_message relies on; without that too
// the result is empty.
std::wstring describe_failure(const std::wstring& error, const Json* answer) {
    std::wstring text;
    const std::string reason = wide_to_utf8(error);
    for (const Wording& wording : kWordings) {
        if (reason == wording.reason) text = wording.sentence;
    }
    for (const WindowsFailure& failure : kWindowsFailures) {
        // A text already chosen wins, so at most one prefix entry is used and the first match
        // counts.
        if (!text.empty() || error.rfind(failure.prefix, 0) != 0) continue;
        text = std::wstring(failure.sentence) + L" Details: " + error;
        if (text.back() != L'.' && text.back() != L')') text.push_back(L'.');
    }
    if (text.empty() && !error.empty()) {
        // For example, "access denied" becomes "Access denied." and a text that already ends in a
        // mark keeps it.
        text = error;
        if (std::iswlower(text[0])) text[0] = static_cast<wchar_t>(std::towupper(text[0]));
        if (text.back() != L'.' && text.back() != L'!' && text.back() != L'?') text.push_back(L'.');
    }
    if (answer != nullptr && answer->is_object()) {
        const std::wstring description = utf8_to_wide(json_string(*answer, "telegram_description", ""));
        if (!description.empty()) {
            if (!text.empty()) text.push_back(L' ');
            text += L"Telegram said: \"" + description + L"\".";
        }
        const Json* retry = answer->find("telegram_retry_after");
        // Only waits from one second to one day are shown. The limits also keep the cast to an
        // integer within range, whatever number the answer holds.
        if (retry != nullptr && retry->is_number() && retry->number_value >= 1 && retry->number_value <= 86400) {
            const long long seconds = static_cast<long long>(retry->number_value);
            if (!text.empty()) text.push_back(L' ');
            text += L"Telegram asks to wait " + std::to_wstring(seconds) + (seconds == 1 ? L" second" : L" seconds") +
                    L" before the next message.";
        }
    }
    return text;
}

// Directory mode goes first because it takes over some of the same ids, Reload among them; what it
// leaves is handled by the table. False means that no action belongs to the id.
bool press_button(EditorState& state, int id, const EditorServices& services, ViewUpdate& update) {
    if (press_directory_button(state, id, services, update)) return true;
    return run_button(kButtons, id, state, services, update);
}

}  // namespace admin
}  // namespace kiv
