/*
 * Runs the window's buttons while the records of a directory, and not the rows of this computer's
 * file, are being edited. press_directory_button is the way in: Reload is handled whether or not
 * state.directory exists, because it creates or drops it, and the other ids reach kRecordButtons
 * only while it exists. The actions share one DirectoryView whose entries run parallel to
 * state.rows, so one index must name the same record in both. Directory reads and writes go
 * through off_thread, and the outcome for the window is left in ViewUpdate. Actions that need the
 * editor written first call apply_record and put its status text before their own.
 */
#include "directory_view.h"

#include <algorithm>

#include "admin_client.h"
#include "kiv/directory_cache.h"
#include "kiv/identity.h"
#include "kiv/text.h"
#include "user_import.h"

namespace kiv {
namespace admin {
namespace {

constexpr wchar_t kAddAccount[] =
    L"Type the domain account (DOMAIN\\name, name@domain or its SID) with its chat or key, then press Apply: the "
    L"record is written to the directory at once.";
constexpr wchar_t kSelectRecord[] = L"Select a record in the list first.";
constexpr wchar_t kNotBound[] = L"The directory is not open: press Reload to bind to it again.";
constexpr wchar_t kNothingToSave[] = L"Nothing has changed.";

// Ties a key of the fleet defaults to the form field that edits it and the label that names it.
// Loading, saving and the check for unwritten changes all walk the same table, so an entry added
// to it takes part in all three.
struct DefaultField {
    const char* key;
    std::wstring FormFields::*field;
    const wchar_t* label;
};
constexpr DefaultField kFleetDefaults[] = {
    {"bot_token", &FormFields::default_token, L"Fleet default Telegram token"},
    {"user_id", &FormFields::default_chat_id, L"Fleet default chat id"},
    {"group_id", &FormFields::default_group_chat_id, L"Fleet default group chat id"},
};

// Without a hook the call runs on the caller's own thread. The lambdas passed in capture locals by
// reference and their results are read right afterwards, so a hook has to finish the call before
// it returns.
bool off_thread(const EditorServices& services, const std::function<bool()>& call) {
    return services.off_thread ? services.off_thread(call) : call();
}

// Ends an error text with a full stop so that another sentence can follow it: "access denied"
// becomes "access denied.", while a text that already ends in one, or an empty text, is left as it
// is.
std::wstring sentence(const std::string& text) {
    std::wstring wide = utf8_to_wide(text);
    if (!wide.empty() && wide.back() != L'.') wide.push_back(L'.');
    return wide;
}

// A record counts as protecting its user once verified, unless it is revoked or unusable.
bool protects(const DirectoryEntry& entry) {
    // A row without a "verified" value counts as not verified.
    return json_bool(entry.row, "verified", false) && !entry.revoked && entry.problem.empty();
}

// Turns a record into the row the list and editor work with. The ordinal is the entry's index plus
// one, so callers that insert, replace or remove rows must keep to that numbering.
UserRow row_of_entry(const DirectoryEntry& entry, int ordinal) {
    UserRow row;
    // Records have no id of their own: the place in the listing keeps the ID column's order.
    row.id = ordinal;
    row.login = entry.login;
    // The groups column carries the account's display name for a directory record.
    row.groups = entry.display_name;
    row.bot_token = utf8_to_wide(json_string(entry.row, "bot_token", ""));
    row.chat_id = utf8_to_wide(json_string(entry.row, "user_id", ""));
    row.group_chat_id = utf8_to_wide(json_string(entry.row, "group_id", ""));
    row.totp_secret = utf8_to_wide(json_string(entry.row, "totp_secret", ""));
    row.verified = protects(entry);
    // Neither counts as verified; the list says which it is.
    if (!entry.problem.empty()) {
        // The problem is tested before the revoked mark, so a record that is both shows why it is
        // unusable.
        row.state_note = L"Unusable: " + utf8_to_wide(entry.problem);
    } else if (entry.revoked) {
        row.state_note = L"Revoked";
    }
    return row;
}

// Collects just the four values the form can change in a record. The account is left out because
// it is settled by the entry or the lookup, and the values are trimmed so that a pasted space is
// not stored.
Json row_of_fields(const FormFields& fields) {
    Json row = Json::object();
    row["bot_token"] = wide_to_utf8(trim_wide(fields.token));
    row["user_id"] = wide_to_utf8(trim_wide(fields.chat_id));
    row["group_id"] = wide_to_utf8(trim_wide(fields.group_chat_id));
    row["totp_secret"] = wide_to_utf8(trim_wide(fields.totp));
    return row;
}

// The rows, the fleet's default fields and what "unsaved" is measured against, from the
// records listed (after a load of the file's document put the file's rows there).
void show_records(EditorState& state, ViewUpdate& update) {
    // Rebuilds rows from entries from scratch, which is what brings the two lists back into step.
    // It needs state.directory to be set.
    DirectoryView& view = *state.directory;
    state.rows.clear();
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
        state.rows.push_back(row_of_entry(view.entries[i], static_cast<int>(i) + 1));
    }
    for (const DefaultField& field : kFleetDefaults) {
        state.fields.*field.field = utf8_to_wide(json_string(view.fleet_defaults, field.key, ""));
    }
    // The baseline is the dump of the configuration as it stands with these rows and defaults
    // filled in, so that save_records_action finds a difference only for what is changed later.
    EditorState copy = state;
    state.baseline = build_config(copy).dump();
    update.rows_changed = true;
}

// The text starts with a space so that it can be appended to a finished sentence. With 5 records
// and 3 verified it gives " 3 of 5 users verified. 2 users are not yet protected."
std::wstring counts_text(const DirectoryView& view) {
    const std::size_t records = view.counts.records;
    if (records == 0) return L" The directory holds no records yet.";
    std::wstring text = L" " + std::to_wstring(view.counts.verified) + L" of " + std::to_wstring(records) +
                        (records == 1 ? L" user verified." : L" users verified.");
    // The sizes are unsigned: without the minimum, 3 verified of 2 records would wrap round to a
    // huge number instead of giving 0.
    const std::size_t unprotected = records - std::min(records, view.counts.verified);
    if (unprotected > 0) {
        text += L" " + std::to_wstring(unprotected) + (unprotected == 1 ? L" user is" : L" users are") +
                L" not yet protected.";
    }
    return text;
}

// The total comes from the counts and not from the rows, because the list holds only the pages
// fetched so far: 100 entries of 250 records read as "100 of 250 records listed".
std::wstring listed_text(const EditorState& state) {
    const DirectoryView& view = *state.directory;
    if (!has_more_records(state)) {
        return std::to_wstring(view.entries.size()) + (view.entries.size() == 1 ? L" record" : L" records") +
               L" listed." + counts_text(view);
    }
    return std::to_wstring(view.entries.size()) + L" of " + std::to_wstring(view.counts.records) +
           L" records listed; the next ones are listed as the list is scrolled to its end." + counts_text(view);
}

// The index is checked against the rows first and then against the entries, since callers go on to
// use it on both lists. state.directory must be set.
bool selected_record(const EditorState& state) {
    return valid_row(state, state.selected) &&
           static_cast<std::size_t>(state.selected) < state.directory->entries.size();
}

// The editor is null after load_records failed to open the directory. Actions that write ask here
// first, so that they end with a message instead of using a null pointer.
bool bound(EditorState& state, ViewUpdate& update) {
    if (state.directory->editor) return true;
    update.set_status(kNotBound, true);
    return false;
}

// The verified count follows a change of one record without walking the directory again.
void recount(DirectoryView& view, bool was_protecting, bool protecting, int records_delta) {
    // The delta is signed, 1 for an added record, -1 for a deleted one and 0 for a change, so the
    // sum is done in a signed type. A record that protected before and still does is taken off the
    // verified count and added again, which leaves it unchanged.
    view.counts.records = static_cast<std::size_t>(static_cast<long long>(view.counts.records) + records_delta);
    if (was_protecting && view.counts.verified > 0) --view.counts.verified;
    if (protecting) ++view.counts.verified;
}

// Lists the directory afresh. The view is emptied and shown before anything is asked of the
// directory, so a failure leaves an empty list and not records of an earlier listing. If opening
// fails there is no editor either; if only the listing fails, the editor stays bound.
void load_records(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    DirectoryView& view = *state.directory;
    view.entries.clear();
    view.fleet_defaults = Json::object();
    view.counts = DirectoryEditor::Counts{};
    show_records(state, update);
    std::string error;
    // Bound anew on every load: a controller restarted or a membership changed since is seen.
    view.editor.reset();
    // Opened into a local and moved into the view only on success, so that view.editor stays null
    // when the open fails.
    std::unique_ptr<DirectoryEditor> editor;
    const DirectoryServerChoice choice{view.server, DcRole::pdc};
    if (!off_thread(services, [&] {
            editor = DirectoryEditor::open(choice, view.container, error);
            return editor != nullptr;
        })) {
        update.set_status(sentence(error), true);
        return;
    }
    view.editor = std::move(editor);
    // The first page, the defaults and the counts are gathered in locals and taken over only when
    // all three calls succeed, so the view never mixes part of a new listing with empty values.
    // The first call that fails ends the chain, and the error text is shown.
    std::vector<DirectoryEntry> page;
    Json defaults;
    DirectoryEditor::Counts counts;
    if (!off_thread(services, [&] {
            return view.editor->first_page(page, error) && view.editor->fleet_defaults(defaults, error) &&
                   view.editor->count(counts, error);
        })) {
        update.set_status(sentence(error), true);
        return;
    }
    view.entries = std::move(page);
    view.fleet_defaults = defaults;
    view.counts = counts;
    show_records(state, update);
    update.set_status(listed_text(state), false);
    // Marks that the status line now holds the listing text, which lets more_records_action bring
    // it up to date as further pages arrive.
    view.listing_said = true;
}

// Loads the file's document first, because that document together with the policy decides whether
// a directory is edited at all. When it is not, the view is dropped and the file's rows stay in
// the list.
void reload_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    reload(state, services, update);
    // An error with no baseline ends the reload here. An error that leaves a baseline in place
    // does not keep the directory from being listed.
    if (update.status_error && state.baseline.empty()) return;
    auto view = std::make_shared<DirectoryView>();
    if (!directory_mode_of(state.config, state.managed, *view)) {
        state.directory.reset();
        return;
    }
    state.directory = view;
    load_records(state, services, update);
}

// Asks again whether there is more, so a request that arrives after the last page, or after the
// binding was lost, does nothing. When a page fails, the rows already listed stay.
void more_records_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    DirectoryView& view = *state.directory;
    if (!view.editor || !view.editor->has_more()) return;
    std::vector<DirectoryEntry> page;
    std::string error;
    if (!off_thread(services, [&] { return view.editor->next_page(page, error); })) {
        update.set_status(sentence(error), true);
        return;
    }
    for (DirectoryEntry& entry : page) {
        // A record added in this window since the listing began is already a row.
        if (view.added_here.count(entry.sid) != 0) continue;
        // The entry is moved into the list, so the row has to be built from view.entries.back()
        // and not from the loop variable. The ordinal is the size after the append: the entry
        // following 100 listed ones gets 101.
        view.entries.push_back(std::move(entry));
        state.rows.push_back(row_of_entry(view.entries.back(), static_cast<int>(view.entries.size())));
    }
    update.rows_changed = true;
    // Rows are only appended, so the selected index still names the same record.
    update.select_item = state.selected;
    // A page arrives without being asked for: what the last action said stays on the status line.
    if (view.listing_said) update.set_status(listed_text(state), false);
}

// Writes nothing itself: the record is made by apply_record, which adds one when no record is
// selected and edits the selected one otherwise. The unused services parameter keeps the signature
// that kRecordButtons needs.
void new_record_action(EditorState& state, const EditorServices&, ViewUpdate& update) {
    clear_editor(state, update);
    update.set_status(kAddAccount, false);
}

// Writes what the editor holds: a new record for the account typed, or the selected record.
bool apply_record(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    // Each return of false has put its reason into the status, so callers can simply return. After
    // true, update.status holds what was written, and state.selected names the record, new or
    // edited.
    if (!bound(state, update)) return false;
    DirectoryView& view = *state.directory;
    const std::wstring typed = trim_wide(state.fields.login);
    if (typed.empty()) {
        update.set_status(L"Type the domain account first (DOMAIN\\name).", true);
        update.focus_id = kLoginField;
        return false;
    }
    const bool editing = selected_record(state);
    const Json row = row_of_fields(state.fields);
    const std::wstring key = utf8_to_wide(json_string(row, "totp_secret", ""));
    // The key is checked for a new record or when it differs from the one in the row, so an old
    // key that would be refused today does not block a change to the other fields. Testing editing
    // first also keeps the row from being indexed without a valid selection.
    if (!editing || key != state.rows[static_cast<std::size_t>(state.selected)].totp_secret) {
        const std::wstring fault = totp_key_fault(key);
        if (!fault.empty()) {
            update.set_status(fault, true);
            return false;
        }
    }
    std::string error;
    if (editing) {
        DirectoryEntry& entry = view.entries[static_cast<std::size_t>(state.selected)];
        // A record speaks for the one account whose SID names it.
        if (typed != entry.login) {
            update.set_status(L"A record belongs to one account: press Add user to enrol " + typed +
                                  L"; the record of " + entry.login + L" was not changed.",
                              true);
            return false;
        }
        // Taken before the entry is replaced, since recount needs the state on both sides of the
        // write.
        const bool was = protects(entry);
        // The edit works on a copy, so a refusal leaves the listed entry as it was. The revoked
        // mark is passed back with the value it has, because this form offers no way to change it.
        DirectoryEntry changed = entry;
        if (!off_thread(services, [&] { return view.editor->edit(changed, row, changed.revoked, error); })) {
            update.set_status(sentence(error), true);
            return false;
        }
        entry = std::move(changed);
        recount(view, was, protects(entry), 0);
        state.rows[static_cast<std::size_t>(state.selected)] = row_of_entry(entry, state.selected + 1);
        update.set_status(L"The record of " + entry.login + L" was written to the directory." +
                              (protects(entry) ? L""
                                               : L" It is not verified until its code is checked: press Send test, "
                                                 L"then Verify."),
                          false);
    } else {
        DirectoryAccount account;
        DirectoryEntry added;
        // The lookup and the add run in one call off the thread, and the add is reached only when
        // the account was found.
        if (!off_thread(services, [&] {
                return view.editor->find_user(typed, account, error) && view.editor->add(account, row, added, error);
            })) {
            update.set_status(sentence(error), true);
            update.focus_id = kLoginField;
            return false;
        }
        // Remembered by SID because a later page of the listing under way may contain this record
        // too; more_records_action then skips it.
        view.added_here.insert(added.sid);
        view.entries.push_back(std::move(added));
        // The reference is taken after the append, which may move the vector's elements.
        const DirectoryEntry& entry = view.entries.back();
        recount(view, false, protects(entry), 1);
        state.rows.push_back(row_of_entry(entry, static_cast<int>(view.entries.size())));
        state.selected = static_cast<int>(state.rows.size()) - 1;
        const std::wstring who =
            entry.display_name.empty() ? entry.login : entry.login + L" (" + entry.display_name + L")";
        update.set_status(who + L" was added to the directory. It is not verified yet: press Send test, then Verify.",
                          false);
    }
    update.rows_changed = true;
    update.editor_cleared = false;
    update.select_item = state.selected;
    select_row(state, state.selected);
    return true;
}

void apply_record_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    apply_record(state, services, update);
}

void delete_record_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!selected_record(state)) {
        update.set_status(kSelectRecord, true);
        return;
    }
    if (!bound(state, update)) return;
    DirectoryView& view = *state.directory;
    const std::size_t index = static_cast<std::size_t>(state.selected);
    // A copy, because the entry is erased below while its login is still needed for the closing
    // message.
    const DirectoryEntry entry = view.entries[index];
    Question question;
    question.instruction = L"Delete the record of " + entry.login + L" from the directory?";
    question.content =
        L"It is deleted at once, for every host of the fleet: the user then signs in as one without a second "
        L"factor. Reload does not bring it back.";
    question.buttons = {L"&Delete " + entry.login};
    // Button 0 is the only one offered, so any other answer cancels. Without a way to ask, nothing
    // is deleted.
    if (!services.ask || services.ask(question) != 0) return;
    std::string error;
    if (!off_thread(services, [&] { return view.editor->remove(entry, error); })) {
        update.set_status(sentence(error), true);
        return;
    }
    recount(view, protects(entry), false, -1);
    view.entries.erase(view.entries.begin() + static_cast<std::ptrdiff_t>(index));
    state.rows.erase(state.rows.begin() + static_cast<std::ptrdiff_t>(index));
    // The IDs follow the place in the list, so the rows after the gap are numbered again: with
    // index 2 of 5 rows removed, the former IDs 4 and 5 become 3 and 4.
    for (std::size_t i = index; i < state.rows.size(); ++i) state.rows[i].id = static_cast<int>(i) + 1;
    update.rows_changed = true;
    // After the erase the old index would name the following record, or none, so the editor must
    // not keep it.
    clear_editor(state, update);
    update.set_status(L"The record of " + entry.login + L" was deleted from the directory." + counts_text(view), false);
}

// The fleet's default target, then this computer's own settings, each written when changed.
void save_records_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    DirectoryView& view = *state.directory;
    // Gathers a sentence for each part written, each with a space after it, so that a later
    // failure still tells what has already reached the directory.
    std::wstring done;
    // The record comes first: if it is refused, neither the fleet's defaults nor this computer's
    // settings are touched.
    if (editor_pending(state)) {
        if (!apply_record(state, services, update)) return;
        done = update.status + L" ";
    }
    // The login is kept because the rows are rebuilt below, after which reselect has to find the
    // record by name.
    const std::wstring login = selected_record(state) ? view.entries[state.selected].login : std::wstring();
    if (!unwritten_fleet_defaults(state).empty()) {
        if (!bound(state, update)) return;
        Json defaults = Json::object();
        // All the defaults are sent together even when only one changed, trimmed in the same way
        // as unwritten_fleet_defaults compares them.
        for (const DefaultField& field : kFleetDefaults) {
            defaults[field.key] = wide_to_utf8(trim_wide(state.fields.*field.field));
        }
        std::string error;
        if (!off_thread(services, [&] { return view.editor->set_fleet_defaults(defaults, error); })) {
            update.set_status(done + sentence(error), true);
            return;
        }
        // Only after a successful write, since this copy is what the form is compared with: the
        // fields then count as written.
        view.fleet_defaults = defaults;
        done += L"The fleet's default target was written to the directory. ";
    }
    EditorState copy = state;
    // The same dump as show_records makes, so that the two texts can be compared directly.
    if (build_config(copy).dump() != state.baseline) {
        if (!save(state, services, false, update)) {
            // Only the text is changed here, so whatever else the save put into the update stays.
            update.status = done + update.status;
            return;
        }
        // The save loaded the file's document again, rows and default target included.
        show_records(state, update);
        done += L"This computer's settings were saved. ";
    }
    // Also run when nothing was written: it puts the stored values back into the default fields,
    // so stray spaces typed round them disappear.
    show_records(state, update);
    reselect(state, login, update);
    // The last sentence added its own space, which is cut off here; an empty text means that no
    // part had changed.
    update.set_status(done.empty() ? std::wstring(kNothingToSave) : done.substr(0, done.size() - 1), false);
}

void send_test_record_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    std::wstring written;
    // An edited record is written before the test, because the service reads the record from the
    // directory and not from this form.
    if (editor_pending(state)) {
        if (!apply_record(state, services, update)) return;
        written = update.status + L" ";
    }
    // Checked after the write and not before, because writing a newly typed account is what
    // selects it.
    if (!selected_record(state)) {
        update.set_status(kSelectRecord, true);
        return;
    }
    const std::wstring login = state.directory->entries[state.selected].login;
    Json response;
    std::wstring error;
    // The code goes out through this host's service, which reads the record as sign-ins do.
    if (!services.call(protocol::kAdminSendTestOtp, nullptr, login, L"", response, error)) {
        // The text about the write comes first, so a failed test does not hide that the record was
        // changed.
        update.set_status(written + describe_failure(error, &response), true);
        return;
    }
    update.set_status(written + test_sent_message(response), false);
    update.focus_id = kTestCodeField;
}

void verify_record_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!selected_record(state)) {
        update.set_status(kSelectRecord, true);
        return;
    }
    std::wstring code;
    // The code is read before anything is written, so a code that is not accepted as typed leaves
    // the record alone.
    if (!typed_test_code(state, code, update)) return;
    std::wstring written;
    if (editor_pending(state)) {
        if (!apply_record(state, services, update)) return;
        written = update.status + L" ";
    }
    if (!bound(state, update)) return;
    DirectoryView& view = *state.directory;
    const std::size_t index = static_cast<std::size_t>(state.selected);
    const std::wstring login = view.entries[index].login;
    Json response;
    std::wstring error;
    if (!services.call(protocol::kAdminVerifyTestOtp, nullptr, login, code, response, error)) {
        update.set_status(written + describe_failure(error, &response), true);
        update.focus_id = kTestCodeField;
        return;
    }
    // The reply has to say that it checked the directory and what it checked. Without both,
    // nothing shows that the accepted code belongs to this record, so it is not marked.
    const Json* tested = response.find("tested");
    if (!json_bool(response, "directory", false) || tested == nullptr || !tested->is_object()) {
        // The service checked a row of this computer's file instead: that is not this record.
        update.set_status(written + L"The service did not check the code against the directory record of " + login +
                              L" (it may have a row of its own in this computer's file); the record was not marked "
                              L"verified.",
                          true);
        return;
    }
    const bool was = protects(view.entries[index]);
    DirectoryEntry marked = view.entries[index];
    std::string why;
    // The object the service tested is handed over along with the record, so that the mark is tied
    // to what was checked and not just to the login.
    const bool ok = off_thread(services, [&] { return view.editor->mark_verified(marked, *tested, why); });
    // Read again either way: a refusal shows what the record holds now.
    view.entries[index] = marked;
    // Done whatever the outcome. If a record that counted as protecting comes back unverified, the
    // verified count drops by one even though the marking failed.
    recount(view, was, protects(marked), 0);
    state.rows[index] = row_of_entry(marked, state.selected + 1);
    update.rows_changed = true;
    update.select_item = state.selected;
    select_row(state, state.selected);
    if (!ok) {
        update.set_status(written + sentence(why), true);
        return;
    }
    const std::string method = json_string(response, "method", "");
    const std::wstring what = method == "totp"       ? L"The authenticator code"
                              : method == "telegram" ? L"The Telegram code"
                                                     : L"The code";
    update.set_status(
        written + what + L" of " + login + L" was accepted and the record is now verified." + counts_text(view), false);
}

// The service pairs through the bot the record names (or the fleet's default bot), so a
// record whose bot changed in the editor is written first.
void find_chat_record_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (trim_wide(state.fields.login).empty()) {
        update.set_status(
            L"Select a record first. The fleet's default chat id is typed in; Find chat pairs a user's "
            L"own chat.",
            true);
        return;
    }
    // The default that counts is the one stored in the directory, not the one in the form: a
    // default token typed but not yet saved does not get past this check.
    if (trim_wide(state.fields.token).empty() &&
        json_string(state.directory->fleet_defaults, "bot_token", "").empty()) {
        update.set_status(
            L"Enter the Telegram bot token first, in this record or as the fleet's default (then Save "
            L"settings), then press Find chat again.",
            true);
        return;
    }
    std::wstring written;
    // An account that is typed but has no record yet is added here. That makes the selection valid
    // for the entry that is read below.
    if (editor_pending(state) || !selected_record(state)) {
        if (!apply_record(state, services, update)) return;
        written = update.status + L" ";
    }
    pair_chat(state, services, state.directory->entries[state.selected].login, written, L"Apply", update);
}

// Each line brings its own line break and bullet, so an empty report adds nothing. With 15 lines,
// 12 are listed and the last bullet reads "... and 3 more".
std::wstring report_lines(const ImportReport& report) {
    // A question names a dozen lines; the summary counts all of them.
    constexpr std::size_t kShownLines = 12;
    std::wstring text;
    for (std::size_t i = 0; i < report.lines.size() && i < kShownLines; ++i) {
        text += L"\n\u2022 " + utf8_to_wide(report.lines[i].text);
    }
    if (report.lines.size() > kShownLines) {
        text += L"\n\u2022 ... and " + std::to_wstring(report.lines.size() - kShownLines) + L" more";
    }
    return text;
}

// This computer's own rows into records, previewed by a dry run first; rows of local accounts
// and rows that name no account of the domain stay in the file.
void import_host_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!bound(state, update)) return;
    DirectoryView& view = *state.directory;
    ImportReport preview;
    // The flag true makes this the dry run. Its return value is not used: whether it stopped and
    // what it would add are read from the report.
    off_thread(services, [&] { return view.editor->import_host_rows(state.config, true, preview); });
    if (preview.stopped) {
        update.set_status(
            L"Nothing was imported: " +
                utf8_to_wide(preview.lines.empty() ? std::string("the directory refused") : preview.lines.back().text),
            true);
        return;
    }
    if (preview.added == 0) {
        update.set_status(L"Nothing new to import from this computer's file (" + utf8_to_wide(preview.summary(true)) +
                              L")." + counts_text(view),
                          false);
        return;
    }
    Question question;
    question.instruction = L"Copy " + std::to_wstring(preview.added) + (preview.added == 1 ? L" user" : L" users") +
                           L" of this computer's file into the directory?";
    question.content = L"What the import would do (" + utf8_to_wide(preview.summary(true)) + L"):" +
                       report_lines(preview) +
                       L"\n\nRecords already in the directory are never replaced; rows left out stay in this "
                       L"computer's file.";
    question.buttons = {L"&Import"};
    if (!services.ask || services.ask(question) != 0) {
        update.set_status(L"Nothing was imported.", false);
        return;
    }
    ImportReport report;
    // The second run goes through the rows again with a report of its own, and the summary is
    // taken from that one, because the directory may have changed while the question was open.
    const bool all = off_thread(services, [&] { return view.editor->import_host_rows(state.config, false, report); });
    const std::wstring summary = utf8_to_wide(report.summary(false));
    load_records(state, services, update);
    if (update.status_error) return;
    // Set after the reload, because load_records writes its own status line.
    update.set_status((all ? L"Imported this computer's users: " : L"The import stopped short: ") + summary + L"." +
                          (all ? std::wstring() : report_lines(report)) + counts_text(view),
                      !all);
}

// Users of a CSV file straight into records: the directory has no pending rows, so an
// import into the list would show users that no save ever writes.
void import_csv_action(EditorState& state, const EditorServices& services, ViewUpdate& update) {
    if (!bound(state, update)) return;
    std::string bytes;
    std::wstring file_name;
    if (!chosen_import_file(state, services, bytes, file_name, update)) return;
    const UserCsv csv = read_user_csv(bytes, computer_name());
    // A file that cannot be read as users ends here, before the directory is touched.
    if (!csv.problem.empty()) {
        update.set_status(L"Nothing was imported into the directory from " + file_name + L". " + csv.problem, true);
        return;
    }
    DirectoryView& view = *state.directory;
    DirectoryImport result;
    // The returned flag is not needed, since result.problem holds the same answer along with its
    // reason.
    off_thread(services, [&] {
        result = import_into_directory(*view.editor, csv.users);
        return result.problem.empty();
    });
    // Listed again even after a refusal mid-way: the records written before it are real.
    if (result.written > 0) {
        load_records(state, services, update);
        if (update.status_error) {
            // Kept aside because show_directory_import writes the status anew. Both are then told:
            // what was imported, and why the list could not be read again.
            const std::wstring listing = update.status;
            show_directory_import(result, file_name, update);
            update.set_status(update.status + L" " + listing, true);
            return;
        }
    }
    show_directory_import(result, file_name, update);
    // The counts are added only to a message of success; an error stands by itself.
    if (!update.status_error) update.set_status(update.status + counts_text(view), false);
}

// Reload is missing here because press_directory_button handles it before it looks at this table.
constexpr ButtonAction kRecordButtons[] = {
    {kNewRowButton, new_record_action},         {kApplyRowButton, apply_record_action},
    {kDeleteRowButton, delete_record_action},   {kSaveButton, save_records_action},
    {kSendTestButton, send_test_record_action}, {kVerifyButton, verify_record_action},
    {kFindChatButton, find_chat_record_action}, {kImportHostButton, import_host_action},
    {kImportButton, import_csv_action},         {kMoreRecordsAction, more_records_action},
};

}  // namespace

// Lays the policy over the file's settings key by key in a copy, so that config itself never takes
// on policy values. If the file names a container and a server and the policy only a server, the
// result is the policy's server with the file's container. The view is filled in even when the
// mode is off.
bool directory_mode_of(const Json& config, const Json& managed, DirectoryView& view) {
    Json document = config.is_object() ? config : Json::object();
    const Json& policy = object_or_empty(managed, "directory");
    for (const auto& [key, value] : policy.object_value) document["directory"][key] = value;
    const DirectorySettings settings = directory_settings(document);
    view.container = utf8_to_wide(settings.container);
    view.server = utf8_to_wide(settings.server);
    // Only a policy that sets the mode itself counts as managing it; one that just names a server
    // does not.
    view.managed = policy.find("mode") != nullptr;
    return settings.mode;
}

std::wstring edited_store(const EditorState& state) {
    if (!state.directory) return store_label(false, L"");
    const DirectoryView& view = *state.directory;
    // Not bound: the container as configured, or where an empty setting puts it.
    const std::wstring label =
        view.editor
            ? view.editor->label()
            : store_label(true, view.container.empty() ? std::wstring(L"CN=KivRdp,CN=Program Data") : view.container);
    // Switched on by Group Policy, as the managed switches are marked.
    return view.managed ? label + L" (policy)" : label;
}

// The tests run from the outside in, so it may be called without a directory or while it is not
// bound.
bool has_more_records(const EditorState& state) {
    return state.directory && state.directory->editor && state.directory->editor->has_more();
}

// Compares the trimmed fields with the defaults last read or written. A key missing there reads as
// empty, so an empty field is no change, and " 42 " equals a stored "42".
std::vector<std::wstring> unwritten_fleet_defaults(const EditorState& state) {
    std::vector<std::wstring> changes;
    if (!state.directory) return changes;
    for (const DefaultField& field : kFleetDefaults) {
        if (wide_to_utf8(trim_wide(state.fields.*field.field)) !=
            json_string(state.directory->fleet_defaults, field.key, "")) {
            changes.push_back(field.label);
        }
    }
    return changes;
}

// Returns true when the press was dealt with here. Without a directory, every id but Reload gives
// false, which leaves the button to the caller.
bool press_directory_button(EditorState& state, int id, const EditorServices& services, ViewUpdate& update) {
    if (id == kReloadButton) {
        reload_action(state, services, update);
        return true;
    }
    if (!state.directory) return false;
    // Another action is about to have its say on the status line, so pages that arrive later must
    // not overwrite it. Fetching a page is left out, as otherwise the listing text would be
    // updated no more than once.
    if (id != kMoreRecordsAction) state.directory->listing_said = false;
    return run_button(kRecordButtons, id, state, services, update);
}

}  // namespace admin
}  // namespace kiv
